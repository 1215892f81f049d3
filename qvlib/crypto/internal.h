// crypto/internal.h - what the security subsystem offers the others (and
// its white-box tests): key-file input and output, the choice of inflate
// engine, and a view of a key's secret bytes.
#ifndef QVLIB_CRYPTO_INTERNAL_H
#define QVLIB_CRYPTO_INTERNAL_H

#include <cstddef>
#include <cstdint>

struct EncryptionKey;

namespace qv {

// ---- key files ----------------------------------------------------------------

enum class KeyFileStatus {
  kOk,
  kOpenFailed,  // the system error is pending
  kReadFailed,  // the system error is pending
};

// Reads at most capacity bytes from the start of the file at path into
// buffer (retrying interrupted and short reads) and stores their number.
KeyFileStatus ReadKeyFile(const char* path, uint8_t* buffer, size_t capacity, size_t* length);

// Replaces the file at path by the length bytes at data, readable by its
// owner only: the bytes go to a temporary file beside it, which is synced
// and renamed over path, so a failure at any step leaves the previous file
// as it was. 1, or 0 with the system error pending.
int32_t WriteKeyFile(const char* path, const void* data, size_t length);

// ---- compression ----------------------------------------------------------------

// Chooses igzip (on, the default) or zlib alone for inflating valid streams,
// process-wide; for tests that compare the two. False when the build has
// no igzip (zlib alone then, whatever on says).
bool SetInflateAccelerated(bool on);

// ---- keys ---------------------------------------------------------------------

// The secret parts of a key, for tests that check them against another
// implementation of the same cipher.
struct KeyMaterial {
  uint8_t* key;
  uint32_t keyLength;
  uint8_t* iv;
  uint32_t ivLength;  // the cipher's IV length (0 to 16)
};
KeyMaterial KeyMaterialOf(EncryptionKey* key);

}  // namespace qv

#endif  // QVLIB_CRYPTO_INTERNAL_H
