// net/internal.h - what the address and channel code offer each other and
// the subsystems above: the socket layer's start, the default family, local
// socket names, the channel buffers for readers and writers built on a
// channel, and the seam through which the SSL layer joins a channel.
#ifndef QVLIB_NET_INTERNAL_H
#define QVLIB_NET_INTERNAL_H

#include <qvlib/address.h>
#include <qvlib/array.h>
#include <qvlib/channel.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qv {

// ---- addresses ----------------------------------------------------------------

// Starts the socket layer (library initialisation, once): reads
// QV_DEFAULT_FAMILY.
void QVTCPInit();

// The default family, FAMILY_IPV4 or FAMILY_IPV6.
uint32_t DefaultFamily();

// The family an address of family 0 stands for (the default), else family.
uint32_t EffectiveFamily(uint32_t family);

// The socket-layer family of an IP family (AF_INET, AF_INET6), or AF_UNSPEC.
int SocketFamily(uint32_t family);

// Fills storage with the socket address of an IP endpoint; the length, or 0
// for a family that is not IP.
socklen_t ToSockaddr(const TCPAddr& endpoint, sockaddr_storage* storage);

// Reads an IP endpoint from a socket address of length bytes; false for
// another family or a short address.
bool FromSockaddr(const sockaddr* address, socklen_t length, TCPAddr* endpoint);

// The local (or, with peer, the remote) IP endpoint of a socket: 1, or 0
// with the platform error or EINVAL for an address that is not IP.
int32_t SocketEndpoint(int descriptor, bool peer, TCPAddr* endpoint);

// The abstract Unix-domain address that carries local socket name `name`
// with port `port`: "qv.<base>.<name>.<port>" after a leading NUL. Its
// length, or 0 with (2, 1) "socket name too long" raised when that text
// does not fit in an address.
socklen_t LocalSocketAddress(const char* name, uint16_t port, sockaddr_un* address);

// The security flags of the owner of the local endpoint (address, port).
int32_t PeerSecurityFlags(const TCPAddr& endpoint);

// ---- channels -----------------------------------------------------------------

// Transfers are cut into pieces of at most this many bytes.
inline constexpr uint64_t kChannelPiece = 131072;

inline bool HasHandle(const Channel* channel) { return channel->handle != CHANNEL_NO_HANDLE; }

// The descriptor behind a 64-bit socket handle; false for a value that no
// descriptor can have (all bits set among them).
inline bool HandleDescriptor(uint64_t handle, int* descriptor) {
  if (handle > static_cast<uint64_t>(INT32_MAX)) return false;
  *descriptor = static_cast<int>(handle);
  return true;
}
inline int Descriptor(const Channel* channel) { return static_cast<int>(channel->handle); }

// Empties both buffers.
inline void EmptyBuffers(Channel* channel) {
  channel->readPosition = 0;
  channel->readCount = 0;
  channel->writeCount = 0;
}

// ChannelSend that also tells how many bytes went out (all of them on
// success; on failure those sent before it).
int32_t SendCounted(Channel* channel, const void* data, uint64_t size, uint64_t* sent);

// The most bytes a line read by ChannelReadLine may hold: all that an
// array can, less its terminating NUL.
inline constexpr uint32_t kLineLimit = ARRAY_MAX_SIZE - 2;

// ChannelReadLine with the most bytes a line may hold given (tests use a
// small limit).
int32_t ReadLine(Channel* channel, UByteArray* line, uint32_t maximum, uint32_t limit);

// Whether a channel holds bytes for reading that its socket no longer
// shows: read ahead into its buffer, or kept by the SSL library.
bool ChannelInputPending(const Channel* channel);

// ---- channel buffers, for readers and writers built on a channel -----------

// Gives back the byte that ChannelReadByte took last; the buffer must not
// have been refilled since.
inline void ChannelUnreadByte(Channel* channel) { --channel->readPosition; }

// Takes size bytes (at most CHANNEL_BUFFER_SIZE) back into an empty read
// buffer (after a refill failed), so that the next read starts with them.
// False, with nothing taken, when the buffer still holds unread bytes.
inline bool ChannelTakeBack(Channel* channel, const uint8_t* bytes, uint32_t size) {
  if (channel->readPosition != channel->readCount) return false;
  std::memcpy(channel->readBuffer, bytes, size);
  channel->readPosition = 0;
  channel->readCount = static_cast<int32_t>(size);
  return true;
}

// Puts size bytes (at most CHANNEL_BUFFER_SIZE) into the write buffer in
// one piece, flushing first when they do not fit: 1, or 0 when that flush
// failed, with none of them buffered.
inline int32_t ChannelPutWhole(Channel* channel, const uint8_t* bytes, uint32_t size) {
  if (static_cast<uint32_t>(CHANNEL_BUFFER_SIZE - channel->writeCount) < size &&
      !ChannelFlush(channel)) {
    return 0;
  }
  std::memcpy(channel->writeBuffer + channel->writeCount, bytes, size);
  channel->writeCount += static_cast<int32_t>(size);
  return 1;
}

// ---- scrambling and SSL -------------------------------------------------------

// Scrambles (or unscrambles: the same operation) size bytes in place with
// the key stream that starts at *key, and advances *key past them.
void Scramble(uint64_t* key, uint8_t* data, size_t size);

// The entry points of the SSL layer, which installs them when it starts.
// Until then no channel has an SSL connection or wants one. A channel with
// an SSL connection moves its bytes through the SSL transport, which calls
// these for the steps that only the SSL layer can take.
struct SslLayer {
  int32_t (*startClient)(Channel* channel);  // the client handshake; 1/0
  int32_t (*startServer)(Channel* channel);  // the server handshake on an accepted channel; 1/0
  void (*raiseError)(void);                  // raises the SSL library's queued error
  void (*shutdown)(Channel* channel);        // the closing exchange (no free)
};
void SetSslLayer(const SslLayer* layer);
const SslLayer* GetSslLayer();

// Raises the oldest error queued by the SSL library in this thread as
// "SSL error %08lx:%s:%s:%s", code (2, 5), and empties the queue.
void RaiseSslError();

// Whether SSLInit succeeded.
bool SslInitialized();

// Marks the calling thread as a user of SSL, so that its SSL library state
// is released when it ends (nothing before SSLInit).
void SslMarkThread();

// SslMarkThread, then an empty SSL error queue for what comes next.
void SslBegin();

}  // namespace qv

#endif  // QVLIB_NET_INTERNAL_H
