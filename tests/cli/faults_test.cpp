// Storage that fails under the command: which faults are a row's error and
// which stop the command, each with a clear message and nothing half-written.
//
//   database missing, not a database, unreadable  -> stop before any row (2)
//   database locked by a writer at the start       -> stop before any row (2)
//   locked in the middle of a batch, damaged pages -> the rows that meet it fail (1)
//   trace file that cannot be opened               -> stop before any row (2)
//   trace lines that cannot be written             -> those rows fail, results kept (1)
//   a closed pipe                                  -> quiet, the status of SIGPIPE (141)
//   results that cannot be written otherwise       -> stop at once with a message (2)
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command.h"
#include "same_lines.h"

namespace {

const char *const header =
    "EMPLEADO,N_PRESTAMO,CONCEPTO,F_INICIO,VALOR,MONTO_BASE,MONTO_DEDUC,PLAZO,AMORTIZACION,I,PER_I,PER_GR_K,CALENDAR\n";

std::string requests(int rows, const char *code = "P01")
{
    std::string s = header;
    for (int k = 0; k < rows; ++k)
        s += "E" + std::to_string(k) + ",L1," + code + ",2024-03-01,1000000,0,0,360,30,12,30,0,C\n";
    return s;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Requests on the command's standard input through a pipe that the test
// holds open: the run cannot end before the pipe closes, however fast the
// machine, so a signal sent meanwhile always finds it running. The pipe is
// widened so that `rows` rows fit in it at once; path() is the input to give
// start_veltro.
struct HeldInput {
    int fds[2] = {-1, -1};
    explicit HeldInput(int rows)
    {
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
        const std::string text = requests(rows);
        if (::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(text.size())) < static_cast<int>(text.size()) ||
            ::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("the pipe cannot hold the requests");
    }
    ~HeldInput()
    {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    HeldInput(const HeldInput &) = delete;
    HeldInput &operator=(const HeldInput &) = delete;
    std::string path() const { return "/dev/fd/" + std::to_string(fds[0]); }
    // Once the command holds its own end.
    void started()
    {
        ::close(fds[0]);
        fds[0] = -1;
    }
    // Closes the pipe once the command has ended, or after twenty seconds:
    // a command that wrongly goes on after its signal then ends at the end
    // of its input and fails the test, instead of hanging it.
    void close_when_ended(int pid)
    {
        for (int waited = 0; waited < 2000; ++waited) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::close(fds[1]);
        fds[1] = -1;
    }
};

class Faults : public ::testing::Test {
protected:
    vtest::TempDir dir;
    vtest::CommandDb db{vtest::DbKind::sqlite, dir, true};
    void SetUp() override
    {
        db.exec("INSERT INTO CMP VALUES('P01', 'MSP:TipInt=N'), ('PT', 'MSP:TipInt=N;MSP:Debug=1')");
        db.exec("INSERT INTO LIB VALUES('E1', 'L1', '2024-04-30', 100000, 'S')");
    }
};

TEST_F(Faults, ADatabaseLockedWhenTheBatchStartsStopsIt)
{
    // A lock met by a row in the middle of a batch fails that row with the
    // database's words (the module's own tests show it); one that outlasts
    // the wait before the first row stops the batch before it starts.
    vtest::write_file(dir.file("r.csv"), requests(3));
    sqlite3 *writer = nullptr;
    ASSERT_EQ(sqlite3_open(db.target.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    setenv("VELTRO_BUSY_TIMEOUT_MS", "20", 1);
    auto r = vtest::veltro(dir, {"quote", "--db", db.target, "--jobs", "2", "r.csv"}, dir.file("r.csv"));
    unsetenv("VELTRO_BUSY_TIMEOUT_MS");
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);

    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("database is locked"), std::string::npos) << r.err;

    // The writer gone, the same batch runs whole.
    r = vtest::veltro(dir, {"quote", "--db", db.target, "r.csv"}, dir.file("r.csv"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(Faults, DamagedPagesFailTheRowsNotTheCommand)
{
    // Enough rows that LIB and its index fill pages of their own, then every
    // page after the schema overwritten.
    std::string many = "BEGIN;";
    for (int k = 0; k < 2000; ++k)
        many += "INSERT INTO LIB VALUES('E" + std::to_string(k) + "', 'L1', '2024-04-30', 100000, 'S');";
    db.exec(many + "COMMIT;");
    {
        std::fstream f(db.target, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096);
        std::string junk(1 << 16, '\x5a');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    vtest::write_file(dir.file("r.csv"), requests(2));
    auto r = vtest::veltro(dir, {"quote", "--db", db.target, "r.csv"}, dir.file("r.csv"));
    EXPECT_EQ(r.status, 1) << r.err;
    auto out = lines_of(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out;
    for (size_t i = 1; i < out.size(); ++i) EXPECT_NE(out[i].find("malformed"), std::string::npos) << out[i];
}

TEST_F(Faults, AnUnreadableDatabaseStopsBeforeAnyRow)
{
    ASSERT_EQ(chmod(db.target.c_str(), 0), 0);
    vtest::write_file(dir.file("r.csv"), requests(1));
    auto r = vtest::veltro(dir, {"quote", "--db", db.target, "r.csv"}, dir.file("r.csv"), vtest::under_file_modes());
    chmod(db.target.c_str(), 0644);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("cannot open database"), std::string::npos) << r.err;
    // The system's words, not SQLite's "unable to open database file".
    EXPECT_EQ(r.err, "veltro quote: cannot open database \"" + db.target + "\": Permission denied\n");
}

// init in a folder it may not write: said so, not "unable to open database
// file", nor the "No such file or directory" SQLite is left with.
TEST_F(Faults, InitInAFolderItCannotWriteSaysSo)
{
    const std::string folder = dir.file("shut");
    std::filesystem::create_directory(folder);
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    auto r = vtest::veltro(dir, {"init", "shut/p.db"}, "", vtest::under_file_modes());
    chmod(folder.c_str(), 0755);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "veltro init: cannot open database \"shut/p.db\": the folder \"shut\" cannot be written to make it "
                     "in: Permission denied\n");
    EXPECT_FALSE(std::filesystem::exists(folder + "/p.db"));
}

// A database the command could read only by writing to it first: the words
// say which write, and what to do, not SQLite's "attempt to write a
// readonly database".
TEST_F(Faults, ADatabaseThatNeedsAWriteBeforeItCanBeReadStopsBeforeAnyRow)
{
    vtest::write_file(dir.file("r.csv"), requests(1));
    const std::string prefix = "veltro quote: cannot open database ";
    const struct {
        const char *folder;
        bool wal, crashed;
        std::string err;
    } cases[] = {
        // Its readers make "-wal" and "-shm" files beside it.
        {"wal", true, false,
         prefix + "\"wal/p.db\": the database is in WAL mode, and a reader needs its files \"wal/p.db-wal\" and "
                  "\"wal/p.db-shm\", which cannot be made or written in the folder \"wal\": let this process write "
                  "the folder, or have the database set to another journal mode where it can be written (PRAGMA "
                  "journal_mode = DELETE)\n"},
        // A writer killed inside its transaction left its journal.
        {"crashed", false, true,
         prefix + "\"crashed/p.db\": a writer that did not finish left its journal \"crashed/p.db-journal\", and the "
                  "database cannot be read until that write is rolled back: open it once with write access to the "
                  "file and its folder (as 'veltro init' does), which rolls it back; deleting the journal instead "
                  "would leave the database damaged\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string folder = dir.file(c.folder), copy = folder + "/p.db";
        std::filesystem::create_directory(folder);
        std::filesystem::copy_file(db.target, copy);
        if (c.wal) vtest::sqlite_exec(copy, "PRAGMA journal_mode = WAL");
        if (c.crashed) vtest::leave_hot_journal(copy);
        const auto before = std::filesystem::file_size(copy);
        if (c.wal) {
            ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
        }
        auto r = vtest::veltro(dir, {"quote", "--db", std::string(c.folder) + "/p.db", "r.csv"}, dir.file("r.csv"),
                               vtest::under_file_modes());
        chmod(folder.c_str(), 0755);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(std::filesystem::file_size(copy), before);  // nothing touched
        // Done as the words say, the database reads.
        vtest::sqlite_exec(copy, "SELECT count(*) FROM LIB");
        EXPECT_EQ(vtest::veltro(dir, {"quote", "--db", std::string(c.folder) + "/p.db", "r.csv"}, dir.file("r.csv"))
                      .status,
                  0);
    }
}

TEST_F(Faults, TraceLinesThatCannotBeWrittenFailTheirRowsAndKeepTheResults)
{
    std::string batch = header;
    batch += "E1,L1,PT,2024-03-01,1000000,0,0,360,30,12,30,0,C\n";
    batch += "E2,L1,P01,2024-03-01,1000000,0,0,360,30,12,30,0,C\n";
    vtest::write_file(dir.file("r.csv"), batch);
    auto r = vtest::veltro(dir, {"quote", "--db", db.target, "--trace", "/dev/full", "r.csv"}, dir.file("r.csv"));
    EXPECT_EQ(r.status, 1);
    auto out = lines_of(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out;
    EXPECT_NE(out[1].find(",80139,,"), std::string::npos) << "the installment itself is right: " << out[1];
    EXPECT_NE(out[1].find("trace"), std::string::npos) << out[1];
    EXPECT_NE(out[1].find("No space left on device"), std::string::npos) << out[1];
    EXPECT_EQ(out[2].substr(out[2].size() - 9), ",88849,,,") << "a row without a trace is not touched";
    EXPECT_NE(r.err.find("could not be written"), std::string::npos) << r.err;
}

// The trace only appends: were it a file the run reads or replaces, its
// lines would be lost to the results' rename or written into the payroll
// file or the requests. Each such trace stops the run before any row, and
// every file stays as it was.
TEST_F(Faults, ATraceThatIsAnotherFileOfTheRunStopsBeforeAnyRow)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;  // after "quote --db DB"; "@DB" stands for the database
        const char *same_as;            // what the message names
        std::string shell = {};         // the command run under this script, when not ""
        std::string db = "@DB";         // how --db names the database
    } cases[] = {
        {"the results", {"--trace", "x.csv", "-o", "x.csv", "r.csv"}, "the results \"x.csv\""},
        {"the results, not made yet", {"--trace", "new.csv", "-o", "./new.csv", "r.csv"}, "the results \"./new.csv\""},
        {"the results through a link", {"--trace", "x.csv", "-o", "link.csv", "r.csv"}, "the results \"link.csv\""},
        {"standard output", {"--trace", "x.csv", "r.csv"}, "standard output", "\"$@\" >> x.csv"},
        {"the database", {"--trace", "@DB", "r.csv"}, "the database \"@DB\""},
        {"the requests", {"--trace", "r.csv", "r.csv"}, "the requests \"r.csv\""},
        {"the requests on standard input", {"--trace", "r.csv", "-"}, "the requests (standard input)"},
        {"the database named by a URI", {"--trace", "@DB", "r.csv"}, "the database \"file:@DB\"", "", "file:@DB"},
        {"the database named by a read-only URI", {"--trace", "@DB", "r.csv"}, "the database \"file://@DB?mode=ro\"",
         "", "file://@DB?mode=ro"},
        {"the database's journal, not made yet", {"--trace", "@DB-journal", "r.csv"},
         "the journal of the database \"@DB\""},
        {"the database's write-ahead log", {"--trace", "@DB-wal", "r.csv"},
         "the write-ahead log of the database \"@DB\""},
        {"the shared-memory index of a database named through a link", {"--trace", "@DB-shm", "r.csv"},
         "the shared-memory index of the database \"db-link\"", "", "db-link"},
    };
    vtest::write_file(dir.file("r.csv"), header + std::string("E1,L1,PT,2024-03-01,1000000,0,0,360,30,12,30,0,C\n"));
    ASSERT_EQ(symlink("x.csv", dir.file("link.csv").c_str()), 0);
    ASSERT_EQ(symlink(db.target.c_str(), dir.file("db-link").c_str()), 0);
    const std::string db_before = vtest::read_file(db.target), requests_before = vtest::read_file(dir.file("r.csv"));
    vtest::write_file(db.target + "-wal", "");
    vtest::write_file(db.target + "-shm", "");
    auto at_db = [&](std::string a) {
        if (const std::size_t at = a.find("@DB"); at != std::string::npos) a.replace(at, 3, db.target);
        return a;
    };
    for (const Case &c : cases) {
        vtest::write_file(dir.file("x.csv"), "old\n");
        std::vector<std::string> args = {"quote", "--db", at_db(c.db)};
        std::string trace;
        for (std::string a : c.args) {
            a = at_db(a);
            if (trace == "?") trace = a;
            if (a == "--trace") trace = "?";
            args.push_back(a);
        }
        const std::string same_as = at_db(c.same_as);
        auto r = vtest::veltro(dir, args, dir.file("r.csv"), c.shell.empty() ? std::vector<std::string>{}
                                                                             : vtest::under_shell(c.shell));
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, "veltro quote: the trace file \"" + trace + "\" is the same file as " + same_as +
                             "; give another trace file\n")
            << c.name;
        EXPECT_EQ(vtest::read_file(dir.file("x.csv")), "old\n") << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir.file("new.csv"))) << c.name;
        EXPECT_EQ(vtest::read_file(db.target), db_before) << c.name;
        EXPECT_FALSE(std::filesystem::exists(db.target + "-journal")) << c.name;
        EXPECT_EQ(vtest::read_file(db.target + "-wal"), "") << c.name;
        EXPECT_EQ(vtest::read_file(dir.file("r.csv")), requests_before) << c.name;
    }
}

// The results replace their file: were it the database, or a file SQLite
// keeps beside it, the payroll would be gone, or every later run would take
// the results for a journal to recover. The file is known by its identity,
// whatever the spelling (a link, a SQLite URI), and the run stops before
// any row with every file as it was.
TEST_F(Faults, ResultsThatWouldReplaceTheDatabaseStopBeforeAnyRow)
{
    const struct {
        const char *name;
        std::string db;      // how --db names the database ("@DB" stands for it)
        std::string output;  // -o
        const char *what;    // what the message names
    } cases[] = {
        {"the database", "@DB", "@DB", "the database \"@DB\""},
        {"the database through a link", "@DB", "db-link", "the database \"@DB\""},
        {"the link the database is named by", "db-link", "@DB", "the database \"db-link\""},
        {"the database spelled otherwise", "@DB", "./sub/../payroll.db", "the database \"@DB\""},
        {"the journal, not made yet", "@DB", "@DB-journal", "the journal of the database \"@DB\""},
        {"the write-ahead log", "@DB", "@DB-wal", "the write-ahead log of the database \"@DB\""},
        {"the shared-memory index", "@DB", "@DB-shm", "the shared-memory index of the database \"@DB\""},
        {"the database named by a URI", "file:@DB", "@DB", "the database \"file:@DB\""},
        {"the database named by a read-only URI", "file:@DB?mode=ro", "@DB", "the database \"file:@DB?mode=ro\""},
        {"the database named by an absolute URI", "file://@DB", "@DB", "the database \"file://@DB\""},
        {"the journal of a database named by a URI", "file:@DB", "@DB-journal",
         "the journal of the database \"file:@DB\""},
        {"the journal of the file a link leads to", "db-link", "@DB-journal",
         "the journal of the database \"db-link\""},
    };
    std::filesystem::create_directory(dir.file("sub"));
    vtest::write_file(dir.file("r.csv"), requests(2));
    ASSERT_EQ(symlink(db.target.c_str(), dir.file("db-link").c_str()), 0);
    vtest::write_file(db.target + "-wal", "");
    vtest::write_file(db.target + "-shm", "");
    ASSERT_EQ(std::filesystem::path(db.target).filename(), "payroll.db") << "the spelled-otherwise case names it";
    const std::string db_before = vtest::read_file(db.target);
    auto at_db = [&](std::string a) {
        if (const std::size_t at = a.find("@DB"); at != std::string::npos) a.replace(at, 3, db.target);
        return a;
    };
    for (const auto &c : cases) {
        auto r = vtest::veltro(dir, {"quote", "--db", at_db(c.db), "-o", at_db(c.output), "r.csv"});
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, "veltro quote: the results \"" + at_db(c.output) + "\" would replace " + at_db(c.what) +
                             "; give another file for -o\n")
            << c.name;
        EXPECT_EQ(vtest::read_file(db.target), db_before) << c.name;
        EXPECT_FALSE(std::filesystem::exists(db.target + "-journal")) << c.name;
        EXPECT_EQ(vtest::read_file(db.target + "-wal"), "") << c.name;
        EXPECT_EQ(vtest::read_file(db.target + "-shm"), "") << c.name;
        EXPECT_TRUE(std::filesystem::is_symlink(dir.file("db-link"))) << c.name;
    }
    // Another file beside them is taken.
    auto r = vtest::veltro(dir, {"quote", "--db", "file:" + db.target + "?mode=ro", "-o", db.target + ".csv", "r.csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(vtest::read_file(db.target + ".csv")).size(), 3u);
}

// As the standard tools do: a reader that goes away ends the run quietly.
TEST_F(Faults, AClosedPipeEndsTheRunQuietlyWithTheStatusOfSigpipe)
{
    vtest::write_file(dir.file("r.csv"), requests(200000));
    auto r = vtest::veltro(dir, {"quote", "--db", db.target, "r.csv"}, "",
                           vtest::under_shell("\"$@\" | head -1 > /dev/null; exit ${PIPESTATUS[0]}"));
    EXPECT_EQ(r.status, 141);
    EXPECT_EQ(r.err, "");
}

TEST_F(Faults, AnyOtherFailedWriteStopsWithAMessage)
{
    vtest::write_file(dir.file("r.csv"), requests(20000));
    auto r = vtest::veltro(dir, {"quote", "--db", db.target, "r.csv"}, "", vtest::under_shell("exec \"$@\" > /dev/full"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("veltro quote: cannot write the results: No space left on device", 0), 0u) << r.err;
}

// ---- The command interrupted or squeezed ----

// Every line of a result file is a whole row: the header's width, ending in
// a line end. The rows of these batches hold no quoted line ends.
void expect_whole_rows(const std::string &out, std::size_t *rows = nullptr)
{
    if (rows) *rows = 0;
    if (out.empty()) return;
    ASSERT_EQ(out.back(), '\n') << "the output ends in a cut row";
    const auto lines = lines_of(out);
    const std::size_t width = std::count(lines[0].begin(), lines[0].end(), ',');
    for (const std::string &l : lines) ASSERT_EQ(static_cast<std::size_t>(std::count(l.begin(), l.end(), ',')), width) << l;
    if (rows) *rows = lines.size() - 1;
}

TEST_F(Faults, ASignalAtAnyPointWritesOnlyWholeRowsAndSaysHowFarItGot)
{
    std::mt19937 random(7);
    const struct {
        int sig;
        const char *name;
    } signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
    for (const auto &s : signals) {
        const int delay_ms = static_cast<int>(random() % 400);
        SCOPED_TRACE(std::string(s.name) + " after " + std::to_string(delay_ms) + " ms");
        HeldInput input(10000);
        auto started = vtest::start_veltro(dir, {"quote", "--db", db.target, "--jobs", "2", "-"}, input.path(),
                                           dir.file("out.csv"), dir.file("err.txt"));
        input.started();
        // A signal that comes while the program is still being loaded ends
        // it before it can take signals: the points tried are those of the
        // run, from its first line of output on.
        for (int waited = 0; waited < 500 && std::filesystem::file_size(dir.file("out.csv")) == 0; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(started.pid, s.sig);
        input.close_when_ended(started.pid);
        const auto ended = vtest::wait_veltro(started);
        const std::string out = vtest::read_file(dir.file("out.csv")), err = vtest::read_file(dir.file("err.txt"));
        std::size_t rows = 0;
        expect_whole_rows(out, &rows);
        EXPECT_EQ(ended.status, 128 + s.sig);
        const std::string said = "veltro quote: interrupted by " + std::string(s.name) + ": " + std::to_string(rows) +
                                 " of the ";
        EXPECT_EQ(err.rfind(said, 0), 0u) << err;
        EXPECT_NE(err.find(" rows read were written\n"), std::string::npos) << err;
    }
}

// A table is drawn once every row is in; interrupted, it still shows on
// standard output the whole rows it says were written, as CSV would. The
// requests come through a FIFO that is held open, so that the run is
// still reading when the signal comes, whatever the machine's speed.
TEST_F(Faults, AnInterruptedTableShowsTheRowsItSaysWereWritten)
{
    const std::string fifo = dir.file("requests.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto started = vtest::start_veltro(dir, {"quote", "--db", db.target, "--format", "table", "requests.fifo"}, "",
                                       dir.file("out.txt"), dir.file("err.txt"));
    const int writer = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    const std::string rows = requests(100);
    ASSERT_EQ(::write(writer, rows.data(), rows.size()), static_cast<ssize_t>(rows.size()));
    // The rows read go out once the input pauses; how many did by the
    // signal does not matter, only that the table and the message agree.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(started.pid, SIGINT);
    const auto ended = vtest::wait_veltro(started);
    ::close(writer);
    EXPECT_EQ(ended.status, 130);
    const std::string out = vtest::read_file(dir.file("out.txt")), err = vtest::read_file(dir.file("err.txt"));
    const std::size_t lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
    const std::size_t shown = lines >= 2 ? lines - 2 : 0;  // the header and its rule
    if (err != "veltro quote: interrupted by SIGINT before any row was read\n") {
        EXPECT_EQ(err, "veltro quote: interrupted by SIGINT: " + std::to_string(shown) + " of the 100 rows read were "
                       "written\n");
    }
    if (shown > 0) {
        EXPECT_EQ(out.rfind("EMPLEADO  N_PRESTAMO  ", 0), 0u) << out;
        EXPECT_NE(out.find("\n--------  ----------  "), std::string::npos) << out;
    } else {
        EXPECT_EQ(out, "");
    }
}

// The file without a name (made with O_TMPFILE) that the process holds in
// `folder`, as a path that reads it ("/proc/PID/fd/N"), or "" when it holds
// none: the system shows such a file as "FOLDER/#INODE (deleted)".
std::string unnamed_file(int pid, const std::filesystem::path &folder)
{
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string to = std::filesystem::read_symlink(e.path(), ec).string();
        const std::string start = folder.string() + "/#";
        if (to.rfind(start, 0) == 0 && to.size() > 10 && to.compare(to.size() - 10, 10, " (deleted)") == 0)
            return e.path().string();
    }
    return {};
}

TEST_F(Faults, AnOutputFileIsReplacedOnlyByACompleteRun)
{
    vtest::write_file(dir.file("r.csv"), requests(400000));
    HeldInput input(3);
    auto folder_files = [&] {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir.path)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    vtest::write_file(dir.file("results.csv"), "what was there\n");
    const auto before = folder_files();

    // Interrupted: the file stays as it was, and no other file is left. The
    // requests' pipe stays open, so the run is still going when the signal
    // comes, once its three rows are in a file of its own (one without a
    // name, seen through the process's descriptors): there is then
    // something to clean up.
    auto started = vtest::start_veltro(dir, {"quote", "--db", db.target, "--jobs", "2", "-o", "results.csv", "-"},
                                       input.path(), dir.file("out.txt"), dir.file("err.txt"));
    input.started();
    auto written_rows = [&] {
        if (const std::string unnamed = unnamed_file(started.pid, dir.path); !unnamed.empty())
            return lines_of(vtest::read_file(unnamed)).size();
        for (const auto &name : folder_files())
            if (name.rfind(".results.csv.veltro-", 0) == 0) return lines_of(vtest::read_file(dir.file(name))).size();
        return std::size_t{0};
    };
    for (int i = 0; i < 6000 && written_rows() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(started.pid, SIGINT);
    input.close_when_ended(started.pid);
    const auto ended = vtest::wait_veltro(started);
    // The message tells of the file, where no row went, not of rows written.
    const std::string left_as_it_was = "\"results.csv\" was left as it was, and none of the ";
    const std::string none_written = " rows read were written to it\n";
    auto ends_with = [](const std::string &s, const std::string &end) {
        return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
    };
    EXPECT_EQ(ended.status, 130);
    EXPECT_EQ(vtest::read_file(dir.file("results.csv")), "what was there\n");
    EXPECT_EQ(vtest::read_file(dir.file("err.txt")),
              "veltro quote: interrupted by SIGINT: " + left_as_it_was + "3" + none_written);
    std::filesystem::remove(dir.file("out.txt"));
    std::filesystem::remove(dir.file("err.txt"));
    EXPECT_EQ(folder_files(), before);

    // A stop before any row, and a write that fails half-way (a file size
    // limit): the same.
    auto stopped = vtest::veltro(dir, {"quote", "--db", "no-such.db", "-o", "results.csv", "r.csv"});
    EXPECT_EQ(stopped.status, 2);
    EXPECT_EQ(vtest::read_file(dir.file("results.csv")), "what was there\n");
    auto limited = vtest::veltro(dir, {"quote", "--db", db.target, "-o", "results.csv", "r.csv"}, "",
                                 vtest::under_ulimit("-f 500"));
    EXPECT_EQ(limited.status, 2);
    EXPECT_EQ(limited.err.rfind("veltro quote: cannot write the results: File too large; " + left_as_it_was, 0), 0u)
        << limited.err;
    EXPECT_TRUE(ends_with(limited.err, none_written)) << limited.err;
    EXPECT_EQ(vtest::read_file(dir.file("results.csv")), "what was there\n");
    EXPECT_EQ(folder_files(), before);

    // A run with failed rows is complete: the file takes its results.
    vtest::write_file(dir.file("some-bad.csv"), requests(3) + "E9,L1,P01,2024-02-30,1,0,0,360,30,12,30,0,C\n");
    auto done = vtest::veltro(dir, {"quote", "--db", db.target, "-o", "results.csv", "some-bad.csv"});
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(lines_of(vtest::read_file(dir.file("results.csv"))).size(), 5u);

    // Through a symbolic link: the file it points to takes the results, and
    // the link stays a link.
    std::filesystem::create_directory(dir.file("kept"));
    vtest::write_file(dir.file("kept/real.csv"), "what was there\n");
    std::filesystem::create_symlink("kept/real.csv", dir.file("link.csv"));
    auto linked = vtest::veltro(dir, {"quote", "--db", db.target, "-o", "link.csv", "some-bad.csv"});
    EXPECT_EQ(linked.status, 1);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.csv")));
    EXPECT_EQ(lines_of(vtest::read_file(dir.file("kept/real.csv"))).size(), 5u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("kept")), {}), 1);
}

// A sync that fails (a disk that could not keep what was written, here every
// fsync failing through a preloaded library) fails the run: the file it
// would have replaced stays as it was, and no other file is left.
TEST_F(Faults, AFailedSyncOfTheResultsFailsTheRunAndKeepsTheFile)
{
    vtest::write_file(dir.file("r.csv"), requests(3));
    vtest::write_file(dir.file("results.csv"), "what was there\n");
    // A sanitized build checks that its runtime comes first; the preloaded
    // library comes before it, and does nothing it would need to see.
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::vector<std::string> fsync_fails = {
        "env", std::string("LD_PRELOAD=") + VELTRO_FSYNC_FAILS,
        "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"};
    auto r = vtest::veltro(dir, {"quote", "--db", db.target, "-o", "results.csv", "r.csv"}, "", fsync_fails);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "veltro quote: cannot write the results to \"results.csv\": Input/output error\n");
    EXPECT_EQ(vtest::read_file(dir.file("results.csv")), "what was there\n");
    for (const auto &e : std::filesystem::directory_iterator(dir.path))
        EXPECT_EQ(e.path().filename().string().find(".veltro-"), std::string::npos) << e.path();
}

// The results replace a file with one of the same mode, whatever the mode
// of the file first written (mkstemp makes it 600); a file made anew takes
// the mode the umask leaves of 666.
TEST_F(Faults, TheResultsKeepTheModeOfTheFileTheyReplace)
{
    vtest::write_file(dir.file("r.csv"), requests(3));
    const struct {
        const char *what;
        int mode;      // of the file there before, or -1 for none
        mode_t umask;  // the command's
        int want;
    } cases[] = {
        {"a file readable by all", 0644, 022, 0644},
        {"a file of its owner alone", 0600, 022, 0600},
        {"a file its group reads", 0640, 022, 0640},
        {"a file its group writes too", 0664, 077, 0664},
        {"a file others read but its group does not", 0604, 022, 0604},
        {"no file, the usual umask", -1, 022, 0644},
        {"no file, a umask that keeps others out", -1, 027, 0640},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("results.csv");
        std::filesystem::remove(path);
        if (c.mode >= 0) {
            vtest::write_file(path, "what was there\n");
            ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.mode)), 0);
        }
        const mode_t before = ::umask(c.umask);
        auto r = vtest::veltro(dir, {"quote", "--db", db.target, "-o", "results.csv", "r.csv"});
        ::umask(before);
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.want));
        EXPECT_EQ(lines_of(vtest::read_file(path)).size(), 4u);
    }
}

TEST_F(Faults, AFileSizeLimitStopsWithAMessageAndWholeRows)
{
    vtest::write_file(dir.file("r.csv"), requests(100000));
    auto r = vtest::veltro(dir, {"quote", "--db", db.target, "r.csv"}, "", vtest::under_ulimit("-f 200"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("veltro quote: cannot write the results: File too large; ", 0), 0u) << r.err;
    std::size_t rows = 0;
    expect_whole_rows(r.out, &rows);
    EXPECT_NE(r.err.find(std::to_string(rows) + " of the "), std::string::npos) << r.err;
}

// Results appended to a file that already holds something (`>> FILE`), cut
// short by a file size limit: what the file held stays, only whole rows
// follow it, and the count said is the rows that are there. The limit falls
// within the first write (the CSV header, the first JSON line) or well
// after it.
TEST_F(Faults, AFailedAppendKeepsWhatTheFileHeldAndOnlyWholeRows)
{
    vtest::write_file(dir.file("r.csv"), requests(20000));
    const std::string earlier = std::string(100 * 1024 - 50, 'x') + "\n";
    const struct {
        const char *format;
        int limit_kib;
        bool rows;  // some rows fit
    } cases[] = {{"csv", 100, false}, {"csv", 160, true}, {"jsonl", 100, false}, {"jsonl", 160, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.format) + ", a limit of " + std::to_string(c.limit_kib) + " KiB");
        vtest::write_file(dir.file("results.txt"), earlier);
        auto r = vtest::veltro(dir, {"quote", "--db", db.target, "--jobs", "1", "--format", c.format, "r.csv"}, "",
                               vtest::under_shell("ulimit -f " + std::to_string(c.limit_kib) +
                                                  " && exec \"$@\" >> results.txt"));
        EXPECT_EQ(r.status, 2);
        const std::string file = vtest::read_file(dir.file("results.txt"));
        ASSERT_EQ(file.substr(0, earlier.size()), earlier) << "what the file held was lost";
        const std::string added = file.substr(earlier.size());
        const bool csv = std::string(c.format) == "csv";
        std::size_t rows = 0;
        if (csv) {
            expect_whole_rows(added, &rows);
        } else {
            ASSERT_TRUE(added.empty() || added.back() == '\n') << "the output ends in a cut row";
            rows = lines_of(added).size();
        }
        EXPECT_EQ(rows > 0, c.rows) << added.size() << " bytes added";
        if (csv && !c.rows) {
            EXPECT_EQ(added, "");
            EXPECT_EQ(r.err, "veltro quote: cannot write the results: File too large\n");
        } else {
            EXPECT_EQ(r.err.rfind("veltro quote: cannot write the results: File too large; " + std::to_string(rows) +
                                      " of the ", 0), 0u) << r.err;
        }
    }
}

// How many whole reports explain's output holds: JSON lines, or text
// reports each ending in a blank line. None may be cut.
std::size_t whole_reports(const std::string &out, const std::string &format)
{
    if (out.empty()) return 0;
    if (format == "json") {
        EXPECT_EQ(out.back(), '\n') << "the output ends in a cut report";
        return lines_of(out).size();
    }
    EXPECT_EQ(out.substr(out.size() - std::min<std::size_t>(out.size(), 2)), "\n\n") << "the output ends in a cut report";
    std::size_t n = 0;
    for (std::size_t at = out.find("\n\n"); at != std::string::npos; at = out.find("\n\n", at + 2)) ++n;
    return n;
}

TEST_F(Faults, ExplainUnderAFileSizeLimitStopsWithAMessageAndWholeReports)
{
    vtest::write_file(dir.file("r.csv"), requests(3000));
    for (const std::string format : {"json", "text"}) {
        SCOPED_TRACE(format);
        auto r = vtest::veltro(dir, {"explain", "--db", db.target, "--format", format, "r.csv"}, "",
                               vtest::under_ulimit("-f 100"));
        EXPECT_EQ(r.status, 2);
        const std::size_t reports = whole_reports(r.out, format);
        EXPECT_GT(reports, 0u);
        EXPECT_EQ(r.err, "veltro explain: cannot write the results: File too large; " + std::to_string(reports) +
                             " of the " + std::to_string(reports + 1) + " rows read were written\n");
    }
}

// Waiting for input, explain ends at once; working, after the request at
// hand. Either way its reports are whole and it says how many it wrote.
TEST_F(Faults, AnInterruptedExplainWritesWholeReportsAndSaysHowMany)
{
    const struct {
        int sig;
        const char *name;
    } signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
    for (const auto &s : signals) {
        SCOPED_TRACE(std::string(s.name) + " while explain waits for input");
        int to_command[2];
        ASSERT_EQ(::pipe2(to_command, O_CLOEXEC), 0);
        auto started = vtest::start_veltro(dir, {"explain", "--db", db.target, "--format", "json"},
                                           "/dev/fd/" + std::to_string(to_command[0]), "", dir.file("err.txt"));
        ::close(to_command[0]);
        const std::string sent = requests(2);
        ASSERT_EQ(::write(to_command[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
        // Both reports out: explain now waits for the next request.
        std::string out;
        for (int waited = 0; waited < 200 && std::count(out.begin(), out.end(), '\n') < 2; ++waited) {
            pollfd p{started.out_pipe, POLLIN, 0};
            char buf[4096];
            const ssize_t n = ::poll(&p, 1, 100) > 0 ? ::read(started.out_pipe, buf, sizeof buf) : 0;
            if (n > 0) out.append(buf, static_cast<std::size_t>(n));
        }
        ::kill(started.pid, s.sig);
        char buf[4096];
        for (ssize_t n; (n = ::read(started.out_pipe, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        ::close(started.out_pipe);
        const auto ended = vtest::wait_veltro(started);
        ::close(to_command[1]);
        EXPECT_EQ(ended.status, 128 + s.sig);
        EXPECT_EQ(whole_reports(out, "json"), 2u);
        EXPECT_EQ(vtest::read_file(dir.file("err.txt")),
                  "veltro explain: interrupted by " + std::string(s.name) + ": 2 of the 2 rows read were written\n");
    }

    // The requests' pipe stays open: explain is still at work, or waiting
    // for more, when the signal comes, however fast the machine.
    SCOPED_TRACE("SIGTERM while explain works");
    HeldInput input(10000);
    auto started = vtest::start_veltro(dir, {"explain", "--db", db.target, "-"}, input.path(), dir.file("out.txt"),
                                       dir.file("err.txt"));
    input.started();
    for (int waited = 0; waited < 500 && std::filesystem::file_size(dir.file("out.txt")) == 0; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(started.pid, SIGTERM);
    input.close_when_ended(started.pid);
    const auto ended = vtest::wait_veltro(started);
    const std::string err = vtest::read_file(dir.file("err.txt"));
    const std::size_t reports = whole_reports(vtest::read_file(dir.file("out.txt")), "text");
    EXPECT_EQ(ended.status, 143);
    EXPECT_EQ(err, "veltro explain: interrupted by SIGTERM: " + std::to_string(reports) + " of the " +
                       std::to_string(reports) + " rows read were written\n");
}

// A file of `rows` plain requests with a NOTE column holding `note`, open
// for more. Written a row at a time: a child's peak memory counts its
// parent's, which must stay small.
std::ofstream requests_with_notes(const std::string &path, int rows, const std::string &note)
{
    std::ofstream f(path, std::ios::binary);
    f << std::string(header).insert(std::string(header).size() - 1, ",NOTE");
    for (int k = 0; k < rows; ++k) f << "E" << k << ",L1,P01,2024-03-01,1000000,0,0,360,30,12,30,0,C," << note << "\n";
    return f;
}

TEST_F(Faults, RunningOutOfMemoryStopsWithAMessageAndWholeRows)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under a limit of the address space";
#endif
    // Rows that fit, then one far larger than the memory the run may have.
    {
        std::ofstream f = requests_with_notes(dir.file("r.csv"), 50, "ok");
        f << "E1,L1,P01,2024-03-01,1000000,0,0,360,30,12,30,0,C,";
        const std::string mib(std::size_t{1} << 20, 'x');
        for (int k = 0; k < 150; ++k) f << mib;
        f << "\n";
    }
    // A record may be that large when the bound allows it.
    auto r = vtest::veltro(dir, {"quote", "--db", db.target, "--jobs", "1", "--max-record", "1G", "r.csv"}, "",
                           vtest::under_ulimit("-v 300000"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "veltro quote: out of memory; 50 of the 50 rows read were written\n");
    std::size_t rows = 0;
    expect_whole_rows(r.out, &rows);
    EXPECT_EQ(rows, 50u);
}

// Wide rows, written to `path` a row at a time.
struct WideRows {
    const char *name;
    void (*write)(const std::string &path);
    std::size_t lines;  // of the results, the header's included
    std::size_t at_least_bytes;
    int status;
};

const WideRows wide_rows[] = {
    // 3,000 rows of 100 KB on 16 jobs took 1 GB when memory was bounded by rows.
    {"HundredKilobyteNotes",
     [](const std::string &path) {
         std::ofstream f = requests_with_notes(path, 3000, std::string(100000, 'n'));
         // A row of a million empty values: one failed row, not gigabytes.
         f << "E1,L1,P01,2024-03-01,1000000,0,0,360,30,12,30,0,C,x" << std::string(1000000, ',') << "\n";
     },
     3002, 300000000, 1},
    // A million columns, empty: a row's 1 MB of text holds 8 MB of where its
    // fields end, which a budget of text alone did not count (535 MiB).
    {"AMillionEmptyColumns",
     [](const std::string &path) {
         std::ofstream f(path, std::ios::binary);
         f << std::string(header, std::strlen(header) - 1);
         for (int k = 0; k < 1000000; ++k) f << ",c" << k;
         f << "\n";
         for (int k = 0; k < 60; ++k)
             f << "E" << k << ",L1,P01,2024-03-01,1000000,0,0,360,30,12,30,0,C" << std::string(1000000, ',') << "\n";
     },
     61, 60000000, 0},
};

// Memory is bounded by what the rows in flight hold, whatever their width
// and the number of jobs, also while the results are read slowly.
TEST_F(Faults, WideRowsAndASlowReaderKeepMemoryBounded)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer keeps freed memory and shadows the rest: the peak is not the program's";
#endif
    for (const WideRows &c : wide_rows) {
        SCOPED_TRACE(c.name);
        c.write(dir.file("wide.csv"));
        auto started = vtest::start_veltro(dir, {"quote", "--db", db.target, "--jobs", "16", "wide.csv"}, "", "",
                                           dir.file("err.txt"));
        std::size_t bytes = 0, lines = 0;
        char buf[1 << 16];
        for (;;) {
            const ssize_t n = ::read(started.out_pipe, buf, sizeof buf);
            if (n <= 0) break;
            bytes += static_cast<std::size_t>(n);
            lines += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        ::close(started.out_pipe);
        const auto ended = vtest::wait_veltro(started);
        EXPECT_EQ(ended.status, c.status) << vtest::read_file(dir.file("err.txt"));
        EXPECT_EQ(lines, c.lines);
        EXPECT_GT(bytes, c.at_least_bytes);
        EXPECT_LT(ended.peak_kib, 300 * 1024) << "peak " << ended.peak_kib / 1024 << " MiB";
    }
    std::filesystem::remove(dir.file("wide.csv"));
}

// A loan of a million payments: its rows fail, naming it, and memory stays
// far below the 150 MB its records would take (3 million took 628 MB when
// a loan's rows were all held); the other loans are quoted.
TEST_F(Faults, ALoanOfAMillionPaymentsFailsItsRowsWithinTheMemoryBudget)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer keeps freed memory and shadows the rest: the peak is not the program's";
#endif
    db.exec("INSERT INTO LIB SELECT 'E0', 'L1', date('2024-04-30', '+' || (i % 3000) || ' days'), 1, 'S' FROM "
            "(WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 1000000) SELECT i FROM r)");
    vtest::write_file(dir.file("r.csv"), requests(2));
    auto started = vtest::start_veltro(dir, {"quote", "--db", db.target, "--jobs", "2", "r.csv"}, "",
                                       dir.file("out.csv"), dir.file("err.txt"));
    const auto ended = vtest::wait_veltro(started);
    EXPECT_EQ(ended.status, 1) << vtest::read_file(dir.file("err.txt"));
    const std::vector<std::string> out = lines_of(vtest::read_file(dir.file("out.csv")));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1], "E0,L1,P01,2024-03-01,1000000,0,0,360,30,12,30,0,C,,,\"line 2: the payments already scheduled "
                      "for employee \"\"E0\"\", loan \"\"L1\"\" could not be read, so no installment was computed: "
                      "SQL statement failed INS employee \"\"E0\"\", loan \"\"L1\"\" has more than 100000 scheduled "
                      "payments in LIB, the most one statement on LIB may give\",");
    EXPECT_EQ(out[2], "E1,L1,P01,2024-03-01,1000000,0,0,360,30,12,30,0,C,80139,,,");
    EXPECT_LT(ended.peak_kib, 100 * 1024) << "peak " << ended.peak_kib / 1024 << " MiB";
}

// A file whose lines end with a CR alone gives what the same file with LF
// gives, row for row.
TEST_F(Faults, CrLineEndsGiveWhatLfGives)
{
    std::string lf = requests(20000), cr = lf;
    std::replace(cr.begin(), cr.end(), '\n', '\r');
    vtest::write_file(dir.file("lf.csv"), lf);
    vtest::write_file(dir.file("cr.csv"), cr);
    auto a = vtest::veltro(dir, {"quote", "--db", db.target, "lf.csv"});
    auto b = vtest::veltro(dir, {"quote", "--db", db.target, "cr.csv"});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.status, 0);
    EXPECT_TRUE(vtest::same_lines(b.out, a.out));
    EXPECT_EQ(lines_of(b.out).size(), 20001u);
}

// Rows typed or piped slowly come out as soon as they are computed, not
// when a piece of 256 rows is full.
TEST_F(Faults, RowsPipedSlowlyComeOutOneByOne)
{
    int to_command[2];
    // Only the command's standard input may hold the pipe, or it never ends.
    ASSERT_EQ(::pipe2(to_command, O_CLOEXEC), 0);
    const std::string fifo_in = "/dev/fd/" + std::to_string(to_command[0]);
    auto started = vtest::start_veltro(dir, {"quote", "--db", db.target}, fifo_in, "", dir.file("err.txt"));
    ::close(to_command[0]);
    auto send = [&](const std::string &s) { ASSERT_EQ(::write(to_command[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); };
    // Reads one line, giving up after a generous while rather than hanging.
    std::string pending;
    auto read_line = [&] {
        for (int waited = 0; waited < 200; ++waited) {
            const std::size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return line;
            }
            pollfd p{started.out_pipe, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[4096];
                const ssize_t n = ::read(started.out_pipe, buf, sizeof buf);
                if (n <= 0) break;
                pending.append(buf, static_cast<std::size_t>(n));
            }
        }
        return std::string("(no line)");
    };
    send(header);
    EXPECT_EQ(read_line().substr(0, 9), "EMPLEADO,");
    for (int k = 0; k < 3; ++k) {
        send("E" + std::to_string(k) + ",L1,P01,2024-03-01,1000000,0,0,360,30,12,30,0,C\n");
        EXPECT_EQ(read_line().substr(0, 3), "E" + std::to_string(k) + ",");
    }
    ::close(to_command[1]);
    ::close(started.out_pipe);
    EXPECT_EQ(vtest::wait_veltro(started).status, 0);
}

// ---- What -o replaces, and how ----

// As root, in a folder that others can write (sticky or not), a link that
// another user planted at the results' name is not followed: it could point
// at any file root may write. The trace's name is held to the same rule; a
// link of the running user's own is followed as before.
TEST_F(Faults, ALinkPlantedByAnotherUserIsNotFollowed)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant a link as another user";
    const passwd *nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    vtest::write_file(dir.file("r.csv"), requests(2));
    vtest::write_file(dir.file("secret"), "root's alone\n");
    ASSERT_EQ(::chmod(dir.file("secret").c_str(), 0600), 0);
    const struct {
        const char *folder;
        mode_t mode;
    } folders[] = {{"sticky", 01777}, {"open", 0777}, {"group", 0775}};
    for (const auto &f : folders) {
        SCOPED_TRACE(f.folder);
        const std::string folder = dir.file(f.folder), link = folder + "/res.csv";
        std::filesystem::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), 0, nobody->pw_gid), 0);
        ASSERT_EQ(::chmod(folder.c_str(), f.mode), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            const bool planted = ::setgid(nobody->pw_gid) == 0 && ::setuid(nobody->pw_uid) == 0 &&
                                 ::symlink(dir.file("secret").c_str(), link.c_str()) == 0;
            ::_exit(planted ? 0 : 1);
        }
        int st = 0;
        ASSERT_EQ(::waitpid(child, &st, 0), child);
        ASSERT_EQ(st, 0) << "the link could not be planted";
        const std::string not_followed = "it is a symbolic link that another user owns, in a folder that others can "
                                         "write, and such a link is not followed; give the file it points to\n";
        auto r = vtest::veltro(dir, {"quote", "--db", db.target, "-o", link, "r.csv"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "veltro quote: cannot write the results to \"" + link + "\": " + not_followed);
        r = vtest::veltro(dir, {"quote", "--db", db.target, "--trace", link, "r.csv"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "veltro quote: cannot open trace file \"" + link + "\" for appending: " + not_followed);
        EXPECT_EQ(vtest::read_file(dir.file("secret")), "root's alone\n");
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
    }
    // Root's own link there is followed.
    vtest::write_file(dir.file("own.csv"), "old\n");
    ASSERT_EQ(::symlink(dir.file("own.csv").c_str(), dir.file("sticky/mine.csv").c_str()), 0);
    auto r = vtest::veltro(dir, {"quote", "--db", db.target, "-o", dir.file("sticky/mine.csv"), "r.csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(vtest::read_file(dir.file("own.csv"))).size(), 3u);
}

// The results are a new file: of the file they replace they keep the
// permission bits, never set-user-id, set-group-id or sticky.
TEST_F(Faults, ReplacedResultsKeepOnlyThePermissionBits)
{
    vtest::write_file(dir.file("r.csv"), requests(2));
    const struct {
        mode_t before, after;
    } modes[] = {{06755, 0755}, {04700, 0700}, {02640, 0640}, {01666, 0666}, {0600, 0600}, {0444, 0444}};
    for (const auto &m : modes) {
        SCOPED_TRACE(std::to_string(m.before));
        const std::string path = dir.file("res.csv");
        std::filesystem::remove(path);
        vtest::write_file(path, "old\n");
        ASSERT_EQ(::chmod(path.c_str(), m.before), 0);
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        ASSERT_EQ(st.st_mode & 07777, m.before) << "the system did not take the mode";
        auto r = vtest::veltro(dir, {"quote", "--db", db.target, "-o", "res.csv", "r.csv"});
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, m.after);
        EXPECT_EQ(lines_of(vtest::read_file(path)).size(), 3u);
    }
}

// A run killed outright cleans up nothing: the results are written to a file
// without a name until they are complete, so that nothing is left behind.
TEST_F(Faults, AKilledRunLeavesNoFileBehind)
{
    vtest::write_file(dir.file("r.csv"), requests(400000));
    vtest::write_file(dir.file("results.csv"), "what was there\n");
    vtest::write_file(dir.file("out.txt"), "");
    vtest::write_file(dir.file("err.txt"), "");
    auto folder_files = [&] {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir.path)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = folder_files();
    auto started = vtest::start_veltro(dir, {"quote", "--db", db.target, "--jobs", "2", "-o", "results.csv", "r.csv"},
                                       "", dir.file("out.txt"), dir.file("err.txt"));
    bool unnamed = false;
    for (int i = 0; i < 2000 && !unnamed && folder_files() == before; ++i) {
        unnamed = !unnamed_file(started.pid, dir.path).empty();
        if (!unnamed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(started.pid, SIGKILL);
    const auto ended = vtest::wait_veltro(started);
    if (!unnamed) GTEST_SKIP() << "this file system makes no files without a name: " << ended.status;
    EXPECT_EQ(ended.status, 128 + SIGKILL);
    EXPECT_EQ(folder_files(), before);
    EXPECT_EQ(vtest::read_file(dir.file("results.csv")), "what was there\n");
}

#ifdef VELTRO_NO_TMPFILE
// Where the file system has no files without a name, the results are
// written under a hidden name, which a run killed outright leaves behind;
// the next run with the same -o removes such leftovers, but only the
// running user's, and only those that no run at work holds.
TEST_F(Faults, WithoutUnnamedFilesTheNextRunRemovesWhatAKilledOneLeft)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime must come first among the libraries loaded";
#endif
    const std::string start = ".results.csv.veltro-";
    auto leftovers = [&] {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir.path))
            if (e.path().filename().string().rfind(start, 0) == 0) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    vtest::write_file(dir.file("r.csv"), requests(400000));
    vtest::write_file(dir.file("results.csv"), "what was there\n");
    ::setenv("LD_PRELOAD", VELTRO_NO_TMPFILE, 1);
    auto started = vtest::start_veltro(dir, {"quote", "--db", db.target, "--jobs", "2", "-o", "results.csv", "r.csv"},
                                       "", dir.file("out.txt"), dir.file("err.txt"));
    ::unsetenv("LD_PRELOAD");
    for (int i = 0; i < 2000 && leftovers().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(started.pid, SIGKILL);
    EXPECT_EQ(vtest::wait_veltro(started).status, 128 + SIGKILL);
    const auto killed = leftovers();
    ASSERT_EQ(killed.size(), 1u) << "the killed run left its hidden file";

    // Another run's, at work: it holds its file. Another user's. A name
    // that is not of that form.
    vtest::write_file(dir.file(start + "AtWork"), "rows\n");
    const int held = ::open(dir.file(start + "AtWork").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::vector<std::string> kept = {start + "AtWork", start + "longer-than-that"};
    vtest::write_file(dir.file(start + "longer-than-that"), "");
    if (::geteuid() == 0) {
        vtest::write_file(dir.file(start + "Nobody"), "");
        ASSERT_EQ(::chown(dir.file(start + "Nobody").c_str(), 65534, 65534), 0);
        kept.push_back(start + "Nobody");
    }
    std::sort(kept.begin(), kept.end());
    vtest::write_file(dir.file("few.csv"), requests(3));
    auto r = vtest::veltro(dir, {"quote", "--db", db.target, "-o", "results.csv", "few.csv"}, "",
                           {"env", std::string("LD_PRELOAD=") + VELTRO_NO_TMPFILE});
    ::close(held);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(vtest::read_file(dir.file("results.csv"))).size(), 4u);
    EXPECT_EQ(leftovers(), kept);
}
#endif

// The rename is synced with the folder after it, so that a power loss
// cannot bring the old file back after a run said it wrote the new one: the
// system calls in the order they were made show it.
TEST_F(Faults, TheResultsAreSyncedThenRenamedThenTheFolderIsSynced)
{
    if (std::system("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    vtest::write_file(dir.file("r.csv"), requests(20));
    vtest::write_file(dir.file("res.csv"), "old\n");
    const std::string log = dir.file("calls.txt");
    // A leak check cannot run under a tracer: a sanitized build leaves it out.
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_before = asan ? asan : "";
    setenv("ASAN_OPTIONS", (asan_before + (asan_before.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
    auto r = vtest::veltro(dir, {"quote", "--db", db.target, "-o", "res.csv", "r.csv"}, "",
                           {"strace", "-f", "-y", "-qq", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                            "-o", log});
    if (asan) setenv("ASAN_OPTIONS", asan_before.c_str(), 1);
    else unsetenv("ASAN_OPTIONS");
    if (r.status != 0 && r.err.find("ptrace") != std::string::npos) GTEST_SKIP() << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    // "PID fsync(6</folder/#123 (deleted)>) = 0", "PID rename(".res.csv.veltro-x", "res.csv") = 0", ...
    std::vector<std::string> order;
    const std::string folder = "<" + dir.path.string() + ">";
    for (const std::string &line : lines_of(vtest::read_file(log))) {
        if (line.find(" = 0") == std::string::npos) continue;
        if (line.find("rename") != std::string::npos && line.find("\"res.csv\"") != std::string::npos)
            order.push_back("rename");
        else if (line.find("sync(") != std::string::npos && line.find(folder + ")") != std::string::npos)
            order.push_back("folder");
        else if (line.find("sync(") != std::string::npos && line.find(dir.path.string() + "/") != std::string::npos)
            order.push_back("file");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"file", "rename", "folder"})) << vtest::read_file(log);
    EXPECT_EQ(lines_of(vtest::read_file(dir.file("res.csv"))).size(), 21u);
}

// ---- Requests that are not what they seemed ----

// A requests file cut short by another program while the run reads it: the
// run stops (2) with what it knows, and only the whole rows before the cut
// are written, never the row the cut went through. The command is held up
// by its results, which are not read until the file is cut, so that the
// cut comes far past what it has read, whatever the machine's speed.
TEST_F(Faults, ARequestsFileCutShortWhileItIsReadStops)
{
    const int rows = 200000;
    const std::string text = requests(rows);
    // Line L begins after the header and L - 2 rows; the cut is inside it.
    const long cut_line = 120001;
    std::size_t line_start = 0;
    for (long l = 1; l < cut_line; ++l) line_start = text.find('\n', line_start) + 1;
    const std::size_t cut = line_start + 20;
    const struct {
        const char *name;
        std::vector<std::string> args;
        bool on_standard_input;
    } cases[] = {{"a file named", {"r.csv"}, false}, {"standard input from the file", {"-"}, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vtest::write_file(dir.file("r.csv"), text);
        std::vector<std::string> args = {"quote", "--db", db.target, "--jobs", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto started = vtest::start_veltro(dir, args, c.on_standard_input ? dir.file("r.csv") : "", "",
                                           dir.file("err.txt"));
        // The header out: the file is open and its size taken.
        std::string out;
        char buf[1 << 16];
        while (out.find('\n') == std::string::npos) {
            const ssize_t n = ::read(started.out_pipe, buf, sizeof buf);
            ASSERT_GT(n, 0);
            out.append(buf, static_cast<std::size_t>(n));
        }
        ASSERT_EQ(::truncate(dir.file("r.csv").c_str(), static_cast<off_t>(cut)), 0);
        for (ssize_t n; (n = ::read(started.out_pipe, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        ::close(started.out_pipe);
        const auto ended = vtest::wait_veltro(started);
        EXPECT_EQ(ended.status, 2);
        const long whole = cut_line - 2;
        EXPECT_EQ(vtest::read_file(dir.file("err.txt")),
                  "veltro quote: reading the requests failed: the requests file ended at byte " + std::to_string(cut) +
                      ", though it held " + std::to_string(text.size()) +
                      " bytes when the reading began: another program cut it short; the rows from line " +
                      std::to_string(cut_line) + " on were not read; " + std::to_string(whole) + " of the " +
                      std::to_string(whole) + " rows read were written\n");
        std::size_t written = 0;
        expect_whole_rows(out, &written);
        EXPECT_EQ(written, static_cast<std::size_t>(whole));
        EXPECT_EQ(lines_of(out).back().substr(0, 8), "E" + std::to_string(whole - 1) + ",");
    }
}

// Lines without end: a record, the header's included, is bounded (16 MiB, or
// --max-record), and one that goes on past it stops the run, naming its
// line, before it is taken whole into memory; the rows before it are
// written. Just at the bound, a record is taken.
TEST_F(Faults, ALineLongerThanARecordMayHoldStops)
{
    const std::string row = "E1,L1,P01,2024-03-01,1000000,0,0,360,30,12,30,0,C";
    // A NOTE column that brings a row to exactly `bytes` bytes.
    const std::string head = std::string(header).insert(std::string(header).size() - 1, ",NOTE");
    auto row_of = [&](std::size_t bytes) { return row + "," + std::string(bytes - row.size() - 1, 'n'); };
    const struct {
        const char *name;
        std::vector<std::string> args;  // before the requests
        std::string requests;           // a file's text; "@zero" for /dev/zero
        int status;
        std::size_t rows;  // written
        std::string err;
    } cases[] = {
        {"/dev/zero", {"quote"}, "@zero", 2, 0,
         "veltro quote: cannot read the requests: line 1 is longer than 16 MiB, the most a record may hold "
         "(--max-record)\n"},
        {"/dev/zero explained", {"explain"}, "@zero", 2, 0,
         "veltro explain: cannot read the requests: line 1 is longer than 16 MiB, the most a record may hold "
         "(--max-record)\n"},
        {"a header without end", {"quote", "--max-record", "1K"}, std::string(3 << 20, 'H'), 2, 0,
         "veltro quote: cannot read the requests: line 1 is longer than 1 KiB, the most a record may hold "
         "(--max-record)\n"},
        {"a record one byte too long", {"quote", "--max-record", "1K"},
         head + row_of(100) + "\n\n" + row_of(1025) + "\n" + row_of(100) + "\n", 2, 1,
         "veltro quote: reading the requests failed: line 4 is longer than 1 KiB, the most a record may hold "
         "(--max-record); 1 of the 1 rows read were written\n"},
        {"a last record too long, without end", {"quote", "--max-record", "1K"},
         head + row_of(100) + "\n" + row_of(5000), 2, 1,
         "veltro quote: reading the requests failed: line 3 is longer than 1 KiB, the most a record may hold "
         "(--max-record); 1 of the 1 rows read were written\n"},
        {"a record of megabytes without end", {"quote", "--max-record", "1M"},
         head + row_of(100) + "\n" + row_of(50 << 20), 2, 1,
         "veltro quote: reading the requests failed: line 3 is longer than 1 MiB, the most a record may hold "
         "(--max-record); 1 of the 1 rows read were written\n"},
        {"a record just at the bound", {"quote", "--max-record", "1K"},
         head + row_of(100) + "\n" + row_of(1024) + "\r\n" + row_of(1024), 0, 3, ""},
        {"explain, a record one byte too long", {"explain", "--format", "json", "--max-record", "1024"},
         head + row_of(1024) + "\n" + row_of(1025) + "\n", 2, 1,
         "veltro explain: reading the requests failed: line 3 is longer than 1 KiB, the most a record may hold "
         "(--max-record)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string requests_path = "/dev/zero";
        if (c.requests != "@zero") {
            requests_path = dir.file("long.csv");
            vtest::write_file(requests_path, c.requests);
        }
        std::vector<std::string> args = c.args;
        args.insert(args.begin() + 1, {"--db", db.target});
        args.push_back(requests_path);
        auto started = vtest::start_veltro(dir, args, "", dir.file("out.txt"), dir.file("err.txt"));
        const auto ended = vtest::wait_veltro(started);
        EXPECT_EQ(ended.status, c.status);
        EXPECT_EQ(vtest::read_file(dir.file("err.txt")), c.err);
        const std::string out = vtest::read_file(dir.file("out.txt"));
        if (args[0] == "quote") {
            std::size_t rows = 0;
            expect_whole_rows(out, &rows);
            EXPECT_EQ(rows, c.rows);
        } else {
            EXPECT_EQ(lines_of(out).size(), c.rows);
        }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LT(ended.peak_kib, 200 * 1024) << "peak " << ended.peak_kib / 1024 << " MiB";
#endif
    }
}

// ---- The trace ----

// A FIFO whose reader leaves after a while: the rows whose trace lines
// reached it before it left are whole; only the rows after fail, and the
// count of lines not written is of those alone.
TEST_F(Faults, ATraceFifoWhoseReaderLeavesCountsWhatReachedIt)
{
    // The lines one row's call writes, all rows being alike: a loan with a
    // balance carried over writes more, so none has one here. The whole run
    // traced to a file shows that they are alike; the counts below rest on
    // it, and a row unlike the others is otherwise seen only when the FIFO
    // holds no more than its extra lines as the reader leaves.
    db.exec("DELETE FROM LIB");
    vtest::write_file(dir.file("one.csv"), requests(1, "PT"));
    auto one = vtest::veltro(dir, {"quote", "--db", db.target, "--trace", "one.txt", "one.csv"});
    ASSERT_EQ(one.status, 0) << one.err;
    const std::size_t per_row = lines_of(vtest::read_file(dir.file("one.txt"))).size();
    ASSERT_GT(per_row, 0u);

    const std::string fifo = dir.file("trace.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int rows = 3000;
    vtest::write_file(dir.file("r.csv"), requests(rows, "PT"));
    auto all = vtest::veltro(dir, {"quote", "--db", db.target, "--jobs", "1", "--trace", "all.txt", "r.csv"});
    ASSERT_EQ(all.status, 0) << all.err;
    ASSERT_EQ(lines_of(vtest::read_file(dir.file("all.txt"))).size(), rows * per_row);
    // The reader is there before the command opens the FIFO, which it would
    // otherwise refuse as read by nobody; a writer of the test's own keeps
    // the reader from seeing the end before the command comes.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int keep = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
    std::size_t lines_read = 0;
    std::thread reader([&] {
        char buf[4096];
        std::size_t got = 0;
        for (ssize_t n; got < 300 * 1024 && (n = ::read(fd, buf, sizeof buf)) > 0; got += static_cast<std::size_t>(n))
            lines_read += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
        ::close(fd);
    });
    // One job writes the trace in the rows' order (several write it as their
    // pieces are done).
    auto r = vtest::veltro(dir, {"quote", "--db", db.target, "--jobs", "1", "--trace", fifo, "r.csv"});
    reader.join();
    ::close(keep);
    EXPECT_EQ(r.status, 1);
    const auto out = lines_of(r.out);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(rows) + 1);
    // Rows keep their results; those whose lines were lost come after all
    // those whose lines were written.
    std::size_t whole = 0, lost_lines = 0;
    bool lost_seen = false;
    const std::string lost = " of its trace lines could not be written: ";
    for (std::size_t i = 1; i < out.size(); ++i) {
        const std::size_t at = out[i].find(lost);
        if (at == std::string::npos) {
            EXPECT_FALSE(lost_seen) << "a row with its trace after one without: line " << i + 1;
            ++whole;
            continue;
        }
        lost_seen = true;
        const std::size_t number = out[i].rfind(", but ", at) + 6;
        lost_lines += std::stoul(out[i].substr(number, at - number));
    }
    EXPECT_TRUE(lost_seen);
    // Everything the reader got counts as written (and what the FIFO took
    // after it stopped reading, which nobody can take back).
    const std::size_t written = rows * per_row - lost_lines;
    EXPECT_GE(written, lines_read);
    EXPECT_EQ(whole, written / per_row);
    EXPECT_EQ(r.err, "veltro quote: " + std::to_string(lost_lines) + " trace line(s) could not be written to \"" +
                         fifo + "\"\n");
}

// A piece whose held trace grows past what a worker keeps is written out
// between two calls, and the hold goes on: the next call's lines are still
// written as one piece, so a file size limit reached within them leaves the
// file ending with the last whole call, not with part of one.
TEST_F(Faults, AHeldTraceWrittenBetweenCallsKeepsHoldingTheNextCall)
{
    // Each call writes some 6 MB of trace lines: more than a worker holds.
    db.exec("DELETE FROM LIB");
    db.exec("INSERT INTO LIB SELECT 'E' || k, 'L1', date('2024-04-30', '+' || (i % 3000) || ' days'), 1, 'S' FROM "
            "(WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 25000) SELECT i FROM r), "
            "(SELECT 0 AS k UNION ALL SELECT 1)");
    vtest::write_file(dir.file("first.csv"), requests(1, "PT"));
    auto first = vtest::veltro(dir, {"quote", "--db", db.target, "--trace", "first.txt", "first.csv"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string first_trace = vtest::read_file(dir.file("first.txt"));
    ASSERT_GT(first_trace.size(), std::size_t{5} << 20);

    // Room for the first call's lines and half the second's.
    const std::size_t limit_kib = (first_trace.size() + first_trace.size() / 2) / 1024;
    vtest::write_file(dir.file("r.csv"), requests(2, "PT"));
    const std::string trace = dir.file("trace.txt");
    auto r = vtest::veltro(dir, {"quote", "--db", db.target, "--jobs", "1", "--trace", trace, "r.csv"}, "",
                           vtest::under_ulimit("-f " + std::to_string(limit_kib)));
    EXPECT_EQ(r.status, 1) << r.err;
    // Compared whole, not shown: a difference of megabytes would fill the log.
    const std::string written = vtest::read_file(trace);
    EXPECT_EQ(written.size(), first_trace.size()) << "the file holds part of the second call";
    EXPECT_TRUE(written == first_trace);
    const auto out = lines_of(r.out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].find("could not be written"), std::string::npos) << out[1];
    EXPECT_NE(out[2].find("could not be written"), std::string::npos) << out[2];
}

}  // namespace
