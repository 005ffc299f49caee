#include <cstdlib>
#include <string>

#include <veltro/records.h>

#include "backend.h"
#include "target_redact.h"

namespace dalvora {

bool is_postgres_target(std::string_view target)
{
    return target.substr(0, 13) == "postgresql://" || target.substr(0, 11) == "postgres://";
}

const char *const one_statement_only = "the SQL text holds more than one statement, and only one is run";

std::string concept_too_long_message(std::string_view concept_code, std::size_t bytes)
{
    return "the parameter text of concept \"" + std::string(concept_code) + "\" is " + std::to_string(bytes) +
           " bytes long, and CMP:CPTO_I holds at most " + std::to_string(VR_CMP_CPTO_I_SIZE);
}

std::string concept_ambiguous_message(std::string_view concept_code, std::string_view one, std::string_view other)
{
    return "the concept \"" + std::string(concept_code) + "\" stands for more than one row of CMP: \"" +
           std::string(one) + "\" and \"" + std::string(other) + "\" differ only in trailing blanks";
}

std::string table_lacks_columns_message(std::string_view table, std::string_view missing)
{
    return "the table " + std::string(table) + " lacks the column(s) " + std::string(missing) +
           " that the module reads";
}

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

std::string cannot_open_message(std::string_view target, std::string_view why)
{
    return "cannot open database \"" + redact_target(target) + "\": " + std::string(why);
}

std::string schema_missing_message(std::string_view target)
{
    return "the database \"" + redact_target(target) +
           "\" is not a payroll database: it has neither of the tables CMP and LIB";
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
    message = "this build has no PostgreSQL support";
    return nullptr;
}

bool create_postgres_schema(const std::string &, std::string &message)
{
    message = "this build has no PostgreSQL support";
    return false;
}
#endif

}  // namespace dalvora
