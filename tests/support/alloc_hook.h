// Counting the program's allocations, and failing them on purpose.
//
// HOW IT WORKS. A program that links this hook has its operator new
// replaced, so that every allocation of the C++ code it loads (the module
// and the host's libraries included) passes through it; SQLite, which
// allocates with malloc, passes its own through it once told to. Every
// allocation is counted for the whole process, which is what a benchmark
// reads around its calls.
//
// A test can also make allocations fail, on the calling thread only: from
// the moment a FailingAllocations begins, the thread's allocations of every
// kind are counted in one sequence, and the nth of them fails (and, when
// asked, every one after it), as running out of memory would make it fail:
// operator new throws std::bad_alloc, its nothrow form and SQLite's malloc
// give null, and the C library's record of a thread_local's destructor,
// made the first time a thread touches one, ends the process as the C
// library does. Other threads, the test framework's among them, allocate as
// usual.
#ifndef VELTRO_TESTS_ALLOC_HOOK_H
#define VELTRO_TESTS_ALLOC_HOOK_H

namespace vtest {

// Allocations made so far, on every thread: by operator new, and by SQLite.
unsigned long allocations();
unsigned long sqlite_allocations();

// Passes SQLite's allocations through the hook too. Must be called before
// SQLite is first used: it takes its allocator when it starts.
void hook_sqlite_allocations();

enum class Allocator { none, cxx, sqlite, tls_destructor };

// While it lives, the calling thread's nth allocation from its start fails,
// and with `and_after` every later one as well; n = 0 fails none and only
// counts. They do not nest.
class FailingAllocations {
public:
    explicit FailingAllocations(unsigned long nth, bool and_after = false);
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations &) = delete;
    FailingAllocations &operator=(const FailingAllocations &) = delete;

    // Allocations asked for on this thread since the start, failed ones
    // included.
    unsigned long made() const;
    // Which kind the first failed allocation was; none when none failed.
    Allocator failed() const;
};

}  // namespace vtest

#endif
