// A text field of the host's records as every layer reads it: the module,
// the data library's messages and the command's output.
#ifndef VELTRO_COMMON_RECORD_FIELDS_H
#define VELTRO_COMMON_RECORD_FIELDS_H

#include <cstddef>
#include <string_view>

#include <veltro/records.h>

namespace vrt {

// The field's characters as held, up to its first zero byte or its end: a
// field that fills its whole size has no zero. The view points into `rec`.
inline std::string_view text_field(const unsigned char *rec, std::size_t off, std::size_t size)
{
    return std::string_view(reinterpret_cast<const char *>(rec + off), vr_text_length(rec, off, size));
}

}  // namespace vrt

#endif
