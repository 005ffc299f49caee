// Paths outside ASCII, as a host gives them: UTF-8, for the database and the
// trace file alike, in folders and file names of other scripts. The Windows
// tests run the same names through the DLLs under wine.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <veltro/dalvora.h>
#include <veltro/veltro.h>

#include "fixture.h"

namespace {

TEST(Paths, UTF8FolderAndFileNamesReachTheDatabaseAndTheTrace)
{
    const struct {
        const char *folder, *database, *trace;
    } cases[] = {
        {"nómina/año 2024", "base-ü.db", "traza-é.txt"},
        {"给料", "数据库.db", "跟踪.txt"},
        {"Ωмега ‎اسم", "файл.db", "σχέδιο.trace"},
        // Beyond the 16-bit plane: a pair of UTF-16 units on Windows.
        {"caja 💰", "𝔡𝔟.db", "🧾.txt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        vtest::TempDir dir;
        std::filesystem::create_directories(dir.path / c.folder);
        const std::string database = dir.file(std::string(c.folder) + "/" + c.database);
        const std::string trace = dir.file(std::string(c.folder) + "/" + c.trace);
        vtest::PayrollDb db(database);
        db.add_concept("PD", "MSP:Debug=1");
        ASSERT_EQ(dalvora_open_database(database.c_str()), DALVORA_OK) << dalvora_message();
        ASSERT_EQ(dalvora_open_trace(trace.c_str()), DALVORA_OK) << dalvora_message();
        vtest::Loan loan;
        loan.concepto = "PD";
        vtest::fill_msp(loan);
        VELTRO();
        dalvora_close();
        EXPECT_EQ(vtest::msp_cuota(), 88849);
        EXPECT_FALSE(vtest::read_lines(trace).empty());

        // A name that is not there is quoted as it was given.
        const std::string missing = dir.file(std::string(c.folder) + "/nada-ñ/" + c.trace);
        EXPECT_EQ(dalvora_open_trace(missing.c_str()), DALVORA_E_OPEN);
        EXPECT_EQ(std::string(dalvora_message()),
                  "cannot open trace file \"" + missing + "\" for appending: No such file or directory");
    }
}

}  // namespace
