#include "csv_writer.h"

namespace veltro::cli {

void csv_append_field(std::string &out, std::string_view field, bool first, char delimiter)
{
    if (!first) out += delimiter;
    bool plain = true;
    for (char c : field) {
        if (c == delimiter || c == '"' || c == '\r' || c == '\n') {
            plain = false;
            break;
        }
    }
    if (plain) {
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
