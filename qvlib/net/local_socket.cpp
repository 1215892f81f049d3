// Local socket names: their base name, their socket addresses, and the
// owners of local endpoints.
#define QV_SOURCE "qvlib/qvtcp"
#include "callsite.h"

#include <qvlib/address.h>
#include <qvlib/memory.h>
#include <qvlib/mutex.h>

#include <unistd.h>

#include <cstring>

#include "net/addresses.h"
#include "net/internal.h"

namespace qv {
namespace {

// The local socket base name (NULL: "sock") and its lock.
constinit Mutex socketBaseLock = MUTEX_INITIALIZER;
constinit const char* socketBase = nullptr;

}  // namespace

// "/name": a local socket name.
bool SetLocalSocketName(IPAddr* address, const char* name) {
  size_t length = std::strlen(name);
  if (length > kMaxSocketName) {
    QV_THROW(QV_ERR_INVALID, "socket name too long");
    return false;
  }
  if (std::strpbrk(name, "/\\") != nullptr) {
    QV_THROW(QV_ERR_INVALID, "socket name must not contain '/' and '\\' chars");
    return false;
  }
  std::memset(address->address.name, 0, sizeof(address->address.name));
  std::memcpy(address->address.name, name, length);
  address->family = FAMILY_UNIX;
  return true;
}

socklen_t LocalSocketAddress(const char* name, uint16_t port, sockaddr_un* address) {
  MutexLock(&socketBaseLock);
  socklen_t length =
      os::LocalSocketAddress(socketBase != nullptr ? socketBase : "sock", name, port, address);
  MutexUnlock(&socketBaseLock);
  if (length == 0) QV_THROW(QV_ERR_INVALID, "socket name too long");
  return length;
}

int32_t PeerSecurityFlags(const TCPAddr& endpoint) {
  if (!IPAddrIsLocal(&endpoint.ip) && !IPAddrIsBindable(&endpoint.ip)) return 0;
  if (!os::TcpTablesAvailable()) {
    QV_THROW_IN("TCPAddrPeerGetSecurityFlags_", QV_ERR_GENERAL, "not available on this platform");
    return -1;
  }
  if (endpoint.ip.family != FAMILY_IPV4 && endpoint.ip.family != FAMILY_IPV6) {
    QV_THROW_IN("TCPAddrPeerGetSecurityFlags_", QV_ERR_GENERAL, "not implemented on this family");
    return -1;
  }
  uint32_t uid = 0;
  unsigned long inode = 0;
  int found = 0;
  if (endpoint.ip.family == FAMILY_IPV4) {
    uint8_t bytes[4];
    WriteBigEndian32(endpoint.ip.address.v4, bytes);
    found = os::FindTcpSocket(bytes, 4, endpoint.port, &uid, &inode);
    if (found == 0) {
      // A dual-stack socket lists an IPv4 endpoint in its mapped form.
      IPAddr mapped;
      SetMapped(&mapped, endpoint.ip.address.v4);
      found = os::FindTcpSocket(mapped.address.v6, 16, endpoint.port, &uid, &inode);
    }
  } else {
    found = os::FindTcpSocket(endpoint.ip.address.v6, 16, endpoint.port, &uid, &inode);
  }
  if (found <= 0) return found;
  // A row without a socket inode (a closing connection) has no owner left.
  if (inode == 0) return 1;
  int32_t flags = 1;
  if (uid == geteuid()) flags |= 6;
  if (uid == 0) flags |= 8;
  return flags;
}

}  // namespace qv

extern "C" {

QV_API void QVUnixSocketSetBase(const char* name) {
  char* copy = Strdup_(name, QV_SOURCE, __LINE__);
  MutexLock(&qv::socketBaseLock);
  const char* previous = qv::socketBase;
  qv::socketBase = copy;
  MutexUnlock(&qv::socketBaseLock);
  // The base is read only under the lock and copied there, so nobody holds
  // the old text any more.
  UnAllocate_(const_cast<char*>(previous));
}

QV_API int32_t TCPAddrPeerGetSecurityFlags(const TCPAddr* endpoint, uint32_t unused) {
  (void)unused;
  return qv::PeerSecurityFlags(*endpoint);
}

}  // extern "C"
