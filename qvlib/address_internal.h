// qvlib/address_internal.h - what channels and servers share with the
// address code: the socket layer's start, the default family and the names
// of local sockets.
#ifndef QVLIB_ADDRESS_INTERNAL_H
#define QVLIB_ADDRESS_INTERNAL_H

#include <qvlib/address.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>

namespace qv {

// Starts the socket layer (library initialisation, once): reads
// QV_DEFAULT_FAMILY.
void QVTCPInit();

// The default family, FAMILY_IPV4 or FAMILY_IPV6.
uint32_t DefaultFamily();

// The family an address of family 0 stands for (the default), else family.
uint32_t EffectiveFamily(uint32_t family);

// The socket-layer family of an IP family (AF_INET, AF_INET6), or AF_UNSPEC.
int SocketFamily(uint32_t family);

// A new socket of the given socket-layer family and type, close-on-exec;
// IPv6 sockets are IPv6-only. Returns the descriptor, or -1 with the
// platform error pending.
int NewSocket(int socketFamily, int type);

// Fills storage with the socket address of an IP endpoint; the length, or 0
// for a family that is not IP.
socklen_t ToSockaddr(const TCPAddr& endpoint, sockaddr_storage* storage);

// Reads an IP endpoint from a socket address of length bytes; false for
// another family or a short address.
bool FromSockaddr(const sockaddr* address, socklen_t length, TCPAddr* endpoint);

// The abstract Unix-domain address that carries local socket name `name`
// with port `port`: "qv.<base>.<name>.<port>" after a leading NUL.
socklen_t LocalSocketAddress(const char* name, uint16_t port, sockaddr_un* address);

// The security flags of the owner of the local endpoint (address, port).
int32_t PeerSecurityFlags(const TCPAddr& endpoint);

}  // namespace qv

#endif  // QVLIB_ADDRESS_INTERNAL_H
