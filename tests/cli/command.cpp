/*
 * Runs the veltro command as a separate process and prepares the databases it works on. One way
 * goes through the shell, waits, and collects the exit status and both outputs from files in the
 * test's directory; the other spawns the command directly, so that the caller can read its output
 * while it runs and later learn its peak memory. CommandDb makes a database of the chosen kind, by
 * the command's own init or left empty, and drops a PostgreSQL one at the end. Its exec and query
 * reach the database without the command, so tests can check results independently.
 */
#include "command.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sqlite3.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef VELTRO_TEST_WITH_POSTGRES
#include "test_db.h"
#endif

namespace vtest {

namespace {

// Inside single quotes the shell takes all characters literally except the quote itself, which is
// written by closing, adding an escaped quote and reopening: L'1 becomes 'L'\''1'.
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

// A file that cannot be opened reads as "", the same as an empty one.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

Run veltro(const TempDir &dir, const std::vector<std::string> &args, const std::string &input,
           const std::vector<std::string> &under)
{
    // The line has the form: cd 'dir' && 'under'... 'command' 'args'... < input > run.out 2>
    // run.err. Because of the cd, a relative input name is looked up in dir. The redirections
    // cover the program in under too, and each run in the same directory overwrites the two output
    // files.
    std::string cmd = "cd " + shell_quoted(dir.path.string()) + " &&";
    for (const auto &u : under) cmd += " " + shell_quoted(u);
    cmd += " " + shell_quoted(VELTRO_COMMAND);
    for (const auto &a : args) cmd += " " + shell_quoted(a);
    cmd += " < " + (input.empty() ? std::string("/dev/null") : shell_quoted(input));
    cmd += " > " + shell_quoted(dir.file("run.out")) + " 2> " + shell_quoted(dir.file("run.err"));
    int rc = std::system(cmd.c_str());
    Run r;
    // The status is the shell's, which passes on the command's own; -1 means that the shell did
    // not exit normally.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = read_file(dir.file("run.out"));
    r.err = read_file(dir.file("run.err"));
    return r;
}

// With bash -c, the first word after the script becomes $0. The last word here fills that place,
// so the command appended after it is the whole of "$@".
std::vector<std::string> under_shell(const std::string &script) { return {"bash", "-c", script, "veltro"}; }

std::vector<std::string> under_ulimit(const std::string &limit)
{
    // The limit is inherited through exec, and the && keeps the command from running without it
    // when ulimit fails.
    return under_shell("ulimit " + limit + " && exec \"$@\"");
}

std::vector<std::string> under_file_modes()
{
    // An empty list means no wrapper: file modes already bind a user other than root.
    if (::geteuid() != 0) return {};
    // Root regains capabilities on exec from both the bounding and the inheritable set, so both
    // have to be cut.
    return {"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--inh-caps=-all"};
}

Started start_veltro(const TempDir &dir, const std::vector<std::string> &args, const std::string &input,
                     const std::string &out, const std::string &err)
{
    std::vector<std::string> argv_text = {VELTRO_COMMAND};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers reach into the strings of argv_text, which must not change from here until
    // the spawn. The null added after them ends the list.
    for (auto &a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in the order added, so the relative paths opened below are resolved in dir.
    posix_spawn_file_actions_addchdir_np(&fa, dir.path.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Started s;
    int pipe_fds[2] = {-1, -1};
    if (out.empty()) {
        // Close-on-exec keeps the pipe's own descriptors out of other programs started meanwhile.
        // The copy that dup2 makes as descriptor 1 does not carry the flag and stays open in the
        // command.
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
        posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, pipe_fds[0]);
        posix_spawn_file_actions_addclose(&fa, pipe_fds[1]);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to give up its write end, or a reader of out_pipe would never see end of file
    // after the command ends.
    if (out.empty()) {
        ::close(pipe_fds[1]);
        s.out_pipe = pipe_fds[0];
    }
    if (rc != 0) throw std::runtime_error("cannot start the command");
    s.pid = pid;
    return s;
}

Ended wait_veltro(const Started &started)
{
    int st = 0;
    struct rusage ru {};
    Ended e;
    // wait4 gives the resource usage of this one child. If it fails, the status stays -1 and the
    // peak 0.
    if (::wait4(started.pid, &st, 0, &ru) != started.pid) return e;
    // A command killed by signal 9 gives 128 + 9 = 137, as a shell would report it.
    e.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    e.peak_kib = ru.ru_maxrss;
    return e;
}

const char *db_kind_name(DbKind kind)
{
    switch (kind) {
    case DbKind::sqlite: return "sqlite";
    case DbKind::postgres: return "postgres";
    }
    return "?";
}

std::string db_kind_absent(DbKind kind)
{
    if (kind == DbKind::sqlite) return "";
#ifdef VELTRO_TEST_WITH_POSTGRES
    return pg_server_uri() ? "" : pg_absent_message();
#else
    return "this build has no PostgreSQL back-end";
#endif
}

bool db_kind_required(DbKind kind)
{
#ifdef VELTRO_TEST_WITH_POSTGRES
    return kind == DbKind::postgres && pg_required();
#else
    (void)kind;
    return false;
#endif
}

std::string no_lib_words(DbKind kind)
{
    // PostgreSQL folds the unquoted name to lower case and counts positions from 1: character 15
    // means that 14 stand before the table name, as in "SELECT * FROM ".
    return kind == DbKind::sqlite ? "no such table: LIB" : "ERROR:  relation \"lib\" does not exist at character 15";
}

CommandDb::CommandDb(DbKind k, const TempDir &dir, bool init) : kind(k)
{
#ifdef VELTRO_TEST_WITH_POSTGRES
    if (kind == DbKind::postgres) {
        static int count = 0;
        // The process id keeps test programs that share a server apart, and the counter the
        // databases within one program.
        name = "veltro_cli_" + std::to_string(::getpid()) + "_" + std::to_string(count++);
        pg_exec(pg_server_uri(), "CREATE DATABASE " + name);
        target = with_dbname(pg_server_uri(), name);
        if (!init) return;
        Run r = veltro(dir, {"init", target});
        if (r.status != 0) throw std::runtime_error("veltro init failed: " + r.err);
        return;
    }
#endif
    target = dir.file("payroll.db");
    if (init) {
        Run r = veltro(dir, {"init", target});
        if (r.status != 0) throw std::runtime_error("veltro init failed: " + r.err);
    } else {
        // Reaches the new database without making any table in it.
        exec("SELECT 1");
    }
}

CommandDb::~CommandDb()
{
#ifdef VELTRO_TEST_WITH_POSTGRES
    if (kind != DbKind::postgres) return;
    try {
        // FORCE ends connections still open to the database, which would otherwise make the drop
        // fail. An exception must not leave a destructor, hence the catch.
        pg_exec(pg_server_uri(), "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    } catch (...) {
        // A database left behind on a throwaway server harms nothing.
    }
#endif
}

std::string CommandDb::schema() const
{
    // The explicit orders make equal schemas give equal text. The coalesce matters because joining
    // a NULL default would turn that column's whole entry into NULL and drop it from the list.
    if (kind == DbKind::postgres)
        return query("SELECT string_agg(table_name || '.' || column_name || ' ' || data_type || ' ' || is_nullable || "
                     "' ' || coalesce(column_default, ''), ';' ORDER BY table_name, ordinal_position) "
                     "FROM information_schema.columns WHERE table_schema = 'public'") +
               "|" + query("SELECT string_agg(indexdef, ';' ORDER BY indexname) FROM pg_indexes "
                           "WHERE schemaname = 'public'");
    // SQLite keeps no sql text for the indexes it makes itself; their joined entry is NULL, which
    // group_concat leaves out.
    return query("SELECT group_concat(type || ' ' || name || ' ' || sql, ';') FROM sqlite_schema");
}

void CommandDb::exec(const std::string &sql) const
{
#ifdef VELTRO_TEST_WITH_POSTGRES
    if (kind == DbKind::postgres) {
        pg_exec(target, sql);
        return;
    }
#endif
    sqlite_exec(target, sql);
}

std::string CommandDb::query(const std::string &sql) const
{
#ifdef VELTRO_TEST_WITH_POSTGRES
    if (kind == DbKind::postgres) return pg_exec(target, sql);
#endif
    sqlite3 *db = nullptr;
    if (sqlite3_open(target.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + target);
    sqlite3_stmt *st = nullptr;
    std::string value;
    // A statement that does not compile gives "" just as one without rows does; only a failed open
    // throws.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char *t = sqlite3_column_text(st, 0);
        // A NULL value comes back as a null pointer and leaves "". The text belongs to the
        // statement, so it is copied before the finalize below.
        if (t) value = reinterpret_cast<const char *>(t);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return value;
}

}  // namespace vtest
