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

thread_local ThreadInstances mine;

std::mutex registry_lock;
std::vector<const vrt_instance_type *> &registry()
{
    static std::vector<const vrt_instance_type *> types;
    return types;
}

void *create(const vrt_instance_type *type)
{
    void *p = std::calloc(1, type->size ? type->size : 1);
    if (!p) return nullptr;
    try {
        mine.slots.push_back({type, p});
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
    for (const Slot &s : mine.slots)
        if (s.type == type) return s.instance;
    return create(type);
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

extern "C" void vrt_thread_end(void) { mine.release(); }

extern "C" void vrt_process_start(void) { vrt_thread_start(); }

extern "C" void vrt_process_end(void) { vrt_thread_end(); }
