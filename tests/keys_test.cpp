// Encryption keys: buffer encryption, key buffers with and without a
// passphrase, key files, and the checks that reject wrong passphrases,
// wrong types and damaged or crafted buffers.
//
// Agreement with an independent implementation of each cipher (the openssl
// command) is shown in keys_internal_test.cpp, which can see a key's bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/tool.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<uint8_t>;

struct KeyDeleter {
  void operator()(EncryptionKey* key) const { EncryptionKeyDelete(key); }
};
using Key = std::unique_ptr<EncryptionKey, KeyDeleter>;

constexpr uint64_t kEinval = QV_ERROR_CODE(0, EINVAL);

// What each type must be: block size, overhead, key length, check-data
// length (16 bytes, padded with a whole block where the cipher pads) and
// the key-buffer room the formula of the header gives, and the IV length.
struct TypeCase {
  int32_t type;
  uint32_t block;
  int32_t overhead;
  uint32_t keyLength;
  uint32_t checkLength;
  uint32_t bufferRoom;
  uint32_t ivLength;
};
constexpr TypeCase kTypes[] = {
    {QV_KEY_CHACHA20, 1, 0, 32, 16, 1 + 1 + 32 + 60, 16},
    {QV_KEY_AES256_CBC, 16, 1, 32, 32, 16 + 1 + 32 + 60, 16},
    {QV_KEY_AES128_CBC, 16, 1, 16, 32, 16 + 1 + 16 + 60, 16},
    {QV_KEY_AES256_CTR, 1, 0, 32, 16, 1 + 1 + 32 + 60, 16},
    {QV_KEY_DES3_CBC, 8, 1, 24, 24, 8 + 1 + 24 + 60, 8},
    {QV_KEY_NULL, 1, 0, 0, 16, 1 + 1 + 0 + 60, 0},
};

class KeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QVLibInit("/usr/bin/keys_test"); }
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QVErrorClear();
  }
};

Bytes Pattern(size_t n, uint8_t seed = 1) {
  Bytes data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 167 + seed);
  return data;
}

Bytes Encrypt(EncryptionKey* key, const Bytes& input) {
  Bytes output(input.size() + EncryptionKeyBlockSize(key));
  uint32_t length = 0;
  EXPECT_EQ(
      EncryptBuffer(key, input.data(), static_cast<uint32_t>(input.size()), output.data(), &length),
      1)
      << QVErrorMessage();
  output.resize(length);
  return output;
}

Bytes ToBuffer(EncryptionKey* key, const char* passphrase) {
  Bytes buffer(EncryptionKeyEncryptedBufferSize(key));
  uint32_t length = 0;
  EXPECT_EQ(EncryptionKeyToBuffer(key, passphrase, buffer.data(), &length), 1) << QVErrorMessage();
  EXPECT_LE(length, buffer.size());
  buffer.resize(length);
  return buffer;
}

uint32_t U16At(const Bytes& buffer, size_t at) { return buffer[at] | buffer[at + 1] << 8; }

// The key bytes, as a buffer without a passphrase holds them in clear.
Bytes KeyBytes(EncryptionKey* key) {
  Bytes buffer = ToBuffer(key, nullptr);
  return Bytes(buffer.begin() + 44 + U16At(buffer, 34), buffer.end());
}

Key FromBuffer(int32_t type, const Bytes& buffer, const char* passphrase) {
  return Key(EncryptionKeyFromBuffer(type, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                     passphrase));
}

// The check of every reading failure: no key, the code, and the message.
void ExpectRejected(const Key& key, uint64_t code, const std::string& message) {
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(QVErrorCode(), code) << QVErrorMessage();
  EXPECT_THAT(QVErrorMessage(), HasSubstr(message));
  QVErrorClear();
}

// A wrong passphrase or a damaged buffer shows as one of the cookie errors.
void ExpectBadKey(const Key& key) {
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(QVErrorCode(), QV_ERR_GENERAL) << QVErrorMessage();
  EXPECT_THAT(QVErrorMessage(), HasSubstr("cookie")) << QVErrorMessage();
  QVErrorClear();
}

TEST_F(KeysTest, EachTypeHasItsCipherProperties) {
  for (const TypeCase& c : kTypes) {
    SCOPED_TRACE(c.type);
    Key key(EncryptionKeyGenerate(c.type));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EncryptionKeyBlockSize(key.get()), c.block);
    EXPECT_EQ(EncryptionKeyHasOverHead(key.get()), c.overhead);
    EXPECT_EQ(EncryptionKeyEncryptedBufferSize(key.get()), c.bufferRoom);
    // 16 bytes grow by one block exactly where the cipher pads.
    EXPECT_EQ(Encrypt(key.get(), Pattern(16)).size(), 16 + (c.overhead ? c.block : 0));
    Bytes buffer = ToBuffer(key.get(), nullptr);
    EXPECT_EQ(U16At(buffer, 32), c.keyLength);
    EXPECT_EQ(U16At(buffer, 34), c.checkLength);
    EXPECT_EQ(buffer.size(), 44 + c.checkLength + c.keyLength);
  }
}

TEST_F(KeysTest, BuffersRoundTripAroundBlockBoundaries) {
  for (const TypeCase& c : kTypes) {
    Key key(EncryptionKeyGenerate(c.type));
    ASSERT_NE(key, nullptr);
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32, 33, 1000, 65537}) {
      SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << n << " bytes");
      Bytes plain = Pattern(n);
      Bytes cipher = Encrypt(key.get(), plain);
      const size_t expected = c.overhead ? (n / c.block + 1) * c.block : n;
      EXPECT_EQ(cipher.size(), expected);
      if (c.type == QV_KEY_NULL) {
        EXPECT_EQ(cipher, plain);
      } else if (n >= 16) {
        EXPECT_NE(Bytes(cipher.begin(), cipher.begin() + 16),
                  Bytes(plain.begin(), plain.begin() + 16));
      }
      Bytes back(cipher.size() + c.block);
      uint32_t length = 0;
      ASSERT_EQ(DecryptBuffer(key.get(), cipher.data(), static_cast<uint32_t>(cipher.size()),
                              back.data(), &length),
                1)
          << QVErrorMessage();
      back.resize(length);
      EXPECT_EQ(back, plain);
    }
  }
}

TEST_F(KeysTest, AKeyEncryptsEqualInputsAlikeAndTwoKeysDiffer) {
  for (const TypeCase& c : kTypes) {
    if (c.type == QV_KEY_NULL) continue;
    SCOPED_TRACE(c.type);
    Key a(EncryptionKeyGenerate(c.type));
    Key b(EncryptionKeyGenerate(c.type));
    Bytes plain = Pattern(100);
    EXPECT_EQ(Encrypt(a.get(), plain), Encrypt(a.get(), plain));
    EXPECT_NE(Encrypt(a.get(), plain), Encrypt(b.get(), plain));
    EXPECT_NE(KeyBytes(a.get()), KeyBytes(b.get()));
  }
}

TEST_F(KeysTest, BrokenPaddingIsRejectedAndLeavesNoPlaintext) {
  for (int32_t type : {QV_KEY_AES256_CBC, QV_KEY_AES128_CBC, QV_KEY_DES3_CBC}) {
    SCOPED_TRACE(type);
    Key key(EncryptionKeyGenerate(type));
    const uint32_t block = EncryptionKeyBlockSize(key.get());
    Bytes plain = Pattern(2 * block);
    Bytes cipher = Encrypt(key.get(), plain);  // two blocks and a block of padding
    ASSERT_EQ(cipher.size(), 3 * block);
    // Flipping a bit of the last byte of the middle block flips the same
    // bit of the padding length (block, the whole last block): it becomes
    // larger than a block, which no padding can be.
    Bytes damaged = cipher;
    damaged[2 * block - 1] ^= 0x20;
    Bytes output(cipher.size() + block, 0xAA);
    uint32_t length = 99;
    EXPECT_EQ(DecryptBuffer(key.get(), damaged.data(), static_cast<uint32_t>(damaged.size()),
                            output.data(), &length),
              0);
    EXPECT_EQ(QVErrorCode(), QV_ERR_GENERAL);
    EXPECT_STREQ(QVErrorMessage(), "could not finish decryption");
    EXPECT_EQ(length, 0u);
    // The blocks that did decrypt were wiped.
    EXPECT_EQ(Bytes(output.begin(), output.begin() + 2 * block), Bytes(2 * block, 0));
    QVErrorClear();
    // A length that is not a whole number of blocks, and no input at all.
    for (size_t n : {static_cast<size_t>(block) + 1, size_t{0}}) {
      EXPECT_EQ(
          DecryptBuffer(key.get(), cipher.data(), static_cast<uint32_t>(n), output.data(), &length),
          0);
      EXPECT_EQ(QVErrorCode(), QV_ERR_GENERAL);
      QVErrorClear();
    }
  }
}

TEST_F(KeysTest, KeyBuffersRoundTripWithAndWithoutPassphrase) {
  for (const TypeCase& c : kTypes) {
    for (const char* passphrase :
         {static_cast<const char*>(nullptr), "", "correct horse battery"}) {
      SCOPED_TRACE(testing::Message()
                   << "type " << c.type << ", passphrase " << (passphrase ? passphrase : "(none)"));
      Key key(EncryptionKeyGenerate(c.type));
      Bytes buffer = ToBuffer(key.get(), passphrase);
      ASSERT_EQ(buffer.size(), 44 + c.checkLength + c.keyLength);
      const bool zeroHeader = Bytes(buffer.begin(), buffer.begin() + 16) == Bytes(16, 0) &&
                              Bytes(buffer.begin() + 36, buffer.begin() + 44) == Bytes(8, 0);
      // A key of length 0 has nothing to encrypt under the passphrase.
      EXPECT_EQ(zeroHeader, passphrase == nullptr || c.keyLength == 0) << "passphrase IV and salt";
      if (passphrase != nullptr && c.keyLength != 0) {
        EXPECT_NE(Bytes(buffer.end() - c.keyLength, buffer.end()), KeyBytes(key.get()))
            << "the key bytes are stored in clear";
      }

      Key back = FromBuffer(c.type, buffer, passphrase);
      ASSERT_NE(back, nullptr) << QVErrorMessage();
      EXPECT_EQ(KeyBytes(back.get()), KeyBytes(key.get()));
      Bytes plain = Pattern(77);
      Bytes cipher = Encrypt(back.get(), plain);
      Bytes output(cipher.size() + 16);
      uint32_t length = 0;
      ASSERT_EQ(DecryptBuffer(back.get(), cipher.data(), static_cast<uint32_t>(cipher.size()),
                              output.data(), &length),
                1);
      output.resize(length);
      EXPECT_EQ(output, plain);
      // The key read back has an IV of its own.
      if (c.type != QV_KEY_NULL) {
        EXPECT_NE(cipher, Encrypt(key.get(), plain));
      }
    }
  }
}

TEST_F(KeysTest, WrongPassphrasesAreRejected) {
  for (const TypeCase& c : kTypes) {
    if (c.type == QV_KEY_NULL) continue;
    SCOPED_TRACE(c.type);
    Key key(EncryptionKeyGenerate(c.type));
    Bytes buffer = ToBuffer(key.get(), "the right one");
    // Many wrong ones: a wrong key decrypts the check data into valid
    // padding now and then, and the check value must still catch it.
    for (int i = 0; i < 40; ++i) {
      std::string wrong = "wrong " + std::to_string(i);
      ExpectBadKey(FromBuffer(c.type, buffer, wrong.c_str()));
    }
    for (const char* wrong : {"", "the right one ", "The right one", "the right on"}) {
      Key back = FromBuffer(c.type, buffer, wrong);
      EXPECT_EQ(back, nullptr);
      EXPECT_THAT(QVErrorMessage(), Not(HasSubstr("right"))) << "a passphrase in a message";
      QVErrorClear();
    }
    // Protected read as unprotected, and the other way round.
    ExpectBadKey(FromBuffer(c.type, buffer, nullptr));
    ExpectBadKey(FromBuffer(c.type, ToBuffer(key.get(), nullptr), "the right one"));
  }
}

// The null cipher has no key bytes for a passphrase to protect: its buffer
// is the same 60 bytes whether written with a passphrase or not, and any
// passphrase, or none, reads it back. Stored buffers depend on this.
TEST_F(KeysTest, TheNullCipherIgnoresPassphrases) {
  struct Case {
    const char* write;
    const char* read;
  };
  constexpr Case kCases[] = {
      {nullptr, nullptr}, {nullptr, "any"},    {"secret", nullptr},
      {"secret", "secret"}, {"secret", "other"}, {"", "x"},
  };
  Key key(EncryptionKeyGenerate(QV_KEY_NULL));
  ASSERT_NE(key, nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "written with " << (c.write ? c.write : "(none)")
                                    << ", read with " << (c.read ? c.read : "(none)"));
    Bytes buffer(EncryptionKeyEncryptedBufferSize(key.get()));
    uint32_t length = 0;
    ASSERT_EQ(EncryptionKeyToBuffer(key.get(), c.write, buffer.data(), &length), 1)
        << QVErrorMessage();
    buffer.resize(length);
    ASSERT_EQ(buffer.size(), 60u);
    EXPECT_EQ(U16At(buffer, 32), 0u) << "key data length";
    EXPECT_EQ(U16At(buffer, 34), 16u) << "check data length";
    // No key data was encrypted, so no passphrase IV or salt was drawn.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 16), Bytes(16, 0)) << "passphrase IV";
    EXPECT_EQ(Bytes(buffer.begin() + 36, buffer.begin() + 44), Bytes(8, 0)) << "salt";
    Key back = FromBuffer(QV_KEY_NULL, buffer, c.read);
    ASSERT_NE(back, nullptr) << QVErrorMessage();
    Bytes plain = Pattern(33);
    EXPECT_EQ(Encrypt(back.get(), plain), plain);
  }
}

TEST_F(KeysTest, AWrongTypeIsRejected) {
  Key aes256(EncryptionKeyGenerate(QV_KEY_AES256_CBC));
  ExpectRejected(FromBuffer(QV_KEY_AES128_CBC, ToBuffer(aes256.get(), nullptr), nullptr), kEinval,
                 "invalid key length read from buffer  :32 (expected 16)");
  ExpectRejected(FromBuffer(QV_KEY_NULL, ToBuffer(aes256.get(), nullptr), nullptr), kEinval,
                 "invalid key length read from buffer  :32 (expected 0)");
  // Same key length, another cipher: only the check value tells.
  Key chacha(EncryptionKeyGenerate(QV_KEY_CHACHA20));
  for (const char* passphrase : {static_cast<const char*>(nullptr), "pass"}) {
    ExpectBadKey(FromBuffer(QV_KEY_AES256_CTR, ToBuffer(chacha.get(), passphrase), passphrase));
    Bytes buffer = ToBuffer(aes256.get(), passphrase);
    Key other = FromBuffer(QV_KEY_CHACHA20, buffer, passphrase);
    EXPECT_EQ(other, nullptr);
    QVErrorClear();
  }
  ExpectRejected(FromBuffer(6, ToBuffer(aes256.get(), nullptr), nullptr), QV_ERR_INVALID,
                 "unknown cipher type 6");
  ExpectRejected(FromBuffer(-1, ToBuffer(aes256.get(), nullptr), nullptr), QV_ERR_INVALID,
                 "unknown cipher type -1");
}

TEST_F(KeysTest, ShortBuffersAreRejected) {
  Key key(EncryptionKeyGenerate(QV_KEY_CHACHA20));
  Bytes buffer = ToBuffer(key.get(), nullptr);  // 44 + 16 + 32
  ExpectRejected(FromBuffer(QV_KEY_CHACHA20, Bytes(buffer.begin(), buffer.begin() + 43), nullptr),
                 kEinval, "buffer is too short (43, minimum is 44)");
  ExpectRejected(FromBuffer(QV_KEY_CHACHA20, Bytes(), nullptr), kEinval,
                 "buffer is too short (0, minimum is 44)");
  ExpectRejected(FromBuffer(QV_KEY_CHACHA20, Bytes(buffer.begin(), buffer.end() - 1), nullptr),
                 kEinval, "buffer is too short (91, minimum is 44+16+32)");
  // Bytes after the key buffer are not part of it.
  Bytes longer = buffer;
  longer.resize(buffer.size() + 10, 0x55);
  EXPECT_NE(FromBuffer(QV_KEY_CHACHA20, longer, nullptr), nullptr);
}

TEST_F(KeysTest, CraftedLengthsNeverOverflowTheKey) {
  Key key(EncryptionKeyGenerate(QV_KEY_AES256_CBC));
  for (const char* passphrase : {static_cast<const char*>(nullptr), "pass"}) {
    Bytes valid = ToBuffer(key.get(), passphrase);
    struct Craft {
      uint32_t keyDataLength, checkDataLength;
      uint64_t code;
      const char* message;
    };
    const Craft crafts[] = {
        {0xFFFF, 32, kEinval, "invalid key length read from buffer  :65535 (expected 32)"},
        {33, 32, kEinval, "invalid key length read from buffer  :33 (expected 32)"},
        {0, 32, kEinval, "invalid key length read from buffer  :0 (expected 32)"},
        {32, 0xFFFF, kEinval,
         "invalid check data length read from buffer: 65535 (expected at most 32)"},
        {32, 33, kEinval, "invalid check data length read from buffer: 33 (expected at most 32)"},
    };
    for (const Craft& craft : crafts) {
      SCOPED_TRACE(craft.message);
      // Room for whatever the lengths claim, so that only the lengths
      // themselves can be refused.
      Bytes buffer = valid;
      buffer.resize(44 + craft.keyDataLength + craft.checkDataLength, 0x41);
      buffer[32] = static_cast<uint8_t>(craft.keyDataLength);
      buffer[33] = static_cast<uint8_t>(craft.keyDataLength >> 8);
      buffer[34] = static_cast<uint8_t>(craft.checkDataLength);
      buffer[35] = static_cast<uint8_t>(craft.checkDataLength >> 8);
      ExpectRejected(FromBuffer(QV_KEY_AES256_CBC, buffer, passphrase), craft.code, craft.message);
    }
    // A check-data length that still fits but is not the real one.
    Bytes shifted = valid;
    shifted[34] = 16;
    shifted.resize(44 + 16 + 32);
    EXPECT_EQ(FromBuffer(QV_KEY_AES256_CBC, shifted, passphrase), nullptr);
    EXPECT_EQ(QVErrorCode(), QV_ERR_GENERAL) << QVErrorMessage();
    QVErrorClear();
  }
}

TEST_F(KeysTest, EveryDamagedByteIsRejected) {
  for (const TypeCase& c : kTypes) {
    SCOPED_TRACE(c.type);
    Key key(EncryptionKeyGenerate(c.type));
    const char* passphrase = c.type == QV_KEY_NULL ? nullptr : "pass";
    Bytes buffer = ToBuffer(key.get(), passphrase);
    // Without a passphrase the passphrase IV and the salt are not read.
    const size_t from = passphrase == nullptr ? 16 : 0;
    for (size_t i = from; i < buffer.size(); ++i) {
      if (passphrase == nullptr && i >= 36 && i < 44) continue;
      // Nor are the bytes of the check IV beyond the cipher's IV.
      if (i >= 16 + c.ivLength && i < 32) continue;
      Bytes damaged = buffer;
      // Every bit of the byte: a single flip could land on a parity bit of
      // a DES key, which the cipher ignores.
      damaged[i] ^= 0xFF;
      Key back = FromBuffer(c.type, damaged, passphrase);
      EXPECT_EQ(back, nullptr) << "byte " << i;
      EXPECT_NE(QVErrorCode(), 0u);
      QVErrorClear();
    }
  }
}

TEST_F(KeysTest, KeyFiles) {
  qvtest::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  Key key(EncryptionKeyGenerate(QV_KEY_AES256_CBC));
  Bytes buffer = ToBuffer(key.get(), "file pass");
  const std::string path = dir.Path("key");
  qvtest::WriteFile(path, std::string(buffer.begin(), buffer.end()));
  Key back(EncryptionKeyFromFile(QV_KEY_AES256_CBC, path.c_str(), "file pass"));
  ASSERT_NE(back, nullptr) << QVErrorMessage();
  EXPECT_EQ(KeyBytes(back.get()), KeyBytes(key.get()));

  // A wrong passphrase, through the file's own context.
  EXPECT_EQ(EncryptionKeyFromFile(QV_KEY_AES256_CBC, path.c_str(), "other"), nullptr);
  EXPECT_THAT(QVErrorMessage(), HasSubstr("could not retrieve key from file: "));
  EXPECT_THAT(QVErrorMessage(), HasSubstr("cookie"));
  QVErrorClear();

  // Only the first 140 bytes are read: trailing bytes are ignored, and a
  // buffer that claims more than 140 bytes is short by what was read.
  qvtest::WriteFile(path, std::string(buffer.begin(), buffer.end()) + std::string(300, 'x'));
  EXPECT_NE(Key(EncryptionKeyFromFile(QV_KEY_AES256_CBC, path.c_str(), "file pass")), nullptr);
  Bytes claims = buffer;
  claims[34] = 200;  // check data of 200 bytes
  qvtest::WriteFile(path, std::string(claims.begin(), claims.end()) + std::string(300, 'x'));
  EXPECT_EQ(EncryptionKeyFromFile(QV_KEY_AES256_CBC, path.c_str(), "file pass"), nullptr);
  EXPECT_THAT(QVErrorMessage(), HasSubstr("buffer is too short (140, minimum is 44+200+32)"));
  QVErrorClear();

  const std::string missing = dir.Path("missing");
  EXPECT_EQ(EncryptionKeyFromFile(QV_KEY_AES256_CBC, missing.c_str(), nullptr), nullptr);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, ENOENT));
  EXPECT_THAT(QVErrorMessage(), HasSubstr("could not open key file"));
  QVErrorClear();

  const std::string empty = dir.Path("empty");
  qvtest::WriteFile(empty, "");
  EXPECT_EQ(EncryptionKeyFromFile(QV_KEY_AES256_CBC, empty.c_str(), nullptr), nullptr);
  EXPECT_THAT(QVErrorMessage(), HasSubstr("could not read key file"));
  QVErrorClear();

  // A directory opens but cannot be read.
  EXPECT_EQ(EncryptionKeyFromFile(QV_KEY_AES256_CBC, dir.path().c_str(), nullptr), nullptr);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EISDIR));
  EXPECT_THAT(QVErrorMessage(), HasSubstr("could not read key file"));
  QVErrorClear();
}

// Locked memory in kB, as the kernel counts it for this process.
long LockedKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(KeysTest, KeysAreLockedInMemoryWhileTheyLive) {
  const long before = LockedKb();
  ASSERT_GE(before, 0);
  Key a(EncryptionKeyGenerate(QV_KEY_AES256_CBC));
  const long withOne = LockedKb();
  // (AddressSanitizer, for one, turns mlock into a no-op.)
  if (withOne == before) GTEST_SKIP() << "this process may not lock memory";
  EXPECT_GT(withOne, before);
  Key b(EncryptionKeyGenerate(QV_KEY_CHACHA20));
  EXPECT_GT(LockedKb(), withOne);
  // Releasing one key leaves the other's pages locked.
  b.reset();
  EXPECT_EQ(LockedKb(), withOne);
  a.reset();
  EXPECT_EQ(LockedKb(), before);
}

TEST_F(KeysTest, DistinctKeysWorkInParallel) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < 50; ++round) {
        Key key(EncryptionKeyGenerate(round % 5));
        Bytes plain = Pattern(100, static_cast<uint8_t>(t));
        Bytes cipher(116);
        Bytes back(132);
        uint32_t n = 0, m = 0;
        if (EncryptBuffer(key.get(), plain.data(), 100, cipher.data(), &n) != 1 ||
            DecryptBuffer(key.get(), cipher.data(), n, back.data(), &m) != 1 || m != 100 ||
            std::memcmp(back.data(), plain.data(), 100) != 0) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST_F(KeysTest, NullArgumentsAreRefused) {
  uint8_t buffer[QV_KEY_BUFFER_MAX] = {};
  uint32_t length = 0;
  EXPECT_EQ(EncryptBuffer(nullptr, buffer, 1, buffer, &length), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERR_INVALID);
  EXPECT_EQ(EncryptionKeyToBuffer(nullptr, nullptr, buffer, &length), 0);
  EXPECT_EQ(EncryptionKeyFromFile(QV_KEY_NULL, nullptr, nullptr), nullptr);
  EXPECT_EQ(EncryptionKeyFromBuffer(QV_KEY_NULL, nullptr, 60, nullptr), nullptr);
  EXPECT_EQ(QVErrorCode(), QV_ERR_INVALID);
  EncryptionKeyDelete(nullptr);
}

TEST_F(KeysTest, GeneratingAnUnknownTypeIsACallerBug) {
  EXPECT_DEATH(EncryptionKeyGenerate(6), "FALSE");
  EXPECT_DEATH(EncryptionKeyGenerate(-1), "FALSE");
}

}  // namespace
