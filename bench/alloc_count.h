// Counting the program's allocations: operator new is replaced in the
// benchmark programs, so every allocation of the C++ code they load (the
// module and the host's libraries included) passes through the counter.
#ifndef VELTRO_BENCH_ALLOC_COUNT_H
#define VELTRO_BENCH_ALLOC_COUNT_H

namespace vbench {

// Allocations made so far, on every thread.
unsigned long allocations();

// Has SQLite count its own allocations too (it allocates with malloc, not
// operator new). Must be called before SQLite is first used.
void count_sqlite_allocations();
unsigned long sqlite_allocations();

}  // namespace vbench

#endif
