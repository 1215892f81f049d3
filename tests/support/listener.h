// A listening loopback TCP socket on a port the system picks, closed at the
// end of its scope, for tests that need a peer to connect to; and a raw
// client connected to a loopback port.
#ifndef QVLIB_TESTS_SUPPORT_LISTENER_H
#define QVLIB_TESTS_SUPPORT_LISTENER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace qvtest {

// Fills storage with the loopback address of family (AF_INET or AF_INET6)
// and port; returns its length.
inline socklen_t LoopbackAddress(int family, uint16_t port, sockaddr_storage* storage) {
  *storage = {};
  if (family == AF_INET) {
    auto* in4 = reinterpret_cast<sockaddr_in*>(storage);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in4->sin_port = htons(port);
    return sizeof(*in4);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_addr = in6addr_loopback;
  in6->sin6_port = htons(port);
  return sizeof(*in6);
}

struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  Listener() {
    sockaddr_storage address;
    socklen_t length = LoopbackAddress(AF_INET, 0, &address);
    bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    listen(fd, 4);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  ~Listener() { close(fd); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
};

// A socket connected to the loopback address of family (AF_INET or
// AF_INET6) at port; -1 on failure.
inline int ConnectLoopback(uint16_t port, int family = AF_INET) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage;
  const socklen_t length = LoopbackAddress(family, port, &storage);
  if (connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace qvtest

#endif  // QVLIB_TESTS_SUPPORT_LISTENER_H
