// Sockets: creation and the addresses of local socket names.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "os/os.h"

namespace qv::os {
namespace {

constexpr size_t kMaxSocketName = 15;  // bytes of a local socket name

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

int Shutdown(int descriptor, int how) { return shutdown(descriptor, how); }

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
