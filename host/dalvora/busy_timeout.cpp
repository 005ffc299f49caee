// The waits: how long a reader waits for a writer (both back-ends), and how
// long a statement may take on a database server.
#include <cstdlib>

#include "backend.h"
#include "messages.h"

namespace dalvora {

namespace {

constexpr int default_wait_ms = 5000;
constexpr long longest_wait_ms = 600000;
constexpr int default_statement_ms = 60000;
constexpr long longest_statement_ms = 3600000;

// The wait the setting gives; `otherwise` when it is not set, -1 when it is
// set to something that is not a wait from `least` to `most`.
int setting(const char *env, int otherwise = default_wait_ms, long least = 0, long most = longest_wait_ms)
{
    if (!env || !*env) return otherwise;
    char *end = nullptr;
    const long v = std::strtol(env, &end, 10);
    return *end == '\0' && v >= least && v <= most ? static_cast<int>(v) : -1;
}

int statement_setting()
{
    return setting(std::getenv("VELTRO_PG_STATEMENT_TIMEOUT_MS"), default_statement_ms, 1, longest_statement_ms);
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

int statement_bound_ms()
{
    const int v = statement_setting();
    return v < 0 ? default_statement_ms : v;
}

std::string statement_bound_problem()
{
    if (statement_setting() >= 0) return {};
    return "VELTRO_PG_STATEMENT_TIMEOUT_MS \"" + std::string(std::getenv("VELTRO_PG_STATEMENT_TIMEOUT_MS")) +
           "\" is not a wait: give a whole number of milliseconds from 1 to 3600000";
}

}  // namespace dalvora
