/**
 * @defgroup qvlib_server Servers and waits
 * qvlib/server.h - waiting on several channels, waking such a wait, and
 * accepting connections.
 *
 * Waiting: ChannelSelect, ChannelSelectFD and ChannelSelectEx wait until one
 * of several channels or sockets has something to read (data, a closing
 * peer, a pending connection on a listening socket, an error). A wait
 * watches at most 64 distinct descriptors; further ones in the same call
 * are not watched and never reported ready.
 *
 * Select events: a ChannelSelectEvent is a loopback datagram socket whose
 * descriptor goes into a ChannelSelectFD array. Any thread may notify it,
 * which makes the wait return; notifications accumulate until
 * ChannelSelectEventNotifyReset drains them. Only the event's own process
 * can notify it.
 *
 * Servers: a TCPServer listens on a TCP endpoint, or on a local socket name
 * (FAMILY_UNIX of <qvlib/address.h>), and hands out accepted connections as
 * Channels (<qvlib/channel.h>). A local socket server admits only peers
 * that run under this process's user, unless QVSetNamedPipeSecurityDescriptor
 * says otherwise; it turns other peers away and goes on waiting.
 *
 * Errors: the waits return -1, the other functions 0 (or NULL), with the
 * pending error of <qvlib/error.h>. Waits that see nothing ready in time
 * raise (2, 2) "timeout". A server, and a channel, is used by one thread at
 * a time; an event may be notified from any thread.
 *
 * @{
 */
#ifndef QVLIB_SERVER_H
#define QVLIB_SERVER_H

#include <qvlib/defs.h>
#include <qvlib/address.h>
#include <qvlib/array.h>
#include <qvlib/channel.h>

QV_BEGIN_DECLS

/* ---- records ------------------------------------------------------------------ */

/** A select event, a value record in the caller's storage. */
typedef struct ChannelSelectEvent {
  uint64_t socket; /**< the loopback datagram socket, or all bits set when none */
  uint64_t unused; /**< all bits set */
} ChannelSelectEvent;

/** A listening server (heap record; TCPServerClose frees it). */
typedef struct TCPServer {
  uint64_t handle; /**< the listening socket, or all bits set after TCPServerDisconnect */
  TCPAddr address; /**< the endpoint the server was opened on */
} TCPServer;

/** The access rule of local socket servers, the form the descriptor given
 * to QVSetNamedPipeSecurityDescriptor takes here. A peer is admitted when
 * the permission bits of its class allow both reading and writing: the
 * owner bits (mode & 0600) when its user is uid, else the group bits
 * (mode & 060) when its group is gid, else the bits for others
 * (mode & 06). */
typedef struct QVNamedPipeSecurity {
  uint32_t uid;  /**< the owning user */
  uint32_t gid;  /**< the owning group */
  uint32_t mode; /**< permission bits, as for a file (0600 owner, 060 group, 06 others) */
} QVNamedPipeSecurity;

#if defined(__cplusplus)
static_assert(sizeof(ChannelSelectEvent) == 16 && sizeof(TCPServer) == 32 &&
                  sizeof(QVNamedPipeSecurity) == 12,
              "the server records are ABI");
#else
_Static_assert(sizeof(ChannelSelectEvent) == 16 && sizeof(TCPServer) == 32 &&
                   sizeof(QVNamedPipeSecurity) == 12,
               "the server records are ABI");
#endif

/* ---- waiting ------------------------------------------------------------------- */

/** Waits up to timeout ms (negative: no limit) for one of count channels
 * (NULL entries are skipped) and returns the index of the first ready one.
 * A channel with unread bytes in its buffer is ready at once. -1 with:
 * (0, EINVAL) "Illegal ChannelSelect on a SSL channel"; (2, 0)
 * "ChannelSelect: empty channel array" when no entry is a channel; (2, 2)
 * "timeout"; the platform error when the wait fails (EBADF for a channel
 * without a connection or with a closed descriptor). */
QV_API int32_t ChannelSelect(Channel** channels, uint32_t count, int32_t timeout);

/** Waits up to timeout ms (negative: no limit) for count sockets; results
 * gets one byte per socket, 1 for the ready ones and 0 for the others. 0,
 * or -1 with: (0, EINVAL) "ChannelSelect: empty channel array" for a count
 * of 0; (2, 2) "timeout"; the platform error when the wait fails (EBADF for
 * a socket that is not open). The context is not used. */
QV_API int32_t ChannelSelectFD(void* context, const uint64_t* sockets, uint32_t count,
                               UByteArray* results, int32_t timeout);

/** ChannelSelectFD over the sockets of count channels. NULL and unconnected
 * channels are left out (result 0); buffered bytes do not make a channel
 * ready. A channel with an SSL connection gives (2, 0) "null or invalid
 * selected channel"; when every channel is left out, the empty-array error
 * of ChannelSelectFD. */
QV_API int32_t ChannelSelectEx(void* context, Channel** channels, uint32_t count,
                               UByteArray* results, int32_t timeout);

/** @{ */
/** Contexts for the waits: NULL, and nothing to free. */
QV_API void* ChannelSelectContextNew(void);
QV_API void ChannelSelectContextFree(void* context);
/** @} */

/* ---- select events ---------------------------------------------------------------- */

/** A new event on the loopback address of the default family; its socket is
 * all bits set (error pending) when it could not be made. */
QV_API ChannelSelectEvent ChannelSelectEventNew(void);

/** The event's socket, for a ChannelSelectFD array. */
QV_API uint64_t ChannelSelectEventGetFD(const ChannelSelectEvent* event);

/** Wakes a wait that watches the event: 1, or 0 (errno EINVAL for an event
 * without a socket or with an address that is not IP, else the platform
 * error). Thread-safe. */
QV_API int32_t ChannelSelectEventNotify(ChannelSelectEvent* event);

/** Consumes every pending notification: 1, or 0 with the platform error. */
QV_API int32_t ChannelSelectEventNotifyReset(ChannelSelectEvent* event);

/** Closes the event's socket (the pending error is kept): 1 when the close
 * worked. An event without a socket: (2, 0) "invalid select event" and 0.
 * The event's socket is all bits set afterwards. */
QV_API int32_t ChannelSelectEventFree(ChannelSelectEvent* event);

/* ---- servers --------------------------------------------------------------------- */

/** TCPServerOpenEx with the system's largest listen backlog. */
QV_API TCPServer* TCPServerOpen(TCPAddr endpoint);

/** A server listening on endpoint (family 0: the default family; port 0: a
 * port the system picks, see TCPServerGetAddr), or on a local socket name.
 * NULL on failure: for TCP the platform error with the context "can not
 * open server <address:port>" (EADDRINUSE for a port in use); for a local
 * socket name the platform error with "unable to create named pipe" (also
 * when another server has the name). */
QV_API TCPServer* TCPServerOpenEx(TCPAddr endpoint, int32_t backlog);

/** Waits for the next connection and makes channel (disconnected first) its
 * end: 1, or 0 with the platform error. TCP connections get keep-alive,
 * no small-segment delay, and non-blocking mode when the channel has a
 * read or write time-out; a channel that wants SSL runs the server
 * handshake (no SSL layer: (2, 5) "SSL library not initialized"), and a
 * failed handshake leaves it disconnected. A local socket server turns
 * away peers its access rule refuses and waits on (failures add "error
 * accepting connection on server pipe"). */
QV_API int32_t TCPServerAccept(TCPServer* server, Channel* channel);

/** Stops listening but keeps the record (a TCPServerAccept blocked in
 * another thread returns 0): 1, or 0 with the platform error. */
QV_API int32_t TCPServerDisconnect(TCPServer* server);

/** Stops listening and frees the server: the result of the disconnect.
 * NULL: 1. */
QV_API int32_t TCPServerClose(TCPServer* server);

/** The listening socket, for ChannelSelectFD. */
QV_API uint64_t TCPServerGetFD(const TCPServer* server);

/** The address the server listens on: for a local socket name the endpoint
 * it was opened with, otherwise the socket's own (with the port the system
 * picked). 1, or 0 with the platform error. */
QV_API int32_t TCPServerGetAddr(const TCPServer* server, TCPAddr* endpoint);

/** Makes descriptor (a QVNamedPipeSecurity, owned by the caller and kept
 * alive while servers accept) the access rule of every local socket server
 * from now on; NULL returns to the default (this process's user only).
 * Returns the previous descriptor. Thread-safe. */
QV_API void* QVSetNamedPipeSecurityDescriptor(void* descriptor);

QV_END_DECLS

/** @} */

#endif /* QVLIB_SERVER_H */
