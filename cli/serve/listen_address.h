// Where the service listens: HOST:PORT, the host a name or a numeric
// address ([::1] for IPv6), the port 0 for one the system picks.
#ifndef VELTRO_CLI_SERVE_LISTEN_ADDRESS_H
#define VELTRO_CLI_SERVE_LISTEN_ADDRESS_H

#include <string>

#include <sys/socket.h>

namespace veltro::cli::serve {

struct ListenAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
    bool loopback = false;  // 127.0.0.0/8 or ::1: only this machine can connect
};

// Parses and resolves `text`. "" on success, else why not.
std::string resolve_listen(const std::string &text, ListenAddress &where);

// A socket bound to `where` and listening, in `fd`; "" or why not.
std::string open_listener(const ListenAddress &where, int &fd);

// The address a socket is bound to, as http://HOST:PORT.
std::string bound_url(int fd);

}  // namespace veltro::cli::serve

#endif
