// qvlib/channel_internal.h - what the channel sources share, and the seam
// through which the SSL layer joins a channel.
#ifndef QVLIB_CHANNEL_INTERNAL_H
#define QVLIB_CHANNEL_INTERNAL_H

#include <qvlib/channel.h>

#include <cstddef>
#include <cstdint>

namespace qv {

// Transfers are cut into pieces of at most this many bytes.
inline constexpr uint64_t kChannelPiece = 131072;

inline bool HasHandle(const Channel* channel) { return channel->handle != CHANNEL_NO_HANDLE; }
inline int Descriptor(const Channel* channel) { return static_cast<int>(channel->handle); }

// Empties both buffers.
inline void EmptyBuffers(Channel* channel) {
  channel->readPosition = 0;
  channel->readCount = 0;
  channel->writeCount = 0;
}

// Scrambles (or unscrambles: the same operation) size bytes in place with
// the key stream that starts at *key, and advances *key past them.
void Scramble(uint64_t* key, uint8_t* data, size_t size);

// Waits up to timeoutMs (negative: no limit) for events on a descriptor:
// 1 ready, 0 time-out, -1 failure (errno set).
int PollDescriptor(int descriptor, short events, int64_t timeoutMs);

// The entry points of the SSL layer, which installs them when it starts.
// Until then no channel has an SSL connection or wants one.
struct SslLayer {
  int32_t (*startClient)(Channel* channel);  // the client handshake; 1/0
  void (*raiseError)(void);                  // raises the SSL library's queued error
  void (*shutdown)(Channel* channel);        // the closing exchange (no free)
};
void SetSslLayer(const SslLayer* layer);
const SslLayer* GetSslLayer();

// Raises the SSL library's queued error (code (2, 5)).
void RaiseSslError();

}  // namespace qv

#endif  // QVLIB_CHANNEL_INTERNAL_H
