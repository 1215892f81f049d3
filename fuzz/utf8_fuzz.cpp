// UTF-8: the converters and readers (memory, stream, channel) take any bytes
// without reading past them, agree with each other on what is valid, and
// round-trip what they accept; a field reader never takes more than it is
// allowed; the channel writers write what the converters give; any bytes
// read as UCS-2 or UCS-4 values round-trip through UTF-8; every
// instruction-set level of the converters gives what the scalar one gives.
#include <qvlib/qvlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "text/internal.h"

namespace {

// A virtual channel over bytes that hands them out 1, 2 or 3 at a time, so
// that sequences are split across refills of the channel's buffer, and
// fails every fourth read, so that reads are cut and tried again.
struct Chunked {
  const uint8_t* data;
  size_t size;
  size_t offset = 0;
  size_t turn = 0;
  static int64_t Read(void* buffer, uint64_t size, void* context) {
    auto* self = static_cast<Chunked*>(context);
    if (++self->turn % 4 == 0) {
      errno = EIO;
      return -1;
    }
    size_t n = std::min<size_t>({self->size - self->offset, 1 + self->turn % 3, size});
    std::memcpy(buffer, self->data + self->offset, n);
    self->offset += n;
    return static_cast<int64_t>(n);
  }
  static int32_t Close(void*) { return 0; }
};

// Reads a channel to its end and checks that, its failures aside, it gives
// the memory reader's results: a failure loses nothing.
void CheckChannelReads(Channel* channel, const std::vector<int32_t>& reads, bool failing) {
  size_t i = 0;
  for (int32_t c; (c = ChannelReadUTF8(channel)) != -1;) {
    if (failing && c == -2) continue;
    Check(i < reads.size() && c == reads[i]);
    ++i;
  }
  Check(i == reads.size());
}

// What the unit writer (or, with wide, the value writer) makes of values.
template <typename T>
std::vector<uint8_t> ChannelWritten(const T* values, size_t count, bool wide) {
  UByteArray out = {};
  Channel* channel = ChannelNew(-1, -1);
  ChannelMemoryWriter(channel, &out);
  for (size_t i = 0; i < count; ++i) {
    Check((wide ? UCS4ChannelWriteUTF8(channel, values[i])
                : ChannelWriteUTF8(channel, static_cast<uint16_t>(values[i]))) == 1);
  }
  Check(ChannelFlush(channel) == 1);
  ChannelClose(channel);
  std::vector<uint8_t> bytes(out.data, out.data + out.count);
  ArrayFree(&out);
  return bytes;
}

// Everything a conversion leaves behind, as bytes: its result, errno, and
// the array's elements with the terminator after them.
template <typename A, typename F>
std::vector<uint8_t> Outcome(qv::TranscodeLevel level, F convert) {
  const qv::TranscodeLevel previous = qv::TranscodeSetLevel(level);
  A array = {};
  errno = 0;
  const int32_t result = convert(&array);
  const int error = errno;
  qv::TranscodeSetLevel(previous);
  const size_t elements = array.data != nullptr ? (array.count + 1) * sizeof(*array.data) : 0;
  std::vector<uint8_t> bytes(sizeof result + sizeof error + elements);
  std::memcpy(bytes.data(), &result, sizeof result);
  std::memcpy(bytes.data() + sizeof result, &error, sizeof error);
  if (elements != 0) std::memcpy(bytes.data() + sizeof result + sizeof error, array.data, elements);
  ArrayFree(&array);
  return bytes;
}

// Runs a conversion at every level and checks each against the scalar one.
template <typename A, typename F>
void CheckLevels(F convert) {
  const std::vector<uint8_t> scalar = Outcome<A>(qv::TranscodeLevel::kScalar, convert);
  for (int level = 1; level <= static_cast<int>(qv::TranscodeBestLevel()); ++level)
    Check(Outcome<A>(static_cast<qv::TranscodeLevel>(level), convert) == scalar);
}

}  // namespace

// The converters take a null text as a failure: hand them a real, empty
// one instead.
const uint8_t kEmpty[1] = {0};

template <typename T>
const T* NonNull(const T* p) {
  return p != nullptr ? p : reinterpret_cast<const T*>(kEmpty);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  static bool started = (QVLibInit("utf8_fuzz"), true);
  (void)started;
  data = NonNull(data);
  const uint32_t n = static_cast<uint32_t>(size);
  const char* text = reinterpret_cast<const char*>(data);

  // The character-at-a-time reader, over memory and over a stream.
  std::vector<int32_t> reads;
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  for (;;) {
    const uint8_t* before = p;
    const int32_t c = ReadUTF8(&p, end);
    if (c == -1) {
      Check(p == end);
      break;
    }
    Check(p > before && p <= end);
    Check(c == -4 || (c >= 0 && c <= 0xFFFF));
    reads.push_back(c);
  }
  bool valid = true;
  for (int32_t c : reads) valid = valid && c >= 0;

  if (size > 0) {
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (f != nullptr) {
      size_t i = 0;
      for (int32_t c; (c = FileReadUTF8(f)) != -1; ++i) {
        Check(c != -2);
        // The stream reader stops at the same places as the memory reader.
        Check(i < reads.size() && c == reads[i]);
      }
      Check(i == reads.size());
      std::fclose(f);
    }
  }

  // The channel reader over a memory channel and over one that splits the
  // bytes across refills and fails now and then.
  Channel* channel = ChannelNew(-1, -1);
  ChannelMemoryReader(channel, data, size);
  CheckChannelReads(channel, reads, false);
  Chunked chunked{data, size};
  ChannelAttachVirtual(channel, &Chunked::Read, nullptr, &Chunked::Close, nullptr, nullptr,
                       &chunked);
  CheckChannelReads(channel, reads, true);

  // A field of the first k bytes reads as those k bytes do in memory, takes
  // all of them and leaves the channel at byte k.
  const size_t k = size == 0 ? 0 : data[0] % (size + 1);
  std::vector<int32_t> fieldReads;
  for (const uint8_t* q = data; q < data + k;) fieldReads.push_back(ReadUTF8(&q, data + k));
  Chunked chunkedField{data, size};
  for (bool failing : {false, true}) {
    if (failing) {
      ChannelAttachVirtual(channel, &Chunked::Read, nullptr, &Chunked::Close, nullptr, nullptr,
                           &chunkedField);
    } else {
      ChannelMemoryReader(channel, data, size);
    }
    uint32_t remaining = static_cast<uint32_t>(k);
    size_t taken = 0;
    for (int32_t c; (c = ChannelReadUTF8Field(channel, &remaining)) != -1;) {
      if (failing && c == -2) continue;
      Check(taken < fieldReads.size() && c == fieldReads[taken]);
      ++taken;
    }
    Check(taken == fieldReads.size() && remaining == 0);
    int32_t next;
    do next = ChannelReadByte(channel);
    while (failing && next == -2);
    Check(next == (k < size ? data[k] : -1));
  }
  ChannelClose(channel);

  // The unit writer gives back what it was given.
  if (valid) {
    const std::vector<uint8_t> written = ChannelWritten(reads.data(), reads.size(), false);
    Check(written.size() == size && (size == 0 || std::memcmp(written.data(), data, size) == 0));
  }

  UCS2Array units = {};
  Check(UCS2Encode(&units, text, n) == (valid ? 1 : 0));
  if (valid) {
    Check(units.count == reads.size() && units.data[units.count] == 0);
    UByteArray back = {};
    Check(UCS2Decode(&back, units.data, units.count) == 1);
    Check(back.count == n && (n == 0 || std::memcmp(back.data, data, n) == 0));
    ArrayFree(&back);
  }
  ArrayFree(&units);

  UCS4Array values = {};
  if (UCS4Encode(&values, text, n) == 1) {
    UByteArray back = {};
    UCS4Decode(&back, values.data, values.count);
    Check(back.count == n && (n == 0 || std::memcmp(back.data, data, n) == 0));
    ArrayFree(&back);
  } else {
    Check(!valid);
  }
  ArrayFree(&values);

  // Every level, from each of the first 4 bytes, so that the text meets the
  // vector blocks at every alignment.
  for (uint32_t skip = 0; skip < 4 && skip <= n; ++skip) {
    const char* at = text + skip;
    const uint32_t m = n - skip;
    CheckLevels<UCS2Array>([&](UCS2Array* a) { return UCS2Encode(a, at, m); });
    CheckLevels<UCS4Array>([&](UCS4Array* a) { return UCS4Encode(a, at, m); });
    CheckLevels<UByteArray>([&](UByteArray* a) { return ISO88591Encode(a, at, m); });
    CheckLevels<UByteArray>([&](UByteArray* a) {
      return ISO88591Decode(a, reinterpret_cast<const uint8_t*>(at), m);
    });
  }

  UByteArray latin = {};
  if (ISO88591Encode(&latin, text, n) == 1) {
    UByteArray back = {};
    ISO88591Decode(&back, latin.data, latin.count);
    Check(back.count == n && (n == 0 || std::memcmp(back.data, data, n) == 0));
    ArrayFree(&back);
  }
  ArrayFree(&latin);

  FILE* sink = std::fopen("/dev/null", "w");
  if (sink != nullptr) {
    FilePrintChars(sink, text, n);
    std::fclose(sink);
  }

  // The same bytes as UCS-2 units and as UCS-4 values.
  std::vector<uint16_t> raw16(size / 2);
  if (!raw16.empty()) std::memcpy(raw16.data(), data, raw16.size() * 2);
  CheckLevels<UByteArray>([&](UByteArray* a) {
    return UCS2Decode(a, NonNull(raw16.data()), static_cast<uint32_t>(raw16.size()));
  });
  UByteArray utf8 = {};
  UCS2Decode(&utf8, NonNull(raw16.data()), static_cast<uint32_t>(raw16.size()));
  UCS2Array again = {};
  Check(UCS2Encode(&again, NonNull(reinterpret_cast<char*>(utf8.data)), utf8.count) == 1);
  Check(again.count == raw16.size() &&
        (raw16.empty() || std::memcmp(again.data, raw16.data(), raw16.size() * 2) == 0));
  ArrayFree(&again);
  ArrayFree(&utf8);

  std::vector<uint32_t> raw32(size / 4);
  if (!raw32.empty()) std::memcpy(raw32.data(), data, raw32.size() * 4);
  std::vector<uint32_t> kept;
  for (uint32_t v : raw32)
    if (v < 0x200000) kept.push_back(v);
  CheckLevels<UByteArray>([&](UByteArray* a) {
    return UCS4Decode(a, NonNull(raw32.data()), static_cast<uint32_t>(raw32.size()));
  });
  // The same values as UCS-2 units where they fit, so that the decoder's
  // wide path gets long runs of them.
  std::vector<uint16_t> narrow;
  for (uint32_t v : raw32) narrow.push_back(static_cast<uint16_t>(v));
  CheckLevels<UByteArray>([&](UByteArray* a) {
    return UCS2Decode(a, NonNull(narrow.data()), static_cast<uint32_t>(narrow.size()));
  });
  UByteArray utf8Wide = {};
  UCS4Decode(&utf8Wide, NonNull(raw32.data()), static_cast<uint32_t>(raw32.size()));
  // The value writer agrees with the converter, skipping the same values.
  const std::vector<uint8_t> written = ChannelWritten(raw32.data(), raw32.size(), true);
  Check(written.size() == utf8Wide.count &&
        (written.empty() || std::memcmp(written.data(), utf8Wide.data, written.size()) == 0));
  UCS4Array wide = {};
  Check(UCS4Encode(&wide, NonNull(reinterpret_cast<char*>(utf8Wide.data)), utf8Wide.count) == 1);
  Check(wide.count == kept.size() &&
        (kept.empty() || std::memcmp(wide.data, kept.data(), kept.size() * 4) == 0));
  ArrayFree(&wide);
  ArrayFree(&utf8Wide);
  return 0;
}
