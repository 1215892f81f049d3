// Sockets: creation and the addresses of local socket names.
#include <netinet/in.h>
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

socklen_t LocalSocketAddress(const char* base, const char* name, uint16_t port,
                             sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  char nameText[kMaxSocketName + 1];
  std::memcpy(nameText, name, kMaxSocketName);
  nameText[kMaxSocketName] = '\0';
  // The leading NUL puts the name in the abstract namespace; the name
  // itself carries no NUL.
  int n = std::snprintf(address->sun_path + 1, sizeof(address->sun_path) - 1, "qv.%s.%s.%u",
                        base, nameText, static_cast<unsigned>(port));
  size_t length = n < 0 ? 0 : static_cast<size_t>(n);
  if (length > sizeof(address->sun_path) - 2) length = sizeof(address->sun_path) - 2;
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

}  // namespace qv::os
