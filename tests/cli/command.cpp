#include "command.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sqlite3.h>
#include <sys/wait.h>

namespace vtest {

namespace {

std::string shell_quoted(const std::string &s)
{
    std::string r = "'";
    for (char c : s) {
        if (c == '\'')
            r += "'\\''";
        else
            r += c;
    }
    return r + "'";
}

}  // namespace

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

Run veltro(const TempDir &dir, const std::vector<std::string> &args, const std::string &input)
{
    std::string cmd = "cd " + shell_quoted(dir.path.string()) + " && " + shell_quoted(VELTRO_COMMAND);
    for (const auto &a : args) cmd += " " + shell_quoted(a);
    cmd += " < " + (input.empty() ? std::string("/dev/null") : shell_quoted(input));
    cmd += " > " + shell_quoted(dir.file("run.out")) + " 2> " + shell_quoted(dir.file("run.err"));
    int rc = std::system(cmd.c_str());
    Run r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = read_file(dir.file("run.out"));
    r.err = read_file(dir.file("run.err"));
    return r;
}

const char *db_kind_name(DbKind kind)
{
    switch (kind) {
    case DbKind::sqlite: return "sqlite";
    }
    return "?";
}

CommandDb::CommandDb(DbKind k, const TempDir &dir, bool init) : kind(k)
{
    target = dir.file("payroll.db");
    if (init) {
        Run r = veltro(dir, {"init", target});
        if (r.status != 0) throw std::runtime_error("veltro init failed: " + r.err);
    } else {
        exec("SELECT 1");
    }
}

void CommandDb::exec(const std::string &sql) const
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(target.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + target);
    char *err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error(msg + " in: " + sql);
}

std::string CommandDb::query(const std::string &sql) const
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(target.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + target);
    sqlite3_stmt *st = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char *t = sqlite3_column_text(st, 0);
        if (t) value = reinterpret_cast<const char *>(t);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return value;
}

}  // namespace vtest
