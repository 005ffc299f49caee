// The veltro quote command end to end: a real payroll database, request
// files as a payroll shop writes them, the output and exit status checked.
//
// Every case runs on every kind of database built in (db_kinds()).
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <veltro/dalvora.h>
#include <veltro/runtime.h>
#include <veltro/veltro.h>

#include "command.h"

namespace {

using vtest::CommandDb;
using vtest::DbKind;
using vtest::TempDir;

// Concepts of all three interest types, and payments that are taken, skipped
// (blank mark, amount 0 or negative), dated before the start, or belong to
// employee and loan numbers that hold quotes and SQL.
const char *const payroll_sql =
    "INSERT INTO CMP VALUES ('NOM', 'MSP:TipInt=N');\n"
    "INSERT INTO CMP VALUES ('ANU', 'MSP:TipInt=A;MSP:NPer=12');\n"
    "INSERT INTO CMP VALUES ('EFE', 'MSP:TipInt=E;MSP:NPer=12');\n"
    "INSERT INTO CMP VALUES ('EF0', 'MSP:TipInt=e');\n"
    "INSERT INTO CMP VALUES ('DBG', 'MSP:Debug=1;MSP:TipInt=E;MSP:NPer=0');\n"
    "INSERT INTO LIB VALUES ('E1', 'L1', '2024-04-30', 100000, 'S');\n"
    "INSERT INTO LIB VALUES ('E1', 'L1', '2024-05-31', 50000, 'S');\n"
    "INSERT INTO LIB VALUES ('E1', 'L1', '2024-06-15', 30000, '');\n"
    "INSERT INTO LIB VALUES ('E1', 'L1', '2024-06-20', 30000, '   ');\n"
    "INSERT INTO LIB VALUES ('E1', 'L1', '2024-07-01', 0, 'S');\n"
    "INSERT INTO LIB VALUES ('E1', 'L1', '2024-07-02', -5000, 'S');\n"
    "INSERT INTO LIB VALUES ('E1', 'L1', '2024-02-01', 20000, ' x');\n"
    "INSERT INTO LIB VALUES ('E1', 'L2', '2024-04-30', 400000, 'S');\n"
    "INSERT INTO LIB VALUES ('E2', 'L1', '2024-03-31', 250000, 'S');\n"
    "INSERT INTO LIB VALUES ('O''Brien', 'L-1'' OR ''1''=''1', '2024-04-30', 100000, 'S');\n"
    "INSERT INTO LIB VALUES ('O''Brien', 'L-2', '2024-04-30', 700000, 'S');\n";

// Results checked against an independent computation of the same loans.
// Header names in mixed case and order, an unknown column with commas and
// quotes carried through, CRLF line ends.
const char *const mixed_requests =
    "empleado,N_Prestamo,Concepto,F_INICIO,valor,MONTO_BASE,MONTO_DEDUC,PLAZO,AMORTIZACION,I,PER_I,PER_GR_K,CALENDAR,TASA_PERIODO,NOTE\r\n"
    "E1,L1,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C,,payments on the 360-day basis\r\n"
    "E1,L1,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,J,,\"actual days, \"\"J\"\"\"\r\n"
    "E9,L9,ANU,2024-01-15,1000000,0,0,360,30,12,30,0,J,,\"compound, no payments\"\r\n"
    "E2,L1,EFE,2024-03-01,2500000,0,0,720,30,18,30,0,C,0.5,effective: rate replaced\r\n"
    "E3,L3,NOM,2024-03-01,500000,0,0,180,30,15,30,0,C,0.25,nominal: rate kept\r\n"
    "E3,L3,EF0,2024-03-01,500000,0,0,180,30,15,15,0,J,,effective: 24 periods assumed\r\n"
    "O'Brien,L-1' OR '1'='1,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C,,hostile numbers\r\n"
    "E4,L4,NOM,2024-03-01,1000,5000000,0,360,30,24,30,0,J,,floor above the annuity\r\n"
    "E5,L5,NOM,2024-03-01,1000000,0,0,360,30,0,30,0,C,,no interest\r\n"
    "E6,L6,ZZZ,2024-03-01,1000000,0,0,360,30,12,30,0,C,,concept not in CMP\r\n"
    "E7,L7,NOM,2024-03-01,1000000,0,0,360,30,12,30,60,C,,two months of grace\r\n"
    "E8,L8,NOM,2024-03-01,1000000,0,0,365,30,12,30,0,C,,term not a whole number of periods\r\n"
    "E9,L9,NOM,2024-03-01,1000000,0,0,360,0,12,30,0,C,,no amortization period\r\n"
    "E1,L2,NOM,2024-03-01,300000,1234567,0,360,30,24,30,0,C,,payments worth more than the loan\r\n"
    "E1,L1,DBG,2024-03-01,1000000,0,0,360,30,12,30,0,C,,traced\r\n";

const char *const mixed_results =
    "empleado,N_Prestamo,Concepto,F_INICIO,valor,MONTO_BASE,MONTO_DEDUC,PLAZO,AMORTIZACION,I,PER_I,PER_GR_K,CALENDAR,TASA_PERIODO,NOTE,CUOTA,TASA_PERIODO,ERROR\n"
    "E1,L1,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C,,payments on the 360-day basis,74034,,\n"
    "E1,L1,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,J,,\"actual days, \"\"J\"\"\",73971,,\n"
    "E9,L9,ANU,2024-01-15,1000000,0,0,360,30,12,30,0,J,,\"compound, no payments\",88562,,\n"
    "E2,L1,EFE,2024-03-01,2500000,0,0,720,30,18,30,0,C,0.5,effective: rate replaced,111059,0.01388843,\n"
    "E3,L3,NOM,2024-03-01,500000,0,0,180,30,15,30,0,C,0.25,nominal: rate kept,87017,0.25,\n"
    "E3,L3,EF0,2024-03-01,500000,0,0,180,30,15,15,0,J,,effective: 24 periods assumed,85021,0.0057604,\n"
    "O'Brien,L-1' OR '1'='1,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C,,hostile numbers,80139,,\n"
    "E4,L4,NOM,2024-03-01,1000,5000000,0,360,30,24,30,0,J,,floor above the annuity,98600,,\n"
    "E5,L5,NOM,2024-03-01,1000000,0,0,360,30,0,30,0,C,,no interest,83333,,\n"
    "E6,L6,ZZZ,2024-03-01,1000000,0,0,360,30,12,30,0,C,,concept not in CMP,88849,,\n"
    "E7,L7,NOM,2024-03-01,1000000,0,0,360,30,12,30,60,C,,two months of grace,105582,,\n"
    "E8,L8,NOM,2024-03-01,1000000,0,0,365,30,12,30,0,C,,term not a whole number of periods,87703,,\n"
    "E9,L9,NOM,2024-03-01,1000000,0,0,360,0,12,30,0,C,,no amortization period,1010000,,\n"
    "E1,L2,NOM,2024-03-01,300000,1234567,0,360,30,24,30,0,C,,payments worth more than the loan,24700,,\n"
    "E1,L1,DBG,2024-03-01,1000000,0,0,360,30,12,30,0,C,,traced,73770,0.00946639,\n";

const char *const discarded_notice =
    "veltro quote: 22 trace line(s) of concepts that ask for a trace (MSP:Debug) were discarded; give --trace FILE "
    "to keep them\n";

// Each bad row fails alone, with its own reason; the good rows among them
// (the first, the one with blanks, a sign and "30.0", and the last) are
// computed as usual.
const std::string big_number = "1" + std::string(400, '0');

std::string with_big(std::string s)
{
    for (std::size_t at; (at = s.find("@BIG@")) != std::string::npos;) s.replace(at, 5, big_number);
    return s;
}

const std::string malformed_requests = with_big(
    "EMPLEADO,N_PRESTAMO,CONCEPTO,F_INICIO,VALOR,MONTO_BASE,MONTO_DEDUC,PLAZO,AMORTIZACION,I,PER_I,PER_GR_K,CALENDAR\n"
    "E9,L9,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C\n"
    "E9,L9,NOM,2024-03-01,un millon,0,0,360,30,12,30,0,C\n"
    "E9,L9,NOM,2024-02-30,1000000,0,0,360,30,12,30,0,C\n"
    "E9,L9,NOM,01/03/2024,1000000,0,0,360,30,12,30,0,C\n"
    "E9,L9,NOM,2024-03-01,1000000,0,0,360.5,30,12,30,0,C\n"
    "E9,L9,NOM,2024-03-01,1000000,0,0,2147483648,30,12,30,0,C\n"
    "E9,L9,NOMINA,2024-03-01,1000000,0,0,360,30,12,30,0,C\n"
    "E123456789012345678901,L9,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C\n"
    "E9,L9,NOM,2024-03-01,1e6,0,0,360,30,12,30,0,C\n"
    "E9,L9,NOM,2024-03-01,\"1000000,50\",0,0,360,30,12,30,0,C\n"
    "E9,L9,NOM,2024-03-01, 1000000 ,0,0,360,30.0,+12,30,0,C\n"
    "E9,L9,NOM,2024-03-01,,0,0,360,30,12,30,0,C\n"
    "E9,L9,NOM,2024-03-01,@BIG@,0,0,360,30,12,30,0,C\n"
    "E9,L9,NOM,2024-03-01,1000000,0,0,360\n"
    "E9,L9,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C,extra\n"
    "E9,L\"9,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C\n"
    "E9,L9,NOM,2024-13-01,1000000,x,0,-2147483649,30,12,30,0,C\n"
    "E9,\"L9,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C\n"
    "E9,L9,NOM,2024-03-01,2000000,0,0,360,30,12,30,0,C\n");

const std::string malformed_results = with_big(
    "EMPLEADO,N_PRESTAMO,CONCEPTO,F_INICIO,VALOR,MONTO_BASE,MONTO_DEDUC,PLAZO,AMORTIZACION,I,PER_I,PER_GR_K,CALENDAR,CUOTA,TASA_PERIODO,ERROR\n"
    "E9,L9,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C,88849,,\n"
    "E9,L9,NOM,2024-03-01,un millon,0,0,360,30,12,30,0,C,,,\"line 3, column VALOR: \"\"un millon\"\" is not a number (write digits with an optional sign and decimal point, like 1500000 or -12.5)\"\n"
    "E9,L9,NOM,2024-02-30,1000000,0,0,360,30,12,30,0,C,,,\"line 4, column F_INICIO: \"\"2024-02-30\"\" is not a date that exists\"\n"
    "E9,L9,NOM,01/03/2024,1000000,0,0,360,30,12,30,0,C,,,\"line 5, column F_INICIO: \"\"01/03/2024\"\" is not a date (write it as YYYY-MM-DD, like 2024-03-01)\"\n"
    "E9,L9,NOM,2024-03-01,1000000,0,0,360.5,30,12,30,0,C,,,\"line 6, column PLAZO: \"\"360.5\"\" is not a whole number\"\n"
    "E9,L9,NOM,2024-03-01,1000000,0,0,2147483648,30,12,30,0,C,,,\"line 7, column PLAZO: \"\"2147483648\"\" is too large for this field (at most 2147483647)\"\n"
    "E9,L9,NOMINA,2024-03-01,1000000,0,0,360,30,12,30,0,C,,,\"line 8, column CONCEPTO: \"\"NOMINA\"\" is too long: CONCEPTO holds at most 4 characters, and this value has 6\"\n"
    "E123456789012345678901,L9,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C,,,\"line 9, column EMPLEADO: \"\"E123456789012345678901\"\" is too long: EMPLEADO holds at most 20 characters, and this value has 22\"\n"
    "E9,L9,NOM,2024-03-01,1e6,0,0,360,30,12,30,0,C,,,\"line 10, column VALOR: \"\"1e6\"\" is not a number (write digits with an optional sign and decimal point, like 1500000 or -12.5)\"\n"
    "E9,L9,NOM,2024-03-01,\"1000000,50\",0,0,360,30,12,30,0,C,,,\"line 11, column VALOR: \"\"1000000,50\"\" is not a number (write digits with an optional sign and decimal point, like 1500000 or -12.5)\"\n"
    "E9,L9,NOM,2024-03-01, 1000000 ,0,0,360,30.0,+12,30,0,C,88849,,\n"
    "E9,L9,NOM,2024-03-01,,0,0,360,30,12,30,0,C,,,\"line 13, column VALOR: \"\"\"\" is empty, and a number is needed\"\n"
    "E9,L9,NOM,2024-03-01,@BIG@,0,0,360,30,12,30,0,C,,,\"line 14, column VALOR: \"\"100000000000000000000000000000000000000000000000000000000...\"\" is too large a number for this field\"\n"
    "E9,L9,NOM,2024-03-01,1000000,0,0,360,,,,,,,,\"line 15: the row has 8 value(s), but the header names 13 column(s)\"\n"
    "E9,L9,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C,,,\"line 16: the row has 14 value(s), but the header names 13 column(s)\"\n"
    "E9,,,,,,,,,,,,,,,\"line 17, column N_PRESTAMO: a quote is out of place (a quote inside a value must be doubled, and a quoted value must end at a comma or at the end of the line)\"\n"
    "E9,L9,NOM,2024-13-01,1000000,x,0,-2147483649,30,12,30,0,C,,,\"line 18, column F_INICIO: \"\"2024-13-01\"\" is not a date that exists; column MONTO_BASE: \"\"x\"\" is not a number (write digits with an optional sign and decimal point, like 1500000 or -12.5); column PLAZO: \"\"-2147483649\"\" is too small for this field (at least -2147483648)\"\n"
    "E9,,,,,,,,,,,,,,,\"line 19, column N_PRESTAMO: a quoted value that begins on this line is not closed\"\n"
    "E9,L9,NOM,2024-03-01,2000000,0,0,360,30,12,30,0,C,177698,,\n");

const char *const plain_header =
    "EMPLEADO,N_PRESTAMO,CONCEPTO,F_INICIO,VALOR,MONTO_BASE,MONTO_DEDUC,PLAZO,AMORTIZACION,I,PER_I,PER_GR_K,CALENDAR\n";

enum class Schema { full, without_lib };

struct BatchCase {
    const char *name;
    Schema schema;
    std::string requests;
    std::vector<std::string> args;  // after "quote --db DB"
    int status;
    std::string out;
    std::string err;
};

std::vector<BatchCase> batch_cases()
{
    const std::string nolib_out_row =
        ",,,\"line 2: the payments already scheduled for employee \"\"E1\"\", loan \"\"L1\"\" could not be read, so "
        "no installment was computed: SQL statement failed INS @NO_LIB@\"\n";
    return {
        {"mixed_batch", Schema::full, mixed_requests, {"requests.csv"}, 0, mixed_results, discarded_notice},
        {"mixed_batch_on_standard_input", Schema::full, mixed_requests, {"-"}, 0, mixed_results, discarded_notice},
        {"malformed_rows", Schema::full, malformed_requests, {"requests.csv"}, 1, malformed_results, ""},
        {"database_without_lib", Schema::without_lib,
         std::string(plain_header) + "E1,L1,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C\n"
                                     "E2,L2,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C\n",
         {"requests.csv"}, 1,
         std::string(plain_header).insert(std::string(plain_header).size() - 1, ",CUOTA,TASA_PERIODO,ERROR") +
             "E1,L1,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C" + nolib_out_row +
             "E2,L2,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C" +
             [&] {
                 std::string r = nolib_out_row;
                 r.replace(r.find("line 2"), 6, "line 3");
                 r.replace(r.find("E1"), 2, "E2");
                 r.replace(r.find("L1"), 2, "L2");
                 return r;
             }(),
         ""},
        {"missing_required_column", Schema::full,
         "EMPLEADO,N_PRESTAMO,CONCEPTO,F_INICIO,VALOR,MONTO_BASE,PLAZO,AMORTIZACION,I,PER_I,CALENDAR\n"
         "E1,L1,NOM,2024-03-01,1000000,0,360,30,12,30,C\n",
         {"requests.csv"}, 2, "", "veltro quote: the requests lack the column(s) MONTO_DEDUC, PER_GR_K\n"},
        {"column_named_twice", Schema::full,
         "EMPLEADO,N_PRESTAMO,CONCEPTO,F_INICIO,VALOR,MONTO_BASE,MONTO_DEDUC,PLAZO,AMORTIZACION,I,PER_I,PER_GR_K,"
         "CALENDAR,valor\n",
         {"requests.csv"}, 2, "",
         "veltro quote: a column is named twice: VALOR (columns 5 and 14)\n"},
        {"empty_requests", Schema::full, "", {"requests.csv"}, 2, "",
         "veltro quote: the requests are empty: the first line must name the columns\n"},
        {"header_only", Schema::full, plain_header, {"requests.csv"}, 0,
         std::string(plain_header).insert(std::string(plain_header).size() - 1, ",CUOTA,TASA_PERIODO,ERROR"), ""},
        {"byte_order_mark_and_blank_lines", Schema::full,
         "\xEF\xBB\xBF" + std::string(plain_header) + "\nE9,L9,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C\n\n\n" +
             "E9,L9,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,X\r\nE9,L9,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,Y",
         {"requests.csv"}, 0,
         std::string(plain_header).insert(std::string(plain_header).size() - 1, ",CUOTA,TASA_PERIODO,ERROR") +
             "E9,L9,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C,88849,,\n"
             "E9,L9,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,X,88849,,\n"
             "E9,L9,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,Y,88849,,\n",
         ""},
        {"multi_line_quoted_value_and_line_numbers", Schema::full,
         std::string(plain_header).insert(std::string(plain_header).size() - 1, ",NOTE") +
             "E9,L9,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C,\"first\nsecond\"\n"
             "E9,L9,NOM,2024-03-01,oops,0,0,360,30,12,30,0,C,x\n",
         {"requests.csv"}, 1,
         std::string(plain_header).insert(std::string(plain_header).size() - 1, ",NOTE,CUOTA,TASA_PERIODO,ERROR") +
             "E9,L9,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C,\"first\nsecond\",88849,,\n"
             "E9,L9,NOM,2024-03-01,oops,0,0,360,30,12,30,0,C,x,,,\"line 4, column VALOR: \"\"oops\"\" is not a number "
             "(write digits with an optional sign and decimal point, like 1500000 or -12.5)\"\n",
         ""},
        {"cr_line_ends_and_a_stray_quote_after_a_multi_line_value", Schema::full,
         std::string(plain_header) + "E9,L9,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C\r" +
             "E9,\"L\n9\",NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C\r" +
             "E9,L9\"x,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C\r" +
             "E9,L9,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,J\r",
         {"requests.csv"}, 1,
         std::string(plain_header).insert(std::string(plain_header).size() - 1, ",CUOTA,TASA_PERIODO,ERROR") +
             "E9,L9,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C,88849,,\n"
             "E9,\"L\n9\",NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C,88849,,\n"
             "E9,,,,,,,,,,,,,,,\"line 5, column N_PRESTAMO: a quote is out of place (a quote inside a value must be "
             "doubled, and a quoted value must end at a comma or at the end of the line)\"\n"
             "E9,L9,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,J,88772,,\n",
         ""},
    };
}

void PrintTo(const BatchCase &c, std::ostream *os) { *os << c.name; }

void make_database(const CommandDb &db, Schema schema)
{
    if (schema == Schema::full) {
        db.exec(payroll_sql);
    } else {
        db.exec("CREATE TABLE CMP(CONCEPTO TEXT PRIMARY KEY, CPTO_I TEXT NOT NULL DEFAULT '');"
                "INSERT INTO CMP VALUES('NOM', 'MSP:TipInt=N');");
    }
}

class Batch : public ::testing::TestWithParam<std::tuple<DbKind, BatchCase>> {
protected:
    void SetUp() override { VTEST_SKIP_ABSENT_KIND(std::get<0>(GetParam())); }
};

// The database's words for a missing LIB, as they stand in a quoted field.
std::string with_no_lib_words(std::string text, DbKind kind)
{
    std::string words;
    for (char ch : vtest::no_lib_words(kind)) words += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    for (size_t at; (at = text.find("@NO_LIB@")) != std::string::npos;) text.replace(at, 8, words);
    return text;
}

TEST_P(Batch, GivesTheResultsAndStatus)
{
    const auto &[kind, c] = GetParam();
    TempDir dir;
    CommandDb db(kind, dir, c.schema == Schema::full);
    make_database(db, c.schema);
    vtest::write_file(dir.file("requests.csv"), c.requests);
    std::vector<std::string> args = {"quote", "--db", db.target};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = vtest::veltro(dir, args, dir.file("requests.csv"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, with_no_lib_words(c.out, kind));
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Cases, Batch, ::testing::Combine(::testing::ValuesIn(vtest::db_kinds()),
                                                          ::testing::ValuesIn(batch_cases())),
                         [](const auto &info) {
                             return std::string(vtest::db_kind_name(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

class Command : public ::testing::TestWithParam<DbKind> {
protected:
    void SetUp() override { VTEST_SKIP_ABSENT_KIND(GetParam()); }
};

// The mixed batch many times over spans many batches of work; the output
// is the same byte for byte whatever the number of workers.
TEST_P(Command, OutputDoesNotDependOnJobs)
{
    TempDir dir;
    CommandDb db(GetParam(), dir, true);
    make_database(db, Schema::full);
    const std::string all = mixed_requests;
    std::string requests = all.substr(0, all.find('\n') + 1);
    const std::string body = all.substr(requests.size());
    std::string results = mixed_results;
    const std::string result_body = results.substr(results.find('\n') + 1);
    std::string bad_rows = "E9,L9,NOM,2024-03-01,x,0,0,360,30,12,30,0,C,,bad\r\n";
    for (int i = 0; i < 150; ++i) requests += body + bad_rows;
    vtest::write_file(dir.file("requests.csv"), requests);

    std::string expected = results.substr(0, results.find('\n') + 1);
    for (int i = 0; i < 150; ++i)
        expected += result_body + "E9,L9,NOM,2024-03-01,x,0,0,360,30,12,30,0,C,,bad,,,\"line " +
                    std::to_string(17 + 16 * i) +
                    ", column valor: \"\"x\"\" is not a number (write digits with an optional sign and decimal "
                    "point, like 1500000 or -12.5)\"\n";

    auto one = vtest::veltro(dir, {"quote", "--db", db.target, "--jobs", "1", "requests.csv"});
    auto eight = vtest::veltro(dir, {"quote", "--db", db.target, "--jobs", "8", "requests.csv"});
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(eight.status, 1);
    EXPECT_TRUE(one.out == expected);
    EXPECT_TRUE(eight.out == expected);

}

// The trace file holds exactly the lines the module writes for the same
// call, every record whole, also with many workers appending at once.
TEST_P(Command, TraceFileHoldsTheModulesLines)
{
    TempDir dir;
    CommandDb db(GetParam(), dir, true);
    make_database(db, Schema::full);
    const std::string row = "E1,L1,DBG,2024-03-01,1000000,0,0,360,30,12,30,0,C\n";
    constexpr int calls = 40;
    std::string requests = plain_header;
    for (int i = 0; i < calls; ++i) requests += row;
    vtest::write_file(dir.file("requests.csv"), requests);
    auto r = vtest::veltro(dir, {"quote", "--db", db.target, "--trace", "trace.txt", "--jobs", "8", "requests.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // The same loan through the module in this process.
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    ASSERT_EQ(dalvora_open_trace(dir.file("module.txt").c_str()), DALVORA_OK);
    vtest::Loan loan;
    loan.empleado = "E1";
    loan.n_prestamo = "L1";
    loan.concepto = "DBG";
    vtest::fill_msp(loan);
    VELTRO();
    dalvora_close();
    const auto module_lines = vtest::read_lines(dir.file("module.txt"));
    ASSERT_EQ(module_lines.size(), 6u + 1u + 5u * 3u);  // T3, and three payments taken

    std::map<std::string, int> expected, got;
    for (const auto &l : module_lines) expected[l] += calls;
    for (const auto &l : vtest::read_lines(dir.file("trace.txt"))) ++got[l];
    EXPECT_EQ(got, expected);

    // One worker writes one call's lines in the module's order.
    auto single = vtest::veltro(dir, {"quote", "--db", db.target, "--trace", "one.txt", "--jobs", "1", "requests.csv"});
    ASSERT_EQ(single.status, 0);
    const auto one_lines = vtest::read_lines(dir.file("one.txt"));
    ASSERT_EQ(one_lines.size(), module_lines.size() * calls);
    EXPECT_TRUE(std::equal(module_lines.begin(), module_lines.end(), one_lines.begin()));
}

// Running init again on a database that holds rows keeps the rows and the
// schema as they were.
TEST_P(Command, InitTwiceChangesNothing)
{
    TempDir dir;
    CommandDb db(GetParam(), dir, true);
    make_database(db, Schema::full);
    const std::string rows = "SELECT (SELECT count(*) FROM CMP) || ' ' || (SELECT count(*) FROM LIB)";
    const std::string schema_before = db.schema(), rows_before = db.query(rows);
    vtest::write_file(dir.file("requests.csv"), mixed_requests);
    auto init = vtest::veltro(dir, {"init", db.target});
    EXPECT_EQ(init.status, 0);
    EXPECT_EQ(init.out + init.err, "");
    EXPECT_EQ(db.schema(), schema_before);
    EXPECT_EQ(db.query(rows), rows_before);
    EXPECT_EQ(rows_before, "5 11");
    auto again = vtest::veltro(dir, {"quote", "--db", db.target, "requests.csv"});
    EXPECT_EQ(again.out, mixed_results);
}

// An init on a database made by hand adds what it lacks.
TEST_P(Command, InitCompletesADatabase)
{
    TempDir dir;
    CommandDb db(GetParam(), dir, false);
    make_database(db, Schema::without_lib);
    vtest::write_file(dir.file("requests.csv"),
                      std::string(plain_header) + "E1,L1,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C\n");
    EXPECT_EQ(vtest::veltro(dir, {"quote", "--db", db.target, "requests.csv"}).status, 1);
    ASSERT_EQ(vtest::veltro(dir, {"init", db.target}).status, 0);
    auto r = vtest::veltro(dir, {"quote", "--db", db.target, "requests.csv"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(",C,88849,,\n"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, Command, ::testing::ValuesIn(vtest::db_kinds()),
                         [](const auto &info) { return std::string(vtest::db_kind_name(info.param)); });

}  // namespace
