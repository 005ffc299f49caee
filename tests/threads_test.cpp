// Many threads calling VELTRO at once, each on its own records and files.
#include <atomic>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <veltro/dalvora.h>
#include <veltro/runtime.h>
#include <veltro/veltro.h>

#include "fixture.h"

namespace {

using vtest::Loan;

// Loan k has k + 1 payments of 10,000 thirty days apart, so every thread's
// results differ from every other's.
double expected_for(int k)
{
    static const double present[] = {9901, 9803, 9706, 9610, 9515, 9420, 9327, 9235};  // 10,000 / 1.01^n
    double vlr_f = 0;
    for (int n = 0; n <= k; ++n) vlr_f += present[n];
    return std::round((1000000 - vlr_f) * 0.08884879);
}

TEST(Threads, EachThreadGetsItsOwnResults)
{
    vtest::TempDir dir;
    vtest::PayrollDb db(dir.file("payroll.db"));
    db.add_concept("P01", "MSP:TipInt=N");
    db.add_concept("PT", "MSP:TipInt=N;MSP:Debug=1");
    const char *dates[] = {"2024-03-30", "2024-04-30", "2024-05-30", "2024-06-30",
                           "2024-07-30", "2024-08-30", "2024-09-30", "2024-10-30"};
    constexpr int threads = 8, rounds = 200;
    for (int k = 0; k < threads; ++k)
        for (int n = 0; n <= k; ++n) db.add_payment("E" + std::to_string(k), "L", dates[n], 10000);
    const std::string trace = dir.file("trace.txt");

    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; ++k) {
        pool.emplace_back([&, k] {
            if (dalvora_open_database(db.path.c_str()) != DALVORA_OK || dalvora_open_trace(trace.c_str()) != DALVORA_OK) {
                ++wrong;
                return;
            }
            Loan l;
            l.empleado = "E" + std::to_string(k);
            l.n_prestamo = "L";
            for (int r = 0; r < rounds; ++r) {
                l.concepto = r % 50 == 0 ? "PT" : "P01";  // a traced call now and then
                vtest::fill_msp(l);
                VELTRO();
                if (vtest::msp_cuota() != expected_for(k)) ++wrong;
            }
            dalvora_close();
        });
    }
    for (auto &t : pool) t.join();
    EXPECT_EQ(wrong.load(), 0);

    // Every trace line arrived whole: each is one of the lines a call writes.
    auto lines = vtest::read_lines(trace);
    size_t expected_lines = 0;
    for (int k = 0; k < threads; ++k) expected_lines += (rounds / 50) * (6 + 5 * (k + 1));
    EXPECT_EQ(lines.size(), expected_lines);
    const std::set<std::string> starts = {" MSP:TipInt N M", " Calcula wInt 0", "", " LIB:Fecha ", " Plazo$ ",
                                          " Cuota$ ", " WFACT ", " MSP:Cuota ", "  cuota calculada"};
    for (const auto &line : lines) {
        bool known = false;
        for (const auto &s : starts) known |= line.rfind(s, 0) == 0 && (!s.empty() || line.empty());
        EXPECT_TRUE(known) << "torn line: " << line;
    }
}

// A library that is unloaded takes its type back: every thread's instance is
// freed at once, also on threads still alive, and none is made afterwards;
// the threads' ends then free nothing more of it.
std::atomic<int> counted_made{0}, counted_freed{0};
void count_made(void *) { ++counted_made; }
void count_freed(void *) { ++counted_freed; }
const vrt_instance_type counted = {sizeof(int), count_made, count_freed};

TEST(Threads, AnUnregisteredTypeIsFreedOnEveryThreadAndMadeNoMore)
{
    ASSERT_EQ(vrt_register_instance_type(&counted), 0);
    std::mutex m;
    std::condition_variable cv;
    int made = 0;
    bool may_end = false;
    std::vector<std::thread> threads;
    for (int k = 0; k < 3; ++k)
        threads.emplace_back([&] {
            vrt_thread_start();
            std::unique_lock<std::mutex> l(m);
            ++made;
            cv.notify_all();
            cv.wait(l, [&] { return may_end; });
        });
    ASSERT_NE(vrt_instance(&counted), nullptr);
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return made == 3; });
    }
    EXPECT_EQ(counted_made.load(), 4);
    EXPECT_EQ(counted_freed.load(), 0);

    vrt_unregister_instance_type(&counted);
    EXPECT_EQ(counted_freed.load(), 4);
    {
        std::lock_guard<std::mutex> l(m);
        may_end = true;
    }
    cv.notify_all();
    for (auto &t : threads) t.join();
    EXPECT_EQ(vrt_thread_start(), 0);
    std::thread([] { vrt_thread_start(); }).join();
    vrt_thread_end();
    EXPECT_EQ(counted_made.load(), 4);
    EXPECT_EQ(counted_freed.load(), 4);
    vrt_unregister_instance_type(&counted);  // again: nothing left to free
    vrt_unregister_instance_type(nullptr);
    EXPECT_EQ(counted_freed.load(), 4);
}

}  // namespace
