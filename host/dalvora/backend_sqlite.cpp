// The SQLite back-end: CMP and LIB as tables of one database file.
#include <cstring>
#include <vector>

#include <sqlite3.h>

#include <veltro/records.h>

#include "backend.h"
#include "lib_row.h"

namespace dalvora {

namespace {

const char *const schema_sql =
    "CREATE TABLE IF NOT EXISTS CMP("
    "CONCEPTO TEXT PRIMARY KEY, CPTO_I TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS LIB("
    "EMPLEADO TEXT NOT NULL, N_PRESTAMO TEXT NOT NULL, FECHA TEXT NOT NULL, "
    "VALOR REAL NOT NULL, MARCA TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS LIB_LOAN ON LIB(EMPLEADO, N_PRESTAMO, FECHA);";

// A writer holds its lock for a moment; readers wait this long for it.
constexpr int busy_ms = 5000;

class Sqlite final : public Backend {
public:
    explicit Sqlite(sqlite3 *db) : db_(db) {}
    ~Sqlite() override
    {
        sqlite3_finalize(cursor_);
        sqlite3_finalize(get_);
        sqlite3_close_v2(db_);
    }

    Get get_concept(std::string_view key, unsigned char *cmp) override
    {
        if (!get_ && !prepare("SELECT CPTO_I FROM CMP WHERE CONCEPTO = ?1", &get_)) return Get::failed;
        sqlite3_reset(get_);
        sqlite3_bind_text(get_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        int rc = sqlite3_step(get_);
        Get result;
        if (rc == SQLITE_ROW) {
            const char *text = reinterpret_cast<const char *>(sqlite3_column_text(get_, 0));
            size_t len = static_cast<size_t>(sqlite3_column_bytes(get_, 0));
            if (len > VR_CMP_CPTO_I_SIZE) len = VR_CMP_CPTO_I_SIZE;
            if (text) std::memcpy(cmp + VR_CMP_CPTO_I, text, len);
            result = Get::found;
        } else if (rc == SQLITE_DONE) {
            result = Get::not_found;
        } else {
            message_ = sqlite3_errmsg(db_);
            result = Get::failed;
        }
        sqlite3_reset(get_);
        sqlite3_clear_bindings(get_);
        return result;
    }

    bool query(std::string_view sql) override
    {
        sqlite3_finalize(cursor_);
        cursor_ = nullptr;
        have_row_ = false;
        const char *tail = nullptr;
        if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &cursor_, &tail) != SQLITE_OK) {
            message_ = sqlite3_errmsg(db_);
            sqlite3_finalize(cursor_);
            cursor_ = nullptr;
            return false;
        }
        if (!cursor_) return true;  // only blanks or a comment: no rows
        columns_.clear();
        int n = sqlite3_column_count(cursor_);
        for (int i = 0; i < n; ++i) {
            const char *name = sqlite3_column_name(cursor_, i);
            columns_.push_back(name ? lib_column(name) : LibColumn::none);
        }
        // Step once here, so that a failure while running (a locked or damaged
        // file) is the statement's failure and not a silent end of rows.
        int rc = sqlite3_step(cursor_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            message_ = sqlite3_errmsg(db_);
            sqlite3_finalize(cursor_);
            cursor_ = nullptr;
            return false;
        }
        have_row_ = rc == SQLITE_ROW;
        done_ = rc == SQLITE_DONE;
        return true;
    }

    int next(unsigned char *lib) override
    {
        if (!cursor_ || done_) return 0;
        if (!have_row_) {
            int rc = sqlite3_step(cursor_);
            if (rc == SQLITE_DONE) {
                done_ = true;
                return 0;
            }
            if (rc != SQLITE_ROW) {
                message_ = sqlite3_errmsg(db_);
                done_ = true;
                return -1;
            }
        }
        have_row_ = false;
        std::memset(lib, 0, VR_LIB_SIZE);
        for (size_t i = 0; i < columns_.size(); ++i) {
            int c = static_cast<int>(i);
            if (columns_[i] == LibColumn::none || sqlite3_column_type(cursor_, c) == SQLITE_NULL) continue;
            if (columns_[i] == LibColumn::valor) {
                lib_store_valor(lib, sqlite3_column_double(cursor_, c));
            } else {
                const char *text = reinterpret_cast<const char *>(sqlite3_column_text(cursor_, c));
                lib_store_text(lib, columns_[i], text, static_cast<size_t>(sqlite3_column_bytes(cursor_, c)));
            }
        }
        return 1;
    }

    const std::string &message() const override { return message_; }

private:
    bool prepare(const char *sql, sqlite3_stmt **out)
    {
        if (sqlite3_prepare_v2(db_, sql, -1, out, nullptr) == SQLITE_OK) return true;
        message_ = sqlite3_errmsg(db_);
        sqlite3_finalize(*out);
        *out = nullptr;
        return false;
    }

    sqlite3 *db_;
    sqlite3_stmt *get_ = nullptr;
    sqlite3_stmt *cursor_ = nullptr;
    std::vector<LibColumn> columns_;
    bool have_row_ = false;
    bool done_ = true;
    std::string message_;
};

// Opens a connection, or gives the reason it could not be opened.
sqlite3 *connect(const std::string &path, int flags, std::string &message)
{
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        message = "cannot open database \"" + path + "\": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, busy_ms);
    sqlite3_extended_result_codes(db, 1);
    // Reading the schema tells a database from any other file at once.
    char *err = nullptr;
    if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, &err) != SQLITE_OK) {
        message = "cannot open database \"" + path + "\": " + (err ? err : sqlite3_errmsg(db));
        sqlite3_free(err);
        sqlite3_close_v2(db);
        return nullptr;
    }
    return db;
}

}  // namespace

std::unique_ptr<Backend> open_sqlite(const std::string &path, std::string &message)
{
    // The module only reads: a read-only connection cannot harm the file.
    sqlite3 *db = connect(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, message);
    if (!db) return nullptr;
    return std::make_unique<Sqlite>(db);
}

bool create_sqlite_schema(const std::string &path, std::string &message)
{
    sqlite3 *db = connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, message);
    if (!db) return false;
    char *err = nullptr;
    bool ok = sqlite3_exec(db, schema_sql, nullptr, nullptr, &err) == SQLITE_OK;
    if (!ok) message = "cannot create the tables in \"" + path + "\": " + (err ? err : sqlite3_errmsg(db));
    sqlite3_free(err);
    sqlite3_close_v2(db);
    return ok;
}

}  // namespace dalvora
