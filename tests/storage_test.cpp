// Storage that is missing, damaged or incomplete: each a clear message, and
// nothing reported as success that was not.
#include <fstream>
#include <string>

#include <cstdlib>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <veltro/dalvora.h>
#include <veltro/runtime.h>
#include <veltro/veltro.h>

#include "fixture.h"

namespace {

TEST(Storage, DatabasesThatCannotBeOpenedSayWhy)
{
    vtest::TempDir dir;
    std::ofstream(dir.file("junk.db")) << "this is not a database, only a text that says so\n";
    std::ofstream(dir.file("empty.db")).flush();
    const struct {
        std::string path;
        const char *words;
    } cases[] = {
        {dir.file("missing.db"), "unable to open database file"},
        {dir.path.string(), "it is a folder, not a database file"},
        {dir.file("junk.db"), "file is not a database"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dalvora_open_database(c.path.c_str()), DALVORA_E_OPEN) << c.path;
        std::string m = dalvora_message();
        EXPECT_NE(m.find("\"" + c.path + "\""), std::string::npos) << m;
        EXPECT_NE(m.find(c.words), std::string::npos) << m;
    }
    // An empty file is an empty database: not a payroll database.
    EXPECT_EQ(dalvora_open_database(dir.file("empty.db").c_str()), DALVORA_E_SCHEMA) << dalvora_message();
    EXPECT_EQ(dalvora_open_database(""), DALVORA_E_ARGUMENT);
    EXPECT_EQ(dalvora_open_database(nullptr), DALVORA_E_ARGUMENT);
}

TEST(Storage, ADatabaseWithoutConceptsFailsTheCallInsteadOfTakingTheDefaults)
{
    vtest::TempDir dir;
    vtest::PayrollDb db(dir.file("nocmp.db"), false);
    db.exec("CREATE TABLE LIB(EMPLEADO TEXT, N_PRESTAMO TEXT, FECHA TEXT, VALOR REAL, MARCA TEXT)");
    ASSERT_EQ(dalvora_open_database(db.path.c_str()), DALVORA_OK);
    std::string stopped;
    vrt_set_stop_handler([](const char *m, void *ctx) { *static_cast<std::string *>(ctx) = m; }, &stopped);
    vtest::fill_msp(vtest::Loan{});
    VELTRO();
    vrt_set_stop_handler(nullptr, nullptr);
    dalvora_close();
    EXPECT_EQ(stopped, "SQL statement failed INS the concept \"P01\" could not be read from CMP: no such table: CMP");
    EXPECT_EQ(vtest::msp_cuota(), -12345);  // no installment on the defaults of a concept never read
}

TEST(Storage, ATraceFileThatCannotBeOpenedSaysWhy)
{
    vtest::TempDir dir;
    std::string path = dir.file("no/such/folder/trace.txt");
    EXPECT_EQ(dalvora_open_trace(path.c_str()), DALVORA_E_OPEN);
    std::string m = dalvora_message();
    EXPECT_NE(m.find(path), std::string::npos) << m;
    EXPECT_NE(m.find("No such file or directory"), std::string::npos) << m;
}

TEST(Storage, CreatingTheSchemaTwiceKeepsWhatIsThere)
{
    vtest::TempDir dir;
    vtest::PayrollDb db(dir.file("p.db"));
    db.add_concept("P01", "MSP:TipInt=N");
    ASSERT_EQ(dalvora_create_database(db.path.c_str()), DALVORA_OK) << dalvora_message();
    ASSERT_EQ(dalvora_open_database(db.path.c_str()), DALVORA_OK);
    vtest::fill_msp(vtest::Loan{});
    VELTRO();
    dalvora_close();
    EXPECT_STREQ(reinterpret_cast<const char *>(dalvora_record(DALVORA_CMP) + VR_CMP_CPTO_I), "MSP:TipInt=N");
}

}  // namespace

namespace {

TEST(Storage, ADatabaseLockedByAWriterFailsTheStatementAfterTheWait)
{
    vtest::TempDir dir;
    vtest::PayrollDb db(dir.file("p.db"));
    db.add_concept("P01", "MSP:TipInt=N");
    setenv("VELTRO_BUSY_TIMEOUT_MS", "50", 1);
    ASSERT_EQ(dalvora_open_database(db.path.c_str()), DALVORA_OK);
    unsetenv("VELTRO_BUSY_TIMEOUT_MS");

    sqlite3 *writer = nullptr;
    ASSERT_EQ(sqlite3_open(db.path.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    std::string stopped;
    vrt_set_stop_handler([](const char *m, void *ctx) { *static_cast<std::string *>(ctx) = m; }, &stopped);
    vtest::fill_msp(vtest::Loan{});
    VELTRO();
    vrt_set_stop_handler(nullptr, nullptr);
    EXPECT_EQ(stopped, "SQL statement failed INS the concept \"P01\" could not be read from CMP: database is locked");
    EXPECT_EQ(vtest::msp_cuota(), -12345);

    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    vtest::fill_msp(vtest::Loan{});
    VELTRO();  // once the writer is done, the same connection reads again
    EXPECT_EQ(vtest::msp_cuota(), 88849);
    dalvora_close();
}

}  // namespace
