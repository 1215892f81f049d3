// Symmetric keys in locked memory, buffer encryption and self-checking key
// buffers, over OpenSSL 3's EVP interface.
#define QV_SOURCE "qvlib/crypto"
#include "callsite.h"

#include <qvlib/keys.h>
#include <qvlib/memory.h>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "os/os.h"
#include "core/internal.h"
#include "crypto/internal.h"

namespace {

constexpr uint32_t kKeyArea = 32;
constexpr uint32_t kIvArea = 16;

}  // namespace

struct EncryptionKey {
  EVP_CIPHER_CTX* context;   // reused by every operation with this key
  const EVP_CIPHER* cipher;  // the cipher of the key's type
  uint8_t key[kKeyArea];     // the first keyLength bytes are the key
  uint32_t keyLength;        // the cipher's key length
  uint8_t iv[kIvArea];       // the first bytes serve as the cipher's IV
  int32_t hasOverhead;       // 1 for the padding ciphers
  void* block;               // the allocation holding this record
  uint32_t span;             // bytes of whole pages the record occupies
  bool locked;               // the pages are locked in memory
};

namespace qv {
namespace {

// ---- ciphers ------------------------------------------------------------------

struct CipherChoice {
  const char* name;  // OpenSSL's name, fetched from the default provider
  bool pads;
};

// Fixed for good: key buffers do not record the cipher, so every build that
// shares them must map each type to the same cipher.
constexpr CipherChoice kCiphers[] = {
    {"ChaCha20", false},    {"AES-256-CBC", true},  {"AES-128-CBC", true},
    {"AES-256-CTR", false}, {"DES-EDE3-CBC", true}, {"NULL", false},
};
constexpr int32_t kTypeCount = sizeof(kCiphers) / sizeof(kCiphers[0]);
constexpr int32_t kPassphraseType = QV_KEY_AES256_CTR;

// Key-buffer layout.
constexpr uint32_t kCheckSize = 16;
constexpr uint32_t kHeader = QV_KEY_BUFFER_HEADER;
constexpr uint32_t kPassphraseIvAt = 0;
constexpr uint32_t kCheckIvAt = 16;
constexpr uint32_t kKeyDataLengthAt = 32;
constexpr uint32_t kCheckDataLengthAt = 34;
constexpr uint32_t kSaltAt = 36;
constexpr uint32_t kSaltSize = 8;
// Stored buffers depend on this count: raising it would make every existing
// passphrase buffer unreadable.
constexpr int kPassphraseRounds = 4096;

// The value whose encryption under the key proves that a key buffer was
// read back with the right passphrase and type. Shared by every build.
constexpr uint8_t kCheckValue[kCheckSize] = {0x71, 0x76, 0x4B, 0x65, 0x79, 0x43, 0x68, 0x6B,
                                             0x9E, 0x37, 0x79, 0xB9, 0x7F, 0x4A, 0x7C, 0x15};

static_assert(kHeader + (kCheckSize + 16) + kKeyArea == QV_KEY_BUFFER_MAX);
static_assert(QV_KEY_BUFFER_MAX <= QV_KEY_FILE_MAX);

// Fetched once each: an explicit fetch spares OpenSSL a method lookup per
// operation. The methods stay for the process's lifetime.
constinit std::atomic<EVP_CIPHER*> fetchedCiphers[kTypeCount] = {};

const EVP_CIPHER* CipherOf(int32_t type) {
  std::atomic<EVP_CIPHER*>& slot = fetchedCiphers[type];
  EVP_CIPHER* cipher = slot.load(std::memory_order_acquire);
  if (cipher != nullptr) return cipher;
  EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, kCiphers[type].name, nullptr);
  if (fetched == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  if (!slot.compare_exchange_strong(cipher, fetched, std::memory_order_acq_rel)) {
    EVP_CIPHER_free(fetched);  // another thread installed its own first
    return cipher;
  }
  return fetched;
}

bool ValidType(int32_t type) { return type >= 0 && type < kTypeCount; }

uint32_t BlockSizeOf(const EVP_CIPHER* cipher) {
  return static_cast<uint32_t>(EVP_CIPHER_get_block_size(cipher));
}

void PutU16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

uint32_t GetU16(const uint8_t* at) { return at[0] | static_cast<uint32_t>(at[1]) << 8; }

// Leaves no OpenSSL error queued for whoever calls OpenSSL next on this
// thread: failures are reported through the library's own errors.
bool Failed() {
  ERR_clear_error();
  return false;
}

bool RandomBytes(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return true;
  Failed();
  QV_THROW(QV_ERR_GENERAL, "could not draw random bytes");
  return false;
}

// ---- key records --------------------------------------------------------------

// A zero-filled record on whole pages of its own: locking and unlocking work
// on pages, so sharing one with another key would let either key's release
// unlock the other.
EncryptionKey* NewRecord(int32_t type) {
  const uint64_t page = os::PageSize();
  const uint64_t span = (sizeof(EncryptionKey) + page - 1) / page * page;
  void* aligned = nullptr;
  void* block = AllocateAligned_(span, page, &aligned, QV_SOURCE, __LINE__);
  std::memset(aligned, 0, span);
  auto* key = static_cast<EncryptionKey*>(aligned);
  key->block = block;
  key->span = static_cast<uint32_t>(span);
  if (mlock(aligned, span) == 0) {
    key->locked = true;
  } else {
    os::ErrorPreserver keep;
    QV_LOG(QV_LEVEL_ERROR, "could not lock memory");
  }
  madvise(aligned, span, MADV_DONTDUMP);
  key->context = EVP_CIPHER_CTX_new();
  if (key->context == nullptr) OutOfMemory(nullptr, sizeof(void*), QV_SOURCE, __LINE__);
  key->cipher = CipherOf(type);
  QV_ASSERT(key->cipher);
  key->hasOverhead = kCiphers[type].pads ? 1 : 0;
  key->keyLength = static_cast<uint32_t>(EVP_CIPHER_get_key_length(key->cipher));
  QV_ASSERT(key->keyLength <= kKeyArea);
  QV_ASSERT(static_cast<uint32_t>(EVP_CIPHER_get_iv_length(key->cipher)) <= kIvArea);
  return key;
}

// Releases the cipher state (OpenSSL wipes its key schedule), then wipes,
// unlocks and frees the record.
void ReleaseRecord(EncryptionKey* key) {
  EVP_CIPHER_CTX_free(key->context);
  void* block = key->block;
  const uint32_t span = key->span;
  const bool locked = key->locked;
  OPENSSL_cleanse(key, span);
  // The pages go back to the heap: whatever lands there next may be dumped.
  madvise(key, span, MADV_DODUMP);
  if (locked && munlock(key, span) != 0) QV_FAIL_ERRNO();
  UnAllocate_(block);
}

// ---- one encryption or decryption -----------------------------------------------

const char* Direction(bool encrypt) { return encrypt ? "en" : "de"; }

// EVP counts in int: the input goes through in pieces that fit one.
constexpr uint32_t kPiece = 1u << 30;

// One complete pass of the key's cipher with the given IV over the input,
// padding added or checked where the cipher pads. On failure the bytes
// written so far are wiped.
bool HandleBuffer(EncryptionKey* key, const uint8_t* iv, const uint8_t* input, uint32_t length,
                  uint8_t* output, uint32_t* outputLength, bool encrypt) {
  *outputLength = 0;
  const uint32_t block = BlockSizeOf(key->cipher);
  if (encrypt && key->hasOverhead && length > UINT32_MAX - block) {
    QV_THROW(QV_ERR_INVALID, "input too long to %scrypt (%u bytes)", Direction(encrypt), length);
    return false;
  }
  if (EVP_CipherInit_ex2(key->context, key->cipher, key->key, iv, encrypt ? 1 : 0, nullptr) != 1) {
    Failed();
    QV_THROW(QV_ERR_GENERAL, "could not init %scryption context", Direction(encrypt));
    return false;
  }
  uint32_t written = 0;
  for (uint32_t done = 0; done < length;) {
    const uint32_t piece = length - done < kPiece ? length - done : kPiece;
    int produced = 0;
    if (EVP_CipherUpdate(key->context, output + written, &produced, input + done,
                         static_cast<int>(piece)) != 1) {
      OPENSSL_cleanse(output, written);
      Failed();
      QV_THROW(QV_ERR_GENERAL, "could not %scrypt", Direction(encrypt));
      return false;
    }
    written += static_cast<uint32_t>(produced);
    done += piece;
  }
  int produced = 0;
  if (EVP_CipherFinal_ex(key->context, output + written, &produced) != 1) {
    OPENSSL_cleanse(output, written);
    Failed();
    QV_THROW(QV_ERR_GENERAL, "could not finish %scryption", Direction(encrypt));
    return false;
  }
  *outputLength = written + static_cast<uint32_t>(produced);
  return true;
}

// ---- passphrases ------------------------------------------------------------------

// PBKDF2 with HMAC-SHA-1 into as many bytes as the passphrase cipher's key.
bool HashPassphrase(const char* passphrase, const uint8_t* salt, uint8_t* out, int outLength) {
  const size_t length = std::strlen(passphrase);
  if (length > INT_MAX || PKCS5_PBKDF2_HMAC(passphrase, static_cast<int>(length), salt, kSaltSize,
                                            kPassphraseRounds, EVP_sha1(), outLength, out) != 1) {
    Failed();
    QV_THROW(QV_ERR_GENERAL, "could not hash passphrase");
    return false;
  }
  return true;
}

// Owns a cipher context and the stretched passphrase for the length of one
// key encryption or decryption, and wipes both.
class PassphraseCipher {
 public:
  PassphraseCipher() : context_(EVP_CIPHER_CTX_new()), cipher_(CipherOf(kPassphraseType)) {}
  ~PassphraseCipher() {
    EVP_CIPHER_CTX_free(context_);
    OPENSSL_cleanse(stretched_, sizeof(stretched_));
  }
  PassphraseCipher(const PassphraseCipher&) = delete;
  PassphraseCipher& operator=(const PassphraseCipher&) = delete;

  // Starts the context for the cipher alone (key and IV come later).
  bool Start(bool encrypt) {
    return context_ != nullptr && cipher_ != nullptr &&
           EVP_CipherInit_ex2(context_, cipher_, nullptr, nullptr, encrypt ? 1 : 0, nullptr) == 1;
  }
  bool Stretch(const char* passphrase, const uint8_t* salt) {
    return HashPassphrase(passphrase, salt, stretched_, EVP_CIPHER_get_key_length(cipher_));
  }
  bool SetKey(const uint8_t* iv, bool encrypt) {
    return EVP_CipherInit_ex2(context_, nullptr, stretched_, iv, encrypt ? 1 : 0, nullptr) == 1;
  }
  // One update step: the cipher does not pad, so no finishing step is due.
  bool Run(const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* outputLength) {
    int produced = 0;
    if (EVP_CipherUpdate(context_, output, &produced, input, static_cast<int>(length)) != 1) {
      return false;
    }
    *outputLength = static_cast<uint32_t>(produced);
    return true;
  }

 private:
  EVP_CIPHER_CTX* context_;
  const EVP_CIPHER* cipher_;
  uint8_t stretched_[kKeyArea] = {};
};

// Writes the key data at out: the key bytes in clear without a passphrase,
// else encrypted under the stretched passphrase with a fresh salt and IV
// (stored into the buffer's header).
bool EncryptKey(const EncryptionKey* key, const char* passphrase, uint8_t* buffer, uint8_t* out,
                uint32_t* outLength) {
  if (passphrase == nullptr) {
    std::memcpy(out, key->key, key->keyLength);
    *outLength = key->keyLength;
    return true;
  }
  PassphraseCipher cipher;
  if (!cipher.Start(true)) {
    Failed();
    QV_THROW(QV_ERR_GENERAL, "could not initialize cipher context");
    return false;
  }
  if (!RandomBytes(buffer + kSaltAt, kSaltSize)) return false;
  if (!cipher.Stretch(passphrase, buffer + kSaltAt)) {
    QV_RETHROW("could not hash passphrase for key encryption");
    return false;
  }
  if (!RandomBytes(buffer + kPassphraseIvAt, kIvArea)) return false;
  if (!cipher.SetKey(buffer + kPassphraseIvAt, true)) {
    Failed();
    QV_THROW(QV_ERR_GENERAL, "could not initialize cipher context 2");
    return false;
  }
  if (!cipher.Run(key->key, key->keyLength, out, outLength)) {
    Failed();
    QV_THROW(QV_ERR_GENERAL, "encryption error");
    return false;
  }
  return true;
}

// Decrypts the key data of a passphrase buffer into the key bytes.
bool DecryptKey(EncryptionKey* key, const char* passphrase, const uint8_t* buffer,
                const uint8_t* keyData, uint32_t keyDataLength) {
  PassphraseCipher cipher;
  if (!cipher.Start(false)) {
    Failed();
    QV_THROW(QV_ERR_GENERAL, "could not init decryption context");
    return false;
  }
  if (!cipher.Stretch(passphrase, buffer + kSaltAt)) {
    QV_RETHROW("could not hash passphrase for key decryption");
    return false;
  }
  if (!cipher.SetKey(buffer + kPassphraseIvAt, false)) {
    Failed();
    QV_THROW(QV_ERR_GENERAL, "could not init decryption context (2)");
    return false;
  }
  uint32_t produced = 0;
  if (!cipher.Run(keyData, keyDataLength, key->key, &produced) || produced != key->keyLength) {
    Failed();
    QV_THROW(QV_ERR_GENERAL, "key decryption error");
    return false;
  }
  return true;
}

// ---- reading a key buffer ---------------------------------------------------------

// Fills the fresh record key from a key buffer; false with the error
// pending. Every length read is checked against the room it fills before
// anything is copied or decrypted.
bool ReadKeyBuffer(EncryptionKey* key, const uint8_t* buffer, uint32_t length,
                   const char* passphrase) {
  if (length < kHeader) {
    QV_THROW(QV_ERROR_CODE(0, EINVAL), "buffer is too short (%u, minimum is %u)", length, kHeader);
    return false;
  }
  const uint32_t keyDataLength = GetU16(buffer + kKeyDataLengthAt);
  const uint32_t checkDataLength = GetU16(buffer + kCheckDataLengthAt);
  if (length < kHeader + keyDataLength + checkDataLength) {
    QV_THROW(QV_ERROR_CODE(0, EINVAL), "buffer is too short (%u, minimum is %u+%u+%u)", length,
             kHeader, checkDataLength, keyDataLength);
    return false;
  }
  // Also with a passphrase: the passphrase cipher keeps lengths, and a
  // shorter key would leave known zero bytes in the key.
  if (keyDataLength != key->keyLength) {
    QV_THROW(QV_ERROR_CODE(0, EINVAL), "invalid key length read from buffer  :%u (expected %u)",
             keyDataLength, key->keyLength);
    return false;
  }
  const uint32_t block = BlockSizeOf(key->cipher);
  if (checkDataLength > kCheckSize + block) {
    QV_THROW(QV_ERROR_CODE(0, EINVAL),
             "invalid check data length read from buffer: %u (expected at most %u)",
             checkDataLength, kCheckSize + block);
    return false;
  }
  const uint8_t* checkData = buffer + kHeader;
  const uint8_t* keyData = checkData + checkDataLength;
  if (passphrase == nullptr) {
    std::memcpy(key->key, keyData, keyDataLength);
  } else if (!DecryptKey(key, passphrase, buffer, keyData, keyDataLength)) {
    QV_RETHROW("could not decrypt secret key");
    return false;
  }
  uint8_t scratch[kCheckSize + 2 * kIvArea];
  uint32_t checkLength = 0;
  if (!HandleBuffer(key, buffer + kCheckIvAt, checkData, checkDataLength, scratch, &checkLength,
                    false)) {
    QV_RETHROW("could not decrypt cookie (bad passphrase or bad key)");
    return false;
  }
  const bool rightLength = checkLength == kCheckSize;
  const bool rightValue = rightLength && CRYPTO_memcmp(scratch, kCheckValue, kCheckSize) == 0;
  OPENSSL_cleanse(scratch, sizeof(scratch));
  if (!rightLength) {
    QV_THROW(QV_ERR_GENERAL,
             "key does not decrypt cookie - invalid  length (%u instead of %u): bad passphrase or "
             "bad key",
             checkLength, kCheckSize);
    return false;
  }
  if (!rightValue) {
    QV_THROW(QV_ERR_GENERAL,
             "key does not decrypt cookie - invalid magic: bad passphrase or bad key");
    return false;
  }
  return RandomBytes(key->iv, kIvArea);
}

bool CheckKey(const EncryptionKey* key) {
  if (key != nullptr) return true;
  QV_THROW(QV_ERR_INVALID, "Null argument");
  return false;
}

// EncryptBuffer and DecryptBuffer: the arguments checked in the caller's
// name, then the whole buffer through the key's cipher in one direction.
int32_t TransformBuffer(const char* function, EncryptionKey* key, const void* input,
                        uint32_t inputLength, void* output, uint32_t* outputLength,
                        bool encrypt) {
  if (!CheckKey(key)) return 0;
  if ((input == nullptr && inputLength != 0) || output == nullptr || outputLength == nullptr) {
    QV_THROW_IN(function, QV_ERR_INVALID, "Null argument");
    return 0;
  }
  return HandleBuffer(key, key->iv, static_cast<const uint8_t*>(input), inputLength,
                      static_cast<uint8_t*>(output), outputLength, encrypt)
             ? 1
             : 0;
}

}  // namespace

// ---- key files ------------------------------------------------------------------

KeyFileStatus ReadKeyFile(const char* path, uint8_t* buffer, size_t capacity, size_t* length) {
  *length = 0;
  const int fd = os::Open(path, O_RDONLY | O_NOCTTY);
  if (fd < 0) {
    QV_FAIL_ERRNO();
    return KeyFileStatus::kOpenFailed;
  }
  size_t total = 0;
  while (total < capacity) {
    ssize_t n = os::Read(fd, buffer + total, capacity - total);
    if (n < 0) {
      QV_FAIL_ERRNO();
      os::CloseQuietly(fd);
      return KeyFileStatus::kReadFailed;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  os::Close(fd);
  *length = total;
  return KeyFileStatus::kOk;
}

namespace {

bool WriteAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t n = os::Write(fd, data, length);
    if (n < 0) return false;
    if (n == 0) {
      QV_FAIL_RUNTIME(EIO);  // a write that takes nothing would loop for ever
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Makes a completed rename durable; a directory that cannot be opened or
// synced leaves the new file in place all the same.
void SyncDirectoryOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  int fd;
  if (slash == nullptr) {
    fd = os::Open(".", O_RDONLY | O_DIRECTORY);
  } else {
    const size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
    char* directory = Strndup_(path, static_cast<uint32_t>(n), QV_SOURCE, __LINE__);
    fd = os::Open(directory, O_RDONLY | O_DIRECTORY);
    UnAllocate_(directory);
  }
  if (fd < 0) return;
  os::Sync(fd);
  os::Close(fd);
}

}  // namespace

int32_t WriteKeyFile(const char* path, const void* data, size_t length) {
  const size_t pathLength = std::strlen(path);
  static constexpr char kSuffix[] = ".XXXXXX";
  auto* temporary =
      static_cast<char*>(Allocate_(pathLength + sizeof(kSuffix), nullptr, QV_SOURCE, __LINE__));
  std::memcpy(temporary, path, pathLength);
  std::memcpy(temporary + pathLength, kSuffix, sizeof(kSuffix));
  // mkostemp creates the file for its owner only (mode 0600).
  int fd = mkostemp(temporary, O_CLOEXEC);
  if (fd < 0) {
    QV_FAIL_ERRNO();
    UnAllocate_(temporary);
    return 0;
  }
  bool written = WriteAll(fd, static_cast<const uint8_t*>(data), length) && os::Sync(fd) == 0;
  int error = written ? 0 : errno;
  if (os::Close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && rename(temporary, path) != 0) {
    written = false;
    error = errno;
  }
  if (!written) {
    unlink(temporary);
    UnAllocate_(temporary);
    QV_FAIL_SYSTEM(error);
    return 0;
  }
  UnAllocate_(temporary);
  SyncDirectoryOf(path);
  return 1;
}

KeyMaterial KeyMaterialOf(EncryptionKey* key) {
  return {key->key, key->keyLength, key->iv,
          static_cast<uint32_t>(EVP_CIPHER_get_iv_length(key->cipher))};
}

}  // namespace qv

extern "C" {

QV_API EncryptionKey* EncryptionKeyGenerate(int32_t type) {
  if (!qv::ValidType(type)) qvassert_("FALSE", QV_SOURCE, __LINE__);
  EncryptionKey* key = qv::NewRecord(type);
  if (!qv::RandomBytes(key->key, sizeof(key->key)) || !qv::RandomBytes(key->iv, sizeof(key->iv))) {
    qv::ReleaseRecord(key);
    return nullptr;
  }
  return key;
}

QV_API void EncryptionKeyDelete(EncryptionKey* key) {
  if (key != nullptr) qv::ReleaseRecord(key);
}

QV_API uint32_t EncryptionKeyBlockSize(const EncryptionKey* key) {
  if (!qv::CheckKey(key)) return 0;
  return qv::BlockSizeOf(key->cipher);
}

QV_API int32_t EncryptionKeyHasOverHead(const EncryptionKey* key) {
  if (!qv::CheckKey(key)) return 0;
  return key->hasOverhead;
}

QV_API uint32_t EncryptionKeyEncryptedBufferSize(const EncryptionKey* key) {
  if (!qv::CheckKey(key)) return 0;
  const EVP_CIPHER* passphraseCipher = qv::CipherOf(qv::kPassphraseType);
  QV_ASSERT(passphraseCipher);
  return qv::BlockSizeOf(key->cipher) + qv::BlockSizeOf(passphraseCipher) + key->keyLength + 60;
}

QV_API int32_t EncryptionKeyToBuffer(EncryptionKey* key, const char* passphrase, uint8_t* buffer,
                                     uint32_t* length) {
  if (!qv::CheckKey(key)) return 0;
  if (buffer == nullptr || length == nullptr) {
    QV_THROW(QV_ERR_INVALID, "Null argument");
    return 0;
  }
  std::memset(buffer, 0, qv::kHeader);
  // The check data gets an IV of its own rather than the key's: under the
  // key's IV a stream cipher would encrypt the (public) check value with the
  // very keystream that covers the start of every buffer the key encrypts.
  // Readers take whatever IV the buffer holds.
  uint8_t checkIv[kIvArea];
  if (!qv::RandomBytes(checkIv, sizeof(checkIv))) {
    QV_RETHROW("could not crypt cookie");
    return 0;
  }
  uint32_t checkDataLength = 0;
  if (!qv::HandleBuffer(key, checkIv, qv::kCheckValue, qv::kCheckSize, buffer + qv::kHeader,
                        &checkDataLength, true)) {
    QV_RETHROW("could not crypt cookie");
    return 0;
  }
  std::memcpy(buffer + qv::kCheckIvAt, checkIv, sizeof(checkIv));
  // A key of length 0 (the null cipher) has nothing for a passphrase to
  // protect: its buffer is the same with or without one, and any passphrase
  // reads it back.
  uint32_t keyDataLength = 0;
  if (key->keyLength != 0 &&
      !qv::EncryptKey(key, passphrase, buffer, buffer + qv::kHeader + checkDataLength,
                      &keyDataLength)) {
    OPENSSL_cleanse(buffer, qv::kHeader + checkDataLength + key->keyLength);
    QV_RETHROW("could not crypt key");
    return 0;
  }
  qv::PutU16(buffer + qv::kKeyDataLengthAt, keyDataLength);
  qv::PutU16(buffer + qv::kCheckDataLengthAt, checkDataLength);
  *length = qv::kHeader + checkDataLength + keyDataLength;
  return 1;
}

QV_API EncryptionKey* EncryptionKeyFromBuffer(int32_t type, const void* buffer, uint32_t length,
                                              const char* passphrase) {
  if (!qv::ValidType(type)) {
    QV_THROW(QV_ERR_INVALID, "unknown cipher type %d", type);
    return nullptr;
  }
  if (buffer == nullptr && length != 0) {
    QV_THROW(QV_ERR_INVALID, "Null argument");
    return nullptr;
  }
  EncryptionKey* key = qv::NewRecord(type);
  if (!qv::ReadKeyBuffer(key, static_cast<const uint8_t*>(buffer), length, passphrase)) {
    qv::ReleaseRecord(key);
    return nullptr;
  }
  return key;
}

QV_API EncryptionKey* EncryptionKeyFromFile(int32_t type, const char* name,
                                            const char* passphrase) {
  static constexpr char kFunction[] = "EncryptionKeyFromFile";
  if (name == nullptr) {
    QV_THROW(QV_ERR_INVALID, "Null argument");
    return nullptr;
  }
  uint8_t buffer[QV_KEY_FILE_MAX];
  size_t length = 0;
  switch (qv::ReadKeyFile(name, buffer, sizeof(buffer), &length)) {
    case qv::KeyFileStatus::kOpenFailed:
      QV_RETHROW_IN(kFunction, "could not open key file");
      return nullptr;
    case qv::KeyFileStatus::kReadFailed:
      QV_RETHROW_IN(kFunction, "could not read key file");
      return nullptr;
    case qv::KeyFileStatus::kOk:
      break;
  }
  if (length == 0) {
    QV_THROW_IN(kFunction, QV_ERR_EOF, "key file is empty");
    QV_RETHROW_IN(kFunction, "could not read key file");
    return nullptr;
  }
  EncryptionKey* key =
      EncryptionKeyFromBuffer(type, buffer, static_cast<uint32_t>(length), passphrase);
  OPENSSL_cleanse(buffer, sizeof(buffer));
  if (key == nullptr) QV_RETHROW_IN(kFunction, "could not retrieve key from file");
  return key;
}

QV_API int32_t EncryptBuffer(EncryptionKey* key, const void* input, uint32_t inputLength,
                             void* output, uint32_t* outputLength) {
  return qv::TransformBuffer("EncryptBuffer", key, input, inputLength, output, outputLength, true);
}

QV_API int32_t DecryptBuffer(EncryptionKey* key, const void* input, uint32_t inputLength,
                             void* output, uint32_t* outputLength) {
  return qv::TransformBuffer("DecryptBuffer", key, input, inputLength, output, outputLength,
                             false);
}

}  // extern "C"
