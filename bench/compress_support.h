// What the compression benchmarks share: 16 MiB of prose-like text, its
// zlib stream at the default level, the timed inflate loops, and the
// checks that both sides of a pair produce the same bytes.
#ifndef QVLIB_BENCH_COMPRESS_SUPPORT_H
#define QVLIB_BENCH_COMPRESS_SUPPORT_H

#include <benchmark/benchmark.h>
#include <qvlib/qvlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pair_check.h"

namespace {

constexpr uint32_t kSize = 16u << 20;

// Prose-like text: words from a vocabulary of a few hundred in a
// pseudo-random order, with punctuation and numbers.
const std::vector<uint8_t>& Text() {
  static const std::vector<uint8_t> text = [] {
    static const char* const kStems[] = {"stream",   "buffer",  "library", "array",   "data",
                                         "compress", "window",  "block",   "table",   "record",
                                         "thread",   "message", "error",   "channel", "key",
                                         "value",    "state",   "length",  "object",  "system"};
    static const char* const kEndings[] = {"",    "s",   "ed",   "ing",  "er",   "al",
                                           "ly",  "ion", "ment", "ness", "able", "ive",
                                           "ize", "ure", "ance", "ity"};
    static const char* const kSmall[] = {"the", "of", "and",  "a",  "to", "in", "is", "that",
                                         "for", "it", "with", "as", "on", "by", "at", "from"};
    std::string s;
    s.reserve(kSize + 64);
    uint32_t x = 2463534242u;
    auto next = [&x] {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      return x;
    };
    while (s.size() < kSize) {
      uint32_t r = next();
      if (r % 3 == 0) {
        s += kSmall[(r >> 8) % 16];
      } else {
        s += kStems[(r >> 8) % 20];
        s += kEndings[(r >> 16) % 16];
      }
      r = next();
      if (r % 23 == 0) s += std::to_string(r % 10000);
      s += r % 11 == 0 ? ". " : r % 37 == 0 ? ",\n" : " ";
    }
    s.resize(kSize);
    return std::vector<uint8_t>(s.begin(), s.end());
  }();
  return text;
}

const std::vector<uint8_t>& Compressed() {
  static const std::vector<uint8_t> stream = [] {
    const std::vector<uint8_t>& text = Text();
    uLongf length = compressBound(kSize);
    std::vector<uint8_t> out(length);
    compress2(out.data(), &length, text.data(), kSize, Z_DEFAULT_COMPRESSION);
    out.resize(length);
    return out;
  }();
  return stream;
}

// Both sides inflate the shared stream back into the text (with the
// library's inflate engine of the moment).
bool InflatesAgree() {
  const std::vector<uint8_t>& stream = Compressed();
  const std::vector<uint8_t>& text = Text();
  Compress* object = CompressNew(0, 0);
  UByteArray ours = {};
  const int32_t rc =
      CompressInflate(object, stream.data(), static_cast<uint32_t>(stream.size()), &ours);
  const bool oursSame =
      rc == 0 && ours.count == kSize && std::equal(text.begin(), text.end(), ours.data);
  ArrayFree(&ours);
  CompressDelete(object);
  if (!oursSame) return qvbench::Differ("CompressInflate does not give the text back");
  std::vector<uint8_t> theirs(kSize);
  uLongf length = kSize;
  if (uncompress(theirs.data(), &length, stream.data(), stream.size()) != Z_OK ||
      length != kSize || theirs != text) {
    return qvbench::Differ("uncompress does not give the text back");
  }
  return true;
}

// Inflates the shared stream with a compression object into a fresh array
// each time, as a caller with a new array does.
void RunCompressInflate(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, InflatesAgree)) return;
  const std::vector<uint8_t>& stream = Compressed();
  Compress* object = CompressNew(0, 0);
  for (auto _ : state) {
    UByteArray out = {};
    if (CompressInflate(object, stream.data(), static_cast<uint32_t>(stream.size()), &out) != 0) {
      state.SkipWithError("inflate failed");
    }
    benchmark::DoNotOptimize(out.count);
    ArrayFree(&out);
  }
  CompressDelete(object);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

// The peer: uncompress is told the size, so its output is allocated once,
// exactly.
void RunUncompress(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, InflatesAgree)) return;
  const std::vector<uint8_t>& stream = Compressed();
  for (auto _ : state) {
    uLongf length = kSize;
    auto* out = static_cast<Bytef*>(std::malloc(length));
    if (uncompress(out, &length, stream.data(), stream.size()) != Z_OK) {
      state.SkipWithError("uncompress failed");
    }
    benchmark::DoNotOptimize(length);
    std::free(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

}  // namespace

#endif  // QVLIB_BENCH_COMPRESS_SUPPORT_H
