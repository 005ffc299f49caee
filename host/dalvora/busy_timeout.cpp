// The one setting both back-ends share: how long a reader waits for a writer.
#include <cstdlib>

#include "backend.h"

namespace dalvora {

int busy_timeout_ms()
{
    const char *env = std::getenv("VELTRO_BUSY_TIMEOUT_MS");
    if (env && *env) {
        char *end = nullptr;
        long v = std::strtol(env, &end, 10);
        if (*end == '\0' && v >= 0 && v <= 600000) return static_cast<int>(v);
    }
    return 5000;
}

}  // namespace dalvora
