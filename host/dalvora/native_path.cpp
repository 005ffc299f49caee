/*
 * Turns UTF-8 names into file system paths and back; the folder lookup and the Windows open go
 * through the same conversion, so both fail on the same texts.
 */
#include "native_path.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace dalvora {

bool native_path(const std::string &utf8, std::filesystem::path &path)
{
#ifdef _WIN32
    // MultiByteToWideChar fails on a length of zero, which would pass for invalid UTF-8 below.
    if (utf8.empty()) {
        path.clear();
        return true;
    }
    const int size = static_cast<int>(utf8.size());
    // Measures only: given an explicit length it counts no terminating zero, so "ñ.db", five
    // bytes, gives 4.
    const int wide = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (wide <= 0) return false;
    std::wstring text(static_cast<std::size_t>(wide), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, text.data(), wide);
    path = std::move(text);
#else
    path = utf8;
#endif
    return true;
}

std::string utf8_of(const std::filesystem::path &path)
{
#ifdef _WIN32
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
#else
    return path.string();
#endif
}

std::string parent_folder(const std::string &utf8)
{
    std::filesystem::path path;
    // A text that cannot be converted gives the same empty result as a bare name.
    return native_path(utf8, path) ? utf8_of(path.parent_path()) : "";
}

std::FILE *open_for_reading(const std::string &utf8)
{
#ifdef _WIN32
    std::filesystem::path path;
    return native_path(utf8, path) ? _wfopen(path.c_str(), L"rb") : nullptr;
#else
    return std::fopen(utf8.c_str(), "rb");
#endif
}

}  // namespace dalvora
