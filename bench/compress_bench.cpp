// Whole-buffer compression objects against zlib's one-call compress2 and
// uncompress on 16 MiB of text. Both sides write into freshly allocated
// memory each time, as a caller with a new array does, and each pair
// checks before timing that both sides produce the same bytes.
#include <benchmark/benchmark.h>
#include <qvlib/qvlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "compress_support.h"

namespace {

// Both sides compress the text at zlib's default level into the very same
// stream.
bool DeflatesAgree() {
  const std::vector<uint8_t>& text = Text();
  Compress* object = CompressNew(0, 1);
  UByteArray ours = {};
  CompressDeflate(object, text.data(), kSize, &ours);
  CompressDelete(object);
  uLongf length = compressBound(kSize);
  std::vector<uint8_t> theirs(length);
  const bool same = compress2(theirs.data(), &length, text.data(), kSize, Z_DEFAULT_COMPRESSION) ==
                        Z_OK &&
                    length == ours.count && std::equal(ours.data, ours.data + ours.count, theirs.data());
  const std::string sizes = std::to_string(ours.count) + " vs " + std::to_string(length) + " bytes";
  ArrayFree(&ours);
  return same || qvbench::Differ("the compressed streams differ (" + sizes + ")");
}

void BM_CompressDeflate(benchmark::State& state) {
  QVLibInit("compress_bench");
  if (!qvbench::SidesAgree(state, DeflatesAgree)) return;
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
BENCHMARK(BM_CompressDeflate)
    ->Name("CompressDeflate 16MiB text/qvlib")
    ->Unit(benchmark::kMillisecond);

void BM_Compress2(benchmark::State& state) {
  QVLibInit("compress_bench");
  if (!qvbench::SidesAgree(state, DeflatesAgree)) return;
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
  RunCompressInflate(state);
}
BENCHMARK(BM_CompressInflate)
    ->Name("CompressInflate 16MiB text/qvlib")
    ->Unit(benchmark::kMillisecond);

void BM_Uncompress(benchmark::State& state) {
  QVLibInit("compress_bench");
  RunUncompress(state);
}
BENCHMARK(BM_Uncompress)->Name("CompressInflate 16MiB text/peer")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
