// The words of failures that both back-ends report alike. They stand alone,
// needing neither back-end, so that either back-end builds with them alone.
#include <string>

#include <veltro/records.h>

#include "backend.h"
#include "target_redact.h"

namespace dalvora {

// Builds finished message texts and touches no connection or state. Each function returns a new
// string, which the back-ends hand on as the failure's message. Concept codes are quoted so that
// trailing blanks show.
const char *const one_statement_only = "the SQL text holds more than one statement, and only one is run";

// The SQLite get calls this only when bytes exceeds the field's size; a text that fills it exactly
// is accepted.
std::string concept_too_long_message(std::string_view concept_code, std::size_t bytes)
{
    return "the parameter text of concept \"" + std::string(concept_code) + "\" is " + std::to_string(bytes) +
           " bytes long, and CMP:CPTO_I holds at most " + std::to_string(VR_CMP_CPTO_I_SIZE);
}

// `what` continues the sentence, so it must start with a verb, as in "holds a zero byte".
std::string concept_not_text_message(std::string_view concept_code, std::string_view what)
{
    return "the parameter text of concept \"" + std::string(concept_code) + "\" " + std::string(what) +
           ", and the module would not read it whole";
}

std::string concept_ambiguous_message(std::string_view concept_code, std::string_view one, std::string_view other)
{
    return "the codes \"" + std::string(one) + "\" and \"" + std::string(other) +
           "\" of CMP differ only in trailing blanks: either could be the concept \"" + std::string(concept_code) +
           "\"";
}

std::string cannot_open_message(std::string_view target, std::string_view why)
{
    // Only the target is redacted: `why` is appended as it stands, so it must not repeat a
    // password.
    return "cannot open database \"" + redact_target(target) + "\": " + std::string(why);
}

std::string table_lacks_columns_message(std::string_view table, std::string_view missing)
{
    return "the table " + std::string(table) + " lacks the column(s) " + std::string(missing) +
           " that the module reads";
}

}  // namespace dalvora
