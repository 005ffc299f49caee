#include "sqlite_keys.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include <sqlite3.h>

#include "native_path.h"

namespace dalvora {

namespace {

struct Statement {
    sqlite3_stmt *st = nullptr;
    ~Statement() { sqlite3_finalize(st); }
};

std::string upper(std::string_view t)
{
    std::string out(t);
    for (char &c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The storage classes of the values a column may hold that a text compared
// with it never equals, by the column's declared type ("" when there are
// none): a blob in any column, and a number where no affinity makes the
// text a number first (SQLite's rules for a declared type's affinity).
std::string unfound_classes(std::string_view declared, bool strict)
{
    const std::string t = upper(declared);
    if (strict && (t == "TEXT" || t == "INT" || t == "INTEGER" || t == "REAL")) return "";
    auto has = [&](const char *part) { return t.find(part) != std::string::npos; };
    const bool no_affinity =
        (strict && t == "ANY") || (!has("INT") && !has("CHAR") && !has("CLOB") && !has("TEXT") &&
                                   (t.empty() || has("BLOB")));
    return no_affinity ? "'integer', 'real', 'blob'" : "'blob'";
}

// The declared type of each of `columns` in `table`, and whether the table
// is STRICT; false when the table or a column is not there, or when that
// could not be read (`read` is then cleared).
bool declared_types(sqlite3 *db, const char *table, const std::vector<const char *> &columns,
                    std::vector<std::string> &types, bool &strict, bool &read)
{
    // Stepped to a row, or else to its end: anything else is a failure.
    auto row = [&](sqlite3_stmt *st) {
        const int rc = sqlite3_step(st);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) read = false;
        return rc == SQLITE_ROW;
    };
    Statement s;
    if (sqlite3_prepare_v2(db, "SELECT strict FROM pragma_table_list WHERE schema = 'main' AND name = ?1 COLLATE NOCASE",
                           -1, &s.st, nullptr) != SQLITE_OK) {
        read = false;
        return false;
    }
    sqlite3_bind_text(s.st, 1, table, -1, SQLITE_STATIC);
    if (!row(s.st)) return false;
    strict = sqlite3_column_int(s.st, 0) != 0;
    Statement c;
    if (sqlite3_prepare_v2(db, "SELECT type FROM pragma_table_xinfo(?1) WHERE name = ?2 COLLATE NOCASE", -1, &c.st,
                           nullptr) != SQLITE_OK) {
        read = false;
        return false;
    }
    for (const char *column : columns) {
        sqlite3_reset(c.st);
        sqlite3_bind_text(c.st, 1, table, -1, SQLITE_STATIC);
        sqlite3_bind_text(c.st, 2, column, -1, SQLITE_STATIC);
        if (!row(c.st)) return false;
        const unsigned char *type = sqlite3_column_text(c.st, 0);
        types.emplace_back(type ? reinterpret_cast<const char *>(type) : "");
    }
    return true;
}

std::string problem_message(const char *table, const char *column, std::string_view storage, std::string_view value,
                            bool number)
{
    const std::string name = std::string(table) + "." + column;
    constexpr std::size_t longest = 40;
    const std::string shown =
        value.size() > longest ? std::string(value.substr(0, longest)) + "..." : std::string(value);
    return name + " holds a value stored as " + (storage == "integer" ? "an " : "a ") + std::string(storage) + " (" +
           shown + "), and " + (number ? "in a column declared without a type " : "") +
           "no text that rows are looked up by ever equals one: such rows would never be found; store the keys as "
           "texts: UPDATE " + table + " SET " + column + " = CAST(" + column + " AS TEXT) WHERE typeof(" + column +
           ") IN ('integer', 'real', 'blob')";
}

// The first value of `columns` in `table` that no text key can be found by,
// as a message; "" when there is none or the table cannot be looked at.
// `read` is cleared when reading the table failed (a lock, no memory), so
// that nothing is kept of a look that did not happen.
std::string table_problem(sqlite3 *db, const char *table, const std::vector<const char *> &columns, bool &read)
{
    std::vector<std::string> types;
    bool strict = false;
    if (!declared_types(db, table, columns, types, strict, read)) return "";
    std::string select, where;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const std::string classes = unfound_classes(types[i], strict);
        const std::string c = std::string("\"") + columns[i] + "\"";
        // Enough of the value to show, not all of a blob of megabytes.
        select += (i ? ", " : "") + std::string("typeof(") + c + "), substr(quote(" + c + "), 1, 41)";
        if (!classes.empty()) where += (where.empty() ? "" : " OR ") + std::string("typeof(") + c + ") IN (" + classes + ")";
    }
    if (where.empty()) return "";
    Statement s;
    const std::string sql = "SELECT " + select + " FROM \"" + table + "\" WHERE " + where + " LIMIT 1";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s.st, nullptr) != SQLITE_OK) {
        read = false;
        return "";
    }
    const int rc = sqlite3_step(s.st);
    if (rc != SQLITE_ROW) {
        read = read && rc == SQLITE_DONE;
        return "";
    }
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const int at = static_cast<int>(2 * i);
        const unsigned char *type = sqlite3_column_text(s.st, at);
        if (!type) {  // no memory for it
            read = false;
            return "";
        }
        const std::string storage = reinterpret_cast<const char *>(type);
        if (unfound_classes(types[i], strict).find("'" + storage + "'") == std::string::npos) continue;
        const unsigned char *value = sqlite3_column_text(s.st, at + 1);
        return problem_message(table, columns[i], storage, value ? reinterpret_cast<const char *>(value) : "",
                               storage != "blob");
    }
    return "";
}

// What was found, by the file as it was: the size and time of change of the
// file and of its WAL, where changes wait before they reach the file.
struct Looked {
    std::uintmax_t size, wal_size;
    std::filesystem::file_time_type changed, wal_changed;
    KeyProblems problems;
    bool same(const Looked &o) const
    {
        return size == o.size && wal_size == o.wal_size && changed == o.changed && wal_changed == o.wal_changed;
    }
};

std::mutex looked_lock;
std::map<std::string, Looked> looked;

}  // namespace

KeyProblems sqlite_key_problems(sqlite3 *db, const std::string &path)
{
    std::error_code ec, wal_ec;
    std::filesystem::path name;
    if (!native_path(path, name)) ec = std::make_error_code(std::errc::invalid_argument);
    std::filesystem::path wal = name;
    wal += "-wal";
    const std::string file = ec ? std::string() : utf8_of(std::filesystem::absolute(name, ec));
    Looked now{};
    if (!ec) now.size = std::filesystem::file_size(name, ec);
    if (!ec) now.changed = std::filesystem::last_write_time(name, ec);
    now.wal_size = std::filesystem::file_size(wal, wal_ec);
    if (!wal_ec) now.wal_changed = std::filesystem::last_write_time(wal, wal_ec);
    if (wal_ec) now.wal_size = 0, now.wal_changed = {};
    const bool known = !ec && !file.empty();
    // Held while looking, so that the connections a run opens at once wait
    // for the first one's look instead of each reading the tables through.
    std::unique_lock<std::mutex> hold(looked_lock, std::defer_lock);
    if (known) {
        hold.lock();
        const auto it = looked.find(file);
        if (it != looked.end() && it->second.same(now)) return it->second.problems;
    }
    bool read = true;
    now.problems.cmp = table_problem(db, "CMP", {"CONCEPTO"}, read);
    now.problems.lib = table_problem(db, "LIB", {"EMPLEADO", "N_PRESTAMO"}, read);
    if (known && read) looked[file] = now;
    return now.problems;
}

}  // namespace dalvora
