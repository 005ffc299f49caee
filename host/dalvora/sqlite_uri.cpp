// SQLite's reading of a "file:" URI, as its documentation states it: the
// scheme "file:" in lower case; after "//" an authority that must be empty
// or "localhost"; the path up to '?' or '#', percent-decoded, where a %00
// ends it; then parameters "name=value" separated by '&', up to '#'. Only
// "mode=memory" changes which file is meant (none). A percent sign not
// followed by two hex digits is kept as it is, as SQLite keeps it. On
// Windows a path "/C:/..." loses its first '/'.
#include "sqlite_uri.h"

namespace dalvora {

namespace {

int hex(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes `text` into `out`; false when a %00 cuts it short there.
bool decode(std::string_view text, std::string &out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            const char c = static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            if (c == '\0') return false;
            out += c;
            i += 2;
            continue;
        }
        out += text[i];
    }
    return true;
}

}  // namespace

SqliteFile sqlite_file(std::string_view target, std::string &path)
{
    path.clear();
    if (target.substr(0, 5) != "file:") {
        if (target.empty() || target == ":memory:") return SqliteFile::none;
        path = target;
        return SqliteFile::file;
    }
    std::size_t at = 5;
    if (target.substr(at, 2) == "//") {
        const std::size_t slash = target.find('/', at + 2);
        const std::string_view authority =
            target.substr(at + 2, slash == std::string_view::npos ? std::string_view::npos : slash - at - 2);
        if (!authority.empty() && authority != "localhost") return SqliteFile::invalid;
        at = slash == std::string_view::npos ? target.size() : slash;
    }
    const std::size_t path_end = target.find_first_of("?#", at);
    decode(target.substr(at, path_end == std::string_view::npos ? std::string_view::npos : path_end - at), path);
    if (path_end != std::string_view::npos && target[path_end] == '?') {
        const std::size_t hash = target.find('#', path_end);
        const std::string_view query =
            target.substr(path_end + 1, hash == std::string_view::npos ? std::string_view::npos : hash - path_end - 1);
        std::string name, value;
        for (std::size_t p = 0; p <= query.size();) {
            std::size_t amp = query.find('&', p);
            if (amp == std::string_view::npos) amp = query.size();
            const std::string_view pair = query.substr(p, amp - p);
            const std::size_t eq = pair.find('=');
            decode(pair.substr(0, eq), name);
            decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), value);
            if (name == "mode" && value == "memory") {
                path.clear();
                return SqliteFile::none;
            }
            p = amp + 1;
        }
    }
    if (path.empty() || path == ":memory:") {
        path.clear();
        return SqliteFile::none;
    }
#ifdef _WIN32
    // "file:///C:/pay.db" names C:/pay.db there.
    if (path.size() >= 3 && path[0] == '/' && path[2] == ':' &&
        ((path[1] >= 'A' && path[1] <= 'Z') || (path[1] >= 'a' && path[1] <= 'z')))
        path.erase(0, 1);
#endif
    return SqliteFile::file;
}

}  // namespace dalvora
