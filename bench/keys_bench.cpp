// Buffer encryption with a key against OpenSSL's EVP calls made directly
// with the same cipher, key and IV, and the cost of reading key buffers.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <qvlib/qvlib.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kSize = 16u << 20;

std::vector<unsigned char> Input() {
  std::vector<unsigned char> data(kSize);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
  return data;
}

void BM_EncryptBuffer(benchmark::State& state) {
  QVLibInit("keys_bench");
  std::vector<unsigned char> data = Input();
  std::vector<unsigned char> out(kSize + 16);
  EncryptionKey* key = EncryptionKeyGenerate(QV_KEY_AES256_CBC);
  for (auto _ : state) {
    uint32_t length = 0;
    EncryptBuffer(key, data.data(), kSize, out.data(), &length);
    benchmark::DoNotOptimize(length);
  }
  EncryptionKeyDelete(key);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_EncryptBuffer)
    ->Name("EncryptBuffer AES-256-CBC 16MiB/qvlib")
    ->Unit(benchmark::kMillisecond);

// What EncryptBuffer does, written against EVP: one context kept, each
// buffer a fresh start with the same key and IV.
void BM_EvpEncrypt(benchmark::State& state) {
  std::vector<unsigned char> data = Input();
  std::vector<unsigned char> out(kSize + 16);
  unsigned char key[32], iv[16];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(i * 5 + 3);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0, m = 0;
    EVP_EncryptInit_ex2(context, cipher, key, iv, nullptr);
    EVP_EncryptUpdate(context, out.data(), &n, data.data(), static_cast<int>(kSize));
    EVP_EncryptFinal_ex(context, out.data() + n, &m);
    benchmark::DoNotOptimize(n + m);
  }
  EVP_CIPHER_CTX_free(context);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_EvpEncrypt)
    ->Name("EncryptBuffer AES-256-CBC 16MiB/peer")
    ->Unit(benchmark::kMillisecond);

void BM_DecryptBuffer(benchmark::State& state) {
  QVLibInit("keys_bench");
  std::vector<unsigned char> data = Input();
  std::vector<unsigned char> cipher(kSize + 16), out(kSize + 32);
  EncryptionKey* key = EncryptionKeyGenerate(QV_KEY_AES256_CBC);
  uint32_t cipherLength = 0;
  EncryptBuffer(key, data.data(), kSize, cipher.data(), &cipherLength);
  for (auto _ : state) {
    uint32_t length = 0;
    DecryptBuffer(key, cipher.data(), cipherLength, out.data(), &length);
    benchmark::DoNotOptimize(length);
  }
  EncryptionKeyDelete(key);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_DecryptBuffer)
    ->Name("DecryptBuffer AES-256-CBC 16MiB/qvlib")
    ->Unit(benchmark::kMillisecond);

void BM_EvpDecrypt(benchmark::State& state) {
  std::vector<unsigned char> data = Input();
  std::vector<unsigned char> cipherText(kSize + 16), out(kSize + 32);
  unsigned char key[32], iv[16];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(i * 5 + 3);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EVP_EncryptInit_ex2(context, cipher, key, iv, nullptr);
  EVP_EncryptUpdate(context, cipherText.data(), &n, data.data(), static_cast<int>(kSize));
  EVP_EncryptFinal_ex(context, cipherText.data() + n, &m);
  const int cipherLength = n + m;
  for (auto _ : state) {
    EVP_DecryptInit_ex2(context, cipher, key, iv, nullptr);
    EVP_DecryptUpdate(context, out.data(), &n, cipherText.data(), cipherLength);
    EVP_DecryptFinal_ex(context, out.data() + n, &m);
    benchmark::DoNotOptimize(n + m);
  }
  EVP_CIPHER_CTX_free(context);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_EvpDecrypt)
    ->Name("DecryptBuffer AES-256-CBC 16MiB/peer")
    ->Unit(benchmark::kMillisecond);

// Reading a passphrase-protected key buffer: dominated by the 4096 rounds
// of PBKDF2.
void BM_KeyFromBuffer(benchmark::State& state) {
  QVLibInit("keys_bench");
  EncryptionKey* key = EncryptionKeyGenerate(QV_KEY_AES256_CBC);
  uint8_t buffer[128];
  uint32_t length = 0;
  EncryptionKeyToBuffer(key, state.range(0) ? "a passphrase" : nullptr, buffer, &length);
  for (auto _ : state) {
    EncryptionKey* back = EncryptionKeyFromBuffer(QV_KEY_AES256_CBC, buffer, length,
                                                  state.range(0) ? "a passphrase" : nullptr);
    benchmark::DoNotOptimize(back);
    EncryptionKeyDelete(back);
  }
  EncryptionKeyDelete(key);
}
BENCHMARK(BM_KeyFromBuffer)->Name("EncryptionKeyFromBuffer")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
