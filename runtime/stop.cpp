#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <veltro/runtime.h>

namespace {

// The handler and its context are read together, so they live in one object
// that is replaced whole; old ones are kept, as a handler may still be running.
struct Handler {
    vrt_stop_handler fn;
    void *context;
};

std::atomic<const Handler *> current{nullptr};

}  // namespace

extern "C" void vrt_set_stop_handler(vrt_stop_handler handler, void *context)
{
    const Handler *h = handler ? new Handler{handler, context} : nullptr;
    current.store(h, std::memory_order_release);
}

extern "C" void vrt_stop(const char *message)
{
    const Handler *h = current.load(std::memory_order_acquire);
    if (h) {
        h->fn(message ? message : "", h->context);
        return;
    }
    std::fprintf(stderr, "%s\n", message ? message : "");
    std::fflush(nullptr);
    // Other threads may be in the middle of calls: end the process without
    // running destructors under their feet.
    std::_Exit(EXIT_FAILURE);
}
