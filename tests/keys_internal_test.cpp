// What needs a key's secret bytes or the key-file helpers: each cipher type
// agrees with the openssl command for the same cipher, key and IV, in both
// directions; a crafted buffer cannot plant a known key; key files are
// replaced whole or not at all.
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/internal.h"
#include "os/os.h"
#include "support/child.h"
#include "support/tool.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Lets unique_ptr free keys through EncryptionKeyDelete when a test ends, whichever way it ends.
struct KeyDeleter {
  void operator()(EncryptionKey* key) const { EncryptionKeyDelete(key); }
};
using Key = std::unique_ptr<EncryptionKey, KeyDeleter>;

class KeysInternalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QVLibInit("/usr/bin/keys_internal_test"); }
  // Clears the error before each test, so QVErrorMessage shows only what the current test caused.
  void SetUp() override { QVErrorClear(); }
};

// Writes two lowercase hex digits per byte, the form the -K and -iv options take; the 3-byte
// buffer leaves room for the terminator snprintf writes.
std::string Hex(const uint8_t* data, size_t n) {
  std::string text;
  char byte[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(byte, sizeof(byte), "%02x", data[i]);
    text += byte;
  }
  return text;
}

std::string AsString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes AsBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Produces deterministic bytes i*73+11 mod 256: 11, 84, 157, 230, 47, ...
Bytes Pattern(size_t n) {
  Bytes data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 73 + 11);
  return data;
}

// The openssl command's name for each type's cipher.
struct Peer {
  int32_t type;
  const char* option;
};
// There is no entry for QV_KEY_NULL.
constexpr Peer kPeers[] = {
    {QV_KEY_CHACHA20, "-chacha20"},      {QV_KEY_AES256_CBC, "-aes-256-cbc"},
    {QV_KEY_AES128_CBC, "-aes-128-cbc"}, {QV_KEY_AES256_CTR, "-aes-256-ctr"},
    {QV_KEY_DES3_CBC, "-des-ede3-cbc"},
};

// Passes the key's own key and IV bytes, so the command derives nothing from a password and uses
// exactly the library's cipher inputs.
std::vector<std::string> OpensslEnc(const char* direction, const Peer& peer, EncryptionKey* key,
                                    const std::string& in, const std::string& out) {
  const qv::KeyMaterial m = qv::KeyMaterialOf(key);
  return {"openssl", "enc",
          direction, peer.option,
          "-K",      Hex(m.key, m.keyLength),
          "-iv",     Hex(m.iv, m.ivLength),
          "-in",     in,
          "-out",    out};
}

TEST_F(KeysInternalTest, EveryCipherAgreesWithTheOpensslCommand) {
  if (!qvtest::HaveTool("openssl")) GTEST_SKIP() << "the openssl command is not installed";
  qvtest::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string in = dir.Path("in"), out = dir.Path("out");
  for (const Peer& peer : kPeers) {
    Key key(EncryptionKeyGenerate(peer.type));
    ASSERT_NE(key, nullptr);
    const uint32_t block = EncryptionKeyBlockSize(key.get());
    // The sizes cover empty input, part of a 16-byte block, a whole block and one byte past it.
    for (size_t n : {0, 1, 15, 16, 17, 1000}) {
      SCOPED_TRACE(testing::Message() << peer.option << ", " << n << " bytes");
      const Bytes plain = Pattern(n);
      // The library encrypts, the command decrypts.
      Bytes cipher(n + block);
      uint32_t length = 0;
      ASSERT_EQ(
          EncryptBuffer(key.get(), plain.data(), static_cast<uint32_t>(n), cipher.data(), &length),
          1);
      cipher.resize(length);
      qvtest::WriteFile(in, AsString(cipher));
      ASSERT_EQ(qvtest::RunTool(OpensslEnc("-d", peer, key.get(), in, out)), 0);
      EXPECT_EQ(AsBytes(qvtest::ReadFile(out)), plain);
      // The command encrypts, the library decrypts; the ciphertexts agree.
      qvtest::WriteFile(in, AsString(plain));
      ASSERT_EQ(qvtest::RunTool(OpensslEnc("-e", peer, key.get(), in, out)), 0);
      const Bytes theirs = AsBytes(qvtest::ReadFile(out));
      // Equal ciphertexts show that both sides use the same padding and the same IV.
      EXPECT_EQ(theirs, cipher);
      Bytes back(theirs.size() + block);
      ASSERT_EQ(DecryptBuffer(key.get(), theirs.data(), static_cast<uint32_t>(theirs.size()),
                              back.data(), &length),
                1);
      back.resize(length);
      EXPECT_EQ(back, plain);
    }
  }
}

TEST_F(KeysInternalTest, ThePassphraseCipherIsAes256CtrOverPbkdf2Sha1) {
  if (!qvtest::HaveTool("openssl")) GTEST_SKIP() << "the openssl command is not installed";
  Key key(EncryptionKeyGenerate(QV_KEY_AES128_CBC));
  Bytes buffer(EncryptionKeyEncryptedBufferSize(key.get()));
  uint32_t length = 0;
  ASSERT_EQ(EncryptionKeyToBuffer(key.get(), "open sesame", buffer.data(), &length), 1);
  buffer.resize(length);
  // The check-data length is little-endian at bytes 34 and 35, the salt is at 36 to 43, the
  // passphrase IV at 0 to 15, and the encrypted key data follows the check data, which starts at
  // 44. For AES-128-CBC the check data is 32 bytes, so the key data is bytes 76 to 91.
  const uint32_t checkLength = buffer[34] | buffer[35] << 8;
  const std::string salt = Hex(buffer.data() + 36, 8);
  const std::string iv = Hex(buffer.data(), 16);
  qvtest::ScratchDir dir;
  const std::string in = dir.Path("in"), out = dir.Path("out");
  qvtest::WriteFile(in, AsString(Bytes(buffer.begin() + 44 + checkLength, buffer.end())));
  // The command stretches the passphrase itself from the salt.
  ASSERT_EQ(qvtest::RunTool({"openssl", "enc", "-d", "-aes-256-ctr", "-pbkdf2", "-iter", "4096",
                             "-md", "sha1", "-S", salt, "-iv", iv, "-pass", "pass:open sesame",
                             "-in", in, "-out", out}),
            0);
  const qv::KeyMaterial m = qv::KeyMaterialOf(key.get());
  EXPECT_EQ(AsBytes(qvtest::ReadFile(out)), Bytes(m.key, m.key + m.keyLength));
}

TEST_F(KeysInternalTest, ACraftedBufferCannotPlantAKnownKey) {
  // Check data made under the all-zero key: were a key-data length of 0
  // accepted with a passphrase, any passphrase would read this buffer back
  // as the all-zero key.
  Key key(EncryptionKeyGenerate(QV_KEY_AES256_CBC));
  const qv::KeyMaterial m = qv::KeyMaterialOf(key.get());
  // KeyMaterialOf points into the live key, so this sets the key itself to zeros.
  std::memset(m.key, 0, m.keyLength);
  Bytes buffer(EncryptionKeyEncryptedBufferSize(key.get()));
  uint32_t length = 0;
  ASSERT_EQ(EncryptionKeyToBuffer(key.get(), nullptr, buffer.data(), &length), 1);
  const uint32_t checkLength = buffer[34];
  // Keeps only the header and the check data, dropping the key data.
  buffer.resize(44 + checkLength);
  // Sets the key-data length to 0.
  buffer[32] = buffer[33] = 0;
  // Gives the passphrase IV and the salt nonzero values, as a passphrase-protected buffer has.
  for (int i = 0; i < 16; ++i) buffer[i] = static_cast<uint8_t>(i + 1);
  for (int i = 36; i < 44; ++i) buffer[i] = static_cast<uint8_t>(i);
  EncryptionKey* planted = EncryptionKeyFromBuffer(QV_KEY_AES256_CBC, buffer.data(),
                                                   static_cast<uint32_t>(buffer.size()), "guess");
  EXPECT_EQ(planted, nullptr);
  // The key length is refused before the passphrase is ever used.
  EXPECT_STREQ(QVErrorMessage(), "invalid key length read from buffer  :0 (expected 32)");
  EncryptionKeyDelete(planted);
}

// ---- key files --------------------------------------------------------------------

TEST_F(KeysInternalTest, WriteKeyFileCreatesAPrivateFileThatReadsBack) {
  qvtest::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  Key key(EncryptionKeyGenerate(QV_KEY_DES3_CBC));
  uint8_t buffer[128];
  uint32_t length = 0;
  ASSERT_EQ(EncryptionKeyToBuffer(key.get(), "pw", buffer, &length), 1);
  const std::string path = dir.Path("key");
  // An existing file at the path must be replaced.
  qvtest::WriteFile(path, "an older key file");
  ASSERT_EQ(qv::WriteKeyFile(path.c_str(), buffer, length), 1);
  struct stat st = {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(qvtest::ReadFile(path), std::string(reinterpret_cast<char*>(buffer), length));
  // Only "key" may remain in the directory.
  EXPECT_EQ(dir.Files(), std::vector<std::string>{"key"}) << "a temporary file was left";
  Key back(EncryptionKeyFromFile(QV_KEY_DES3_CBC, path.c_str(), "pw"));
  EXPECT_NE(back, nullptr) << QVErrorMessage();

  uint8_t read[QV_KEY_FILE_MAX];
  size_t n = 0;
  ASSERT_EQ(qv::ReadKeyFile(path.c_str(), read, sizeof(read), &n), qv::KeyFileStatus::kOk);
  EXPECT_EQ(n, length);
  // A capacity smaller than the file still reads successfully and returns just the first 10 bytes.
  ASSERT_EQ(qv::ReadKeyFile(path.c_str(), read, 10, &n), qv::KeyFileStatus::kOk);
  EXPECT_EQ(n, 10u);
}

TEST_F(KeysInternalTest, AFailedWriteLeavesTheOldKeyFile) {
  qvtest::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Path("key");
  const std::string old(60, 'k');
  qvtest::WriteFile(path, old);
  // A file-size limit below the new contents makes the write itself fail
  // (EFBIG) part-way through.
  const qvtest::ChildResult r = qvtest::RunInChild([&path]() -> int {
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
    // process.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {10, 10};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    const std::string data(100, 'n');
    // WriteKeyFile returns 0 on failure.
    if (qv::WriteKeyFile(path.c_str(), data.data(), data.size()) != 0) return 3;
    // On failure errno is -1, and the system error is kept in qv::os::lastError.
    if (errno != -1 || qv::os::lastError != EFBIG) return 4;
    return 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r;
  // The old 60 bytes must still be there.
  EXPECT_EQ(qvtest::ReadFile(path), old);
  EXPECT_EQ(dir.Files(), std::vector<std::string>{"key"}) << "a temporary file was left";

  const std::string nowhere = dir.Path("missing/key");
  // A missing directory fails with ENOENT.
  EXPECT_EQ(qv::WriteKeyFile(nowhere.c_str(), "x", 1), 0);
  EXPECT_EQ(errno, -1);
  EXPECT_EQ(qv::os::lastError, static_cast<uint32_t>(ENOENT));
  QVErrorClear();
}

}  // namespace
