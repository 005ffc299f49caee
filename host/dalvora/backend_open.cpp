#include <cstdlib>
#include <string>

#include "backend.h"

namespace dalvora {

bool is_postgres_target(std::string_view target)
{
    return target.substr(0, 13) == "postgresql://" || target.substr(0, 11) == "postgres://";
}

std::unique_ptr<Backend> open_backend(std::string_view target, std::string &message)
{
    if (is_postgres_target(target)) return open_postgres(std::string(target), message);
    return open_sqlite(std::string(target), message);
}

bool create_schema(std::string_view target, std::string &message)
{
    if (is_postgres_target(target)) return create_postgres_schema(std::string(target), message);
    return create_sqlite_schema(std::string(target), message);
}

#ifndef VELTRO_WITH_POSTGRES
std::unique_ptr<Backend> open_postgres(const std::string &, std::string &message)
{
    message = no_postgres_support;
    return nullptr;
}

bool create_postgres_schema(const std::string &, std::string &message)
{
    message = no_postgres_support;
    return false;
}
#endif

}  // namespace dalvora
