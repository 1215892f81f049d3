// Whole-buffer compression objects against zlib's one-call compress2 and
// uncompress on 16 MiB of text. Both sides write into freshly allocated
// memory each time, as a caller with a new array does.
#include <benchmark/benchmark.h>
#include <qvlib/qvlib.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSize = 16u << 20;

// Prose-like text: words from a vocabulary of a few hundred in a
// pseudo-random order, with punctuation and numbers.
const std::vector<uint8_t>& Text() {
  static const std::vector<uint8_t> text = [] {
    static const char* const kStems[] = {"stream", "buffer", "library", "array", "data",
                                         "compress", "window", "block", "table", "record",
                                         "thread", "message", "error", "channel", "key",
                                         "value", "state", "length", "object", "system"};
    static const char* const kEndings[] = {"", "s", "ed", "ing", "er", "al", "ly", "ion",
                                           "ment", "ness", "able", "ive", "ize", "ure", "ance",
                                           "ity"};
    static const char* const kSmall[] = {"the", "of", "and", "a", "to", "in", "is", "that",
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

void BM_CompressDeflate(benchmark::State& state) {
  QVLibInit("compress_bench");
  const std::vector<uint8_t>& text = Text();
  Compress* object = CompressNew(0, 1);
  for (auto _ : state) {
    UByteArray out = {};
    CompressDeflate(object, text.data(), kSize, &out);
    benchmark::DoNotOptimize(out.count);
    ArrayFree(&out);
  }
  CompressDelete(object);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_CompressDeflate)->Name("CompressDeflate 16MiB text/qvlib")->Unit(benchmark::kMillisecond);

void BM_Compress2(benchmark::State& state) {
  const std::vector<uint8_t>& text = Text();
  for (auto _ : state) {
    uLongf length = compressBound(kSize);
    auto* out = static_cast<Bytef*>(std::malloc(length));
    compress2(out, &length, text.data(), kSize, Z_DEFAULT_COMPRESSION);
    benchmark::DoNotOptimize(length);
    std::free(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_Compress2)->Name("CompressDeflate 16MiB text/peer")->Unit(benchmark::kMillisecond);

void BM_CompressInflate(benchmark::State& state) {
  QVLibInit("compress_bench");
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
BENCHMARK(BM_CompressInflate)->Name("CompressInflate 16MiB text/qvlib")->Unit(benchmark::kMillisecond);

// uncompress is told the size: its output is allocated once, exactly.
void BM_Uncompress(benchmark::State& state) {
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
BENCHMARK(BM_Uncompress)->Name("CompressInflate 16MiB text/peer")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
