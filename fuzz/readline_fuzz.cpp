// ChannelReadLine on arbitrary bytes, checked against a plain model: a line
// ends at LF (not stored) or after `maximum` stored bytes, carriage returns
// are dropped, a line that would pass its limit fails with "line too long"
// (the bytes that fit in the array, the next one still unread), and the end
// of input returns 0 with the bytes read so far and "read EOF".
//
// Byte 0 chooses the maximum (low 7 bits, 0 = none) and whether the stream
// is scrambled (top bit). Byte 1 chooses the line limit (low 5 bits: 0 = the
// real one, through ChannelReadLine over a memory channel; else that many
// bytes, through the limit seam over a peer that hands out its bytes in
// pieces of 1 << (top 3 bits) bytes). The rest is the stream.
#include <qvlib/qvlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/internal.h"

#include "fuzz_support.h"

namespace {

struct Line {
  int32_t result;
  std::string text;
  uint64_t code;  // the pending error after a 0
};

constexpr uint64_t kEof = QV_ERROR_CODE(2, 7);
constexpr uint64_t kTooLong = QV_ERROR_CODE(2, 3);

std::vector<Line> Model(const std::vector<uint8_t>& input, uint32_t maximum, uint32_t limit) {
  const bool capped = maximum != 0 && maximum <= limit;
  std::vector<Line> lines;
  size_t i = 0;
  for (bool ended = false; !ended;) {
    Line line{1, {}, 0};
    for (;;) {
      if (i == input.size()) {
        line = {0, line.text, kEof};
        ended = true;
        break;
      }
      uint8_t c = input[i];
      if (c == '\n') {
        ++i;
        break;
      }
      if (c == '\r') {
        ++i;
        continue;
      }
      if (!capped && line.text.size() == limit) {
        line = {0, line.text, kTooLong};  // c stays unread
        break;
      }
      line.text += static_cast<char>(c);
      ++i;
      if (capped && line.text.size() == maximum) break;
    }
    lines.push_back(line);
  }
  return lines;
}

// A peer that hands out its bytes at most `piece` at a time.
struct Trickle {
  const std::vector<uint8_t>* data;
  size_t piece;
  size_t offset;
};

int64_t TrickleRead(void* buffer, uint64_t size, void* context) {
  auto* t = static_cast<Trickle*>(context);
  size_t n = std::min({static_cast<size_t>(size), t->piece, t->data->size() - t->offset});
  if (n == 0) return 0;  // an empty stream may have no storage at all
  std::memcpy(buffer, t->data->data() + t->offset, n);
  t->offset += n;
  return static_cast<int64_t>(n);
}

int64_t NoWrite(const void*, uint64_t size, void*) { return static_cast<int64_t>(size); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static bool started = (QVLibInit("readline_fuzz"), true);
  (void)started;
  uint32_t maximum = data[0] & 0x7F;
  bool scrambled = (data[0] & 0x80) != 0;
  uint32_t smallLimit = data[1] & 0x1F;
  size_t piece = size_t{1} << (data[1] >> 5);
  std::vector<uint8_t> input(data + 2, data + size);
  const uint64_t key = 0x5DEECE66Dull;
  std::vector<Line> lines = Model(input, maximum, smallLimit != 0 ? smallLimit : qv::kLineLimit);

  // The same bytes, scrambled by a writer channel when asked.
  std::vector<uint8_t> stream = input;
  UByteArray scrambledBytes{};
  if (scrambled) {
    Channel* writer = ChannelNew(-1, -1);
    ChannelMemoryWriter(writer, &scrambledBytes);
    ChannelSetObfuscationKey(writer, key);
    Check(ChannelWriteBuf(writer, input.data(), input.size()) == 1);
    Check(ChannelFlush(writer) == 1);
    ChannelClose(writer);
    stream.assign(scrambledBytes.data, scrambledBytes.data + scrambledBytes.count);
  }

  Channel* reader = ChannelNew(-1, -1);
  Trickle peer{&stream, piece, 0};
  if (smallLimit == 0) {
    // A reader needs a data pointer even for no bytes (without one it is a
    // writer).
    static const uint8_t kNothing = 0;
    ChannelMemoryReader(reader, stream.empty() ? &kNothing : stream.data(), stream.size());
  } else {
    ChannelAttachVirtual(reader, TrickleRead, NoWrite, nullptr, nullptr, nullptr, &peer);
  }
  if (scrambled) ChannelSetObfuscationKey(reader, key);
  UByteArray line{};
  for (const Line& expected : lines) {
    int32_t ok = smallLimit == 0 ? ChannelReadLine(reader, &line, maximum)
                                 : qv::ReadLine(reader, &line, maximum, smallLimit);
    Check(ok == expected.result);
    Check(line.count == expected.text.size());
    Check(line.count == 0 || std::memcmp(line.data, expected.text.data(), line.count) == 0);
    Check(line.data != nullptr && line.data[line.count] == 0);
    if (!ok) Check(QVErrorCode() == expected.code);
  }
  if (smallLimit == 0) {
    Check(ChannelMemoryIOReadOffs(reader) == static_cast<int64_t>(stream.size()));
  } else {
    Check(peer.offset == stream.size());
  }
  ArrayFree(&line);
  ArrayFree(&scrambledBytes);
  ChannelClose(reader);
  return 0;
}
