#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <veltro/runtime.h>

namespace {

// The handler and its context are read as a pair; the lock is held only to
// copy them, never while the handler runs.
std::mutex lock;
vrt_stop_handler handler_fn = nullptr;
void *handler_context = nullptr;

}  // namespace

extern "C" void vrt_set_stop_handler(vrt_stop_handler handler, void *context)
{
    std::lock_guard<std::mutex> g(lock);
    handler_fn = handler;
    handler_context = handler ? context : nullptr;
}

extern "C" void vrt_stop(const char *message)
{
    vrt_stop_handler fn;
    void *context;
    {
        std::lock_guard<std::mutex> g(lock);
        fn = handler_fn;
        context = handler_context;
    }
    if (!message) message = "";
    if (fn) {
        fn(message, context);
        return;
    }
    std::fprintf(stderr, "%s\n", message);
    std::fflush(nullptr);
    // Other threads may be in the middle of calls: end the process without
    // running destructors under their feet.
    std::_Exit(EXIT_FAILURE);
}
