// Channel transfers: waiting, sending and receiving, the buffered readers
// and writers, flushing and scrambling.
#define QV_SOURCE "qvlib/qvtcp"
#include "callsite.h"

#include <qvlib/channel.h>
#include <qvlib/hash.h>

#include <poll.h>

#include <cstring>

#include "core/internal.h"
#include "base/internal.h"
#include "net/internal.h"
#include "net/transport.h"

namespace qv {
namespace {

// Formatted writers flush first above this many buffered bytes, so that a
// number (at most 30 characters) always fits.
constexpr int32_t kNumberRoom = CHANNEL_BUFFER_SIZE - 30;

uint64_t Smaller(uint64_t a, uint64_t b) { return a < b ? a : b; }

// Refills the empty read buffer: position 0, count the bytes received
// (also on failure). An i/o status.
int32_t Refill(Channel* channel) {
  uint64_t received = 0;
  int32_t status =
      ChannelReceive(channel, channel->readBuffer, CHANNEL_BUFFER_SIZE, 0, &received, 1);
  channel->readPosition = 0;
  channel->readCount = static_cast<int32_t>(received);
  return status;
}

// Copies bytes into the write buffer, flushing it whenever it is full.
int32_t BufferBytes(Channel* channel, const uint8_t* data, uint64_t size) {
  while (size > 0) {
    if (channel->writeCount == CHANNEL_BUFFER_SIZE && !ChannelFlush(channel)) return 0;
    uint64_t take = Smaller(size, CHANNEL_BUFFER_SIZE - channel->writeCount);
    std::memcpy(channel->writeBuffer + channel->writeCount, data, take);
    channel->writeCount += static_cast<int32_t>(take);
    data += take;
    size -= take;
  }
  return 1;
}

int32_t WriteNumber(Channel* channel, const char* format, ...) {
  if (channel->writeCount > kNumberRoom && !ChannelFlush(channel)) return 0;
  char text[64];
  va_list args;
  va_start(args, format);
  int n = VFormat(text, sizeof(text), format, args);
  va_end(args);
  QV_ASSERT(n <= 30);
  if (n < 0) return 0;
  std::memcpy(channel->writeBuffer + channel->writeCount, text, static_cast<size_t>(n));
  channel->writeCount += n;
  return 1;
}

// Appends size bytes to a text line, dropping carriage returns; at most
// `most` of them are not carriage returns.
void AppendWithoutCr(UByteArray* line, const uint8_t* bytes, uint64_t size, uint64_t most) {
  uint8_t* out = ArrayReserve(line, Smaller(size, most) + 1, QV_SOURCE, __LINE__);
  const uint8_t* end = bytes + size;
  while (bytes < end) {
    const void* cr = std::memchr(bytes, '\r', static_cast<size_t>(end - bytes));
    const uint8_t* stop = cr != nullptr ? static_cast<const uint8_t*>(cr) : end;
    std::memcpy(out, bytes, static_cast<size_t>(stop - bytes));
    out += stop - bytes;
    bytes = stop + (cr != nullptr ? 1 : 0);
  }
  line->count = static_cast<uint32_t>(out - line->data);
}

void TerminateLine(UByteArray* line) {
  if (line->count == line->capacity) {
    ArrayGrowExact_(reinterpret_cast<Array*>(line), line->count + 1, 1, QV_SOURCE, __LINE__);
  }
  line->data[line->count] = 0;
}

}  // namespace

void Scramble(uint64_t* key, uint8_t* data, size_t size) {
  static constexpr uint8_t kZero = 0;
  uint64_t k = *key;
  for (size_t i = 0; i < size; ++i) {
    data[i] ^= static_cast<uint8_t>(k >> 56);
    k = FingerprintExtend(k, &kZero, 1);
  }
  *key = k;
}

int32_t SendCounted(Channel* channel, const void* data, uint64_t size, uint64_t* sent) {
  *sent = 0;
  const Transport& transport = TransportOf(channel);
  if (!transport.connected(channel)) {
    QV_FAIL_INVALID();
    return 0;
  }
  if (transport.begin != nullptr) transport.begin(channel);
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (*sent < size) {
    int64_t n = transport.send(channel, bytes + *sent, Smaller(size - *sent, kChannelPiece));
    if (n <= 0) return 0;
    *sent += static_cast<uint64_t>(n);
  }
  return 1;
}

int32_t ReadLine(Channel* channel, UByteArray* line, uint32_t maximum, uint32_t limit) {
  // A maximum that the line can reach ends it with success; the limit ends
  // it with a failure, so that no peer can grow a line until the array
  // gives out.
  const bool capped = maximum != 0 && maximum <= limit;
  line->count = 0;
  for (;;) {
    if (channel->readPosition == channel->readCount) {
      int32_t status = Refill(channel);
      if (status != kOk) {
        TerminateLine(line);
        if (status == kEnd) QV_THROW_IN("ChannelReadLine", QV_ERR_EOF, "read EOF");
        return 0;
      }
    }
    const uint8_t* start = channel->readBuffer + channel->readPosition;
    uint64_t available = static_cast<uint64_t>(channel->readCount - channel->readPosition);
    const auto* feed = static_cast<const uint8_t*>(std::memchr(start, '\n', available));
    uint64_t span = feed != nullptr ? static_cast<uint64_t>(feed - start) : available;
    uint64_t room = (capped ? maximum : limit) - line->count;
    // Carriage returns do not count, so the span is walked only when it
    // could reach the room.
    if (capped && span >= room) {
      // The line ends after the byte that fills it; what follows, even a
      // carriage return, stays unread.
      uint64_t kept = 0, i = 0;
      for (; i < span && kept < room; ++i) {
        if (start[i] != '\r') ++kept;
      }
      if (kept == room) {
        AppendWithoutCr(line, start, i, room);
        channel->readPosition += static_cast<int32_t>(i);
        TerminateLine(line);
        return 1;
      }
    } else if (!capped && span > room) {
      // Find the first byte that would not fit.
      uint64_t kept = 0, i = 0;
      for (; i < span; ++i) {
        if (start[i] == '\r') continue;
        if (kept == room) break;
        ++kept;
      }
      if (i < span) {
        // That byte stays unread; the line so far stays in the array.
        AppendWithoutCr(line, start, i, room);
        channel->readPosition += static_cast<int32_t>(i);
        TerminateLine(line);
        QV_THROW_IN("ChannelReadLine", QV_ERR_PROTOCOL, "line too long");
        return 0;
      }
    }
    AppendWithoutCr(line, start, span, room);
    if (feed != nullptr) {
      channel->readPosition += static_cast<int32_t>(span + 1);
      TerminateLine(line);
      return 1;
    }
    channel->readPosition = channel->readCount;
  }
}

}  // namespace qv

extern "C" {

// ---- low-level transfer -------------------------------------------------------------

QV_API int32_t SocketWait(uint64_t socket, int32_t forWrite, int32_t timeout) {
  int ready = qv::os::PollDescriptor(static_cast<int>(socket), forWrite ? POLLOUT : POLLIN,
                                 timeout < 0 ? -1 : timeout);
  if (ready < 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  if (ready == 0) {
    QV_THROW(QV_ERR_TIMEOUT, "timeout");
    return 0;
  }
  return 1;
}

QV_API int32_t ChannelSend(Channel* channel, const void* data, uint64_t size) {
  uint64_t sent = 0;
  return qv::SendCounted(channel, data, size, &sent);
}

QV_API int32_t ChannelReceive(Channel* channel, void* buffer, uint64_t size, int32_t fill,
                              uint64_t* received, int32_t wait) {
  const qv::Transport& transport = qv::TransportOf(channel);
  if (!transport.connected(channel)) {
    if (received != nullptr) *received = 0;
    QV_THROW_IN("ChannelReceive", QV_ERR_GENERAL, "channel is not connected");
    return qv::kError;
  }
  if (transport.begin != nullptr) transport.begin(channel);
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint64_t total = 0;
  int32_t status = qv::kOk;
  while (total < size) {
    int64_t count = 0;
    status = transport.receive(channel, bytes + total,
                               qv::Smaller(size - total, qv::kChannelPiece), wait != 0, &count);
    if (status != qv::kOk) break;
    total += static_cast<uint64_t>(count);
    if (!fill) break;
  }
  if (channel->scrambling && total > 0) qv::Scramble(&channel->readKey, bytes, total);
  if (received != nullptr) *received = total;
  if (status == qv::kError || status == qv::kTimeout) {
    QV_THROW_INPUT_IN("ChannelReceive", status);
  }
  return status;
}

// ---- buffered reading -------------------------------------------------------------------

QV_API int32_t ChannelReadByte_(Channel* channel, int32_t peek) {
  int32_t status = qv::Refill(channel);
  if (status != qv::kOk) return status;
  int32_t byte = channel->readBuffer[0];
  if (!peek) channel->readPosition = 1;
  return byte;
}

QV_API int32_t ChannelReadBuf(Channel* channel, void* buffer, uint64_t size, uint64_t* read) {
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t done = qv::Smaller(size, channel->readCount - channel->readPosition);
  std::memcpy(out, channel->readBuffer + channel->readPosition, done);
  channel->readPosition += static_cast<int32_t>(done);
  int32_t status = qv::kOk;
  while (done < size) {
    uint64_t wanted = size - done;
    if (wanted > CHANNEL_BUFFER_SIZE) {
      uint64_t received = 0;
      status = ChannelReceive(channel, out + done, wanted, 1, &received, 1);
      done += received;
      break;
    }
    status = qv::Refill(channel);
    if (status != qv::kOk) break;
    uint64_t take = qv::Smaller(wanted, static_cast<uint64_t>(channel->readCount));
    std::memcpy(out + done, channel->readBuffer, take);
    channel->readPosition = static_cast<int32_t>(take);
    done += take;
  }
  if (read != nullptr) *read = done;
  return status;
}

QV_API int32_t ChannelReadLine(Channel* channel, UByteArray* line, uint32_t maximum) {
  return qv::ReadLine(channel, line, maximum, qv::kLineLimit);
}

QV_API int32_t ChannelReadUIntLE(Channel* channel, uint32_t* value) {
  uint8_t bytes[4];
  uint64_t read = 0;
  if (ChannelReadBuf(channel, bytes, sizeof(bytes), &read) != 0 || read != sizeof(bytes)) {
    return 0;
  }
  *value = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  return 1;
}

QV_API int32_t ChannelReadULongLE(Channel* channel, uint64_t* value) {
  uint8_t bytes[8];
  uint64_t read = 0;
  if (ChannelReadBuf(channel, bytes, sizeof(bytes), &read) != 0 || read != sizeof(bytes)) {
    return 0;
  }
  uint64_t result = 0;
  for (int i = 7; i >= 0; --i) result = (result << 8) | bytes[i];
  *value = result;
  return 1;
}

// ---- buffered writing ---------------------------------------------------------------------

QV_API int32_t ChannelWriteString(Channel* channel, const char* text) {
  return qv::BufferBytes(channel, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

QV_API int32_t ChannelWriteBuf(Channel* channel, const void* data, uint64_t size) {
  if (size <= CHANNEL_BUFFER_SIZE || channel->scrambling) {
    return qv::BufferBytes(channel, static_cast<const uint8_t*>(data), size);
  }
  if (channel->writeCount > 0 && !ChannelFlush(channel)) return 0;
  return ChannelSend(channel, data, size);
}

QV_API int32_t ChannelWriteInt(Channel* channel, int32_t value) {
  return qv::WriteNumber(channel, "%d", value);
}

QV_API int32_t ChannelWriteLong(Channel* channel, int64_t value) {
  return qv::WriteNumber(channel, "%I64d", value);
}

QV_API int32_t ChannelWriteUInt(Channel* channel, uint32_t value) {
  return qv::WriteNumber(channel, "%u", value);
}

QV_API int32_t ChannelWriteULong(Channel* channel, uint64_t value) {
  return qv::WriteNumber(channel, "%I64u", value);
}

QV_API int32_t ChannelWriteHexInt(Channel* channel, uint32_t value) {
  return qv::WriteNumber(channel, "%08x", value);
}

QV_API int32_t ChannelWriteHexLong(Channel* channel, uint64_t value) {
  return qv::WriteNumber(channel, "%016I64x", value);
}

QV_API int32_t ChannelWriteDouble(Channel* channel, double value) {
  return qv::WriteNumber(channel, "%.5g", value);
}

QV_API int32_t ChannelWriteUIntLE(Channel* channel, uint32_t value) {
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return qv::BufferBytes(channel, bytes, sizeof(bytes));
}

QV_API int32_t ChannelWriteULongLE(Channel* channel, uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return qv::BufferBytes(channel, bytes, sizeof(bytes));
}

QV_API int32_t ChannelFlush(Channel* channel) {
  auto count = static_cast<uint64_t>(channel->writeCount);
  uint64_t key = channel->writeKey;
  if (channel->scrambling) qv::Scramble(&channel->writeKey, channel->writeBuffer, count);
  uint64_t sent = 0;
  if (qv::SendCounted(channel, channel->writeBuffer, count, &sent)) {
    channel->writeCount = 0;
    return 1;
  }
  // The bytes that went out leave the buffer, so that a retry sends each
  // byte once: sending them again would put a second copy into the peer's
  // stream. The rest move to the front in their plain form, with the key
  // that scrambles the first of them, as if only they had been written.
  uint64_t left = count - sent;
  if (channel->scrambling) {
    qv::Scramble(&key, channel->writeBuffer, sent);  // only to step the key past them
    channel->writeKey = key;
    qv::Scramble(&key, channel->writeBuffer + sent, left);
  }
  std::memmove(channel->writeBuffer, channel->writeBuffer + sent, left);
  channel->writeCount = static_cast<int32_t>(left);
  return 0;
}

QV_API int32_t ChannelSync(Channel* channel) {
  if (!ChannelFlush(channel)) return 0;
  return qv::TransportOf(channel).sync(channel);
}

}  // extern "C"
