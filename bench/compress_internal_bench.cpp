// zlib alone as the inflate engine (the fallback where igzip is not
// built in) against zlib's uncompress on the same 16 MiB of text.
#include <benchmark/benchmark.h>
#include <qvlib/qvlib.h>
#include <zlib.h>

#include <cstdlib>
#include <vector>

#include "compress_support.h"
#include "crypto/internal.h"

namespace {

void BM_ZlibEngineInflate(benchmark::State& state) {
  QVLibInit("compress_internal_bench");
  qv::SetInflateAccelerated(false);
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
  qv::SetInflateAccelerated(true);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_ZlibEngineInflate)
    ->Name("CompressInflate 16MiB text, zlib engine/qvlib")
    ->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_Uncompress)
    ->Name("CompressInflate 16MiB text, zlib engine/peer")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
