// Per-thread instances of the host's objects.
//
// HOW IT WORKS. A thread keeps a short list of (type, instance) pairs. An
// instance is made the first time the thread asks for its type, or for every
// registered type at vrt_thread_start(), and all of them are freed, newest
// first, at vrt_thread_end() or when the thread exits, whichever comes first.
//
// Everything here is reached through the C interface, so nothing may throw
// and every allocation is one that can fail and say so: all of them are the
// nothrow operator new, which gives null (and which a test can make fail).
// The list is a plain array, held where touching it allocates nothing: a
// thread_local without a destructor (one with a destructor makes the C
// library allocate when a thread first touches it, and end the process when
// it cannot). Its end with the thread comes from a key of the thread
// library, made once; the key's value is set when the thread's first
// instance is made, a step that can fail as any other allocation.
//
// Every thread's list is also linked into one chain of all of them, so that
// a library being unloaded can take back its type's instances from every
// thread still alive (vrt_unregister_instance_type): a thread's end must not
// call into code that is no longer there.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <veltro/runtime.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace {

struct Slot {
    const vrt_instance_type *type;
    void *instance;
};

// Trivially destroyed, so that a thread_local of it needs nothing at the
// thread's exit but what the key does.
struct ThreadInstances {
    Slot *slots;
    std::size_t count;
    std::size_t capacity;
    ThreadInstances *prev, *next;
    bool linked;
};

// The chain of every thread's list. Only the chain's links are under the
// lock: a list's slots are its own thread's, but for a type's unregistering.
std::mutex lists_lock;
ThreadInstances *lists = nullptr;

void link(ThreadInstances *t)
{
    std::lock_guard<std::mutex> g(lists_lock);
    if (t->linked) return;
    t->prev = nullptr;
    t->next = lists;
    if (lists) lists->prev = t;
    lists = t;
    t->linked = true;
}

void unlink(ThreadInstances *t)
{
    std::lock_guard<std::mutex> g(lists_lock);
    if (!t->linked) return;
    if (t->prev) t->prev->next = t->next;
    else lists = t->next;
    if (t->next) t->next->prev = t->prev;
    t->linked = false;
}

// Frees the instances newest first, then the list's array. An instance's
// fini may make another instance: that one is freed too.
void release(ThreadInstances &t)
{
    while (t.count > 0) {
        const Slot s = t.slots[--t.count];
        if (s.type->fini) s.type->fini(s.instance);
        ::operator delete(s.instance);
    }
    delete[] t.slots;
    t.slots = nullptr;
    t.capacity = 0;
}

#ifdef _WIN32

// Windows: a thread_local object with a destructor, in a DLL built with the
// compiler's static runtime, was seen to leave the process hanging at its exit
// once a thread that used it had ended. The list lives in fiber-local storage
// instead, whose callback frees it when the thread ends.
void WINAPI free_list(void *list)
{
    auto *t = static_cast<ThreadInstances *>(list);
    release(*t);
    unlink(t);
    delete t;
}

std::atomic<bool> index_made{false};

DWORD list_index()
{
    static const DWORD index = [] {
        DWORD made = FlsAlloc(free_list);
        index_made.store(true);
        return made;
    }();
    return index;
}

// The calling thread's list, or null when it has none yet.
ThreadInstances *existing_list()
{
    DWORD index = list_index();
    return index == FLS_OUT_OF_INDEXES ? nullptr : static_cast<ThreadInstances *>(FlsGetValue(index));
}

// The calling thread's list, made on first use; null when it cannot be.
ThreadInstances *my_list()
{
    if (ThreadInstances *t = existing_list()) return t;
    DWORD index = list_index();
    if (index == FLS_OUT_OF_INDEXES) return nullptr;
    auto *t = new (std::nothrow) ThreadInstances{};
    if (t && !FlsSetValue(index, t)) {
        delete t;
        t = nullptr;
    }
    if (t) link(t);
    return t;
}

// The list is bound to the thread's end when it is made.
bool bind_to_thread_end(ThreadInstances *) { return true; }

#else

thread_local ThreadInstances mine{};

void at_thread_end(void *list)
{
    release(*static_cast<ThreadInstances *>(list));
    unlink(static_cast<ThreadInstances *>(list));
}

// A key's value is not freed when the process ends by exit(), as a
// thread_local's destructor would be: the exiting thread's list is freed
// then, before the libraries' statics go.
void at_exit()
{
    release(mine);
    unlink(&mine);
}

struct EndKey {
    pthread_key_t key;
    bool made;
};

const EndKey &end_key()
{
    static const EndKey k = [] {
        EndKey made{};
        made.made = pthread_key_create(&made.key, at_thread_end) == 0 && std::atexit(at_exit) == 0;
        return made;
    }();
    return k;
}

ThreadInstances *existing_list() { return &mine; }
ThreadInstances *my_list() { return &mine; }

// Makes the thread's end free its list. The thread library may need memory
// for the key's value; without it (or without the key) no instance is made,
// since none could be freed.
bool bind_to_thread_end(ThreadInstances *list)
{
    const EndKey &k = end_key();
    if (!k.made) return false;
    if (pthread_getspecific(k.key) == list) return true;
    if (pthread_setspecific(k.key, list) != 0) return false;
    link(list);
    return true;
}

#endif

// The registry only grows; it is read one entry at a time under its lock, so
// that starting a thread copies nothing.
std::mutex registry_lock;
std::vector<const vrt_instance_type *> &registry()
{
    static std::vector<const vrt_instance_type *> types;
    return types;
}

void *create(ThreadInstances *list, const vrt_instance_type *type)
{
    if (list->count == list->capacity) {
        const std::size_t grown = list->capacity ? 2 * list->capacity : 4;
        Slot *more = new (std::nothrow) Slot[grown];
        if (!more) return nullptr;
        std::copy(list->slots, list->slots + list->count, more);
        delete[] list->slots;
        list->slots = more;
        list->capacity = grown;
    }
    if (!bind_to_thread_end(list)) return nullptr;
    const std::size_t size = type->size ? type->size : 1;
    void *p = ::operator new(size, std::nothrow);
    if (!p) return nullptr;
    std::memset(p, 0, size);
    list->slots[list->count++] = {type, p};
    if (type->init) type->init(p);
    return p;
}

}  // namespace

extern "C" int vrt_register_instance_type(const vrt_instance_type *type)
{
    if (!type) return 0;
    try {
        std::lock_guard<std::mutex> g(registry_lock);
        auto &types = registry();
        for (const vrt_instance_type *t : types)
            if (t == type) return 0;
        types.push_back(type);
        return 0;
    } catch (...) {
        return -1;
    }
}

// Takes one instance of the type out of some thread's list, or gives null
// when none is left. The instance's fini runs outside the lock, as it may
// make another instance of its own.
static Slot take_one(const vrt_instance_type *type)
{
    std::lock_guard<std::mutex> g(lists_lock);
    for (ThreadInstances *t = lists; t; t = t->next)
        for (std::size_t i = 0; i < t->count; ++i)
            if (t->slots[i].type == type) {
                const Slot s = t->slots[i];
                std::copy(t->slots + i + 1, t->slots + t->count, t->slots + i);
                --t->count;
                return s;
            }
    return {nullptr, nullptr};
}

extern "C" void vrt_unregister_instance_type(const vrt_instance_type *type)
{
    if (!type) return;
    {
        std::lock_guard<std::mutex> g(registry_lock);
        auto &types = registry();
        types.erase(std::remove(types.begin(), types.end(), type), types.end());
    }
    for (Slot s = take_one(type); s.type; s = take_one(type)) {
        if (type->fini) type->fini(s.instance);
        ::operator delete(s.instance);
    }
}

extern "C" void *vrt_instance(const vrt_instance_type *type)
{
    if (!type) return nullptr;
    ThreadInstances *list = my_list();
    if (!list) return nullptr;
    for (std::size_t i = 0; i < list->count; ++i)
        if (list->slots[i].type == type) return list->slots[i].instance;
    return create(list, type);
}

extern "C" int vrt_thread_start(void)
{
    try {
        for (std::size_t i = 0;; ++i) {
            const vrt_instance_type *type;
            {
                std::lock_guard<std::mutex> g(registry_lock);
                const auto &types = registry();
                if (i >= types.size()) return 0;
                type = types[i];
            }
            if (!vrt_instance(type)) return -1;
        }
    } catch (...) {
        return -1;
    }
}

extern "C" void vrt_thread_end(void)
{
    if (ThreadInstances *list = existing_list()) release(*list);
}

extern "C" int vrt_process_start(void) { return vrt_thread_start(); }

extern "C" void vrt_process_end(void) { vrt_thread_end(); }

#ifdef _WIN32

// An unload frees the list's slot; on its way the system frees every
// thread's list that is left, so that no thread's end calls back into this
// DLL once it is gone. The types of the libraries that used it are gone
// already: they unregister as they unload. When the whole process ends the
// other threads are gone, possibly holding the heap's lock: nothing is freed
// then.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH && !reserved && index_made.load()) {
        DWORD index = list_index();
        if (index != FLS_OUT_OF_INDEXES) FlsFree(index);
    }
    return TRUE;
}

#endif
