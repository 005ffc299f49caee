/*
 * Turns the --listen text into an address, then into a listening socket, and names that socket for
 * the start message. resolve_listen also marks the address as loopback or not, which run_serve
 * looks at before it agrees to go without a token. open_listener binds the address found, and the
 * socket is the caller's to close once it succeeds. Failures come back as text, with "" for
 * success.
 */
#include "listen_address.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

namespace veltro::cli::serve {

namespace {

// Connections waiting to be taken by the server.
constexpr int listen_backlog = 128;

bool is_loopback(const sockaddr_storage &a)
{
    if (a.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(a);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (a.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(a);
        return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr) != 0;
    }
    return false;
}

std::string url_of(const sockaddr_storage &a)
{
    char host[INET6_ADDRSTRLEN] = "?";
    if (a.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(a);
        inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
        return "http://[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
    }
    const auto &v4 = reinterpret_cast<const sockaddr_in &>(a);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return "http://" + std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
}

}  // namespace

std::string resolve_listen(const std::string &text, ListenAddress &where)
{
    const std::string bad = "--listen \"" + text + "\" is not HOST:PORT (127.0.0.1:8080, [::1]:8080, localhost:0)";
    // The last colon splits host from port, as an IPv6 host has colons of its own: "[::1]:8080"
    // gives "[::1]" and "8080", while "[::1]" alone gives the host "[:" and is refused for its
    // missing bracket.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return bad;
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return bad;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return bad;
    }
    // The order of the tests matters: std::stoul throws on a text without digits, so it is reached
    // only with one to five digits, too few to overflow.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535)
        return bad;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (const int e = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); e != 0)
        return "--listen \"" + text + "\": " + gai_strerror(e);
    std::memcpy(&where.address, found->ai_addr, found->ai_addrlen);
    where.length = found->ai_addrlen;
    freeaddrinfo(found);
    where.loopback = is_loopback(where.address);
    return {};
}

std::string open_listener(const ListenAddress &where, int &fd)
{
    fd = socket(where.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("cannot listen: ") + std::strerror(errno);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&where.address), where.length) != 0 ||
        listen(fd, listen_backlog) != 0) {
        // The reason is put together before close, which may change errno.
        const std::string why = std::string("cannot listen on ") + url_of(where.address) + ": " + std::strerror(errno);
        close(fd);
        fd = -1;
        return why;
    }
    return {};
}

std::string bound_url(int fd)
{
    // The socket itself is asked, since for a port of 0 the address it was bound with does not
    // tell the port the system picked.
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0) return "?";
    return url_of(a);
}

}  // namespace veltro::cli::serve
