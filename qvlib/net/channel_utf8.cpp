// UTF-8 characters read from and written to channels, one at a time.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/channel.h>
#include <qvlib/encoding.h>
#include <qvlib/error.h>

#include "text/internal.h"
#include "net/internal.h"

namespace qv {
namespace {

// A channel's input buffer, refilled through the channel; its statuses
// (end of input, error, time-out) are the source's. A byte given back is
// still in the buffer just before the read position: Next never refills
// between taking a byte and giving it back.
struct ChannelSource {
  Channel* channel;
  int32_t Next() { return ChannelReadByte(channel); }
  void Back(int32_t) { ChannelUnreadByte(channel); }
  // A refill that failed left the buffer empty. The bytes of the cut
  // sequence go back into it, so that a read after a time-out decodes the
  // whole character once the rest of it has come.
  bool Unread(const uint8_t* bytes, uint32_t n) { return ChannelTakeBack(channel, bytes, n); }
};

// A channel read no further than *remaining bytes, which count down as
// bytes are taken; the end of the allowance is the end of the input.
struct FieldSource {
  ChannelSource in;
  uint32_t* remaining;
  int32_t Next() {
    if (*remaining == 0) return kUtf8End;
    const int32_t c = in.Next();
    if (c >= 0) --*remaining;
    return c;
  }
  void Back(int32_t byte) {
    in.Back(byte);
    ++*remaining;
  }
  void Unread(const uint8_t* bytes, uint32_t n) {
    if (in.Unread(bytes, n)) *remaining += n;
  }
};

// Puts the bytes of one character into the channel's write buffer whole,
// so that a failed flush leaves none of it behind: a caller that writes the
// character again after a failure must not send its first bytes twice.
int32_t ChannelPut(Channel* channel, const uint8_t* bytes, const uint8_t* end) {
  return ChannelPutWhole(channel, bytes, static_cast<uint32_t>(end - bytes));
}

}  // namespace
}  // namespace qv

extern "C" {

QV_API int32_t ChannelReadUTF8(Channel* channel) {
  if (channel == nullptr) {
    QV_THROW(QV_ERR_INVALID, "Null argument");
    return qv::kUtf8StreamError;
  }
  qv::ChannelSource in{channel};
  return qv::DecodeUtf8<false>(in);
}

QV_API int32_t ChannelReadUTF8Field(Channel* channel, uint32_t* remaining) {
  if (channel == nullptr || remaining == nullptr) {
    QV_THROW(QV_ERR_INVALID, "Null argument");
    return qv::kUtf8StreamError;
  }
  qv::FieldSource in{{channel}, remaining};
  return qv::DecodeUtf8<false>(in);
}

QV_API int32_t ChannelWriteUTF8(Channel* channel, uint16_t unit) {
  if (channel == nullptr) {
    QV_THROW(QV_ERR_INVALID, "Null argument");
    return 0;
  }
  uint8_t bytes[3];
  return qv::ChannelPut(channel, bytes, qv::EncodeUtf8(bytes, unit));
}

QV_API int32_t UCS4ChannelWriteUTF8(Channel* channel, uint32_t value) {
  if (channel == nullptr) {
    QV_THROW(QV_ERR_INVALID, "Null argument");
    return 0;
  }
  if (value >= 0x200000) return 1;
  uint8_t bytes[4];
  return qv::ChannelPut(channel, bytes, qv::EncodeUtf8(bytes, value));
}

}  // extern "C"
