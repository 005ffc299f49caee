// The bearer token that guards the service, read once from a file at the
// start. The file must be the owner's alone (no permission for its group
// or others), as a private key must: a token others can read guards
// nothing. The token is never logged, shown or sent back.
#ifndef VELTRO_CLI_SERVE_TOKEN_H
#define VELTRO_CLI_SERVE_TOKEN_H

#include <string>

namespace veltro::cli::serve {

// Reads the token from `path`: its first line, without its line end. ""
// on success, else why it cannot be taken (which never holds the token).
std::string read_token(const std::string &path, std::string &token);

// Whether an Authorization header (nullptr: none) carries `token` as a
// Bearer token; the comparison takes the same time wherever the given
// value first differs.
bool authorized(const char *authorization, const std::string &token);

}  // namespace veltro::cli::serve

#endif
