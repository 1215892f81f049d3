/**
 * @defgroup qvlib_udp Datagrams
 * qvlib/udp.h - datagram sockets and multicast.
 *
 * Datagram sockets are plain descriptors (64-bit handles; all bits set means
 * none and is the failure result of the functions that create one), owned by
 * the caller until UDPClose or UDPMCastClose. Endpoints are the TCPAddr
 * records of <qvlib/address.h>; family 0 means the default family. Local
 * socket names (FAMILY_UNIX) have no datagram sockets: creating one fails
 * with the platform error EAFNOSUPPORT.
 *
 * A datagram longer than the buffer it is received into is not cut: the
 * receive fails with the platform error EMSGSIZE and the datagram is gone.
 *
 * Errors: functions return 0 (or all bits set) on failure and leave the
 * pending error of <qvlib/error.h>. Any function may be called from any
 * thread; one socket may be used by several threads at once.
 *
 * @{
 */
#ifndef QVLIB_UDP_H
#define QVLIB_UDP_H

#include <qvlib/defs.h>
#include <qvlib/address.h>

QV_BEGIN_DECLS

/** The handle of no socket. */
#define UDP_NO_SOCKET UINT64_MAX

/* ---- sockets ---------------------------------------------------------------------- */

/** A datagram socket of the endpoint's family (NULL: the default family),
 * bound to the endpoint when one is given (port 0: a port the system
 * picks). A family that is neither IP nor FAMILY_UNIX: (2, 1) "invalid IP
 * family". */
QV_API uint64_t UDPNew(const TCPAddr* endpoint);

/** UDPNew with the local endpoint (NULL: a socket of the remote's family,
 * bound by the system), connected to remote: sends go to it by default and
 * only its datagrams are received. */
QV_API uint64_t UDPConnectEx(const TCPAddr* remote, const TCPAddr* local);
/** UDPConnectEx without a local endpoint. */
QV_API uint64_t UDPConnect(const TCPAddr* remote);

/** Closes the socket, keeping the pending error: 1 when the close worked. */
QV_API int32_t UDPClose(uint64_t socket);

/** The socket's local endpoint, or with peer non-zero its remote one: 1, or
 * 0 with the platform error (errno EINVAL for an address that is not IP). */
QV_API int32_t UDPGetAddr(uint64_t socket, TCPAddr* endpoint, int32_t peer);

/* ---- sending ------------------------------------------------------------------------ */

/** Sends one datagram of length bytes to destination; ttl other than -1 sets
 * the socket's multicast time-to-live (hop limit for IPv6) first. 1 when
 * the whole datagram went. 0: quietly for a socket of all bits set; (2, 0)
 * "can not send to INADDR_ANY"; "error setting TTL" on the platform error;
 * EAFNOSUPPORT for a destination that is not IP; the platform error. */
QV_API int32_t UDPSendBufToEx(uint64_t socket, const TCPAddr* destination, int32_t ttl,
                              const void* data, uint32_t length);
/** UDPSendBufToEx with ttl -1. */
QV_API int32_t UDPSendBufTo(uint64_t socket, TCPAddr destination, const void* data,
                            uint32_t length);
/** UDPSendBufToEx from a socket of the destination's family made for this
 * datagram alone. */
QV_API int32_t UDPSendBufEx(TCPAddr destination, int32_t ttl, const void* data,
                            uint32_t length);
/** UDPSendBufEx with ttl -1. */
QV_API int32_t UDPSendBuf(const TCPAddr* destination, const void* data, uint32_t length);

/** Sends one datagram on a connected socket: 1 when all of it went, else 0
 * with the platform error. */
QV_API int32_t UDPSend(uint64_t socket, const void* data, uint64_t length);

/* ---- receiving ----------------------------------------------------------------------- */

/** Waits for one datagram of at most size bytes. *count (when count is not
 * NULL) gets its length; *sender (when not NULL) where it came from: an
 * IPv4 or IPv6 endpoint, or family 0 with only the port when the system
 * reports an address of another family or too short for its own. 1, or 0
 * with *count 0 and the platform error (EMSGSIZE for a longer datagram). */
QV_API int32_t UDPReceiveBytesFrom(uint64_t socket, void* buffer, uint64_t size,
                                   uint64_t* count, TCPAddr* sender);
/** UDPReceiveBytesFrom without the sender. */
QV_API int32_t UDPReceiveBytes(uint64_t socket, void* buffer, uint64_t size, uint64_t* count);
/** Receives one datagram: 1 only when it filled exactly size bytes; a shorter
 * one gives 0 without an error; a failing receive (a longer datagram
 * included) 0 with the platform error. */
QV_API int32_t UDPReceive(uint64_t socket, void* buffer, uint64_t size);

/* ---- multicast ------------------------------------------------------------------------ */

/** A datagram socket that has joined the group (IPv4 or IPv6), allows its
 * address to be reused, and receives its own multicast datagrams. With a
 * local endpoint it is bound to it; a local endpoint that names an address
 * of this machine (rather than the any-address or the group) chooses the
 * interface: the group is joined there and the socket's multicast
 * datagrams leave there, and the socket is bound to the any-address with
 * that port (bound to the address itself it could not receive multicast).
 * Without one the system's default interface is used. All bits set on
 * failure: the platform error with "error setting SO_REUSEADDR", "error
 * registering multicast address" or "error setting IP_MULTICAST_LOOP", or
 * (2, 0) "invalid protocol family for multicast". */
QV_API uint64_t UDPMCastNewEx(const TCPAddr* group, const TCPAddr* local);
/** UDPMCastNewEx bound to the any-address with the group's port. */
QV_API uint64_t UDPMCastNew(const TCPAddr* group);

/** Leaves the group and closes the socket: 1, or 0 (the socket closed all
 * the same) with (2, 0) "invalid protocol family for multicast", or the
 * platform error with "error unregistering multicast address". A socket of
 * all bits set: (2, 0) "invalid socket descriptor". */
QV_API int32_t UDPMCastClose(uint64_t socket, const TCPAddr* group);

QV_END_DECLS

/** @} */

#endif /* QVLIB_UDP_H */
