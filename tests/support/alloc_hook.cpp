/*
 * Replaces the program's operator new and delete, wraps SQLite's allocator and stands in front of
 * the C library's registration of thread-local destructors, so that a test can count allocations
 * and make a chosen one fail. The new operators, the SQLite hooks and the registration each ask
 * refuse() first, which numbers the calling thread's requests in one sequence across the three
 * sources. A FailingAllocations object sets up that thread's state and its destructor switches it
 * off, while the two totals are shared by all threads. The SQLite part takes effect only after
 * hook_sqlite_allocations().
 */
#include "alloc_hook.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <dlfcn.h>

#include <sqlite3.h>

namespace {

// Totals include refused requests, as the hooks add to them before asking refuse(). Relaxed order
// is enough, since no other data is published through them.
std::atomic<unsigned long> cxx_count{0};
std::atomic<unsigned long> sqlite_count{0};

// The calling thread's failing allocations. Constant-initialised and
// trivially destroyed, so that reading it never allocates, also while the
// thread starts or ends.
struct Failing {
    bool on = false;
    bool and_after = false;
    unsigned long nth = 0;
    unsigned long made = 0;
    vtest::Allocator failed = vtest::Allocator::none;
};
thread_local Failing failing;

// Whether this allocation of the calling thread is to fail.
bool refuse(vtest::Allocator which)
{
    // With nth 3, requests 1 and 2 pass and 3 fails; request 4 passes, or fails too if and_after
    // is set. With nth 0 nothing fails and requests are only counted.
    Failing &f = failing;
    if (!f.on) return false;
    const unsigned long k = ++f.made;
    if (f.nth == 0 || k < f.nth || (k > f.nth && !f.and_after)) return false;
    // Keeps the source of the first failure; later ones don't overwrite it.
    if (f.failed == vtest::Allocator::none) f.failed = which;
    return true;
}

void *allocate(std::size_t size)
{
    cxx_count.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, so a size of zero asks for
    // one byte.
    if (!refuse(vtest::Allocator::cxx))
        if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void *allocate_aligned(std::size_t size, std::align_val_t align)
{
    cxx_count.fetch_add(1, std::memory_order_relaxed);
    const std::size_t a = static_cast<std::size_t>(align);
    // The size is rounded up to a multiple of the alignment, as aligned_alloc may require: 20
    // bytes at alignment 16 become 32.
    if (!refuse(vtest::Allocator::cxx))
        if (void *p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
    throw std::bad_alloc();
}

sqlite3_mem_methods sqlite_default;

void *sqlite_malloc(int n)
{
    sqlite_count.fetch_add(1, std::memory_order_relaxed);
    return refuse(vtest::Allocator::sqlite) ? nullptr : sqlite_default.xMalloc(n);
}

void *sqlite_realloc(void *p, int n)
{
    sqlite_count.fetch_add(1, std::memory_order_relaxed);
    // A refused resize leaves the old block untouched, still owned by the caller, as with a real
    // failed realloc.
    return refuse(vtest::Allocator::sqlite) ? nullptr : sqlite_default.xRealloc(p, n);
}

}  // namespace

// A thread_local with a destructor costs the C library an allocation the
// first time a thread touches it, and the library ends the process when it
// cannot have it: so it does here, when that allocation is one to fail.
extern "C" __attribute__((visibility("default"))) int __cxa_thread_atexit_impl(void (*dtor)(void *), void *object, void *dso)
{
    using Impl = int (*)(void (*)(void *), void *, void *);
    // RTLD_NEXT looks past this definition; a plain lookup could find this function again.
    static const Impl library = reinterpret_cast<Impl>(dlsym(RTLD_NEXT, "__cxa_thread_atexit_impl"));
    if (refuse(vtest::Allocator::tls_destructor) || !library) {
        std::fputs("Fatal glibc error: failed to register TLS destructor: out of memory\n", stderr);
        std::abort();
    }
    return library(dtor, object, dso);
}

namespace vtest {

unsigned long allocations() { return cxx_count.load(std::memory_order_relaxed); }

unsigned long sqlite_allocations() { return sqlite_count.load(std::memory_order_relaxed); }

// Call it once, before SQLite is initialised: a second call would read the hooks back into
// sqlite_default, and they would then call themselves.
void hook_sqlite_allocations()
{
    sqlite3_config(SQLITE_CONFIG_GETMALLOC, &sqlite_default);
    static sqlite3_mem_methods hooked = sqlite_default;
    // Only these two entries change, so blocks are still freed and measured by the allocator that
    // made them.
    hooked.xMalloc = sqlite_malloc;
    hooked.xRealloc = sqlite_realloc;
    sqlite3_config(SQLITE_CONFIG_MALLOC, &hooked);
}

FailingAllocations::FailingAllocations(unsigned long nth, bool and_after)
{
    // Overwrites the whole state of this thread, so objects must not be nested and must be used on
    // the thread that created them.
    failing = Failing{true, and_after, nth, 0, Allocator::none};
}

FailingAllocations::~FailingAllocations() { failing.on = false; }

unsigned long FailingAllocations::made() const { return failing.made; }

Allocator FailingAllocations::failed() const { return failing.failed; }

}  // namespace vtest

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    // Goes through the throwing path, so a refusal is counted alike and reaches the caller as
    // null.
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void *operator new(std::size_t size, std::align_val_t a) { return allocate_aligned(size, a); }
void *operator new[](std::size_t size, std::align_val_t a) { return allocate_aligned(size, a); }
void *operator new(std::size_t size, std::align_val_t a, const std::nothrow_t &) noexcept
{
    try {
        return allocate_aligned(size, a);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t &) noexcept
{
    try {
        return allocate_aligned(size, a);
    } catch (...) {
        return nullptr;
    }
}
// Every form of delete, so that none reaches a library's own, which would
// not know this memory.
void operator delete(void *p) noexcept { std::free(p); }
// free() takes blocks from both malloc and aligned_alloc, so size and alignment can be ignored.
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
