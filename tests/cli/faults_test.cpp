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
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command.h"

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
    if (geteuid() == 0) GTEST_SKIP() << "running as root, who reads any file: unreadable files cannot be made here";
    ASSERT_EQ(chmod(db.target.c_str(), 0), 0);
    vtest::write_file(dir.file("r.csv"), requests(1));
    auto r = vtest::veltro(dir, {"quote", "--db", db.target, "r.csv"}, dir.file("r.csv"));
    chmod(db.target.c_str(), 0644);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("cannot open database"), std::string::npos) << r.err;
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

// As the standard tools do: a reader that goes away ends the run quietly.
TEST_F(Faults, AClosedPipeEndsTheRunQuietlyWithTheStatusOfSigpipe)
{
    vtest::write_file(dir.file("r.csv"), requests(200000));
    std::string cmd = "cd '" + dir.path.string() + "' && bash -c '\"" + std::string(VELTRO_COMMAND) + "\" quote --db '" +
                      db.target + "' r.csv 2> err.txt | head -1 > /dev/null; echo ${PIPESTATUS[0]} > status.txt'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(vtest::read_file(dir.file("status.txt")), "141\n");
    EXPECT_EQ(vtest::read_file(dir.file("err.txt")), "");
}

TEST_F(Faults, AnyOtherFailedWriteStopsWithAMessage)
{
    vtest::write_file(dir.file("r.csv"), requests(20000));
    std::string cmd = "cd '" + dir.path.string() + "' && '" + std::string(VELTRO_COMMAND) + "' quote --db '" +
                      db.target + "' r.csv > /dev/full 2> err.txt; echo $? > status.txt";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(vtest::read_file(dir.file("status.txt")), "2\n");
    EXPECT_EQ(vtest::read_file(dir.file("err.txt")).rfind("veltro quote: cannot write the results: No space left on device", 0), 0u)
        << vtest::read_file(dir.file("err.txt"));
}

}  // namespace
