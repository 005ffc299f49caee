/*
 * Takes the service's token from the first line of a file and holds a request's Authorization
 * header against it. Each function stands on its own: the string that read_token fills is what
 * authorized expects as its token.
 */
#include "token.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <strings.h>
#include <sys/stat.h>

#include "cli/shown_name.h"

namespace veltro::cli::serve {

std::string read_token(const std::string &path, std::string &token)
{
    const std::string file = "the token file \"" + shown_name(path) + "\"";
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "cannot read " + file + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return file + " is not a regular file";
    // Any one of the six bits is enough to refuse: 0640 leaves 040 and fails, 0600 and 0400 leave
    // nothing and pass.
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        return file + " may be read or changed by others than its owner: make it the owner's alone (chmod 600)";
    std::ifstream in(path, std::ios::binary);
    if (!in) return "cannot read " + file + ": " + std::strerror(errno);
    std::getline(in, token);
    if (!token.empty() && token.back() == '\r') token.pop_back();
    // An empty token would match a header of "Bearer " with nothing after it, since both lengths
    // are 0 and the loop in authorized never runs.
    if (token.empty()) return file + " holds no token on its first line";
    for (const char c : token)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return file + " holds a blank or a control character in its token: give printable characters alone";
    return {};
}

bool authorized(const char *authorization, const std::string &token)
{
    if (!authorization) return false;
    const std::size_t scheme = 7;  // "Bearer "
    if (strncasecmp(authorization, "Bearer ", scheme) != 0) return false;
    const char *given = authorization + scheme;
    const std::size_t n = std::strlen(given);
    // Every byte of the token is looked at, whatever the given value holds.
    unsigned char differ = n == token.size() ? 0 : 1;
    // Past the end of a shorter value 0 stands in, so nothing beyond its terminator is read; the
    // unequal length has already set differ.
    for (std::size_t i = 0; i < token.size(); ++i)
        differ |= static_cast<unsigned char>(token[i] ^ (i < n ? given[i] : 0));
    return differ == 0;
}

}  // namespace veltro::cli::serve
