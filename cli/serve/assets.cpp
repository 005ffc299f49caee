// The page's files as the build embedded them from cli/serve/page
// (page_files.cpp is generated there): a handful, so a plain search serves.
#include "assets.h"

#include "page_files.h"

namespace veltro::cli::serve {

std::optional<Asset> asset(std::string_view path)
{
    for (std::size_t k = 0; k < page_file_count; ++k) {
        const page_file &f = page_files[k];
        if (path == f.path) return Asset{{reinterpret_cast<const char *>(f.bytes), f.size}, f.content_type};
    }
    return std::nullopt;
}

}  // namespace veltro::cli::serve
