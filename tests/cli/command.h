// Running the built veltro command on real files, and the payroll database
// it runs on.
//
// The database is reached through a target, as the command's --db takes it.
// Each kind of database makes its targets here; the cases are written once
// and run on every kind built in.
#ifndef VELTRO_TESTS_CLI_COMMAND_H
#define VELTRO_TESTS_CLI_COMMAND_H

#include <ostream>
#include <string>
#include <vector>

#include "fixture.h"

namespace vtest {

struct Run {
    int status = -1;  // the exit status
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs the command with `args` in `dir`, standard input read from the file
// `input` (no input when empty). With `under`, the command runs under that
// program and its arguments (see below).
Run veltro(const TempDir &dir, const std::vector<std::string> &args, const std::string &input = "",
           const std::vector<std::string> &under = {});

// For `under`: the command run by a bash script in which "$@" is the
// command ("\"$@\" > /dev/full": its results to a full device).
std::vector<std::string> under_shell(const std::string &script);
// For `under`: the command with a shell limit set first ("-f 200": files of
// at most 200 blocks).
std::vector<std::string> under_ulimit(const std::string &limit);
// For `under`: the command as a user whom file modes bind. For root that is
// the command without the capabilities that bypass them, which the tests
// running as root, as they do in CI, need to meet a file it may not read.
std::vector<std::string> under_file_modes();

// The command started in `dir` with `args`, its standard input read from
// `input` ("" for none) and its standard error to `err`. Standard output goes
// to `out`, or, when `out` is "", into a pipe that the caller reads from
// `out_pipe` (and closes).
struct Started {
    int pid = -1;
    int out_pipe = -1;
};
Started start_veltro(const TempDir &dir, const std::vector<std::string> &args, const std::string &input,
                     const std::string &out, const std::string &err);

// How a started command ended: its exit status, or 128 + the signal that
// killed it, and its peak resident size.
struct Ended {
    int status = -1;
    long peak_kib = 0;
};
Ended wait_veltro(const Started &started);

void write_file(const std::string &path, const std::string &text);
std::string read_file(const std::string &path);

enum class DbKind { sqlite, postgres };
const char *db_kind_name(DbKind kind);
inline void PrintTo(DbKind kind, std::ostream *os) { *os << db_kind_name(kind); }
inline const std::vector<DbKind> &db_kinds()
{
#ifdef VELTRO_TEST_WITH_POSTGRES
    static const std::vector<DbKind> kinds = {DbKind::sqlite, DbKind::postgres};
#else
    static const std::vector<DbKind> kinds = {DbKind::sqlite};
#endif
    return kinds;
}

// Why a kind of database cannot be had here, or "" when it can. A case of
// that kind says so and is skipped (fails, where the kind is required).
std::string db_kind_absent(DbKind kind);
bool db_kind_required(DbKind kind);
#define VTEST_SKIP_ABSENT_KIND(kind)                                                     \
    do {                                                                                 \
        std::string why_ = ::vtest::db_kind_absent(kind);                                \
        if (!why_.empty()) {                                                             \
            if (::vtest::db_kind_required(kind)) FAIL() << why_;                         \
            GTEST_SKIP() << why_;                                                        \
        }                                                                                \
    } while (0)

// The database's own words when the statement finds no table LIB.
std::string no_lib_words(DbKind kind);

// A payroll database made for one test. With `init`, it is made by the
// command's own "veltro init"; otherwise it is an empty database of its kind.
struct CommandDb {
    DbKind kind;
    std::string target;  // what --db takes
    std::string name;    // PostgreSQL: the database made for the test, dropped after it
    CommandDb(DbKind kind, const TempDir &dir, bool init);
    ~CommandDb();
    CommandDb(const CommandDb &) = delete;
    CommandDb &operator=(const CommandDb &) = delete;
    void exec(const std::string &sql) const;
    // The first value of the first row, as text ("" when there is none).
    std::string query(const std::string &sql) const;
    // The tables, columns and indexes, as text to compare.
    std::string schema() const;
};

}  // namespace vtest

#endif
