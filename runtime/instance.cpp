// Per-thread instances of the host's objects.
//
// A thread keeps a short list of (type, instance) pairs. An instance is made
// the first time the thread asks for its type, or for every registered type
// at vrt_thread_start(), and all of them are freed, newest first, at
// vrt_thread_end() or when the thread exits, whichever comes first.
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include <veltro/runtime.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

struct Slot {
    const vrt_instance_type *type;
    void *instance;
};

struct ThreadInstances {
    std::vector<Slot> slots;
    ~ThreadInstances() { release(); }
    void release()
    {
        while (!slots.empty()) {
            Slot s = slots.back();
            slots.pop_back();
            if (s.type->fini) s.type->fini(s.instance);
            std::free(s.instance);
        }
    }
};

#ifdef _WIN32

// Windows: a thread_local object with a destructor, in a DLL built with the
// compiler's static runtime, was seen to leave the process hanging at its exit
// once a thread that used it had ended. The list lives in fiber-local storage
// instead, whose callback frees it when the thread ends.
void WINAPI free_list(void *list) { delete static_cast<ThreadInstances *>(list); }

DWORD list_index()
{
    static const DWORD index = FlsAlloc(free_list);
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
    auto *t = new (std::nothrow) ThreadInstances;
    if (t && !FlsSetValue(index, t)) {
        delete t;
        t = nullptr;
    }
    return t;
}

#else

thread_local ThreadInstances mine;

ThreadInstances *existing_list() { return &mine; }
ThreadInstances *my_list() { return &mine; }

#endif

std::mutex registry_lock;
std::vector<const vrt_instance_type *> &registry()
{
    static std::vector<const vrt_instance_type *> types;
    return types;
}

void *create(ThreadInstances *list, const vrt_instance_type *type)
{
    void *p = std::calloc(1, type->size ? type->size : 1);
    if (!p) return nullptr;
    try {
        list->slots.push_back({type, p});
    } catch (const std::bad_alloc &) {
        std::free(p);
        return nullptr;
    }
    if (type->init) type->init(p);
    return p;
}

}  // namespace

extern "C" void vrt_register_instance_type(const vrt_instance_type *type)
{
    if (!type) return;
    std::lock_guard<std::mutex> g(registry_lock);
    auto &types = registry();
    if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
}

extern "C" void *vrt_instance(const vrt_instance_type *type)
{
    if (!type) return nullptr;
    ThreadInstances *list = my_list();
    if (!list) return nullptr;
    for (const Slot &s : list->slots)
        if (s.type == type) return s.instance;
    return create(list, type);
}

extern "C" void vrt_thread_start(void)
{
    std::vector<const vrt_instance_type *> types;
    {
        std::lock_guard<std::mutex> g(registry_lock);
        types = registry();
    }
    for (const vrt_instance_type *t : types) vrt_instance(t);
}

extern "C" void vrt_thread_end(void)
{
    if (ThreadInstances *list = existing_list()) list->release();
}

extern "C" void vrt_process_start(void) { vrt_thread_start(); }

extern "C" void vrt_process_end(void) { vrt_thread_end(); }
