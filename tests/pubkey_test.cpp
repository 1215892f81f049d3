// RSA keys: PEM texts in every form, read back by the library and by the
// openssl command; passphrases; block encryption in pieces with both
// paddings; signatures checked both ways against the openssl command.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <qvlib/qvlib.h>

#include <string>
#include <vector>

#include "support/tool.h"

namespace {

using qvtest::ReadFile;
using qvtest::RunTool;
using qvtest::ScratchDir;
using qvtest::WriteFile;

std::string Text(const UByteArray& array) {
  return std::string(reinterpret_cast<const char*>(array.data), array.count);
}

std::vector<uint8_t> Bytes(const UByteArray& array) {
  return std::vector<uint8_t>(array.data, array.data + array.count);
}

class PublicKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QVLibInit("/usr/bin/pubkey_test");
    ASSERT_EQ(SSLInit(), 1);
    if (key1024 == nullptr) key1024 = PublicEncryptionKeyGenerate(1024);
    if (key2048 == nullptr) key2048 = PublicEncryptionKeyGenerate(2048);
    ASSERT_NE(key1024, nullptr) << QVErrorMessage();
    ASSERT_NE(key2048, nullptr) << QVErrorMessage();
  }
  void TearDown() override {
    ArrayFree(&a);
    ArrayFree(&b);
  }

  static PublicEncryptionKey* key1024;
  static PublicEncryptionKey* key2048;
  UByteArray a{};
  UByteArray b{};
};

PublicEncryptionKey* PublicKeyTest::key1024 = nullptr;
PublicEncryptionKey* PublicKeyTest::key2048 = nullptr;

PublicEncryptionKey* Read(const std::string& text, int isPublic, const char* passphrase) {
  return PublicEncryptionKeyFromBuffer(text.data(), static_cast<uint32_t>(text.size()), isPublic,
                                       passphrase);
}

// ---- PEM forms --------------------------------------------------------------------------------

TEST_F(PublicKeyTest, EachFormHasItsHeaderAndReadsBackWhereItShould) {
  struct Form {
    const char* name;
    int (*write)(const PublicEncryptionKey*, UByteArray*);
    const char* header;
    int readsAsPublic;   // PublicEncryptionKeyFromBuffer(public 1) takes it
    int readsAsPrivate;  // PublicEncryptionKeyFromBuffer(public 0) takes it
  } forms[] = {
      {"ToBuffer public",
       [](const PublicEncryptionKey* k, UByteArray* t) {
         return PublicEncryptionKeyToBuffer(k, t, 1, nullptr);
       },
       "-----BEGIN PUBLIC KEY-----\n", 1, 0},
      {"ToBuffer private",
       [](const PublicEncryptionKey* k, UByteArray* t) {
         return PublicEncryptionKeyToBuffer(k, t, 0, nullptr);
       },
       "-----BEGIN RSA PRIVATE KEY-----\nMII", 0, 1},
      {"PublicKeyToBuffer", PublicEncryptionKeyPublicKeyToBuffer,
       "-----BEGIN RSA PUBLIC KEY-----\n", 0, 0},
      {"PrivateKeyToBuffer", PublicEncryptionKeyPrivateKeyToBuffer,
       "-----BEGIN PRIVATE KEY-----\n", 0, 1},
  };
  for (const Form& form : forms) {
    UByteArray text{};
    ASSERT_EQ(form.write(key1024, &text), 1) << form.name << QVErrorMessage();
    std::string pem = Text(text);
    EXPECT_EQ(pem.rfind(form.header, 0), 0u) << form.name << "\n" << pem;
    EXPECT_EQ(text.data[text.count], 0) << form.name;
    for (int isPublic : {1, 0}) {
      PublicEncryptionKey* back = Read(pem, isPublic, nullptr);
      EXPECT_EQ(back != nullptr, isPublic ? form.readsAsPublic : form.readsAsPrivate)
          << form.name << " read as " << (isPublic ? "public" : "private");
      if (back == nullptr) continue;
      // The key read back is the same key: its public text is the same.
      UByteArray again{};
      PublicEncryptionKeyToBuffer(back, &again, 1, nullptr);
      UByteArray original{};
      PublicEncryptionKeyToBuffer(key1024, &original, 1, nullptr);
      EXPECT_EQ(Text(again), Text(original)) << form.name;
      ArrayFree(&again);
      ArrayFree(&original);
      PublicEncryptionKeyDelete(back);
    }
    ArrayFree(&text);
  }
}

TEST_F(PublicKeyTest, EveryFormIsReadByTheOpensslCommand) {
  ScratchDir dir;
  struct Check {
    std::vector<std::string> args;  // the file goes last
    std::string pem;
  };
  UByteArray spki{}, pkcs1{}, traditional{}, pkcs8{}, encrypted{};
  ASSERT_EQ(PublicEncryptionKeyToBuffer(key2048, &spki, 1, nullptr), 1);
  ASSERT_EQ(PublicEncryptionKeyPublicKeyToBuffer(key2048, &pkcs1), 1);
  ASSERT_EQ(PublicEncryptionKeyToBuffer(key2048, &traditional, 0, nullptr), 1);
  ASSERT_EQ(PublicEncryptionKeyPrivateKeyToBuffer(key2048, &pkcs8), 1);
  ASSERT_EQ(PublicEncryptionKeyToBuffer(key2048, &encrypted, 0, "correct horse"), 1);
  std::vector<Check> checks = {
      {{"openssl", "pkey", "-pubin", "-noout", "-in"}, Text(spki)},
      {{"openssl", "rsa", "-RSAPublicKey_in", "-noout", "-in"}, Text(pkcs1)},
      {{"openssl", "rsa", "-check", "-noout", "-in"}, Text(traditional)},
      {{"openssl", "rsa", "-check", "-noout", "-in"}, Text(pkcs8)},
      {{"openssl", "rsa", "-check", "-noout", "-passin", "pass:correct horse", "-in"},
       Text(encrypted)},
  };
  for (Check& check : checks) {
    WriteFile(dir.Path("key.pem"), check.pem);
    check.args.push_back(dir.Path("key.pem"));
    EXPECT_EQ(RunTool(check.args, "", dir.Path("out")), 0) << check.pem;
  }
  EXPECT_NE(Text(encrypted).find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
  EXPECT_NE(Text(encrypted).find("DEK-Info: DES-EDE3-CBC,"), std::string::npos);
  // The tool's wrong passphrase fails too: the text really is encrypted.
  WriteFile(dir.Path("key.pem"), Text(encrypted));
  EXPECT_NE(RunTool({"openssl", "rsa", "-check", "-noout", "-passin", "pass:wrong", "-in",
                     dir.Path("key.pem")}),
            0);
  for (UByteArray* t : {&spki, &pkcs1, &traditional, &pkcs8, &encrypted}) ArrayFree(t);
}

TEST_F(PublicKeyTest, PassphraseKeyNeedsTheRightPassphrase) {
  ASSERT_EQ(PublicEncryptionKeyToBuffer(key1024, &a, 0, "s3cret-phrase"), 1);
  std::string pem = Text(a);
  EXPECT_EQ(pem.find("s3cret-phrase"), std::string::npos);
  PublicEncryptionKey* back = Read(pem, 0, "s3cret-phrase");
  ASSERT_NE(back, nullptr) << QVErrorMessage();
  PublicEncryptionKeyDelete(back);
  for (const char* wrong : {"s3cret-phrasf", "", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(Read(pem, 0, wrong), nullptr);
    EXPECT_EQ(QVErrorCode(), QV_ERR_SSL);
    std::string message = QVErrorMessage();
    EXPECT_EQ(message.rfind("SSL error ", 0), 0u) << message;
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
  }
  // A passphrase key read by the tool with the same phrase (PKCS #8 too).
  ScratchDir dir;
  WriteFile(dir.Path("in.pem"), pem);
  ASSERT_EQ(RunTool({"openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-passin",
                     "pass:s3cret-phrase", "-passout", "pass:other phrase", "-in",
                     dir.Path("in.pem")},
                    "", dir.Path("p8.pem")),
            0);
  back = Read(ReadFile(dir.Path("p8.pem")), 0, "other phrase");
  ASSERT_NE(back, nullptr) << QVErrorMessage();
  PublicEncryptionKeyDelete(back);
  // An empty passphrase cannot protect a key.
  EXPECT_EQ(PublicEncryptionKeyToBuffer(key1024, &b, 0, ""), 0);
}

// A protected PKCS #8 key says how many derivation rounds reading it costs;
// texts that ask for more than a million are refused before any are run
// (PBKDF2 with either digest; scrypt within its bound is read).
TEST_F(PublicKeyTest, CostlyKeyDerivationsAreRefusedBeforeTheyRun) {
  ASSERT_EQ(PublicEncryptionKeyToBuffer(key1024, &a, 0, nullptr), 1);
  ScratchDir dir;
  WriteFile(dir.Path("plain.pem"), Text(a));
  struct Case {
    std::vector<std::string> scheme;
    bool accepted;
  };
  const Case cases[] = {
      {{"-v2", "aes-256-cbc", "-iter", "2048"}, true},
      {{"-v2", "aes-256-cbc", "-iter", "1000000"}, true},
      {{"-v2", "aes-256-cbc", "-iter", "1000001"}, false},
      {{"-v2", "aes-128-cbc", "-v2prf", "hmacWithSHA512", "-iter", "1500000"}, false},
      {{"-scrypt", "-scrypt_N", "1024", "-scrypt_r", "8", "-scrypt_p", "1"}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"openssl", "pkcs8", "-topk8", "-passout", "pass:phrase",
                                     "-in", dir.Path("plain.pem")};
    args.insert(args.end(), c.scheme.begin(), c.scheme.end());
    const std::string out = dir.Path("key.p8");
    ASSERT_EQ(RunTool(args, "", out), 0) << c.scheme[0];
    PublicEncryptionKey* back = Read(ReadFile(out), 0, "phrase");
    if (c.accepted) {
      EXPECT_NE(back, nullptr) << c.scheme[c.scheme.size() - 1] << ": " << QVErrorMessage();
    } else {
      EXPECT_EQ(back, nullptr) << c.scheme[c.scheme.size() - 1];
      EXPECT_EQ(QVErrorCode(), QV_ERR_INVALID);
      EXPECT_STREQ(QVErrorMessage(), "key derivation too costly");
    }
    if (back != nullptr) PublicEncryptionKeyDelete(back);
  }
}

TEST_F(PublicKeyTest, BadTextsAndOtherKeyTypesAreRefused) {
  EXPECT_EQ(Read("not a key", 1, nullptr), nullptr);
  EXPECT_EQ(QVErrorCode(), QV_ERR_SSL);
  EXPECT_EQ(Read("", 0, nullptr), nullptr);
  EXPECT_EQ(Read("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", 1, nullptr),
            nullptr);
  ScratchDir dir;
  ASSERT_EQ(RunTool({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1"},
                    "", dir.Path("ec.pem")),
            0);
  EXPECT_EQ(Read(ReadFile(dir.Path("ec.pem")), 0, nullptr), nullptr);
  EXPECT_EQ(QVErrorCode(), QV_ERR_INVALID);
  EXPECT_STREQ(QVErrorMessage(), "not an RSA key");
  EXPECT_EQ(PublicEncryptionKeyGenerate(16), nullptr);
  EXPECT_EQ(QVErrorCode(), QV_ERR_SSL);
  PublicEncryptionKeyDelete(nullptr);
}

// ---- block encryption -----------------------------------------------------------------------

struct BlockCase {
  const char* name;
  int confidential;
  int padding;
};

class PublicBlockTest : public PublicKeyTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(PublicBlockTest, PiecesOfKMinus42RoundTrip) {
  // 1024 bits: k = 128, pieces of 86 bytes.
  for (uint32_t size : {0u, 1u, 86u, 87u, 200u, 1000u, 20000u}) {
    std::vector<uint8_t> input(size);
    for (uint32_t i = 0; i < size; ++i) input[i] = static_cast<uint8_t>(i * 7 + 3);
    UByteArray sealed{}, opened{};
    ASSERT_EQ(PublicEncryptBuffer2(key1024, GetParam().confidential, input.data(), size, &sealed,
                                   GetParam().padding),
              1)
        << QVErrorMessage();
    EXPECT_EQ(sealed.count, (size + 85) / 86 * 128) << size;
    ASSERT_EQ(PublicDecryptBuffer2(key1024, GetParam().confidential, sealed.data, sealed.count,
                                   &opened, GetParam().padding),
              1)
        << QVErrorMessage();
    EXPECT_EQ(Bytes(opened), input) << size;
    ArrayFree(&sealed);
    ArrayFree(&opened);
  }
}

INSTANTIATE_TEST_SUITE_P(Paddings, PublicBlockTest,
                         ::testing::Values(BlockCase{"ConfidentialOaep", 1, 4},
                                           BlockCase{"ConfidentialPkcs1", 1, 1},
                                           BlockCase{"SignedPkcs1", 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PublicKeyTest, ShortFormsChooseThePaddingAndAppend) {
  const char message[] = "two hundred bytes would do but this is enough";
  a.count = 0;
  ArrayGrowExact(&a, 4);
  a.data[0] = 'x';
  a.count = 1;  // results are appended
  ASSERT_EQ(PublicEncryptBuffer(key1024, 1, message, sizeof(message), &a), 1);
  EXPECT_EQ(a.count, 1u + 128u);
  ASSERT_EQ(PublicDecryptBuffer2(key1024, 1, a.data + 1, 128, &b, 4), 1) << "OAEP";
  EXPECT_STREQ(reinterpret_cast<char*>(b.data), message);
  b.count = 0;
  // Signed with the private key: anyone with the public key opens it.
  UByteArray publicText{};
  PublicEncryptionKeyToBuffer(key1024, &publicText, 1, nullptr);
  PublicEncryptionKey* publicOnly = Read(Text(publicText), 1, nullptr);
  ArrayFree(&publicText);
  ASSERT_NE(publicOnly, nullptr);
  a.count = 0;
  ASSERT_EQ(PublicEncryptBuffer(key1024, 0, message, sizeof(message), &a), 1);
  ASSERT_EQ(PublicDecryptBuffer(publicOnly, 0, a.data, a.count, &b), 1) << QVErrorMessage();
  EXPECT_STREQ(reinterpret_cast<char*>(b.data), message);
  // The public half alone cannot open what was sealed for the private one
  // nor sign.
  a.count = 0;
  b.count = 0;
  ASSERT_EQ(PublicEncryptBuffer(publicOnly, 1, message, sizeof(message), &a), 1);
  EXPECT_EQ(PublicDecryptBuffer(publicOnly, 1, a.data, a.count, &b), 0);
  EXPECT_EQ(PublicEncryptBuffer(publicOnly, 0, message, sizeof(message), &b), 0);
  PublicEncryptionKeyDelete(publicOnly);
  // OAEP cannot "encrypt" with the private key.
  EXPECT_EQ(PublicEncryptBuffer2(key1024, 0, message, sizeof(message), &b, 4), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERR_SSL);
}

TEST_F(PublicKeyTest, EveryFailedDecryptionGivesTheSameAnswer) {
  const char message[] = "attack at dawn";
  for (int padding : {1, 4}) {
    a.count = 0;
    ASSERT_EQ(PublicEncryptBuffer2(key1024, 1, message, sizeof(message), &a, padding), 1);
    struct Damage {
      const char* name;
      uint32_t length;
      int flip;  // byte to change, or -1
    } damages[] = {{"flipped first byte", 128, 0},
                   {"flipped last byte", 128, 127},
                   {"short piece", 100, -1}};
    for (const Damage& damage : damages) {
      std::vector<uint8_t> bad(a.data, a.data + a.count);
      if (damage.flip >= 0) bad[damage.flip] ^= 0x5A;
      b.count = 0;
      EXPECT_EQ(PublicDecryptBuffer2(key1024, 1, bad.data(), damage.length, &b, padding), 0);
      EXPECT_EQ(QVErrorCode(), QV_ERR_SSL) << damage.name;
      EXPECT_STREQ(QVErrorMessage(), "SSL error: decryption failed") << damage.name;
      EXPECT_EQ(b.count, 0u);
    }
  }
}

// ---- signatures ----------------------------------------------------------------------------

struct DigestCase {
  const char* name;
  int type;
  const char* tool;  // openssl dgst option
  const char* evp;   // digest name for the check
};

class PublicSignatureTest : public PublicKeyTest,
                            public ::testing::WithParamInterface<DigestCase> {};

TEST_P(PublicSignatureTest, SignaturesVerifyBothWaysWithTheOpensslCommand) {
  ScratchDir dir;
  const std::string message = "The quick brown fox jumps over the lazy dog\n";
  WriteFile(dir.Path("message"), message);
  UByteArray text{};
  ASSERT_EQ(PublicEncryptionKeyToBuffer(key2048, &text, 1, nullptr), 1);
  WriteFile(dir.Path("public.pem"), Text(text));
  text.count = 0;
  ASSERT_EQ(PublicEncryptionKeyPrivateKeyToBuffer(key2048, &text), 1);
  WriteFile(dir.Path("private.pem"), Text(text));
  ArrayFree(&text);

  // Ours, checked by the tool.
  ASSERT_EQ(PublicSignBufferExt(key2048, GetParam().type, message.data(),
                                static_cast<uint32_t>(message.size()), &a),
            1)
      << QVErrorMessage();
  EXPECT_EQ(a.count, 256u);
  WriteFile(dir.Path("ours.sig"), std::string(reinterpret_cast<char*>(a.data), a.count));
  EXPECT_EQ(RunTool({"openssl", "dgst", GetParam().tool, "-verify", dir.Path("public.pem"),
                     "-signature", dir.Path("ours.sig"), dir.Path("message")}),
            0);

  // The tool's, checked by us.
  ASSERT_EQ(RunTool({"openssl", "dgst", GetParam().tool, "-sign", dir.Path("private.pem"),
                     "-out", dir.Path("tool.sig"), dir.Path("message")}),
            0);
  std::string theirs = ReadFile(dir.Path("tool.sig"));
  EXPECT_EQ(PublicVerifySignatureExt(key2048, GetParam().type, message.data(),
                                     static_cast<uint32_t>(message.size()), theirs.data(),
                                     static_cast<uint32_t>(theirs.size())),
            1);
  // PKCS #1 v1.5 is deterministic: both signatures are the same bytes.
  EXPECT_EQ(theirs, std::string(reinterpret_cast<char*>(a.data), a.count));

  // Over the digest value computed apart.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  ASSERT_EQ(EVP_Digest(message.data(), message.size(), digest, &digestLength,
                       EVP_get_digestbyname(GetParam().evp), nullptr),
            1);
  EXPECT_EQ(PublicVerifySignature(key2048, GetParam().type, digest, digestLength, a.data, a.count),
            1);
  ASSERT_EQ(PublicSignBuffer(key2048, GetParam().type, digest, digestLength, &b), 1)
      << QVErrorMessage();
  EXPECT_EQ(Bytes(b), Bytes(a));

  // A changed message or signature is invalid, and not an error of the
  // SSL library.
  std::string changed = message;
  changed[4] ^= 1;
  EXPECT_EQ(PublicVerifySignatureExt(key2048, GetParam().type, changed.data(),
                                     static_cast<uint32_t>(changed.size()), a.data, a.count),
            0);
  a.data[10] ^= 1;
  EXPECT_EQ(PublicVerifySignature(key2048, GetParam().type, digest, digestLength, a.data, a.count),
            0);
  EXPECT_EQ(PublicVerifySignatureExt(key2048, GetParam().type, message.data(),
                                     static_cast<uint32_t>(message.size()), a.data, a.count),
            0);
  // A digest value of the wrong length cannot be signed.
  EXPECT_EQ(PublicSignBuffer(key2048, GetParam().type, digest, digestLength - 1, &b), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERR_SSL);
}

INSTANTIATE_TEST_SUITE_P(Digests, PublicSignatureTest,
                         ::testing::Values(DigestCase{"Sha1", 0, "-sha1", "SHA1"},
                                           DigestCase{"Ripemd160", 1, "-ripemd160", "RIPEMD160"},
                                           DigestCase{"Md5", 2, "-md5", "MD5"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PublicKeyTest, ExtSignatureVerifiesAsADigestSignature) {
  const char message[] = "abc";
  ASSERT_EQ(PublicSignBufferExt(key1024, 0, message, 3, &a), 1);
  // SHA-1 of "abc" (FIPS 180 test vector).
  const uint8_t sha1[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                            0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
  EXPECT_EQ(PublicVerifySignature(key1024, 0, sha1, sizeof(sha1), a.data, a.count), 1);
}

TEST_F(PublicKeyTest, UnknownDigestTypeIsAFault) {
  EXPECT_DEATH(PublicSignBufferExt(key1024, 3, "x", 1, &a), "FALSE");
}

}  // namespace
