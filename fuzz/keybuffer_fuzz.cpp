// Key buffers on arbitrary bytes: reading never overflows the key, a
// refused buffer always leaves an error, and a key that is accepted works:
// it round-trips data and writes a buffer that reads back as the same key.
//
// Input: byte 0 picks the type (-1 to 6: two of them unknown), byte 1 the
// passphrase (0: none, else a length of (byte 1 - 1) % 8 bytes taken next),
// and the rest is the key buffer.
#include <qvlib/qvlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

// The key data of an unprotected buffer of key: its key bytes in clear.
std::vector<uint8_t> KeyBytes(EncryptionKey* key) {
  uint8_t buffer[128];
  uint32_t length = 0;
  Check(EncryptionKeyEncryptedBufferSize(key) <= sizeof(buffer));
  Check(EncryptionKeyToBuffer(key, nullptr, buffer, &length) == 1);
  Check(length >= QV_KEY_BUFFER_HEADER && length <= QV_KEY_BUFFER_MAX);
  Check(length <= EncryptionKeyEncryptedBufferSize(key));
  const uint32_t check = buffer[34] | buffer[35] << 8;
  return std::vector<uint8_t>(buffer + QV_KEY_BUFFER_HEADER + check, buffer + length);
}

void CheckWorks(EncryptionKey* key, int32_t type, const char* passphrase) {
  static const uint8_t plain[37] = "a short text that spans three blocks";
  uint8_t cipher[sizeof(plain) + 16];
  uint8_t back[sizeof(cipher) + 16];
  uint32_t n = 0, m = 0;
  Check(EncryptBuffer(key, plain, sizeof(plain), cipher, &n) == 1);
  Check(DecryptBuffer(key, cipher, n, back, &m) == 1);
  Check(m == sizeof(plain) && std::memcmp(back, plain, m) == 0);

  uint8_t buffer[128];
  uint32_t length = 0;
  Check(EncryptionKeyToBuffer(key, passphrase, buffer, &length) == 1);
  EncryptionKey* again = EncryptionKeyFromBuffer(type, buffer, length, passphrase);
  Check(again != nullptr);
  Check(KeyBytes(again) == KeyBytes(key));
  EncryptionKeyDelete(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = (QVLibInit("keybuffer_fuzz"), true);
  (void)started;
  if (size < 2 || size > 512) return 0;
  const int32_t type = static_cast<int32_t>(data[0] % 8) - 1;
  std::string passphrase;
  bool protectedBuffer = data[1] != 0;
  size_t at = 2;
  if (protectedBuffer) {
    const size_t n = static_cast<size_t>((data[1] - 1) % 8);
    if (size < at + n) return 0;
    passphrase.assign(reinterpret_cast<const char*>(data + at), n);
    passphrase = passphrase.c_str();  // up to a NUL, as a C caller passes it
    at += n;
  }
  const char* pass = protectedBuffer ? passphrase.c_str() : nullptr;
  // An exact copy, so that a read past the buffer is caught.
  std::vector<uint8_t> buffer(data + at, data + size);
  QVErrorClear();
  EncryptionKey* key =
      EncryptionKeyFromBuffer(type, buffer.data(), static_cast<uint32_t>(buffer.size()), pass);
  if (key == nullptr) {
    Check(QVErrorCode() != 0);
    QVErrorClear();
    return 0;
  }
  Check(type >= 0 && type <= 5);
  CheckWorks(key, type, pass);
  EncryptionKeyDelete(key);
  return 0;
}
