// A loopback port that nobody listens on right now (bound to port 0 and released), for tests that
// must name a port before a server of theirs takes it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace kestrune::test {

// Binds `fd` to a port the system picks on the loopback address and returns that port; with a
// backlog it also listens, so the port stays taken while `fd` is open.
inline uint16_t bind_free_loopback_port(int fd, int backlog = -1) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (backlog >= 0) ::listen(fd, backlog);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

inline uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const uint16_t port = bind_free_loopback_port(fd);
    ::close(fd);
    return port;
}

}  // namespace kestrune::test
