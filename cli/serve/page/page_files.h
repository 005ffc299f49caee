// The page's files as the build embedded them (page_files.cpp is generated
// from the files beside this header by embed.cmake).
#ifndef VELTRO_CLI_SERVE_PAGE_FILES_H
#define VELTRO_CLI_SERVE_PAGE_FILES_H

#include <cstddef>

namespace veltro::cli::serve {

// One file: the path it is served at ("/" for index.html), its exact content
// type, and its bytes. bytes[size] is a 0 that is not part of the file.
struct page_file {
    const char *path;
    const char *content_type;
    const unsigned char *bytes;
    std::size_t size;
};

extern const page_file page_files[];
extern const std::size_t page_file_count;

}  // namespace veltro::cli::serve

#endif
