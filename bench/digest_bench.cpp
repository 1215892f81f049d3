// MD5 digest objects against OpenSSL's EVP calls, and the 48-bit generator
// against std::mt19937_64.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <qvlib/qvlib.h>

#include <cstdlib>
#include <mutex>
#include <random>
#include <vector>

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

void BM_RandULong(benchmark::State& state) {
  QVRand generator;
  QVRandInit(&generator, 0x0123456789ABCDEFULL);
  for (auto _ : state) benchmark::DoNotOptimize(QVRandULong(&generator));
}
BENCHMARK(BM_RandULong)->Name("RandULong/qvlib");

void BM_Mt19937ULong(benchmark::State& state) {
  std::mt19937_64 generator(0x0123456789ABCDEFULL);
  for (auto _ : state) benchmark::DoNotOptimize(generator());
}
BENCHMARK(BM_Mt19937ULong)->Name("RandULong/peer");

// The process-wide generator pays for its lock; its peer takes one too.
void BM_RandULongShared(benchmark::State& state) {
  QVRandInit(nullptr, 0x0123456789ABCDEFULL);
  for (auto _ : state) benchmark::DoNotOptimize(QVRandULong(nullptr));
}
BENCHMARK(BM_RandULongShared)->Name("RandULong process-wide/qvlib");

void BM_Mt19937ULongLocked(benchmark::State& state) {
  static std::mutex lock;
  static std::mt19937_64 generator(0x0123456789ABCDEFULL);
  for (auto _ : state) {
    std::lock_guard<std::mutex> guard(lock);
    benchmark::DoNotOptimize(generator());
  }
}
BENCHMARK(BM_Mt19937ULongLocked)->Name("RandULong process-wide/peer");

}  // namespace

BENCHMARK_MAIN();
