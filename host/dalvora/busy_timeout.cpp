// The one setting both back-ends share: how long a reader waits for a writer.
#include <cstdlib>

#include "backend.h"
#include "messages.h"

namespace dalvora {

namespace {

constexpr int default_wait_ms = 5000;
constexpr long longest_wait_ms = 600000;

// The wait the setting gives; the default when it is not set, -1 when it is
// set to something that is not a wait.
int setting(const char *env)
{
    if (!env || !*env) return default_wait_ms;
    char *end = nullptr;
    const long v = std::strtol(env, &end, 10);
    return *end == '\0' && v >= 0 && v <= longest_wait_ms ? static_cast<int>(v) : -1;
}

}  // namespace

int busy_timeout_ms()
{
    const int v = setting(std::getenv("VELTRO_BUSY_TIMEOUT_MS"));
    return v < 0 ? default_wait_ms : v;
}

// A setting that is not a wait is refused when a database is opened, rather
// than quietly taken as the default: whoever set it meant some other wait.
std::string busy_timeout_problem()
{
    const char *env = std::getenv("VELTRO_BUSY_TIMEOUT_MS");
    if (setting(env) >= 0) return {};
    return "VELTRO_BUSY_TIMEOUT_MS \"" + std::string(env) + "\" is not a wait: give a whole number of milliseconds "
           "from 0 to 600000";
}

}  // namespace dalvora
