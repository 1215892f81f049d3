/**
 * @defgroup qvlib_channel Channels
 * qvlib/channel.h - the Channel, the library's one I/O object.
 *
 * A Channel is a heap record through which a program talks to a TCP peer, a
 * local socket name (FAMILY_UNIX of <qvlib/address.h>), a file or
 * descriptor, a block of memory, or a source and sink of its own given as
 * callbacks (a virtual channel). On top of the transport it adds:
 *  - time-outs for connecting, reading and writing (milliseconds; negative
 *    means none). Local socket channels wait for the write and connect
 *    time-outs in seconds, the read time-out in milliseconds. Files have no
 *    time-outs;
 *  - a read buffer and a write buffer of CHANNEL_BUFFER_SIZE bytes each,
 *    with byte, line, block and little-endian readers and text and byte
 *    writers. Written bytes stay in the buffer until it fills or
 *    ChannelFlush is called;
 *  - optional scrambling of the byte stream with a 64-bit key, identical in
 *    both directions, so that two channels with the same key talk.
 *
 * Read operations return an i/o status: 0 success, -1 end of input, -2
 * error, -3 time-out (or, for a receive told not to wait, no data yet).
 * Errors and time-outs leave the pending error of <qvlib/error.h> ("read
 * timeout" has code (2, 2)); the end of input leaves none except where a
 * function says so (ChannelReadLine: (2, 7) "read EOF"). Other operations
 * return 1 on success and 0 on failure with an error pending.
 *
 * A channel is used by one thread at a time; nothing in it is locked.
 * ChannelNewEx creates one unconnected; connecting, attaching, opening or
 * setting a descriptor (each disconnects first) connects it; it may be
 * disconnected and reconnected; ChannelClose frees it.
 *
 * @{
 */
#ifndef QVLIB_CHANNEL_H
#define QVLIB_CHANNEL_H

#include <qvlib/defs.h>
#include <qvlib/address.h>
#include <qvlib/array.h>

QV_BEGIN_DECLS

/* ---- records ------------------------------------------------------------------ */

/** Bytes in each of the two buffers of a channel. */
#define CHANNEL_BUFFER_SIZE 11680
/** The handle of an unconnected channel. */
#define CHANNEL_NO_HANDLE UINT64_MAX
/** The tag of the context of memory channels. */
#define MEMIO_MAGIC 0xC6EC2F9A4E80752AULL

/** Callbacks of a virtual channel. Read: up to size bytes into buffer; the
 * count, 0 at the end of input, negative on error. Write: the count
 * written, negative on error. A count above size is an error of the
 * callback: the transfer fails with (2, 0) "read callback returned more
 * bytes than asked for" (or "write callback ..."). Close: result ignored.
 * Shutdown and sync: 0 on success. */
typedef int64_t (*ChannelReadFunction)(void* buffer, uint64_t size, void* context);
/** The write callback of a virtual channel (see ChannelReadFunction). */
typedef int64_t (*ChannelWriteFunction)(const void* buffer, uint64_t size, void* context);
/** Close, shutdown or sync of a virtual channel (see ChannelReadFunction). */
typedef int32_t (*ChannelControlFunction)(void* context);

/** The callbacks of a virtual channel (owned by the channel). */
typedef struct ChannelVirtual {
  ChannelReadFunction read;        /**< reads at most size bytes */
  ChannelWriteFunction write;      /**< writes at most size bytes */
  ChannelControlFunction close;    /**< releases the context */
  ChannelControlFunction shutdown; /**< may be NULL */
  ChannelControlFunction sync;     /**< may be NULL */
  void* context;                   /**< handed to every callback */
} ChannelVirtual;

/** A byte stream over a socket, a descriptor or callbacks, with its
 * buffers and settings. */
typedef struct Channel {
  uint64_t handle;          /**< descriptor, or CHANNEL_NO_HANDLE */
  int32_t readTimeout;      /**< ms, -1 none */
  int32_t writeTimeout;     /**< ms, -1 none */
  int32_t connectTimeout;   /**< ms, negative none */
  uint16_t portMin;         /**< outbound port range; 0: bind no local port */
  uint16_t portMax;         /**< (the range's last port) */
  uint16_t portNext;        /**< the next local port to try */
  int32_t ownsHandle;       /**< disconnecting closes the handle */
  int32_t descriptor;       /**< owned descriptor behind the handle, or -1 */
  int32_t isSocket;         /**< a TCP socket */
  int32_t sslWanted;        /**< start SSL when connected */
  int32_t sslRequireCertificate; /**< SSL: the peer must present a certificate */
  void* ssl;                /**< the SSL connection while SSL is active */
  void* sslContext;         /**< the channel's own SSL context, if any */
  int32_t isNamedPipe;      /**< a local socket name connection */
  int32_t scrambling;       /**< the byte stream is scrambled */
  uint64_t readKey;         /**< scrambling key of incoming bytes */
  int32_t readPosition;     /**< unread bytes are readBuffer[readPosition, readCount) */
  int32_t readCount;        /**< (the end of the unread bytes) */
  uint8_t readBuffer[CHANNEL_BUFFER_SIZE];  /**< bytes read ahead */
  uint64_t writeKey;        /**< scrambling key of outgoing bytes */
  int32_t writeCount;       /**< bytes waiting in writeBuffer */
  uint8_t writeBuffer[CHANNEL_BUFFER_SIZE]; /**< bytes written, not yet sent */
  int32_t isVirtual;        /**< callbacks carry the bytes */
  ChannelVirtual* virtualChannel; /**< the callbacks when isVirtual */
} Channel;

#if defined(__cplusplus)
static_assert(sizeof(Channel) == 23472, "the Channel record is ABI");
#else
_Static_assert(sizeof(Channel) == 23472, "the Channel record is ABI");
#endif

/* ---- creation and settings ------------------------------------------------------- */

/** A new unconnected channel with the three time-outs (ms, negative: none). */
QV_API Channel* ChannelNewEx(int32_t readTimeout, int32_t writeTimeout, int32_t connectTimeout);
/** The same without a connect time-out. */
QV_API Channel* ChannelNew(int32_t readTimeout, int32_t writeTimeout);

/** Memory held by the channel: the record, plus 65536 while SSL is active;
 * 0 for NULL. */
QV_API uint64_t ChannelGetMemorySize(const Channel* channel);

/** @{ */
/** Set a time-out; the previous value. Switching between "some time-out"
 * and "none" switches a connected socket's blocking mode. */
QV_API int32_t ChannelSetReadTimeout(Channel* channel, int32_t milliseconds);
QV_API int32_t ChannelSetWriteTimeout(Channel* channel, int32_t milliseconds);
/** @} */
/** Stores the connect time-out as given. */
QV_API void ChannelSetConnectTimeout(Channel* channel, int32_t milliseconds);

/** The local ports ChannelConnect binds to, tried in turn from minimum
 * (minimum <= maximum, else an assertion stops the process). */
QV_API void ChannelSetOutboundPortRange(Channel* channel, uint16_t minimum, uint16_t maximum);

/** Scrambles both directions with key; all bits set switches scrambling
 * off. */
QV_API void ChannelSetObfuscationKey(Channel* channel, uint64_t key);

/** A socket's non-blocking mode: 1, or 0 with the platform error. */
QV_API int32_t SetNonBlocking(uint64_t socket, int32_t on);

/* ---- connecting ---------------------------------------------------------------------- */

/** Connects to a TCP endpoint (family 0: the default family) or a local
 * socket name. Errors: (2, 0) "can not connect to INADDR_ANY", (2, 2)
 * "timeout" (connect time-out), (2, 1) "socket name too long" (a local
 * socket name whose address text does not fit under the base), the
 * platform error (refused, unreachable).
 * A failed connect leaves the channel disconnected and reusable. */
QV_API int32_t ChannelConnect(Channel* channel, const TCPAddr* endpoint);

/** Tries each endpoint in order; 1 at the first success. An empty array
 * raises (2, 1) "ChannelConnectMultiple: no TCP addresses given"; when all
 * fail the last error is pending. */
QV_API int32_t ChannelConnectMultiple(Channel* channel, const TCPAddrArray* endpoints);

/** ChannelConnect for a local socket name; flags are accepted for
 * compatibility and unused here. Other families: 0 quietly, the channel
 * disconnected. */
QV_API int32_t ChannelConnectNamedPipeWithFlags(Channel* channel, const TCPAddr* endpoint,
                                                uint32_t flags);

/** On a connected local socket channel: 1 when the peer runs as this
 * process's user, else 0 with the platform error EPERM. Other channels: 0
 * quietly. */
QV_API int32_t ChannelImpersonateNamedPipeClient(Channel* channel);

/** Makes the channel a virtual channel over the callbacks (shutdown and sync
 * may be NULL). The close callback runs when the channel disconnects. */
QV_API void ChannelAttachVirtual(Channel* channel, ChannelReadFunction read,
                                 ChannelWriteFunction write, ChannelControlFunction close,
                                 ChannelControlFunction shutdown, ChannelControlFunction sync,
                                 void* context);

/** @{ */
/** Memory channels: reads come from size bytes at data (which must outlive
 * the channel), writes are appended to output. A reader has no output and
 * fails writes with (2, 0) "can not write to a memory reader"; a writer has
 * no data and fails reads with (2, 0) "can not read from a memory
 * writer". */
QV_API void ChannelMemoryIO(Channel* channel, const void* data, uint64_t size,
                            UByteArray* output);
QV_API void ChannelMemoryReader(Channel* channel, const void* data, uint64_t size);
QV_API void ChannelMemoryWriter(Channel* channel, UByteArray* output);
/** @} */

/** The bytes a memory channel has taken from its data, including those still
 * in its read buffer; -1 with (2, 0) "null channel" for a channel that is
 * not a memory channel. */
QV_API int64_t ChannelMemoryIOReadOffs(const Channel* channel);

/** Carries the channel over a descriptor (-1: errno EINVAL and 0); owns:
 * disconnecting closes it. */
QV_API int32_t ChannelSetFD(Channel* channel, int32_t descriptor, int32_t owns);
/** The same with a raw handle; always 1. */
QV_API int32_t ChannelSetChannelFD(Channel* channel, uint64_t handle, int32_t owns);

/** An anonymous pipe: descriptors[0] reads, descriptors[1] writes. 1, or 0
 * with errno set. */
QV_API int32_t ChannelCreatePipe(int32_t* descriptors);

/** Opens a file: mode "r" (read an existing file), "w" (write, created or
 * truncated) or "a" (write at the end, created if needed). A bad mode or a
 * malformed UTF-8 name gives errno EINVAL; a missing file or directory
 * errno ENOENT; other failures the platform error. */
QV_API int32_t ChannelOpenFile(Channel* channel, const char* name, const char* mode);
/** The same with a UTF-16 name of length units. */
QV_API int32_t ChannelOpenFileUCS2(Channel* channel, const uint16_t* name, uint32_t length,
                                   const char* mode);

/** @{ */
/** File channels only (else (2, 0) "ChannelFileSeek: the Channel is not a
 * file"): both flush first. Seek drops buffered input and moves to offset
 * from the start, or from the end when offset is negative. Tell gives the
 * position of the next unread byte. */
QV_API int32_t ChannelFileSeek(Channel* channel, int64_t offset);
QV_API int32_t ChannelFileTell(Channel* channel, int64_t* position);
/** @} */

/** Sets the size of a file channel's file (else (2, 0) "ChannelFileTruncate:
 * the Channel is not a file"): cut, or grown; with fill, the new bytes are
 * written as zeros and synced to disk. Buffered writes are flushed first and
 * buffered input is dropped; the position is then the new end, with or
 * without fill. The last argument is not used. 1, or 0 with errno -1 (or
 * the flush's error). */
QV_API int32_t ChannelFileTruncate(Channel* channel, uint64_t size, int32_t fill, int32_t unused);

/* ---- state ------------------------------------------------------------------------------- */

/** 1 when the channel has a connection (a handle, or virtual callbacks). */
QV_API int32_t ChannelConnected(const Channel* channel);
/** 1 for a TCP socket channel. */
QV_API int32_t ChannelIsSocket(const Channel* channel);

/** The local endpoint of a socket channel, or with peer non-zero the
 * remote one. Unconnected or not IP: errno EINVAL and 0. */
QV_API int32_t ChannelGetAddr(const Channel* channel, TCPAddr* endpoint, int32_t peer);

/** The security flags of the owner of the remote end of a connected TCP
 * channel (see TCPAddrPeerGetSecurityFlags); -1 with errno EINVAL for a
 * channel that is not a connected socket. */
QV_API int32_t ChannelGetSecurityFlags(const Channel* channel);

/* ---- ending ------------------------------------------------------------------------------- */

/** Closes the connection (no flush) and leaves a reusable channel. A TCP
 * connection with something at risk (unread input, or sent bytes that the
 * peer has not acknowledged) first ends its sending side and reads and
 * drops the input until the peer ends or everything sent is acknowledged,
 * for at most about a second (the write time-out when shorter), so that
 * the bytes already sent are not thrown away by a reset. Keeps the pending
 * error. */
QV_API void ChannelDisconnect(Channel* channel);
/** Shuts down both directions of a socket: 1, or 0 with the platform error. */
QV_API int32_t ChannelDisconnectFD(uint64_t socket);
/** Ends the sending direction. Local socket channels: (2, 1) "ChannelShutdown:
 * operation not supported"; virtual channels without a shutdown callback:
 * (2, 1) "not implemented". */
QV_API int32_t ChannelShutdown(Channel* channel);
/** Flushes (except a virtual channel), closes and frees the channel; 0 when
 * the flush or the close failed. A TCP connection closes as in
 * ChannelDisconnect, after the SSL closing notification when SSL is on. */
QV_API int32_t ChannelClose(Channel* channel);

/* ---- low-level transfer -------------------------------------------------------------------- */

/** Waits up to timeout ms (negative: no limit) for a socket to become
 * readable, or writable: 1; (2, 2) "timeout" or the platform error: 0. */
QV_API int32_t SocketWait(uint64_t socket, int32_t forWrite, int32_t timeout);

/** Writes all size bytes, unbuffered and unscrambled. */
QV_API int32_t ChannelSend(Channel* channel, const void* data, uint64_t size);

/** Receives into buffer, unbuffered: with fill, until size bytes came;
 * otherwise what the first successful read gives. *received gets the count
 * (also on failure). wait 0: no data on a socket gives -3 at once. An i/o
 * status; -2 and -3 leave the pending error. A peer that has gone is the
 * end of input (-1), also a local socket peer that closed without reading
 * what it was sent. */
QV_API int32_t ChannelReceive(Channel* channel, void* buffer, uint64_t size, int32_t fill,
                              uint64_t* received, int32_t wait);

/* ---- buffered reading -------------------------------------------------------------------------- */

/** Refills the empty read buffer and returns its first byte (consumed
 * unless peek), or a negative i/o status. Use ChannelReadByte. */
QV_API int32_t ChannelReadByte_(Channel* channel, int32_t peek);

/** The next byte (0-255) or a negative i/o status. */
#define ChannelReadByte(c) \
  ((c)->readPosition < (c)->readCount ? (int32_t)(c)->readBuffer[(c)->readPosition++] \
                                      : ChannelReadByte_((c), 0))

/** Reads size bytes (fewer at the end of input); *read, when not NULL, gets
 * the count delivered. An i/o status. */
QV_API int32_t ChannelReadBuf(Channel* channel, void* buffer, uint64_t size, uint64_t* read);

/** Reads one line into line (emptied first, NUL-terminated, the count
 * without the NUL): up to a line feed (not stored), carriage returns
 * dropped, at most maximum bytes when maximum is not 0 (the rest of the
 * line stays unread). 1; at the end of input 0 with the bytes read so far
 * and (2, 7) "read EOF"; 0 with the receive's error otherwise.
 * A line never grows past what an array can hold (ARRAY_MAX_SIZE - 2
 * bytes): a longer one, whatever the maximum, gives 0 with (2, 3) "line too
 * long". Its first ARRAY_MAX_SIZE - 2 bytes are then in line and gone from
 * the channel, whose next byte is the first that did not fit; the stream
 * has lost its line framing, so most callers end the conversation. */
QV_API int32_t ChannelReadLine(Channel* channel, UByteArray* line, uint32_t maximum);

/** @{ */
/** Little-endian 32- and 64-bit integers: 1, or 0 (at the end of input with
 * no error recorded). */
QV_API int32_t ChannelReadUIntLE(Channel* channel, uint32_t* value);
QV_API int32_t ChannelReadULongLE(Channel* channel, uint64_t* value);
/** @} */

/* ---- buffered writing ---------------------------------------------------------------------------- */

/** @{ */
/** Buffered writes: 1, or 0 when a flush they needed failed. Large
 * unscrambled blocks bypass the buffer (after flushing it). */
QV_API int32_t ChannelWriteString(Channel* channel, const char* text);
QV_API int32_t ChannelWriteBuf(Channel* channel, const void* data, uint64_t size);
/** @} */

/** @{ */
/** Numbers as text: "%d", "%I64d", "%u", "%I64u", "%08x", "%016I64x",
 * "%.5g". */
QV_API int32_t ChannelWriteInt(Channel* channel, int32_t value);
QV_API int32_t ChannelWriteLong(Channel* channel, int64_t value);
QV_API int32_t ChannelWriteUInt(Channel* channel, uint32_t value);
QV_API int32_t ChannelWriteULong(Channel* channel, uint64_t value);
QV_API int32_t ChannelWriteHexInt(Channel* channel, uint32_t value);
QV_API int32_t ChannelWriteHexLong(Channel* channel, uint64_t value);
QV_API int32_t ChannelWriteDouble(Channel* channel, double value);
/** @} */

/** @{ */
/** Numbers as 4 or 8 bytes, least significant first. */
QV_API int32_t ChannelWriteUIntLE(Channel* channel, uint32_t value);
QV_API int32_t ChannelWriteULongLE(Channel* channel, uint64_t value);
/** @} */

/** Sends the buffered bytes (scrambled first when scrambling is on). On
 * failure the bytes that went out before it have left the buffer and the
 * rest stay, so that a later flush sends every byte once; with scrambling
 * the stream goes on from the first byte not sent. */
QV_API int32_t ChannelFlush(Channel* channel);
/** Flushes, then the sync callback of a virtual channel (none: (2, 1) "not
 * implemented") or the system's flush of file buffers. */
QV_API int32_t ChannelSync(Channel* channel);

QV_END_DECLS

/** @} */

#endif /* QVLIB_CHANNEL_H */
