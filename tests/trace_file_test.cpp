// The trace file as threads and processes share it: lines written whole,
// a call's records together, held, captured and counted; read back from
// real trace files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <veltro/dalvora.h>
#include <veltro/quenstil.h>
#include <veltro/veltro.h>

#include "fixture.h"
#include "trace_lines.h"

extern char **environ;

namespace {

std::string contents(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Appends a record given as its raw bytes, which may be shorter than the
// record (the rest is blank) or hold zeros.
void append_raw(const std::string &bytes)
{
    unsigned char *rru = dalvora_record(DALVORA_RRU);
    std::memset(rru, ' ', VR_RRU_SIZE);
    std::memcpy(rru, bytes.data(), bytes.size());
    dalvora_append(dalvora_file_instance(DALVORA_FILE_RRU));
}

// The same, saying how far the record's bytes go: the rest is blank, and
// need not be looked at.
void append_raw_first(const std::string &bytes, size_t length)
{
    unsigned char *rru = dalvora_record(DALVORA_RRU);
    std::memset(rru, ' ', VR_RRU_SIZE);
    std::memcpy(rru, bytes.data(), bytes.size());
    dalvora_append_first(dalvora_file_instance(DALVORA_FILE_RRU), length);
}

std::string captured()
{
    size_t n = 0;
    const char *p = dalvora_captured_trace(&n);
    return std::string(p, n);
}

TEST(TraceFile, EachRecordIsOneLineWrittenHeldOrCapturedAlike)
{
    struct Case {
        std::string record, line;
    };
    std::vector<Case> cases = {
        {"", ""},
        {"x", "x"},
        {" lead and trail  ", " lead and trail"},
        {std::string("ab\0 \0\0 ", 7), "ab"},
        {std::string("a\nb\rc\0d", 7), "a b c d"},
        {"abc\n", "abc "},  // a line end is a blank, but not a trailing one
        {"tab\tkept\x0b\x01", "tab\tkept\x0b\x01"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {std::string(VR_RRU_SIZE, 'w'), std::string(VR_RRU_SIZE, 'w')},
        {std::string(VR_RRU_SIZE - 1, ' ') + "z", std::string(VR_RRU_SIZE - 1, ' ') + "z"},
    };
    // A line end or a zero alone in a word of eight bytes, each place of the
    // words counting: a word is looked into only when it may hold one.
    for (char c : {'\n', '\r', '\0'}) {
        for (size_t at : {0, 5, 7, 8, 13, 16, 22}) {
            std::string s = "abcdefghijklmnopqrstuvwx", line = s;
            s[at] = c;
            line[at] = ' ';
            cases.push_back({s, line});
        }
    }
    // Ends on each side of the words and blocks the end is sought by (of
    // 8, 32, 64 and 128 bytes, counted from the record's end at 1,500).
    for (size_t n : {7, 8, 9, 31, 32, 33, 40, 63, 64, 65, 91, 92, 93, 127, 128, 129, 1243, 1244, 1245, 1371, 1372,
                     1373, 1435, 1436, 1437, 1467, 1468, 1469, 1499}) {
        std::string s(n, ' ');
        s[0] = 'a';
        s[n - 1] = 'e';
        cases.push_back({s, s});
    }
    // Blanks and zeros mixed, over blocks of 128 bytes of the tail.
    {
        std::string tail(300, ' ');
        for (size_t i = 0; i < tail.size(); i += 3) tail[i] = '\0';
        cases.push_back({"tail" + tail, "tail"});
    }
    std::string want;
    for (const auto &c : cases) want += c.line + "\n";

    vtest::TempDir dir;
    for (const char *how : {"one by one", "held", "captured", "length given", "length given, held"}) {
        std::string path = dir.file(std::string(how) + ".trace");
        ASSERT_EQ(dalvora_open_trace(path.c_str()), DALVORA_OK) << dalvora_message();
        if (how[0] == 'h' || std::strstr(how, "held")) dalvora_hold_trace();
        if (how[0] == 'c') dalvora_capture_trace(1);
        for (const auto &c : cases) {
            if (how[0] == 'l')
                append_raw_first(c.record, c.record.size());
            else
                append_raw(c.record);
        }
        EXPECT_EQ(dalvora_release_trace(), 0u);
        dalvora_close();
        EXPECT_EQ(how[0] == 'c' ? captured() : contents(path), want) << how;
        if (how[0] == 'c') {
            EXPECT_EQ(std::filesystem::file_size(path), 0u);
        }
        dalvora_capture_trace(0);
    }
}

TEST(TraceFile, ALengthGivenBoundsWhatIsLookedAt)
{
    // Bytes from the length on are not the line's, whatever they hold; a
    // length past the record is the record's.
    const struct {
        std::string record;
        size_t length;
        std::string line;
    } cases[] = {
        {"abc def", 3, "abc"},
        {"abc   def", 5, "abc"},
        {"abc", 0, ""},
        {"a\nbc", 2, "a "},  // a line end is a blank, but not a trailing one
        {std::string(VR_RRU_SIZE, 'w'), VR_RRU_SIZE + 100, std::string(VR_RRU_SIZE, 'w')},
        {std::string(VR_RRU_SIZE - 1, ' ') + "z", static_cast<size_t>(-1), std::string(VR_RRU_SIZE - 1, ' ') + "z"},
    };
    vtest::TempDir dir;
    const std::string path = dir.file("first.trace");
    ASSERT_EQ(dalvora_open_trace(path.c_str()), DALVORA_OK) << dalvora_message();
    std::string want;
    for (const auto &c : cases) {
        append_raw_first(c.record, c.length);
        EXPECT_STREQ(dalvora_error(), "");
        want += c.line + "\n";
    }
    dalvora_close();
    EXPECT_EQ(contents(path), want);
}

// Whether the kernel lists a process as waiting for a whole-file lock on
// the file of inode `ino`: a line of /proc/locks such as
//   3: -> FLOCK  ADVISORY  WRITE 4242 fe:00:10952709 0 EOF
// whose device and inode field ends in it.
bool lock_waited_for(ino_t ino)
{
    std::ifstream locks("/proc/locks");
    const std::string end = ":" + std::to_string(ino);
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string f[7];
        for (std::string &x : f) fields >> x;
        if (f[1] == "->" && f[2] == "FLOCK" && f[6].size() > end.size() &&
            f[6].compare(f[6].size() - end.size(), end.size(), end) == 0)
            return true;
    }
    return false;
}

// An append takes the file's lock exclusively: while anybody holds it, even
// shared (a reader, another writer's way of keeping the end still), the
// append waits, and it is written once the lock is let go. The wait is seen
// in the kernel's list of locks, not guessed from a time.
TEST(TraceFile, AnAppendWaitsWhileAnotherHoldsTheFilesLockShared)
{
    vtest::TempDir dir;
    const std::string path = dir.file("locked.trace");
    std::ofstream(path).close();
    const int holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_SH), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(holder, &st), 0);
    std::thread writer([&] {
        ASSERT_EQ(dalvora_open_trace(path.c_str()), DALVORA_OK) << dalvora_message();
        vtest::append_record("written once the lock is let go");
        dalvora_close();
    });
    bool waiting = false;
    for (int i = 0; i < 2000 && !waiting && std::filesystem::file_size(path) == 0; ++i) {
        waiting = lock_waited_for(st.st_ino);
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waiting) << "the append did not wait for the lock";
    EXPECT_EQ(contents(path), "");
    ::flock(holder, LOCK_UN);
    ::close(holder);
    writer.join();
    EXPECT_EQ(contents(path), "written once the lock is let go\n");
}

TEST(TraceFile, EachRecordIsCountedByHowItEnded)
{
    const std::string nospace = "cannot write to the trace file: No space left on device";
    struct Case {
        const char *name;
        const char *target;  // "" for none, "file" for a file of the test
        bool hold, capture;
        size_t held_bytes;   // after the three appends
        unsigned long released, discarded, failed;
        const char *file, *captured, *error;
    } cases[] = {
        {"written one by one", "file", false, false, 0, 0, 0, 0, "one\ntwo\nthree\n", "", ""},
        {"held until released", "file", true, false, 14, 0, 0, 0, "one\ntwo\nthree\n", "", ""},
        {"no file, one by one", "", false, false, 0, 0, 3, 0, nullptr, "", ""},
        {"no file, held", "", true, false, 0, 0, 3, 0, nullptr, "", ""},
        {"full device, one by one", "/dev/full", false, false, 0, 0, 0, 3, nullptr, "", nospace.c_str()},
        {"full device, held", "/dev/full", true, false, 14, 3, 0, 3, nullptr, "", nospace.c_str()},
        {"captured", "file", false, true, 0, 0, 0, 0, "", "one\ntwo\nthree\n", ""},
        {"captured while held", "file", true, true, 0, 0, 0, 0, "", "one\ntwo\nthree\n", ""},
        {"captured without a file", "", false, true, 0, 0, 0, 0, nullptr, "one\ntwo\nthree\n", ""},
    };
    vtest::TempDir dir;
    int k = 0;
    for (const auto &c : cases) {
        // Each case on a thread of its own: its counts start at zero.
        std::thread([&] {
            std::string path = std::string(c.target) == "file" ? dir.file(std::to_string(k) + ".trace") : c.target;
            if (!path.empty()) {
                ASSERT_EQ(dalvora_open_trace(path.c_str()), DALVORA_OK) << dalvora_message();
            }
            if (c.capture) dalvora_capture_trace(1);
            if (c.hold) dalvora_hold_trace();
            for (const char *r : {"one", "two", "three"}) append_raw(r);
            EXPECT_EQ(dalvora_trace_held_bytes(), c.held_bytes) << c.name;
            EXPECT_EQ(dalvora_release_trace(), c.released) << c.name;
            EXPECT_EQ(dalvora_trace_held_bytes(), 0u) << c.name;
            EXPECT_EQ(dalvora_release_trace(), 0u) << c.name;  // nothing is left to write
            EXPECT_EQ(dalvora_trace_records(), 3u) << c.name;
            EXPECT_EQ(dalvora_trace_discarded(), c.discarded) << c.name;
            EXPECT_EQ(dalvora_trace_failed(), c.failed) << c.name;
            EXPECT_EQ(std::string(dalvora_trace_error()), c.error) << c.name;
            EXPECT_EQ(captured(), c.captured) << c.name;
            dalvora_close();
            if (c.file) {
                EXPECT_EQ(contents(path), c.file) << c.name;
            }
        }).join();
        ++k;
    }
}

// Opening a FIFO for writing would wait for a reader for good: without one
// the open fails at once; with one the lines reach it.
TEST(TraceFile, AFifoIsOpenedOnlyWhenSomebodyReadsIt)
{
    vtest::TempDir dir;
    const std::string fifo = dir.file("trace.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    EXPECT_EQ(dalvora_open_trace(fifo.c_str()), DALVORA_E_OPEN);
    EXPECT_EQ(std::string(dalvora_message()),
              "cannot open trace file \"" + fifo + "\" for appending: it is a FIFO that nobody reads");

    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    ASSERT_EQ(dalvora_open_trace(fifo.c_str()), DALVORA_OK) << dalvora_message();
    append_raw("one");
    dalvora_close();
    char got[16] = {};
    EXPECT_EQ(read(reader, got, sizeof got), 4);
    EXPECT_STREQ(got, "one\n");
    close(reader);
}

TEST(TraceFile, HeldRecordsGoToTheFileTheyWereHeldFor)
{
    enum Step { reopen, close_trace, close_all, thread_end, drop };
    struct Case {
        const char *name;
        Step step;
        const char *first, *second;
        unsigned long discarded;
    } cases[] = {
        // The hold goes on into the new file.
        {"another file opened", reopen, "one\n", "two\n", 0},
        {"the file closed", close_trace, "one\n", "", 1},
        {"everything closed", close_all, "one\n", "", 1},
        {"the thread ended", thread_end, "one\n", "", 0},
        // Or to no file: the hold ends, and what follows is written at once.
        {"the hold dropped", drop, "two\n", "", 0},
    };
    for (const auto &c : cases) {
        vtest::TempDir dir;
        std::string first = dir.file("first.trace"), second = dir.file("second.trace");
        std::ofstream(second).close();
        unsigned long discarded = 0;
        std::thread([&] {
            ASSERT_EQ(dalvora_open_trace(first.c_str()), DALVORA_OK);
            dalvora_hold_trace();
            append_raw("one");
            EXPECT_EQ(contents(first), "") << c.name;
            switch (c.step) {
            case reopen: ASSERT_EQ(dalvora_open_trace(second.c_str()), DALVORA_OK); break;
            case close_trace: dalvora_open_trace(nullptr); break;
            case close_all: dalvora_close(); break;
            case thread_end: return;
            case drop: EXPECT_EQ(dalvora_drop_trace(), 1u); break;
            }
            append_raw("two");
            EXPECT_EQ(contents(second), "") << c.name;
            EXPECT_EQ(dalvora_release_trace(), 0u) << c.name;
            discarded = dalvora_trace_discarded();
            dalvora_close();
        }).join();
        EXPECT_EQ(contents(first), c.first) << c.name;
        EXPECT_EQ(contents(second), c.second) << c.name;
        EXPECT_EQ(discarded, c.discarded) << c.name;
    }
}

// ---- Many writers on one file -------------------------------------------

// A tmpfs of its own under the test's folder, removed with the object.
struct SmallTmpfs {
    std::string path, why_not;
    bool mounted = false;
    SmallTmpfs(const std::string &at, const char *size) : path(at)
    {
        if (geteuid() != 0) {
            why_not = "mounting a small tmpfs needs root (CI runs as root)";
            return;
        }
        ::mkdir(path.c_str(), 0755);
        if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, (std::string("size=") + size).c_str()) != 0)
            why_not = std::string("cannot mount a small tmpfs: ") + std::strerror(errno);
        else
            mounted = true;
    }
    ~SmallTmpfs()
    {
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs &) = delete;
    SmallTmpfs &operator=(const SmallTmpfs &) = delete;
};

struct Writers {
    const char *name;
    int processes, threads, calls;
    const char *tmpfs_size;  // the file lives on a tmpfs of this size; null: in the test's folder
    const char *file_limit;  // each process's file size limit; null: none
    const char *error;       // why the releases that failed failed; null: none may fail
};

void PrintTo(const Writers &w, std::ostream *os) { *os << w.name; }

class SharedTraceFile : public ::testing::TestWithParam<Writers> {};

// Runs the writer processes, all at once, and gives each one's report.
std::vector<std::string> run_writers(const Writers &w, const std::string &trace, const vtest::TempDir &dir)
{
    std::vector<pid_t> pids;
    std::vector<std::string> outputs;
    for (int p = 0; p < w.processes; ++p) {
        outputs.push_back(dir.file("writer" + std::to_string(p) + ".out"));
        std::vector<std::string> args = {VELTRO_TRACE_WRITER, trace, std::to_string(p), std::to_string(w.threads),
                                         std::to_string(w.calls)};
        if (w.file_limit) args.push_back(w.file_limit);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, outputs.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid;
        int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0) << std::strerror(rc);
        if (rc == 0) pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer's counts did not add up: " << status;
    }
    std::vector<std::string> reports;
    for (const auto &o : outputs) reports.push_back(contents(o));
    return reports;
}

TEST_P(SharedTraceFile, EveryCallWrittenIsThereWholeAndNothingElse)
{
    const Writers &w = GetParam();
    vtest::TempDir dir;
    std::string folder = dir.path.string();
    std::unique_ptr<SmallTmpfs> fs;
    if (w.tmpfs_size) {
        fs = std::make_unique<SmallTmpfs>(dir.file("tmpfs"), w.tmpfs_size);
        if (!fs->mounted) GTEST_SKIP() << fs->why_not;
        folder = fs->path;
    }
    const std::string trace = folder + "/shared.trace";

    // What the writers say: each call, its lines and whether it was written.
    std::set<std::tuple<int, int, int>> written;
    std::set<std::string> errors;
    size_t failed_calls = 0;
    for (const std::string &report : run_writers(w, trace, dir)) {
        std::istringstream in(report);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("error ", 0) == 0) {
                errors.insert(line.substr(6));
                continue;
            }
            int p, t, c, n;
            unsigned long r;
            ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %d %d %lu", &p, &t, &c, &n, &r), 5) << line;
            ASSERT_TRUE(r == 0 || r == static_cast<unsigned long>(n)) << "a call lost part of its lines: " << line;
            if (r == 0)
                written.insert({p, t, c});
            else
                ++failed_calls;
        }
    }
    EXPECT_EQ(written.size() + failed_calls, static_cast<size_t>(w.processes * w.threads * w.calls));
    if (w.error) {
        EXPECT_EQ(errors, std::set<std::string>{w.error});
        EXPECT_GT(failed_calls, 0u) << "the file never filled";
        EXPECT_GT(written.size(), 0u);
    } else {
        EXPECT_EQ(errors, std::set<std::string>{});
        EXPECT_EQ(failed_calls, 0u);
    }

    // What the file holds: whole calls, each once, each line whole and in
    // its place, and exactly the calls that were reported written.
    std::string text = contents(trace);
    ASSERT_TRUE(text.empty() || text.back() == '\n') << "the file ends in a cut line";
    std::set<std::tuple<int, int, int>> found;
    std::istringstream in(text);
    std::string line;
    size_t at = 0;
    while (std::getline(in, line)) {
        ++at;
        int p, t, c, k, n;
        ASSERT_EQ(std::sscanf(line.c_str(), "P%d T%d C%d L%d/%d", &p, &t, &c, &k, &n), 5) << "line " << at;
        ASSERT_EQ(k, 1) << "line " << at << " does not begin a call: " << line;
        ASSERT_TRUE(found.insert({p, t, c}).second) << "line " << at << ": a call written twice";
        ASSERT_EQ(n, vtest::lines_of_call(p, t, c)) << "line " << at;
        ASSERT_EQ(line, vtest::trace_line(p, t, c, 1, n)) << "line " << at;
        for (k = 2; k <= n; ++k) {
            ASSERT_TRUE(std::getline(in, line)) << "line " << at << ": the call's lines stop";
            ++at;
            ASSERT_EQ(line, vtest::trace_line(p, t, c, k, n)) << "line " << at << ": not the call's next line";
        }
    }
    EXPECT_EQ(found, written);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, SharedTraceFile,
    ::testing::Values(Writers{"sixteen_threads", 1, 16, 120, nullptr, nullptr, nullptr},
                      Writers{"six_processes", 6, 3, 80, nullptr, nullptr, nullptr},
                      Writers{"six_processes_fill_a_tmpfs", 6, 3, 150, "256k", nullptr,
                              "cannot write to the trace file: No space left on device"},
                      Writers{"six_processes_reach_the_file_size_limit", 6, 3, 150, nullptr, "200000",
                              "cannot write to the trace file: File too large"}),
    [](const ::testing::TestParamInfo<Writers> &i) { return std::string(i.param.name); });

// ---- The pin, as the command uses it --------------------------------------

TEST(TraceFile, APinnedDebugTracesAConceptThatAsksForNoTrace)
{
    vtest::TempDir dir;
    vtest::PayrollDb db(dir.file("p.db"));
    db.add_concept("PE", "MSP:TipInt=E;MSP:NPer=0");
    std::string trace = dir.file("trace.txt");
    ASSERT_EQ(dalvora_open_database(db.path.c_str()), DALVORA_OK);
    ASSERT_EQ(dalvora_open_trace(trace.c_str()), DALVORA_OK);
    vtest::Loan l;
    l.concepto = "PE";

    quenstil_pin_parameter("MSP:Debug", "1");
    dalvora_capture_trace(1);
    unsigned long before = dalvora_trace_records();
    vtest::fill_msp(l);
    VELTRO();
    std::vector<std::string> lines;
    std::istringstream in(captured());
    for (std::string s; std::getline(in, s);) lines.push_back(s);
    EXPECT_EQ(dalvora_trace_records() - before, 7u);
    ASSERT_EQ(lines.size(), 7u);
    // T1 shows the concept's own parameter text.
    EXPECT_EQ(lines[0], " MSP:TipInt E MSP:CALENDAR C MSP:PLAZO 360 MSP:PER_GR_K 0 MSP:AMORTIZACION 30 "
                        "CMP:CPTO_I MSP:TipInt=E;MSP:NPer=0");
    dalvora_capture_trace(0);

    quenstil_pin_parameter("MSP:Debug", nullptr);
    before = dalvora_trace_records();
    vtest::fill_msp(l);
    VELTRO();
    EXPECT_EQ(dalvora_trace_records(), before);
    dalvora_close();
    EXPECT_EQ(std::filesystem::file_size(trace), 0u);
}

}  // namespace
