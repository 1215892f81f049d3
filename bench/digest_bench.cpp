// MD5 digest objects against OpenSSL's EVP calls, and the 48-bit generator
// against the C library's jrand48, the same generator: both start from the
// same state, and their sequences are compared before they are timed.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <qvlib/qvlib.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "pair_check.h"

namespace {

constexpr uint32_t kMiB = 1 << 20;

std::vector<unsigned char> Input() {
  std::vector<unsigned char> data(kMiB);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
  return data;
}

void BM_DigestUpdate(benchmark::State& state) {
  std::vector<unsigned char> data = Input();
  QVDigest* digest = QVDigestNew();
  for (auto _ : state) QVDigestUpdate(digest, data.data(), kMiB);
  QVDigestCompute(digest);
  benchmark::DoNotOptimize(QVDigestGet(digest, 0));
  QVDigestDelete(digest);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
}
BENCHMARK(BM_DigestUpdate)->Name("MD5 update 1MiB/qvlib");

void BM_EvpDigestUpdate(benchmark::State& state) {
  std::vector<unsigned char> data = Input();
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex2(context, md5, nullptr);
  for (auto _ : state) EVP_DigestUpdate(context, data.data(), kMiB);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  benchmark::DoNotOptimize(digest[0]);
  EVP_MD_CTX_free(context);
  EVP_MD_free(md5);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
}
BENCHMARK(BM_EvpDigestUpdate)->Name("MD5 update 1MiB/peer");

constexpr uint64_t kSeed = 0x0123456789ABCDEFULL;

// jrand48's state for the generator that QVRandInit makes from kSeed: the
// same 48 bits, least significant word first.
struct Jrand48State {
  unsigned short x[3];
};

Jrand48State PeerState() {
  QVRand generator;
  QVRandInit(&generator, kSeed);
  return {{generator.x[2], generator.x[1], generator.x[0]}};
}

// QVRandULong's two steps: the first result is the low half.
uint64_t Jrand48ULong(Jrand48State& state) {
  const uint32_t low = static_cast<uint32_t>(jrand48(state.x));
  const uint32_t high = static_cast<uint32_t>(jrand48(state.x));
  return static_cast<uint64_t>(high) << 32 | low;
}

bool GeneratorsAgree() {
  QVRand generator;
  QVRandInit(&generator, kSeed);
  Jrand48State peer = PeerState();
  for (int i = 0; i < 100000; ++i) {
    const uint64_t ours = QVRandULong(&generator), theirs = Jrand48ULong(peer);
    if (ours != theirs) return qvbench::Differ("draw " + std::to_string(i));
  }
  return true;
}

void BM_RandULong(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, GeneratorsAgree)) return;
  QVRand generator;
  QVRandInit(&generator, kSeed);
  for (auto _ : state) benchmark::DoNotOptimize(QVRandULong(&generator));
}
BENCHMARK(BM_RandULong)->Name("RandULong/qvlib");

void BM_Jrand48ULong(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, GeneratorsAgree)) return;
  Jrand48State generator = PeerState();
  for (auto _ : state) benchmark::DoNotOptimize(Jrand48ULong(generator));
}
BENCHMARK(BM_Jrand48ULong)->Name("RandULong/peer");

// The process-wide generator pays for its lock; its peer takes one too.
void BM_RandULongShared(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, GeneratorsAgree)) return;
  QVRandInit(nullptr, kSeed);
  for (auto _ : state) benchmark::DoNotOptimize(QVRandULong(nullptr));
}
BENCHMARK(BM_RandULongShared)->Name("RandULong process-wide/qvlib");

void BM_Jrand48ULongLocked(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, GeneratorsAgree)) return;
  static std::mutex lock;
  static Jrand48State generator = PeerState();
  for (auto _ : state) {
    std::lock_guard<std::mutex> guard(lock);
    benchmark::DoNotOptimize(Jrand48ULong(generator));
  }
}
BENCHMARK(BM_Jrand48ULongLocked)->Name("RandULong process-wide/peer");

}  // namespace

BENCHMARK_MAIN();
