// ChannelReadLine over a memory channel on arbitrary bytes, checked against
// a plain model: a line ends at LF (not stored) or after `maximum` stored
// bytes, carriage returns are dropped, and the end of input returns 0 with
// the bytes read so far and "read EOF". The first byte chooses the maximum
// (0 = none) and whether the stream is scrambled.
#include <qvlib/qvlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static bool started = (QVLibInit("readline_fuzz"), true);
  (void)started;
  uint32_t maximum = data[0] & 0x7F;
  bool scrambled = (data[0] & 0x80) != 0;
  std::vector<uint8_t> input(data + 1, data + size);
  const uint64_t key = 0x5DEECE66Dull;

  // Expected lines from the model.
  std::vector<std::string> lines;
  std::string current;
  size_t i = 0;
  bool ended = false;
  while (!ended) {
    current.clear();
    for (;;) {
      if (i == input.size()) {
        ended = true;
        break;
      }
      uint8_t c = input[i++];
      if (c == '\n') break;
      if (c == '\r') continue;
      current += static_cast<char>(c);
      if (maximum != 0 && current.size() >= maximum) break;
    }
    lines.push_back(current);
  }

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
  // A reader needs a data pointer even for no bytes (without one it is a
  // writer).
  static const uint8_t kNothing = 0;
  ChannelMemoryReader(reader, stream.empty() ? &kNothing : stream.data(), stream.size());
  if (scrambled) ChannelSetObfuscationKey(reader, key);
  UByteArray line{};
  for (size_t n = 0; n < lines.size(); ++n) {
    int32_t ok = ChannelReadLine(reader, &line, maximum);
    Check(ok == (n + 1 < lines.size() ? 1 : 0));
    Check(line.count == lines[n].size());
    Check(line.count == 0 || std::memcmp(line.data, lines[n].data(), line.count) == 0);
    Check(line.data != nullptr && line.data[line.count] == 0);
    if (!ok) Check(QVErrorCode() == QV_ERROR_CODE(2, 7));
  }
  Check(ChannelMemoryIOReadOffs(reader) == static_cast<int64_t>(stream.size()));
  ArrayFree(&line);
  ArrayFree(&scrambledBytes);
  ChannelClose(reader);
  return 0;
}
