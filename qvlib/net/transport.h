// net/transport.h - how a channel moves its bytes: one table of operations
// per kind of connection (file or pipe descriptor, TCP socket, local
// socket, virtual callbacks, memory, SSL), chosen from the channel's flags
// in one place. Private to net/.
#ifndef QVLIB_NET_TRANSPORT_H
#define QVLIB_NET_TRANSPORT_H

#include <qvlib/channel.h>

#include <cstdint>

#include "net/internal.h"

namespace qv {

// I/o statuses of the receive operations.
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kEnd = -1;
inline constexpr int32_t kError = -2;
inline constexpr int32_t kTimeout = -3;

struct Transport {
  // Whether the channel has a connection to use.
  bool (*connected)(const Channel* channel);
  // Runs before each send or receive call (NULL: nothing to do).
  void (*begin)(Channel* channel);
  // One piece in: kOk with *count > 0, or a negative i/o status (the error
  // pending for kError). wait false: no data yet gives kTimeout at once
  // where the transport can tell.
  int32_t (*receive)(Channel* channel, uint8_t* buffer, uint64_t size, bool wait,
                     int64_t* count);
  // One piece out: the count written (> 0), or 0 after a failure (error
  // pending).
  int64_t (*send)(Channel* channel, const uint8_t* data, uint64_t size);
  // Ends the sending direction: 1/0.
  int32_t (*shutdown)(Channel* channel);
  // Pushes written bytes to their device (after a flush): 1/0.
  int32_t (*sync)(Channel* channel);
  // Lets go of the connection. graceful (a close after a good flush): the
  // transport's closing steps run and a failing close is reported (0);
  // otherwise they are skipped and nothing is reported, keeping the pending
  // error. Either way a TCP socket closes so that the bytes it has sent
  // still reach the peer.
  int32_t (*release)(Channel* channel, bool graceful);
  // Memory the connection holds beyond the record.
  uint64_t extraMemory;
  // A file: it can seek, tell and change size.
  bool file;
  // A TCP socket: its blocking mode follows the time-outs and its peer
  // has an owner.
  bool tcp;
  // A local socket: its peer's credentials can be checked.
  bool localSocket;
};

extern const Transport kDescriptorTransport;
extern const Transport kSocketTransport;
extern const Transport kLocalSocketTransport;
extern const Transport kVirtualTransport;
extern const Transport kMemoryTransport;
extern const Transport kSslTransport;

// The memory-I/O context of memory channels and their callbacks.
struct MemoryIO {
  uint64_t magic;  // MEMIO_MAGIC
  const uint8_t* data;
  uint64_t size;
  uint64_t offset;  // bytes taken so far
  UByteArray* output;
};
int64_t MemoryRead(void* buffer, uint64_t size, void* context);
int64_t MemoryWrite(const void* buffer, uint64_t size, void* context);
int32_t MemoryClose(void* context);

// The transport of a channel, read from its flags: SSL while an SSL
// connection is attached, else by the kind the channel was marked with
// when it was connected (a channel without a connection counts as a
// descriptor).
inline const Transport& TransportOf(const Channel* channel) {
  if (channel->ssl != nullptr) return kSslTransport;
  if (channel->isVirtual) {
    const ChannelVirtual* record = channel->virtualChannel;
    return record != nullptr && record->read == MemoryRead ? kMemoryTransport
                                                           : kVirtualTransport;
  }
  if (channel->isNamedPipe) return kLocalSocketTransport;
  if (channel->isSocket) return kSocketTransport;
  return kDescriptorTransport;
}

// Shared by the descriptor-based transports (SSL sits on one too).
bool DescriptorConnected(const Channel* channel);
int32_t SyncDescriptor(Channel* channel);
int32_t ReleaseDescriptor(Channel* channel, bool graceful);

// SSL: the client handshake of a connect when the channel wants SSL (1/0;
// "not supported" while no SSL layer is installed), and the freeing of the
// channel's own SSL context.
int32_t StartSslClient(Channel* channel);
void FreeSslContext(Channel* channel);

}  // namespace qv

#endif  // QVLIB_NET_TRANSPORT_H
