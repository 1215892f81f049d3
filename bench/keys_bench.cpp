// Buffer encryption with a key against OpenSSL's EVP calls made directly
// with the same cipher, key and IV, and the cost of reading key buffers.
// The library's keys are random, so the pairs cannot compare cipher texts:
// they check before timing that both sides give texts of the same length
// that decrypt to the input.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <qvlib/qvlib.h>

#include <cstring>
#include <vector>

#include "pair_check.h"

namespace {

// 16 MiB, a whole number of 16-byte blocks.
constexpr uint32_t kSize = 16u << 20;

std::vector<unsigned char> Input() {
  std::vector<unsigned char> data(kSize);
  // Byte i is the low 8 bits of i * 131 + 7, so the input is the same on every call; each call
  // builds a new 16 MiB vector.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
  return data;
}

// A fixed key and IV for the EVP side only, since the library's keys are generated at random.
void PeerKey(unsigned char (&key)[32], unsigned char (&iv)[16]) {
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(i * 5 + 3);
}

// One EVP pass over in (encrypting or decrypting); the output's length.
int EvpPass(bool encrypt, const unsigned char* in, int length, unsigned char* out) {
  unsigned char key[32], iv[16];
  PeerKey(key, iv);
  // The cipher and context are fetched and freed on each call, which suits this untimed check; the
  // timed peers keep one of each.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  // The && chain stops at the first failing step, so the result is -1 unless init, update and
  // final all succeed; the output length is the sum of update's n and final's m.
  const bool ok = EVP_CipherInit_ex2(context, cipher, key, iv, encrypt ? 1 : 0, nullptr) == 1 &&
                  EVP_CipherUpdate(context, out, &n, in, length) == 1 &&
                  EVP_CipherFinal_ex(context, out + n, &m) == 1;
  EVP_CIPHER_CTX_free(context);
  EVP_CIPHER_free(cipher);
  return ok ? n + m : -1;
}

bool CiphersAgree() {
  QVLibInit("keys_bench");
  const std::vector<unsigned char> data = Input();
  // Cipher buffers get 16 spare bytes, room for the extra block padded CBC adds; back gets 32.
  std::vector<unsigned char> ours(kSize + 16), theirs(kSize + 16), back(kSize + 32);
  EncryptionKey* key = EncryptionKeyGenerate(QV_KEY_AES256_CBC);
  uint32_t ourLength = 0, backLength = 0;
  // The library's side must decrypt to exactly kSize bytes equal to the input.
  const bool oursRound =
      EncryptBuffer(key, data.data(), kSize, ours.data(), &ourLength) == 1 &&
      DecryptBuffer(key, ours.data(), ourLength, back.data(), &backLength) == 1 &&
      backLength == kSize && std::memcmp(back.data(), data.data(), kSize) == 0;
  EncryptionKeyDelete(key);
  if (!oursRound) return qvbench::Differ("EncryptBuffer and DecryptBuffer do not round-trip");
  const int theirLength = EvpPass(true, data.data(), static_cast<int>(kSize), theirs.data());
  // Only lengths can be compared: with a whole number of blocks, EVP's default padding gives kSize
  // + 16, and ourLength must equal that.
  if (theirLength < 0 || static_cast<uint32_t>(theirLength) != ourLength) {
    return qvbench::Differ("the cipher texts' lengths differ");
  }
  if (EvpPass(false, theirs.data(), theirLength, back.data()) != static_cast<int>(kSize) ||
      std::memcmp(back.data(), data.data(), kSize) != 0) {
    return qvbench::Differ("EVP does not round-trip");
  }
  return true;
}

void BM_EncryptBuffer(benchmark::State& state) {
  QVLibInit("keys_bench");
  if (!qvbench::SidesAgree(state, CiphersAgree)) return;
  std::vector<unsigned char> data = Input();
  std::vector<unsigned char> out(kSize + 16);
  // The key is made outside the loop; each iteration encrypts all 16 MiB into the same out buffer,
  // and the return is not checked.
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
  if (!qvbench::SidesAgree(state, CiphersAgree)) return;
  std::vector<unsigned char> data = Input();
  std::vector<unsigned char> out(kSize + 16);
  unsigned char key[32], iv[16];
  PeerKey(key, iv);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  // The context is made once; initialising it again with the same key and IV on every iteration
  // starts each buffer afresh from the IV.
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
  if (!qvbench::SidesAgree(state, CiphersAgree)) return;
  std::vector<unsigned char> data = Input();
  std::vector<unsigned char> cipher(kSize + 16), out(kSize + 32);
  EncryptionKey* key = EncryptionKeyGenerate(QV_KEY_AES256_CBC);
  uint32_t cipherLength = 0;
  // The cipher text is made once, untimed, with the same key used for decrypting.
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
  if (!qvbench::SidesAgree(state, CiphersAgree)) return;
  std::vector<unsigned char> data = Input();
  std::vector<unsigned char> cipherText(kSize + 16), out(kSize + 32);
  unsigned char key[32], iv[16];
  PeerKey(key, iv);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  // The same context first encrypts the input once, untimed, and is then set up again for
  // decryption on each iteration.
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
  // range(0) picks the case: 0 writes and reads the key with no passphrase, 1 with one, and
  // reading back uses the same choice as writing.
  EncryptionKey* key = EncryptionKeyGenerate(QV_KEY_AES256_CBC);
  uint8_t buffer[128];
  uint32_t length = 0;
  EncryptionKeyToBuffer(key, state.range(0) ? "a passphrase" : nullptr, buffer, &length);
  for (auto _ : state) {
    EncryptionKey* back = EncryptionKeyFromBuffer(QV_KEY_AES256_CBC, buffer, length,
                                                  state.range(0) ? "a passphrase" : nullptr);
    benchmark::DoNotOptimize(back);
    // Each key read back is deleted at once, so keys do not pile up across iterations.
    EncryptionKeyDelete(back);
  }
  EncryptionKeyDelete(key);
}
BENCHMARK(BM_KeyFromBuffer)->Name("EncryptionKeyFromBuffer")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
