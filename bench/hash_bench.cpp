// Fingerprint and Hash64 against the plain loops they replace; every pair
// checks that both give the same value before it is timed.
#include <benchmark/benchmark.h>
#include <qvlib/qvlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "pair_check.h"

namespace {

// 64 KiB, the size of the long-input runs.
constexpr size_t k64KiB = 64 * 1024;

// Built once, from seed 42, so both sides of each pair hash the same bytes.
const std::vector<uint8_t>& Buffer() {
  static const std::vector<uint8_t> buffer = [] {
    std::vector<uint8_t> data(k64KiB);
    std::mt19937_64 rng(42);
    for (auto& byte : data) byte = static_cast<uint8_t>(rng());
    return data;
  }();
  return buffer;
}

// The byte-at-a-time fingerprint with its one 256-entry table.
struct ByteTable {
  // entry[b] is the XOR of power[7 - c] over each set bit c of b, so the table is linear: entry[a
  // ^ b] equals entry[a] ^ entry[b].
  uint64_t entry[256];
  ByteTable() {
    constexpr uint64_t kPolynomial = 0xf48fc4ebab65b981ULL;
    uint64_t power[8];
    power[0] = 0x7a47e275d5b2dcc0ULL;
    for (int i = 1; i < 8; ++i) {
      // Each power is the previous one shifted right by one bit, first XORed with kPolynomial when
      // its low bit is set.
      power[i] = (power[i - 1] & 1) ? (power[i - 1] ^ kPolynomial) >> 1 : power[i - 1] >> 1;
    }
    for (int b = 0; b < 256; ++b) {
      entry[b] = 0;
      for (int c = 0; c < 8; ++c) {
        if ((b >> c) & 1) entry[b] ^= power[7 - c];
      }
    }
  }
};

// Each step shifts the state right by one byte, puts the new byte in the top 8 bits, and folds the
// byte that fell off the bottom back in through the table; the start value and the final step must
// match Fingerprint's exactly for the checks to pass.
uint64_t PlainFingerprint(const ByteTable& table, const uint8_t* p, size_t n) {
  uint64_t s = 0x8000000000000000ULL;
  for (size_t i = 0; i < n; ++i) {
    s = ((static_cast<uint64_t>(p[i]) << 56) | (s >> 8)) ^ table.entry[s & 0xff];
  }
  // A set low bit is cleared by one last XOR with the polynomial.
  return (s & 1) ? s ^ 0xf48fc4ebab65b981ULL : s;
}

uint64_t PlainFnv1(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ULL;
  // Multiply first, then XOR the byte; the other order gives different values, which Hash64sAgree
  // would reject.
  for (size_t i = 0; i < n; ++i) h = (h * 0x100000001b3ULL) ^ p[i];
  return h;
}

const ByteTable& Table() {
  // A function-local static, so the table is built on first use and never inside a timed loop.
  static const ByteTable table;
  return table;
}

bool FingerprintsAgree() {
  QVLibInit(nullptr);
  const auto& data = Buffer();
  if (PlainFingerprint(Table(), data.data(), data.size()) !=
      Fingerprint(data.data(), static_cast<uint32_t>(data.size()))) {
    return qvbench::Differ("the plain loop disagrees with Fingerprint on 64 KiB");
  }
  // The second check starts 3 bytes in, off the buffer's alignment, at the 64-byte length the
  // short-key runs time.
  if (PlainFingerprint(Table(), data.data() + 3, 64) != Fingerprint(data.data() + 3, 64)) {
    return qvbench::Differ("the plain loop disagrees with Fingerprint on 64 bytes");
  }
  return true;
}

bool Hash64sAgree() {
  const auto& data = Buffer();
  // Differ sits right of ||, so it runs only on a mismatch, and its return becomes the result.
  return Hash64(data.data(), data.size()) == PlainFnv1(data.data(), data.size()) ||
         qvbench::Differ("the plain loop disagrees with Hash64");
}

void BM_FingerprintQvlib(benchmark::State& state) {
  QVLibInit(nullptr);
  // SidesAgree runs the check; when it reports false the benchmark returns before any timing.
  if (!qvbench::SidesAgree(state, FingerprintsAgree)) return;
  const auto& data = Buffer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(Fingerprint(data.data(), static_cast<uint32_t>(data.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_FingerprintQvlib)->Name("Fingerprint 64KiB/qvlib");

void BM_FingerprintPeer(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, FingerprintsAgree)) return;
  const ByteTable& table = Table();
  const auto& data = Buffer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(PlainFingerprint(table, data.data(), data.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_FingerprintPeer)->Name("Fingerprint 64KiB/peer");

void BM_Hash64Qvlib(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, Hash64sAgree)) return;
  const auto& data = Buffer();
  for (auto _ : state) benchmark::DoNotOptimize(Hash64(data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Hash64Qvlib)->Name("Hash64 64KiB/qvlib");

void BM_Hash64Peer(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, Hash64sAgree)) return;
  const auto& data = Buffer();
  for (auto _ : state) benchmark::DoNotOptimize(PlainFnv1(data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Hash64Peer)->Name("Hash64 64KiB/peer");

// Short keys, where call overhead and set-up matter more than throughput.
void BM_Fingerprint64Qvlib(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, FingerprintsAgree)) return;
  const auto& data = Buffer();
  // No bytes are set for the short-key runs; their figure is time per call.
  for (auto _ : state) benchmark::DoNotOptimize(Fingerprint(data.data() + 3, 64));
}
BENCHMARK(BM_Fingerprint64Qvlib)->Name("Fingerprint 64B/qvlib");

void BM_Fingerprint64Peer(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, FingerprintsAgree)) return;
  const ByteTable& table = Table();
  const auto& data = Buffer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(PlainFingerprint(table, data.data() + 3, 64));
  }
}
BENCHMARK(BM_Fingerprint64Peer)->Name("Fingerprint 64B/peer");

}  // namespace

BENCHMARK_MAIN();
