// zlib alone as the inflate engine (the fallback where igzip is not
// built in) against zlib's uncompress on the same 16 MiB of text.
#include <benchmark/benchmark.h>
#include <qvlib/qvlib.h>
#include <zlib.h>

#include <vector>

#include "compress_support.h"
#include "crypto/internal.h"

namespace {

void BM_ZlibEngineInflate(benchmark::State& state) {
  QVLibInit("compress_internal_bench");
  qv::SetInflateAccelerated(false);
  RunCompressInflate(state);
  qv::SetInflateAccelerated(true);
}
BENCHMARK(BM_ZlibEngineInflate)
    ->Name("CompressInflate 16MiB text, zlib engine/qvlib")
    ->Unit(benchmark::kMillisecond);

// The check before timing inflates with the zlib engine too.
void BM_Uncompress(benchmark::State& state) {
  QVLibInit("compress_internal_bench");
  qv::SetInflateAccelerated(false);
  RunUncompress(state);
  qv::SetInflateAccelerated(true);
}
BENCHMARK(BM_Uncompress)
    ->Name("CompressInflate 16MiB text, zlib engine/peer")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
