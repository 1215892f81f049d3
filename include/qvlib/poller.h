/**
 * @defgroup qvlib_poller Poller
 * qvlib/poller.h - a readiness wait for many sockets and channels at once.
 *
 * An extension of this library beyond the select functions of
 * <qvlib/server.h>: ChannelSelect and its relatives watch at most 64
 * sockets per call and keep that limit. A Poller instead holds a lasting set
 * of registrations (tens of thousands are fine) and each wait costs in
 * proportion to what is ready, not to what is registered. It is built on
 * the kernel's epoll.
 *
 * A registration names a descriptor (a socket, pipe or other pollable
 * descriptor the caller owns) or a connected Channel, the readiness it
 * watches for, and a pointer of the caller's that the wait hands back.
 * Registrations are keyed by their descriptor: a channel by its handle
 * (channel->handle), read while the channel is connected. Each descriptor
 * may be registered once per poller.
 *
 * Buffered input: a Channel may hold bytes it has read ahead (its read
 * buffer, and for an SSL channel the bytes the SSL library keeps), which
 * its socket no longer shows. A channel registered for reading is reported
 * readable at once while it holds such bytes, without waiting on the
 * socket. The poller looks for them when the channel is armed
 * (PollerAddChannel, PollerModify) and, for a channel registered without
 * POLLER_ONESHOT, at the start of the wait that follows a wait that
 * reported it. A channel read at any other moment (one the last wait did
 * not report) must be re-armed with PollerModify so that the poller looks
 * again.
 *
 * Modes: a registration is level-triggered (reported by every wait while
 * ready) unless POLLER_ONESHOT is given; a one-shot registration is
 * reported once and then disarmed until PollerModify re-arms it, so that of
 * several threads waiting on one poller only one gets a given connection;
 * that thread serves it and re-arms it.
 *
 * Threads: PollerAddChannel, PollerAddFD, PollerModify, PollerRemove and
 * PollerWake may be called from any thread, also while other threads wait.
 * Several threads may wait on one poller at once: a one-shot registration
 * goes to one of them per arming; a level-triggered one may go to several.
 * A level-triggered channel is looked at by the next wait (see above), so
 * with level-triggered channels one thread waits and serves, and threads
 * that share the serving register channels one-shot. PollerDelete runs
 * only when no other call on the poller does.
 *
 * Removal while another thread waits: a wait that had already taken in a
 * registration's readiness before PollerRemove may still return its
 * pointer, once; a wait that takes in readiness after PollerRemove returned
 * never does. Keep what the pointer refers to alive until the waits that
 * ran during the removal have returned (for instance, release it from the
 * waiting thread).
 *
 * Descriptors and channels stay the caller's: removing a registration or
 * deleting the poller never closes them. Remove a registration before
 * closing its descriptor or channel (a closed descriptor leaves the kernel
 * set by itself, but the poller still holds the registration and would
 * refuse a new descriptor with the same number).
 *
 * Errors: functions return 1/0, or a count and -1, and leave the pending
 * error (<qvlib/error.h>): the platform error of the failing system call;
 * EINVAL (run-time library error) for a NULL poller, unknown event bits, a
 * NULL or empty result array; code (2, 1) with a message for a channel that
 * is not connected, a descriptor that is already registered or one that is
 * not.
 *
 * @{
 */
#ifndef QVLIB_POLLER_H
#define QVLIB_POLLER_H

#include <qvlib/defs.h>
#include <qvlib/channel.h>

QV_BEGIN_DECLS

/** A set of registrations and the means to wait on them (opaque). */
typedef struct Poller Poller;

/* Readiness, in registrations and in results. */
#define POLLER_READ 0x1u   /**< bytes to read, or the end of input */
#define POLLER_WRITE 0x2u  /**< room to write */
/** Results only, whatever was asked for: the peer hung up (bytes it sent
 * before may still be read) or the connection failed. */
#define POLLER_HANGUP 0x4u
/** Registrations only: report once, then stay disarmed until PollerModify. */
#define POLLER_ONESHOT 0x8u

/** One ready registration, as PollerWait reports it. */
typedef struct PollerEvent {
  void* pointer;   /**< the caller's pointer given with the registration */
  uint32_t events; /**< POLLER_READ, POLLER_WRITE, POLLER_HANGUP */
  uint32_t unused; /**< 0 */
} PollerEvent;

/** @cond */
#if defined(__cplusplus)
static_assert(sizeof(PollerEvent) == 16, "the PollerEvent record is ABI");
#else
_Static_assert(sizeof(PollerEvent) == 16, "the PollerEvent record is ABI");
#endif
/** @endcond */

/** A new empty poller, or NULL with the platform error (out of descriptors,
 * for instance). It holds two descriptors of its own. Thread-safe. */
QV_API Poller* PollerNew(void);

/** Releases the poller and its own descriptors; the registered descriptors
 * and channels stay open. NULL does nothing. 1, or 0 with the platform
 * error when closing one of its descriptors failed (the poller is released
 * all the same). No other call on the poller may run or follow. */
QV_API int32_t PollerDelete(Poller* poller);

/** Registers a connected channel (a socket, or a local socket name) for
 * events (POLLER_READ, POLLER_WRITE, optionally POLLER_ONESHOT; 0 watches
 * only for a hang-up) with the caller's pointer. With POLLER_READ, bytes the
 * channel already holds make it ready at once. 1, or 0 with the pending
 * error: (2, 1) "channel is not connected" for a channel without a
 * descriptor (memory and virtual channels included), (2, 1) "descriptor %d
 * is already registered", EINVAL for unknown event bits or a NULL argument,
 * the platform error when the kernel refuses the descriptor (EPERM for a
 * regular file). Nothing is registered on failure. */
QV_API int32_t PollerAddChannel(Poller* poller, Channel* channel, uint32_t events,
                                void* pointer);

/** Registers a descriptor (socket, pipe, event or timer descriptor...) as
 * PollerAddChannel does; the poller never reads or writes it. Failures as
 * for PollerAddChannel, and the platform error EBADF for a value that is
 * no open descriptor. */
QV_API int32_t PollerAddFD(Poller* poller, uint64_t descriptor, uint32_t events, void* pointer);

/** Changes the events of the registration of descriptor (a channel's
 * handle) and arms it again: a one-shot registration that was reported is
 * watched anew, and a channel's buffered bytes are looked at again. 1, or 0
 * with (2, 1) "descriptor %lld is not registered", EINVAL for unknown event
 * bits, or the platform error, the registration then staying as it was. */
QV_API int32_t PollerModify(Poller* poller, uint64_t descriptor, uint32_t events);

/** Removes the registration of descriptor (a channel's handle); the
 * descriptor stays open. A descriptor that was closed already (and so left
 * the kernel's set) is removed too. 1, or 0 with (2, 1) "descriptor %lld is
 * not registered", or with the platform error, the registration then
 * staying in place. See the top of this header for a removal while
 * another thread waits. */
QV_API int32_t PollerRemove(Poller* poller, uint64_t descriptor);

/** Waits up to timeoutMs milliseconds (negative: no limit; 0: only looks)
 * for registrations to be ready and writes at most capacity of them into
 * events, each registration at most once (not always all that are ready:
 * what is left waits for the next call). Returns their count; 0 when the
 * time ran out, or when PollerWake woke the wait before anything was
 * ready (neither is an error: no error is pending); -1 with the platform
 * error when the wait itself failed (and nothing had been taken in: what
 * was, is returned). EINVAL for a NULL poller or events, or capacity 0.
 * Ready one-shot registrations are disarmed as they are reported;
 * level-triggered ones beyond capacity wait for the next call. An SSL
 * channel's socket can be readable with protocol records only, so a read
 * after a report may still wait: give such channels a read time-out. */
QV_API int32_t PollerWait(Poller* poller, PollerEvent* events, uint32_t capacity,
                          int32_t timeoutMs);

/** Wakes one wait on the poller: one that is waiting now, or else the next
 * one to start. Wakes add up: n calls wake n waits (one each), which then
 * return what is ready, maybe nothing. Safe from any thread (not from a
 * signal handler). 1, or 0 with the platform error, the wake then not
 * counted. */
QV_API int32_t PollerWake(Poller* poller);

QV_END_DECLS

/** @} */

#endif /* QVLIB_POLLER_H */
