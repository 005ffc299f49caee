// Until the page is built: a page of one line, so that the route works.
#include "assets.h"

namespace veltro::cli::serve {

std::optional<Asset> asset(std::string_view path)
{
    if (path == "/")
        return Asset{"<!doctype html><html lang=\"en\"><title>veltro</title><p>The veltro quote service.</p></html>\n",
                     "text/html; charset=utf-8"};
    return std::nullopt;
}

}  // namespace veltro::cli::serve
