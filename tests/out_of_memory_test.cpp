// Running out of memory in the runtime's start of a thread, the data
// library's entry points and a call of VELTRO, at every allocation they make.
//
// HOW IT WORKS. Each step of the table runs on a thread of its own, bound as
// far as the step needs (a database open, a concept read, a statement run),
// and then with its allocations failing (alloc_hook.h): for every n from 1
// to the number of allocations the step makes, once with only the nth
// failing, as a passing shortage, and once with the nth and every later one
// failing, as memory that runs out and stays out. What the step did, and
// what the thread's next use of what it bound then gives, is written as one
// line that must be one of the step's documented outcomes: a status and its
// message, a failed operation with the words for running out of memory, a
// stop with its text, never a result given as if nothing had happened. Every
// outcome of the table must be seen, so that it reaches every way a step can
// run out of memory. Run under AddressSanitizer, the suite also finds
// whatever such a failure leaks.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <veltro/dalvora.h>
#include <veltro/quenstil.h>
#include <veltro/runtime.h>
#include <veltro/veltro.h>

#include "alloc_hook.h"
#include "fixture.h"

namespace {

// SQLite takes its allocator when it starts.
const bool sqlite_hooked = (vtest::hook_sqlite_allocations(), true);

// A payroll with a traced concept and a loan of two scheduled payments.
struct Payroll {
    vtest::TempDir dir;
    vtest::PayrollDb db{dir.file("payroll.db")};
    std::string trace = dir.file("trace.txt");
    std::string created = dir.file("created.db");
    Payroll()
    {
        db.add_concept("P01", "MSP:Debug=1;MSP:TipInt=N");
        db.add_payment("E001", "L001", "2024-04-30", 100000, "S");
        db.add_payment("E001", "L001", "2024-03-30", 100000, "S");
    }
};

Payroll &payroll()
{
    static Payroll p;
    return p;
}

// The payments 30 and 60 days ahead are worth 99,010 + 98,030:
// (1,000,000 - 197,040) x WFACT 0.08884879.
const std::string installment = "71342";

const char *const statement = "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'E001' AND  LIB.N_PRESTAMO = 'L001' ORDER BY "
                              "LIB.FECHA";

// What a step saw while its allocations failed: fixed storage only.
struct Seen {
    dalvora_status status = DALVORA_OK;
    int started = 0;
    unsigned long failed_before = 0;
    int rows = 0;
    bool stopped = false;
    char stop[2048] = "";
    char marker[64] = "";
} seen;

void on_stop(const char *message, void *)
{
    seen.stopped = true;
    std::snprintf(seen.stop, sizeof seen.stop, "%s", message);
}

// The texts a host is given, with the fixture's paths named by what they are.
std::string named(std::string text)
{
    const Payroll &p = payroll();
    const std::pair<const std::string &, const char *> names[] = {{p.db.path, "DB"}, {p.created, "NEW"}, {p.trace, "TRACE"}};
    for (const auto &[path, name] : names)
        for (std::size_t at; (at = text.find(path)) != std::string::npos;) text.replace(at, path.size(), name);
    return text;
}

std::string status_of(dalvora_status status)
{
    switch (status) {
    case DALVORA_OK: return "OK";
    case DALVORA_E_ARGUMENT: return "E_ARGUMENT: " + named(dalvora_message());
    case DALVORA_E_OPEN: return "E_OPEN: " + named(dalvora_message());
    case DALVORA_E_SQL: return "E_SQL: " + named(dalvora_message());
    case DALVORA_E_MEMORY: return "E_MEMORY: " + named(dalvora_message());
    case DALVORA_E_IO: return "E_IO: " + named(dalvora_message());
    case DALVORA_E_SCHEMA: return "E_SCHEMA: " + named(dalvora_message());
    }
    return "status " + std::to_string(status);
}

// The last file operation: "ok", or its error name and the back-end's words.
std::string file_error()
{
    if (*dalvora_error() == '\0') return "ok";
    return std::string(dalvora_error()) + ": " + dalvora_backend_error();
}

void open_database() { ASSERT_EQ(dalvora_open_database(payroll().db.path.c_str()), DALVORA_OK) << dalvora_message(); }

void open_trace() { ASSERT_EQ(dalvora_open_trace(payroll().trace.c_str()), DALVORA_OK) << dalvora_message(); }

void get_concept()
{
    std::memset(dalvora_record(DALVORA_CMP), 0, VR_CMP_SIZE);
    std::memcpy(dalvora_record(DALVORA_CMP) + VR_CMP_CONCEPTO, "P01", 3);
    dalvora_get(dalvora_file_instance(DALVORA_FILE_CMP), dalvora_key_instance(DALVORA_KEY_CMPLLAVE));
}

void run_statement() { dalvora_set_property(dalvora_file_instance(DALVORA_FILE_LIB), DALVORA_PROP_SQL, statement); }

int fetch_rows()
{
    dalvora_access *access = dalvora_access_instance(DALVORA_ACCESS_LIB);
    int rows = 0;
    while (dalvora_access_ops_of(access)->next(access) == 0) ++rows;
    return rows;
}

// Whether another connection can write to the payroll now: no read of the
// thread's connection is left holding the file.
std::string writer()
{
    sqlite3 *db = nullptr;
    std::string out = "a writer gets in";
    if (sqlite3_open_v2(payroll().db.path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA user_version = 1; PRAGMA user_version = 0", nullptr, nullptr, nullptr) != SQLITE_OK)
        out = std::string("a writer is kept out: ") + sqlite3_errmsg(db);
    sqlite3_close(db);
    return out;
}

// The rows of a statement, counted by fetching them.
std::string rows()
{
    const std::string ran = file_error();
    return ran + ", " + std::to_string(fetch_rows()) + " rows; " + writer();
}

// A trace record that names the case, so that its line can be found.
void fill_record()
{
    static unsigned long cases = 0;
    std::snprintf(seen.marker, sizeof seen.marker, "the record of case %lu", ++cases);
    unsigned char *rru = dalvora_record(DALVORA_RRU);
    std::memset(rru, ' ', VR_RRU_SIZE);
    std::memcpy(rru + VR_RRU_LINEA, seen.marker, std::strlen(seen.marker));
    seen.failed_before = dalvora_trace_failed();
}

void append_record() { dalvora_append(dalvora_file_instance(DALVORA_FILE_RRU)); }

// How often the case's line stands whole in a text of lines.
std::string line_in(const std::string &text)
{
    int whole = 0, cut = 0;
    for (std::size_t at = 0; (at = text.find(seen.marker, at)) != std::string::npos; at += 1) {
        const std::size_t end = at + std::strlen(seen.marker);
        (end < text.size() && text[end] == '\n' && (at == 0 || text[at - 1] == '\n') ? whole : cut) += 1;
    }
    if (cut > 0) return "the line cut";
    return whole == 0 ? "the line absent" : whole == 1 ? "the line once" : "the line " + std::to_string(whole) + " times";
}

std::string trace_file_text()
{
    std::ifstream in(payroll().trace, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string appended()
{
    const unsigned long failed = dalvora_trace_failed() - seen.failed_before;
    std::string out = file_error() + "; " + std::to_string(failed) + " failed";
    if (failed > 0) out += std::string(": ") + dalvora_trace_error();
    return out;
}

// The tables and indexes a file holds, or "nothing" when it holds no database.
std::string schema_of(const std::string &path)
{
    sqlite3 *db = nullptr;
    std::string names;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE name NOT LIKE 'sqlite%' ORDER BY name", -1, &st,
                               nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                names += (names.empty() ? "" : ", ") + std::string(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return names.empty() ? "nothing" : names;
}

struct Step {
    const char *name;
    void (*bind)();          // on the case's thread, before its allocations fail
    void (*act)();           // while they fail: fixed storage only
    std::string (*report)();  // after
    std::vector<std::string> outcomes;
};

const Step steps[] = {
    {"StartAThread", [] {}, [] { seen.started = vrt_thread_start(); },
     [] {
         const std::string out = "thread start " + std::to_string(seen.started);
         return out + "; then the database: " + status_of(dalvora_open_database(payroll().db.path.c_str()));
     },
     {"thread start 0; then the database: OK", "thread start -1; then the database: OK"}},

    {"PinAParameter", [] {}, [] { quenstil_pin_parameter("MSP:Debug", "1"); },
     [] {
         char value[8];
         VARCPTGEN("MSP:Debug", "", "", "MSP:Debug=0", 0, value, sizeof value);
         quenstil_pin_parameter("MSP:Debug", nullptr);
         return std::string("MSP:Debug reads ") + value;
     },
     {"MSP:Debug reads 1", "MSP:Debug reads 0"}},

    {"OpenTheDatabase", [] {}, [] { seen.status = dalvora_open_database(payroll().db.path.c_str()); },
     [] {
         std::string out = status_of(seen.status);
         if (seen.status != DALVORA_OK) return out;
         get_concept();
         return out + "; then a get: " + file_error();
     },
     {"OK; then a get: ok", "E_MEMORY: no memory for the thread's records",
      "E_MEMORY: out of memory opening the database", "E_OPEN: cannot open database \"DB\": out of memory"}},

    {"CreateTheDatabase",
     [] {
         std::filesystem::remove(payroll().created);
         std::filesystem::remove(payroll().created + "-journal");
     },
     [] { seen.status = dalvora_create_database(payroll().created.c_str()); },
     [] { return status_of(seen.status) + "; the file holds " + schema_of(payroll().created); },
     {"OK; the file holds CMP, LIB, LIB_PAYMENTS", "E_MEMORY: no memory for the thread's records; the file holds nothing",
      "E_MEMORY: out of memory creating the database; the file holds nothing",
      "E_SQL: cannot open database \"NEW\": out of memory; the file holds nothing",
      "E_SQL: cannot create the tables in \"NEW\": out of memory; the file holds nothing"}},

    {"OpenTheTrace", [] { open_database(); }, [] { seen.status = dalvora_open_trace(payroll().trace.c_str()); },
     [] {
         std::string out = status_of(seen.status);
         if (seen.status != DALVORA_OK) return out;
         fill_record();
         append_record();
         return out + "; then a record: " + appended() + ", " + line_in(trace_file_text());
     },
     {"OK; then a record: ok; 0 failed, the line once", "E_MEMORY: out of memory opening the trace file"}},

    {"GetAConcept", [] { open_database(); }, [] { get_concept(); },
     [] {
         const char *cpto_i = reinterpret_cast<const char *>(dalvora_record(DALVORA_CMP) + VR_CMP_CPTO_I);
         std::string out = "get: " + file_error() + ", found " + std::to_string(dalvora_concept_found()) +
                           ", parameters \"" + std::string(cpto_i, strnlen(cpto_i, VR_CMP_CPTO_I_SIZE)) + "\"";
         run_statement();
         return out + "; then the statement: " + rows();
     },
     {"get: ok, found 1, parameters \"MSP:Debug=1;MSP:TipInt=N\"; then the statement: ok, 2 rows; a writer gets in",
      "get: Read failed: out of memory, found -1, parameters \"\"; then the statement: SQL statement failed: the "
      "concept \"P01\" could not be read from CMP: out of memory, 0 rows; a writer gets in",
      "get: Read failed: out of memory, found -1, parameters \"\"; then the statement: SQL statement failed: the "
      "concept could not be read from CMP: out of memory, 0 rows; a writer gets in"}},

    {"RunAStatement",
     [] {
         open_database();
         get_concept();
     },
     [] { run_statement(); }, [] { return "statement: " + rows(); },
     {"statement: ok, 2 rows; a writer gets in",
      "statement: SQL statement failed: out of memory, 0 rows; a writer gets in"}},

    {"FetchTheRows",
     [] {
         open_database();
         get_concept();
         run_statement();
     },
     [] { seen.rows = fetch_rows(); }, [] { return std::to_string(seen.rows) + " rows: " + file_error(); },
     {"2 rows: ok"}},

    {"AppendATraceRecord",
     [] {
         open_database();
         open_trace();
         fill_record();
     },
     [] { append_record(); }, [] { return appended() + ", " + line_in(trace_file_text()); },
     {"ok; 0 failed, the line once",
      "Write failed: out of memory holding the trace; 1 failed: out of memory holding the trace, the line absent"}},

    {"HoldATraceRecord",
     [] {
         open_database();
         open_trace();
         dalvora_hold_trace();
         fill_record();
     },
     [] { append_record(); },
     [] {
         const std::string out = appended();
         const unsigned long lost = dalvora_release_trace();
         return out + "; released, " + std::to_string(lost) + " lost, " + line_in(trace_file_text());
     },
     {"ok; 0 failed; released, 0 lost, the line once",
      "Write failed: out of memory holding the trace; 1 failed: out of memory holding the trace; released, 0 lost, "
      "the line absent"}},

    {"CaptureATraceRecord",
     [] {
         open_database();
         dalvora_capture_trace(1);
         fill_record();
     },
     [] { append_record(); },
     [] {
         size_t length = 0;
         const char *text = dalvora_captured_trace(&length);
         return appended() + ", captured: " + line_in(std::string(text, length));
     },
     {"ok; 0 failed, captured: the line once",
      "Write failed: out of memory holding the trace; 1 failed: out of memory holding the trace, captured: the line "
      "absent"}},

    {"CallVeltro",
     [] {
         open_database();
         open_trace();
         vtest::fill_msp(vtest::Loan{});
         seen.failed_before = dalvora_trace_failed();
         vrt_set_stop_handler(on_stop, nullptr);
     },
     [] { VELTRO(); },
     [] {
         vrt_set_stop_handler(nullptr, nullptr);
         char cuota[32];
         std::snprintf(cuota, sizeof cuota, "%.17g", vtest::msp_cuota());
         if (seen.stopped)
             return "stop: " + named(seen.stop) + "; CUOTA " + (vtest::msp_cuota() == -12345 ? "untouched" : cuota) +
                    "; " + writer();
         const unsigned long failed = dalvora_trace_failed() - seen.failed_before;
         return "CUOTA " + std::string(cuota) + "; trace " +
                (failed == 0 ? std::string("whole") : std::string("lost records: ") + dalvora_trace_error()) + "; " +
                writer();
     },
     {"CUOTA " + installment + "; trace whole; a writer gets in",
      "CUOTA " + installment + "; trace lost records: out of memory holding the trace; a writer gets in",
      "stop: SQL statement failed INS out of memory; CUOTA untouched; a writer gets in",
      "stop: SQL statement failed INS the concept \"P01\" could not be read from CMP: out of memory; CUOTA "
      "untouched; a writer gets in",
      "stop: SQL statement failed INS the concept could not be read from CMP: out of memory; CUOTA untouched; a "
      "writer gets in"}},
};

struct Ran {
    unsigned long made = 0;
    std::string outcome;
};

// One case: the step on a thread of its own, its nth allocation failing (and
// every later one with `and_after`); n = 0 fails none.
Ran run(const Step &step, unsigned long nth, bool and_after)
{
    Ran ran;
    std::thread([&] {
        seen = Seen{};
        step.bind();
        {
            vtest::FailingAllocations failing(nth, and_after);
            step.act();
            ran.made = failing.made();
        }
        ran.outcome = step.report();
        dalvora_close();
    }).join();
    return ran;
}

void PrintTo(const Step &step, std::ostream *out) { *out << step.name; }

class OutOfMemory : public ::testing::TestWithParam<Step> {};

TEST_P(OutOfMemory, EveryAllocationFailedGivesADocumentedOutcome)
{
    (void)sqlite_hooked;
    const Step &step = GetParam();
    payroll();
    const Ran whole = run(step, 0, false);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(whole.outcome, step.outcomes.front()) << "with every allocation granted";
    std::set<std::string> seen_outcomes{whole.outcome};
    for (bool and_after : {false, true}) {
        for (unsigned long n = 1; n <= whole.made; ++n) {
            const Ran ran = run(step, n, and_after);
            const std::string what = "allocation " + std::to_string(n) + " of " + std::to_string(whole.made) +
                                     (and_after ? " and every later one" : " alone") + " failing";
            ASSERT_FALSE(HasFatalFailure()) << what;
            EXPECT_TRUE(std::find(step.outcomes.begin(), step.outcomes.end(), ran.outcome) != step.outcomes.end())
                << what << ": " << ran.outcome;
            seen_outcomes.insert(ran.outcome);
        }
    }
    for (const std::string &o : step.outcomes) EXPECT_EQ(seen_outcomes.count(o), 1u) << "never seen: " << o;
}

INSTANTIATE_TEST_SUITE_P(Steps, OutOfMemory, ::testing::ValuesIn(steps),
                         [](const ::testing::TestParamInfo<Step> &p) { return std::string(p.param.name); });

}  // namespace
