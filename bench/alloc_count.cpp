/*
 * Replaces the global operator new and delete so that each request adds one to a shared atomic
 * counter before it goes to malloc or aligned_alloc. SQLite's requests reach a separate counter
 * through wrappers put in its allocator table, and allocations() leaves them out.
 */
#include "alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include <sqlite3.h>

namespace {

std::atomic<unsigned long> count{0};

void *allocate(std::size_t size)
{
    count.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would pass for a failure here, so an empty request asks for
    // one byte.
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void *allocate_aligned(std::size_t size, std::align_val_t align)
{
    count.fetch_add(1, std::memory_order_relaxed);
    std::size_t a = static_cast<std::size_t>(align);
    // aligned_alloc wants a multiple of the alignment, so the size is rounded up: 100 bytes
    // aligned to 64 become 128.
    if (void *p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
    throw std::bad_alloc();
}

}  // namespace

namespace vbench {

unsigned long allocations() { return count.load(std::memory_order_relaxed); }

namespace {

std::atomic<unsigned long> sqlite_count{0};
sqlite3_mem_methods sqlite_default;

void *sqlite_malloc(int n)
{
    sqlite_count.fetch_add(1, std::memory_order_relaxed);
    return sqlite_default.xMalloc(n);
}

void *sqlite_realloc(void *p, int n)
{
    sqlite_count.fetch_add(1, std::memory_order_relaxed);
    return sqlite_default.xRealloc(p, n);
}

}  // namespace

void count_sqlite_allocations()
{
    // Saved before the wrappers go in, since they call through it. Call this once: a second call
    // before SQLite starts would save the wrappers themselves, and sqlite_malloc would call itself
    // without end.
    sqlite3_config(SQLITE_CONFIG_GETMALLOC, &sqlite_default);
    static sqlite3_mem_methods counting = sqlite_default;
    counting.xMalloc = sqlite_malloc;
    counting.xRealloc = sqlite_realloc;
    sqlite3_config(SQLITE_CONFIG_MALLOC, &counting);
}

unsigned long sqlite_allocations() { return sqlite_count.load(std::memory_order_relaxed); }

}  // namespace vbench

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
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
// free releases memory of both malloc and aligned_alloc, so the delete forms need neither size nor
// alignment.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
