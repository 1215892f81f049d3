// RSA key texts on arbitrary bytes: reading never crashes or leaks, a
// refused text always leaves an error, and an accepted key can be used and
// written back into a text that reads as the same key.
//
// Input: byte 0 bit 0 reads a public text (else a private one), bit 1 gives
// a passphrase of (byte 1 % 8) bytes taken next; the rest is the text.
// The private-key seeds hold the textbook toy key n = 3233 (p = 61, q = 53,
// e = 17), in clear and under the passphrase "pw": no real key is kept in
// the corpus.
#include <qvlib/qvlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

std::string PublicText(const PublicEncryptionKey* key) {
  UByteArray text{};
  Check(PublicEncryptionKeyToBuffer(key, &text, 1, nullptr) == 1);
  std::string pem(reinterpret_cast<const char*>(text.data), text.count);
  ArrayFree(&text);
  return pem;
}

// Uses the key; a key read from outside may be inconsistent, so results
// are not compared, only required to come back with an answer.
void Exercise(const PublicEncryptionKey* key, bool isPublic) {
  static const char message[] = "fuzz";
  UByteArray out{};
  UByteArray back{};
  if (PublicEncryptBuffer(key, 1, message, sizeof(message), &out) == 1 && !isPublic) {
    PublicDecryptBuffer(key, 1, out.data, out.count, &back);
  }
  if (!isPublic) {
    out.count = 0;
    PublicSignBufferExt(key, PUBLIC_DIGEST_SHA1, message, sizeof(message), &out);
    PublicVerifySignatureExt(key, PUBLIC_DIGEST_SHA1, message, sizeof(message), out.data,
                             out.count);
  }
  QVErrorClear();
  ArrayFree(&out);
  ArrayFree(&back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = (QVLibInit("pubkey_fuzz"), SSLInit(), true);
  (void)started;
  if (size < 1 || size > 16384) return 0;
  const bool isPublic = (data[0] & 1) != 0;
  const bool withPassphrase = (data[0] & 2) != 0;
  size_t at = 1;
  std::string passphrase;
  if (withPassphrase) {
    if (size < 2) return 0;
    const size_t n = data[1] % 8;
    at = 2;
    if (size < at + n) return 0;
    passphrase.assign(reinterpret_cast<const char*>(data + at), n);
    passphrase = passphrase.c_str();  // up to a NUL, as a C caller passes it
    at += n;
  }
  // An exact copy, so that a read past the text is caught.
  std::vector<char> text(data + at, data + size);
  QVErrorClear();
  PublicEncryptionKey* key = PublicEncryptionKeyFromBuffer(
      text.data(), static_cast<uint32_t>(text.size()), isPublic,
      withPassphrase ? passphrase.c_str() : nullptr);
  if (key == nullptr) {
    Check(QVErrorCode() != 0);
    QVErrorClear();
    return 0;
  }
  std::string pem = PublicText(key);
  PublicEncryptionKey* again =
      PublicEncryptionKeyFromBuffer(pem.data(), static_cast<uint32_t>(pem.size()), 1, nullptr);
  Check(again != nullptr && PublicText(again) == pem);
  PublicEncryptionKeyDelete(again);
  Exercise(key, isPublic);
  PublicEncryptionKeyDelete(key);
  return 0;
}
