#include "csv_writer.h"

namespace veltro::cli {

void csv_append_field(std::string &out, std::string_view field, bool first)
{
    if (!first) out += ',';
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace veltro::cli
