// The words of failures that both back-ends report alike. They stand alone,
// needing neither back-end, so that either back-end builds with them alone.
#include <string>

#include <veltro/records.h>

#include "backend.h"

namespace dalvora {

const char *const one_statement_only = "the SQL text holds more than one statement, and only one is run";

std::string concept_too_long_message(std::string_view concept_code, std::size_t bytes)
{
    return "the parameter text of concept \"" + std::string(concept_code) + "\" is " + std::to_string(bytes) +
           " bytes long, and CMP:CPTO_I holds at most " + std::to_string(VR_CMP_CPTO_I_SIZE);
}

}  // namespace dalvora
