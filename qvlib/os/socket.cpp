// Sockets: creation and the addresses of local socket names.
#include <ifaddrs.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/os.h"

namespace qv::os {
namespace {

constexpr size_t kMaxSocketName = 15;  // bytes of a local socket name

// The longest single wait of a lingering close. Acknowledgements wake no
// poll, so the count of unacknowledged bytes is looked at again after each
// wait; the waits grow from 1 ms up to this.
constexpr int64_t kLongestLingerStep = 32;

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Bytes sent (the end of the stream included) that the peer has not yet
// acknowledged; 0 when the system cannot tell.
int Unacknowledged(int descriptor) {
  int count = 0;
  if (Calls().ioctl(descriptor, SIOCOUTQ, &count) != 0) return 0;
  return count;
}

// Whether closing now could cost sent bytes: input waits unread, or sent
// bytes are unacknowledged while the peer may still send. A peer that has
// ended sends nothing more, and a socket that is not connected or has been
// reset has nothing left to save.
bool CloseAtRisk(int descriptor) {
  char byte;
  ssize_t n = Receive(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return true;
  if (n == 0 || !WouldBlock(errno)) return false;
  return Unacknowledged(descriptor) > 0;
}

// Shuts the sending side, then reads and throws away the input until the
// peer ends, everything sent is acknowledged with nothing left to read, or
// waitMs have passed.
void Linger(int descriptor, int64_t waitMs) {
  if (Shutdown(descriptor, SHUT_WR) != 0) return;
  uint64_t start = MonotonicMilliseconds();
  int64_t step = 1;
  // Small: closes run on threads with stacks of 64 KiB.
  char sink[4096];
  for (;;) {
    ssize_t n = Receive(descriptor, sink, sizeof(sink), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && !WouldBlock(errno))) return;
    int64_t left = waitMs - static_cast<int64_t>(MonotonicMilliseconds() - start);
    if (n > 0) {
      if (left <= 0) return;
      continue;
    }
    if (Unacknowledged(descriptor) == 0 || left <= 0) return;
    PollDescriptor(descriptor, POLLIN, step < left ? step : left);
    if (step < kLongestLingerStep) step *= 2;
  }
}

}  // namespace

int NewSocket(int family, int type) {
  int descriptor = Calls().socket(family, type | SOCK_CLOEXEC, 0);
  if (descriptor < 0) {
    FailErrno();
    return -1;
  }
  if (family == AF_INET6) {
    int on = 1;
    setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  }
  return descriptor;
}

int Bind(int descriptor, const sockaddr* address, socklen_t length) {
  return bind(descriptor, address, length);
}

int Shutdown(int descriptor, int how) { return Calls().shutdown(descriptor, how); }

bool IsTcpSocket(int descriptor) {
  // Asked of every descriptor a channel closes, files and pipes included,
  // whose ENOTSOCK must not become the caller's error.
  ErrorPreserver preserve;
  int protocol = 0;
  socklen_t size = sizeof(protocol);
  return getsockopt(descriptor, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 &&
         protocol == IPPROTO_TCP;
}

int CloseTcpSocket(int descriptor, int64_t waitMs) {
  {
    ErrorPreserver preserve;
    if (CloseAtRisk(descriptor)) Linger(descriptor, waitMs);
  }
  return Close(descriptor);
}

int SocketAddress(int descriptor, bool peer, sockaddr_storage* storage, socklen_t* length) {
  *length = sizeof(*storage);
  auto* address = reinterpret_cast<sockaddr*>(storage);
  return peer ? getpeername(descriptor, address, length)
              : getsockname(descriptor, address, length);
}

int PendingError(int descriptor, int* error) {
  socklen_t size = sizeof(*error);
  return getsockopt(descriptor, SOL_SOCKET, SO_ERROR, error, &size);
}

int SetStreamOptions(int descriptor) {
  int on = 1;
  if (setsockopt(descriptor, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0 ||
      setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
    return -1;
  }
  return 0;
}

int PeerUser(int descriptor, uid_t* uid) {
  gid_t gid = 0;
  return PeerCredentials(descriptor, uid, &gid);
}

int PeerCredentials(int descriptor, uid_t* uid, gid_t* gid) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return -1;
  *uid = peer.uid;
  *gid = peer.gid;
  return 0;
}

int SetSocketOption(int descriptor, int level, int name, const void* value, socklen_t length) {
  return setsockopt(descriptor, level, name, value, length);
}

int GetSocketOption(int descriptor, int level, int name, void* value, socklen_t* length) {
  return getsockopt(descriptor, level, name, value, length);
}

unsigned InterfaceIndexOf(const uint8_t* address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  unsigned index = 0;
  for (const ifaddrs* entry = list; entry != nullptr && index == 0; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6) continue;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
    if (std::memcmp(&in6->sin6_addr, address, 16) == 0) index = if_nametoindex(entry->ifa_name);
  }
  freeifaddrs(list);
  return index;
}

socklen_t LocalSocketAddress(const char* base, const char* name, uint16_t port,
                             sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  char nameText[kMaxSocketName + 1];
  std::memcpy(nameText, name, kMaxSocketName);
  nameText[kMaxSocketName] = '\0';
  // The leading NUL puts the name in the abstract namespace; the name
  // itself carries no NUL and may fill the rest of the path.
  char text[sizeof(address->sun_path) + 1];
  int n = std::snprintf(text, sizeof(text), "qv.%s.%s.%u", base, nameText,
                        static_cast<unsigned>(port));
  // A cut text would be another endpoint's name, or one that many share.
  if (n <= 0 || static_cast<size_t>(n) > sizeof(address->sun_path) - 1) return 0;
  std::memcpy(address->sun_path + 1, text, static_cast<size_t>(n));
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
}

}  // namespace qv::os
