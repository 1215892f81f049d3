// Datagram sockets: creating, binding and connecting them, sending and
// receiving datagrams, and joining and leaving multicast groups.
#define QV_SOURCE "qvlib/qvtcp"
#include "callsite.h"

#include <qvlib/udp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "net/addresses.h"
#include "net/internal.h"

namespace qv {
namespace {

// An endpoint with family 0 made the default family.
TCPAddr Effective(const TCPAddr& endpoint) {
  TCPAddr result = endpoint;
  result.ip.family = EffectiveFamily(result.ip.family);
  return result;
}

// A datagram socket of the endpoint's family (NULL: the default family):
// the descriptor, or -1 with the error pending.
int NewDatagramSocket(const TCPAddr* endpoint) {
  uint32_t family = EffectiveFamily(endpoint != nullptr ? endpoint->ip.family : 0);
  if (family == FAMILY_UNIX) {
    QV_FAIL_SYSTEM(EAFNOSUPPORT);
    return -1;
  }
  int socketFamily = SocketFamily(family);
  if (socketFamily == AF_UNSPEC) {
    QV_THROW_IN("ChannelNewFDUdp", QV_ERR_INVALID, "invalid IP family");
    return -1;
  }
  return os::NewSocket(socketFamily, SOCK_DGRAM);
}

// Binds or connects (attach: os::Bind or os::Connect) a socket to an
// endpoint; false with the platform error.
bool AttachTo(int descriptor, const TCPAddr& endpoint,
              int (*attach)(int, const sockaddr*, socklen_t)) {
  sockaddr_storage storage;
  socklen_t length = ToSockaddr(endpoint, &storage);
  if (length == 0) {
    QV_FAIL_SYSTEM(EAFNOSUPPORT);
    return false;
  }
  if (attach(descriptor, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    QV_FAIL_ERRNO();
    return false;
  }
  return true;
}

bool BindTo(int descriptor, const TCPAddr& endpoint) {
  return AttachTo(descriptor, endpoint, os::Bind);
}

bool ConnectTo(int descriptor, const TCPAddr& endpoint) {
  return AttachTo(descriptor, endpoint, os::Connect);
}

// The descriptor of a socket handle, or false with the platform error EBADF.
bool SocketDescriptor(uint64_t socket, int* descriptor) {
  if (HandleDescriptor(socket, descriptor)) return true;
  QV_FAIL_SYSTEM(EBADF);
  return false;
}

// The endpoint a datagram came from. An address of another family, or too
// short for its own, gives family 0; the port is kept in every case.
TCPAddr SenderOf(const sockaddr_storage& storage, socklen_t length) {
  TCPAddr sender{};
  if (storage.ss_family == AF_INET && length >= 8) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&storage);
    sender.ip.address.v4 = ntohl(in4->sin_addr.s_addr);
    sender.ip.family = FAMILY_IPV4;
  } else if (storage.ss_family == AF_INET6 && length >= 24) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    std::memcpy(sender.ip.address.v6, &in6->sin6_addr, 16);
    sender.ip.family = FAMILY_IPV6;
  }
  // Both families keep the port at the same place.
  if (length >= 4) sender.port = ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  return sender;
}

// One datagram in; false with *count 0 and the platform error. A datagram
// that does not fit is an error: the system would cut it silently, and a
// cut datagram must never pass for a whole one.
bool ReceiveDatagram(uint64_t socket, void* buffer, uint64_t size, uint64_t* count,
                     TCPAddr* sender) {
  if (count != nullptr) *count = 0;
  int descriptor = -1;
  if (!SocketDescriptor(socket, &descriptor)) return false;
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  ssize_t n = os::ReceiveFrom(descriptor, buffer, size, MSG_TRUNC,
                              sender != nullptr ? reinterpret_cast<sockaddr*>(&storage) : nullptr,
                              sender != nullptr ? &length : nullptr);
  if (n < 0) {
    QV_FAIL_ERRNO();
    return false;
  }
  if (static_cast<uint64_t>(n) > size) {
    QV_FAIL_SYSTEM(EMSGSIZE);
    return false;
  }
  if (sender != nullptr) *sender = SenderOf(storage, length);
  if (count != nullptr) *count = static_cast<uint64_t>(n);
  return true;
}

// ---- multicast ----------------------------------------------------------------------------

// A membership request of either family, and the interface it names.
struct Membership {
  int level = 0;
  ip_mreq v4{};
  ipv6_mreq v6{};
};

Membership MembershipOf(const TCPAddr& group) {
  Membership request;
  if (group.ip.family == FAMILY_IPV4) {
    request.level = IPPROTO_IP;
    request.v4.imr_multiaddr.s_addr = htonl(group.ip.address.v4);
  } else {
    request.level = IPPROTO_IPV6;
    std::memcpy(&request.v6.ipv6mr_multiaddr, group.ip.address.v6, 16);
  }
  return request;
}

int Change(int descriptor, const Membership& request, bool join) {
  if (request.level == IPPROTO_IP) {
    return os::SetSocketOption(descriptor, IPPROTO_IP,
                               join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request.v4,
                               sizeof(request.v4));
  }
  return os::SetSocketOption(descriptor, IPPROTO_IPV6,
                             join ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP, &request.v6,
                             sizeof(request.v6));
}

// Whether the local endpoint names an address of this machine's own
// rather than the any-address or a group.
bool NamesInterface(const TCPAddr& local) {
  if (IPAddrIsAnyPtr(&local.ip)) return false;
  if (local.ip.family == FAMILY_IPV4) return !IN_MULTICAST(local.ip.address.v4);
  return local.ip.family == FAMILY_IPV6 && local.ip.address.v6[0] != 0xFF;
}

// Makes the interface that holds the local address the one where the
// membership is taken and multicast datagrams leave. False with the
// platform error.
bool ChooseInterface(int descriptor, const TCPAddr& local, Membership* request) {
  if (local.ip.family == FAMILY_IPV4) {
    request->v4.imr_interface.s_addr = htonl(local.ip.address.v4);
    if (os::SetSocketOption(descriptor, IPPROTO_IP, IP_MULTICAST_IF, &request->v4.imr_interface,
                            sizeof(request->v4.imr_interface)) != 0) {
      QV_FAIL_ERRNO();
      return false;
    }
    return true;
  }
  unsigned index = os::InterfaceIndexOf(local.ip.address.v6);
  if (index == 0) {
    QV_FAIL_SYSTEM(EADDRNOTAVAIL);
    return false;
  }
  request->v6.ipv6mr_interface = index;
  if (os::SetSocketOption(descriptor, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index)) !=
      0) {
    QV_FAIL_ERRNO();
    return false;
  }
  return true;
}

// The membership a socket took: the group on the interface its multicast
// datagrams leave from (where the join took it).
Membership TakenMembership(int descriptor, const TCPAddr& group) {
  Membership request = MembershipOf(group);
  if (request.level == IPPROTO_IP) {
    in_addr interface{};
    socklen_t length = sizeof(interface);
    if (os::GetSocketOption(descriptor, IPPROTO_IP, IP_MULTICAST_IF, &interface, &length) == 0) {
      request.v4.imr_interface = interface;
    }
  } else {
    int index = 0;
    socklen_t length = sizeof(index);
    if (os::GetSocketOption(descriptor, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, &length) == 0) {
      request.v6.ipv6mr_interface = static_cast<unsigned>(index);
    }
  }
  return request;
}

// Sets the multicast time-to-live (IPv4) or hop limit (IPv6) for datagrams
// to the destination's family: 0, or -1.
int SetMulticastHops(int descriptor, uint32_t family, int32_t ttl) {
  int value = ttl;
  if (family == FAMILY_IPV6) {
    return os::SetSocketOption(descriptor, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &value,
                               sizeof(value));
  }
  return os::SetSocketOption(descriptor, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof(value));
}

int SetMulticastLoop(int descriptor, uint32_t family) {
  static constexpr int kOn = 1;
  if (family == FAMILY_IPV6) {
    return os::SetSocketOption(descriptor, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &kOn, sizeof(kOn));
  }
  static constexpr unsigned char kOnByte = 1;
  return os::SetSocketOption(descriptor, IPPROTO_IP, IP_MULTICAST_LOOP, &kOnByte,
                             sizeof(kOnByte));
}

// Closes a socket of a failed creation, keeping the pending error; the
// failure result.
uint64_t Abandon(int descriptor) {
  os::CloseQuietly(descriptor);
  return UDP_NO_SOCKET;
}

}  // namespace
}  // namespace qv

extern "C" {

// ---- sockets ----------------------------------------------------------------------------

QV_API uint64_t UDPNew(const TCPAddr* endpoint) {
  int descriptor = qv::NewDatagramSocket(endpoint);
  if (descriptor < 0) return UDP_NO_SOCKET;
  if (endpoint != nullptr && !qv::BindTo(descriptor, qv::Effective(*endpoint))) {
    return qv::Abandon(descriptor);
  }
  return static_cast<uint64_t>(descriptor);
}

// Without a local endpoint the socket takes the remote's family: one of the
// default family could never reach a remote of the other.
QV_API uint64_t UDPConnectEx(const TCPAddr* remote, const TCPAddr* local) {
  uint64_t socket = UDP_NO_SOCKET;
  if (local != nullptr) {
    socket = UDPNew(local);
  } else {
    int descriptor = qv::NewDatagramSocket(remote);
    if (descriptor >= 0) socket = static_cast<uint64_t>(descriptor);
  }
  if (socket == UDP_NO_SOCKET) return UDP_NO_SOCKET;
  int descriptor = static_cast<int>(socket);
  if (!qv::ConnectTo(descriptor, qv::Effective(*remote))) return qv::Abandon(descriptor);
  return socket;
}

QV_API uint64_t UDPConnect(const TCPAddr* remote) { return UDPConnectEx(remote, nullptr); }

QV_API int32_t UDPClose(uint64_t socket) {
  qv::os::ErrorPreserver preserve;
  int descriptor = -1;
  if (!qv::HandleDescriptor(socket, &descriptor)) return 0;
  return qv::os::Close(descriptor) == 0 ? 1 : 0;
}

QV_API int32_t UDPGetAddr(uint64_t socket, TCPAddr* endpoint, int32_t peer) {
  int descriptor = -1;
  if (!qv::SocketDescriptor(socket, &descriptor)) return 0;
  return qv::SocketEndpoint(descriptor, peer != 0, endpoint);
}

// ---- sending ----------------------------------------------------------------------------

QV_API int32_t UDPSendBufToEx(uint64_t socket, const TCPAddr* destination, int32_t ttl,
                              const void* data, uint32_t length) {
  if (socket == UDP_NO_SOCKET) return 0;
  TCPAddr target = qv::Effective(*destination);
  if (IPAddrIsAnyPtr(&target.ip)) {
    QV_THROW_IN("UDPSendBufToEx", QV_ERR_GENERAL, "can not send to INADDR_ANY");
    return 0;
  }
  int descriptor = -1;
  if (!qv::SocketDescriptor(socket, &descriptor)) return 0;
  if (ttl != -1 && qv::SetMulticastHops(descriptor, target.ip.family, ttl) != 0) {
    QV_FAIL_ERRNO();
    QV_RETHROW_IN("UDPSendBufToEx", "error setting TTL");
    return 0;
  }
  sockaddr_storage storage;
  socklen_t size = qv::ToSockaddr(target, &storage);
  // Without an address a connected socket would send to its peer; a
  // destination that is not IP must fail instead.
  if (size == 0) {
    QV_FAIL_SYSTEM(EAFNOSUPPORT);
    return 0;
  }
  ssize_t sent = qv::os::SendTo(descriptor, data, length, 0,
                                reinterpret_cast<sockaddr*>(&storage), size);
  if (sent != static_cast<ssize_t>(length)) {
    QV_FAIL_SYSTEM(sent < 0 ? errno : EMSGSIZE);
    return 0;
  }
  return 1;
}

QV_API int32_t UDPSendBufTo(uint64_t socket, TCPAddr destination, const void* data,
                            uint32_t length) {
  return UDPSendBufToEx(socket, &destination, -1, data, length);
}

QV_API int32_t UDPSendBufEx(TCPAddr destination, int32_t ttl, const void* data,
                            uint32_t length) {
  int descriptor = qv::NewDatagramSocket(&destination);
  if (descriptor < 0) return 0;
  int32_t result =
      UDPSendBufToEx(static_cast<uint64_t>(descriptor), &destination, ttl, data, length);
  qv::os::CloseQuietly(descriptor);
  return result;
}

QV_API int32_t UDPSendBuf(const TCPAddr* destination, const void* data, uint32_t length) {
  return UDPSendBufEx(*destination, -1, data, length);
}

QV_API int32_t UDPSend(uint64_t socket, const void* data, uint64_t length) {
  int descriptor = -1;
  if (!qv::SocketDescriptor(socket, &descriptor)) return 0;
  ssize_t sent = qv::os::Send(descriptor, data, length, 0);
  if (sent < 0 || static_cast<uint64_t>(sent) != length) {
    QV_FAIL_SYSTEM(sent < 0 ? errno : EMSGSIZE);
    return 0;
  }
  return 1;
}

// ---- receiving ----------------------------------------------------------------------------

QV_API int32_t UDPReceiveBytesFrom(uint64_t socket, void* buffer, uint64_t size,
                                   uint64_t* count, TCPAddr* sender) {
  return qv::ReceiveDatagram(socket, buffer, size, count, sender) ? 1 : 0;
}

QV_API int32_t UDPReceiveBytes(uint64_t socket, void* buffer, uint64_t size, uint64_t* count) {
  return qv::ReceiveDatagram(socket, buffer, size, count, nullptr) ? 1 : 0;
}

QV_API int32_t UDPReceive(uint64_t socket, void* buffer, uint64_t size) {
  uint64_t count = 0;
  if (!qv::ReceiveDatagram(socket, buffer, size, &count, nullptr)) return 0;
  return count == size ? 1 : 0;
}

// ---- multicast ----------------------------------------------------------------------------

QV_API uint64_t UDPMCastNewEx(const TCPAddr* group, const TCPAddr* local) {
  TCPAddr target = qv::Effective(*group);
  int descriptor = qv::NewDatagramSocket(&target);
  if (descriptor < 0) return UDP_NO_SOCKET;
  static constexpr int kOn = 1;
  if (qv::os::SetSocketOption(descriptor, SOL_SOCKET, SO_REUSEADDR, &kOn, sizeof(kOn)) != 0) {
    QV_FAIL_ERRNO();
    QV_RETHROW_IN("UDPMCastNewEx", "error setting SO_REUSEADDR");
    return qv::Abandon(descriptor);
  }
  if (target.ip.family != FAMILY_IPV4 && target.ip.family != FAMILY_IPV6) {
    QV_THROW_IN("UDPMCastNewEx", QV_ERR_GENERAL, "invalid protocol family for multicast");
    return qv::Abandon(descriptor);
  }
  qv::Membership request = qv::MembershipOf(target);
  if (local != nullptr) {
    TCPAddr bound = qv::Effective(*local);
    bool chosen = qv::NamesInterface(bound);
    if (chosen) {
      if (!qv::ChooseInterface(descriptor, bound, &request)) return qv::Abandon(descriptor);
      bound.ip = IPAddrAny(bound.ip.family);
    }
    if (!qv::BindTo(descriptor, bound)) return qv::Abandon(descriptor);
  }
  if (qv::Change(descriptor, request, true) != 0) {
    QV_FAIL_ERRNO();
    QV_RETHROW_IN("UDPMCastNewEx", "error registering multicast address");
    return qv::Abandon(descriptor);
  }
  if (qv::SetMulticastLoop(descriptor, target.ip.family) != 0) {
    QV_FAIL_ERRNO();
    QV_RETHROW_IN("UDPMCastNewEx", "error setting IP_MULTICAST_LOOP");
    return qv::Abandon(descriptor);
  }
  return static_cast<uint64_t>(descriptor);
}

QV_API uint64_t UDPMCastNew(const TCPAddr* group) {
  // A group that is not IP has no any-address; its socket cannot be made.
  if (!QVIsFamilyIP(qv::EffectiveFamily(group->ip.family))) return UDPMCastNewEx(group, nullptr);
  TCPAddr local = TCPAddrAny(group->ip.family, group->port);
  return UDPMCastNewEx(group, &local);
}

QV_API int32_t UDPMCastClose(uint64_t socket, const TCPAddr* group) {
  if (socket == UDP_NO_SOCKET) {
    QV_THROW_IN("UDPMCastClose", QV_ERR_GENERAL, "invalid socket descriptor");
    return 0;
  }
  TCPAddr target = qv::Effective(*group);
  int descriptor = -1;
  if (target.ip.family != FAMILY_IPV4 && target.ip.family != FAMILY_IPV6) {
    QV_THROW_IN("UDPMCastClose", QV_ERR_GENERAL, "invalid protocol family for multicast");
    UDPClose(socket);
    return 0;
  }
  if (!qv::SocketDescriptor(socket, &descriptor)) return 0;
  if (qv::Change(descriptor, qv::TakenMembership(descriptor, target), false) != 0) {
    QV_FAIL_ERRNO();
    QV_RETHROW_IN("UDPMCastClose", "error unregistering multicast address");
    qv::os::CloseQuietly(descriptor);
    return 0;
  }
  qv::os::Close(descriptor);
  return 1;
}

}  // extern "C"
