// X509 certificates and revocation lists: every text compared with what
// the openssl command prints for the same file, caching, certificates
// taken from SSL channels (and outliving them), and failing loads.
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>

#include <cstring>
#include <string>
#include <thread>

#include "support/tls.h"
#include "support/tool.h"

namespace {

using qvtest::ReadFile;
using qvtest::RunTool;
using qvtest::TestPki;

// Shared by both suites and made lazily on first suite setup; every test takes its certificate,
// key and bundle paths from it.
TestPki* pki = nullptr;

class X509Test : public ::testing::Test {
 protected:
  // Runs once per suite, so it runs for X509Test and again for X509FileTest. The library is
  // initialised first, and SSLInit must report 1 before any certificate is made.
  static void SetUpTestSuite() {
    QVLibInit("/usr/bin/x509_test");
    ASSERT_EQ(SSLInit(), 1);
    // The null check makes the second suite reuse the files the first one made, rather than making
    // a second set.
    if (pki == nullptr) pki = new TestPki();
  }
  void SetUp() override {
    // Skips rather than fails when the openssl command could not build the files, since every
    // comparison below depends on them.
    if (!pki->ok()) GTEST_SKIP() << "the openssl command could not make test certificates";
  }
};

// What `openssl <command> -noout <option> -in file` prints, without the
// trailing newline and without a "name=" prefix.
std::string ToolSays(const std::string& command, const std::vector<std::string>& options,
                     const std::string& file) {
  std::vector<std::string> args = {"openssl", command, "-noout"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"-in", file});
  std::string out = pki->Path("tool.out");
  // A failed command yields a marker instead of empty text, so the mismatch message shows that the
  // tool failed.
  if (RunTool(args, "", out) != 0) return "<tool failed>";
  std::string text = ReadFile(out);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // `rfind(prefix, 0) == 0` is a starts-with test, and only the first matching label is cut. For
  // example, "serial=1234ABCD" becomes "1234ABCD". Both spellings of the MD5 label are accepted.
  for (const char* prefix : {"notBefore=", "notAfter=", "serial=", "subject=", "issuer=",
                             "md5 Fingerprint=", "MD5 Fingerprint="}) {
    if (text.rfind(prefix, 0) == 0) return text.substr(std::strlen(prefix));
  }
  return text;
}

// The "Version: 3 (0x2)" line of the text form, as "3".
std::string ToolVersion(const std::string& file) {
  std::string text = ToolSays("x509", {"-text"}, file);
  size_t at = text.find("Version: ");
  // Nine characters skip "Version: ", and one character is kept, so "Version: 3 (0x2)" gives "3".
  // Only single-digit versions are handled.
  return at == std::string::npos ? "<none>" : text.substr(at + 9, 1);
}

struct CertificateCase {
  const char* name;
  // This is a pointer to a TestPki member rather than a path, because the paths do not exist until
  // the suite has made `pki`. It is resolved at run time with `pki->*`.
  std::string TestPki::*file;
  const char* signature;
  const char* publicKey;
};

class X509FileTest : public X509Test, public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(X509FileTest, TextsMatchTheOpensslCommand) {
  const std::string& file = pki->*(GetParam().file);
  X509Certificate* certificate = X509CertificateLoad(file.c_str());
  ASSERT_NE(certificate, nullptr) << QVErrorMessage();
  // With this option the names print as comma-and-space separated fields, such as "C=FR, O=Acme,
  // CN=localhost".
  const std::string nameopt = "sep_comma_plus_space";
  EXPECT_EQ(X509CertificateHash(certificate), ToolSays("x509", {"-hash"}, file));
  EXPECT_EQ(X509CertificateFingerprint(certificate),
            ToolSays("x509", {"-fingerprint", "-md5"}, file));
  EXPECT_EQ(X509CertificateSerial(certificate), ToolSays("x509", {"-serial"}, file));
  EXPECT_EQ(X509CertificateValidStart(certificate), ToolSays("x509", {"-startdate"}, file));
  EXPECT_EQ(X509CertificateValidEnd(certificate), ToolSays("x509", {"-enddate"}, file));
  EXPECT_EQ(X509CertificateSubjectName(certificate),
            ToolSays("x509", {"-subject", "-nameopt", nameopt}, file));
  EXPECT_EQ(X509CertificateIssuerName(certificate),
            ToolSays("x509", {"-issuer", "-nameopt", nameopt}, file));
  EXPECT_EQ(X509CertificateVersion(certificate), ToolVersion(file));
  // The whole file is compared, trailing newline included, because ReadFile's text is not trimmed
  // here.
  EXPECT_EQ(X509CertificatePEM(certificate), ReadFile(file));
  EXPECT_STREQ(X509CertificateSignatureAlgorithm(certificate), GetParam().signature);
  EXPECT_STREQ(X509CertificatePublicKeyAlgorithm(certificate), GetParam().publicKey);

  // Forms fixed by the texts themselves.
  std::string hash = X509CertificateHash(certificate);
  // The subject hash is 8 lowercase hex digits.
  EXPECT_EQ(hash.size(), 8u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string fingerprint = X509CertificateFingerprint(certificate);
  // 16 MD5 bytes give 32 uppercase hex digits plus 15 colons, which is 47 characters.
  ASSERT_EQ(fingerprint.size(), 47u);
  for (size_t i = 0; i < fingerprint.size(); ++i) {
    // Positions 2, 5, … 44 hold the 15 separators, and every other position holds a hex digit.
    if (i % 3 == 2) {
      EXPECT_EQ(fingerprint[i], ':');
    } else {
      EXPECT_NE(std::string("0123456789ABCDEF").find(fingerprint[i]), std::string::npos);
    }
  }
  X509CertificateDelete(certificate);
}

// The signature algorithm follows the signer's key and the public key algorithm follows the
// subject's key. That is why the EC client still shows an RSA signature.
INSTANTIATE_TEST_SUITE_P(
    Files, X509FileTest,
    ::testing::Values(
        CertificateCase{"Authority", &TestPki::ca, "sha256WithRSAEncryption", "rsaEncryption"},
        CertificateCase{"Server", &TestPki::server, "sha256WithRSAEncryption", "rsaEncryption"},
        CertificateCase{"EcClient", &TestPki::client, "sha256WithRSAEncryption",
                        "id-ecPublicKey"}),
    [](const auto& info) { return std::string(info.param.name); });

// A second call returning the very same pointer shows that each text is built once and stored with
// the certificate.
TEST_F(X509Test, EachTextIsMadeOnceAndKept) {
  X509Certificate* certificate = X509CertificateLoad(pki->server.c_str());
  ASSERT_NE(certificate, nullptr);
  using Getter = const char* (*)(X509Certificate*);
  Getter getters[] = {X509CertificateHash,          X509CertificateFingerprint,
                      X509CertificateVersion,       X509CertificateSerial,
                      X509CertificateValidStart,    X509CertificateValidEnd,
                      X509CertificatePEM,           X509CertificateIssuerName,
                      X509CertificateSubjectName,   X509CertificateSignatureAlgorithm,
                      X509CertificatePublicKeyAlgorithm};
  for (Getter get : getters) {
    const char* first = get(certificate);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(get(certificate), first);
  }
  // These values are fixed by how TestPki made the server certificate.
  EXPECT_STREQ(X509CertificateSerial(certificate), "1234ABCD");
  EXPECT_STREQ(X509CertificateSubjectName(certificate), "C=FR, O=Acme, CN=localhost");
  X509CertificateDelete(certificate);
}

TEST_F(X509Test, VersionOneCertificateSaysOne) {
  std::string file = pki->Path("v1.pem");
  // A certificate signed from a request without extensions is version 1.
  ASSERT_EQ(RunTool({"openssl", "x509", "-req", "-in", pki->server + ".csr", "-signkey",
                     pki->serverKey, "-days", "1", "-out", file}),
            0);
  X509Certificate* certificate = X509CertificateLoad(file.c_str());
  ASSERT_NE(certificate, nullptr);
  EXPECT_EQ(X509CertificateVersion(certificate), ToolVersion(file));
  EXPECT_STREQ(X509CertificateVersion(certificate), "1");
  X509CertificateDelete(certificate);
  // A self-signed authority made by the request tool carries extensions.
  certificate = X509CertificateLoad(pki->ca.c_str());
  EXPECT_STREQ(X509CertificateVersion(certificate), "3");
  X509CertificateDelete(certificate);
}

// Neither a key file nor a missing file holds a certificate. Each must fail with the SSL error
// code and a message starting "SSL error ".
TEST_F(X509Test, LoadsThatFindNoCertificateFail) {
  for (const std::string& file : {pki->serverKey, pki->Path("absent.pem")}) {
    EXPECT_EQ(X509CertificateLoad(file.c_str()), nullptr) << file;
    EXPECT_EQ(QVErrorCode(), QV_ERR_SSL);
    EXPECT_EQ(std::string(QVErrorMessage()).rfind("SSL error ", 0), 0u) << QVErrorMessage();
    EXPECT_EQ(X509CertificateRevocationListLoad(file.c_str()), nullptr) << file;
    EXPECT_EQ(std::string(QVErrorMessage()).rfind("SSL error ", 0), 0u) << QVErrorMessage();
  }
  // A revocation list is not a certificate, nor the other way round.
  EXPECT_EQ(X509CertificateRevocationListLoad(pki->ca.c_str()), nullptr);
}

TEST_F(X509Test, RevocationListHashAndFingerprintMatchTheOpensslCommand) {
  std::string config = pki->Path("ca.cnf");
  std::string index = pki->Path("index.txt");
  // `openssl ca -gencrl` needs a database file. An empty index gives a list with no revoked
  // entries.
  qvtest::WriteFile(index, "");
  qvtest::WriteFile(config, "[ca]\ndefault_ca = own\n[own]\ndatabase = " + index +
                                "\ndefault_md = sha256\ndefault_crl_days = 7\n");
  std::string crl = pki->Path("crl.pem");
  ASSERT_EQ(RunTool({"openssl", "ca", "-gencrl", "-config", config, "-keyfile", pki->caKey,
                     "-cert", pki->ca, "-out", crl}),
            0);
  X509CertificateRevocationList* list = X509CertificateRevocationListLoad(crl.c_str());
  ASSERT_NE(list, nullptr) << QVErrorMessage();
  const char* hash = X509CertificateRevocationListHash(list);
  EXPECT_EQ(hash, ToolSays("crl", {"-hash"}, crl));
  // The issuer is the authority: its subject hash.
  EXPECT_EQ(hash, ToolSays("x509", {"-hash"}, pki->ca));
  const char* fingerprint = X509CertificateRevocationListFingerprint(list);
  ASSERT_NE(fingerprint, nullptr);
  EXPECT_EQ(fingerprint, ToolSays("crl", {"-fingerprint", "-md5"}, crl));
  // As with certificates, repeated calls return the stored pointers.
  EXPECT_EQ(X509CertificateRevocationListHash(list), hash);
  EXPECT_EQ(X509CertificateRevocationListFingerprint(list), fingerprint);
  X509CertificateRevocationListDelete(list);
}

// ---- certificates from channels --------------------------------------------------------------

TEST_F(X509Test, ChannelCertificatesOutliveTheirChannel) {
  // These are declared outside the block so they survive after the channel pair is gone.
  X509Certificate* peer = nullptr;
  X509Certificate* own = nullptr;
  X509Certificate* clientPeer = nullptr;
  {
    // The pair lives only inside this block.
    qvtest::ChannelPair pair;
    ASSERT_TRUE(qvtest::MakePair(&pair, 5000));
    ASSERT_EQ(LoadServerSSLCertEx(pair.server, pki->serverBundle.c_str()), 1);
    // The client is given only a trust path and no certificate of its own, so later it presents
    // none.
    ASSERT_EQ(SetVerifyCertPathEx(pair.client, pki->trust.c_str()), 1);  // own, certificate-less
    int serverOk = 0;
    // A handshake needs both ends at once, so the server side runs on a thread. `serverOk` is read
    // only after join.
    std::thread server([&] { serverOk = ChannelStartSSL(pair.server, 0); });
    ASSERT_EQ(ChannelStartSSL(pair.client, 1), 1) << QVErrorMessage();
    server.join();
    ASSERT_EQ(serverOk, 1);

    peer = X509CertificateGetChannelPeerCertificate(pair.client);
    ASSERT_NE(peer, nullptr) << QVErrorMessage();
    own = X509CertificateGetChannelCertificate(pair.server);
    ASSERT_NE(own, nullptr) << QVErrorMessage();

    // The client sent no certificate, so the server has no peer certificate and the call fails
    // with QV_ERR_SSL.
    EXPECT_EQ(X509CertificateGetChannelPeerCertificate(pair.server), nullptr);
    EXPECT_EQ(QVErrorCode(), QV_ERR_SSL);
    EXPECT_STREQ(QVErrorMessage(), "peer did not present a certificate");
    EXPECT_EQ(X509CertificateGetChannelCertificate(pair.client), nullptr);
    EXPECT_STREQ(QVErrorMessage(), "we did not present a certificate");
    // The file copy is loaded inside the block only to be compared afterwards.
    clientPeer = X509CertificateLoad(pki->server.c_str());
  }
  // The channels are closed; the records stand on their own.
  X509Certificate* file = clientPeer;
  ASSERT_NE(file, nullptr);
  // `peer` and `own` are the same server certificate, seen from each end, so both must match the
  // file's fingerprint.
  EXPECT_STREQ(X509CertificateFingerprint(peer), X509CertificateFingerprint(file));
  EXPECT_STREQ(X509CertificateFingerprint(own), X509CertificateFingerprint(file));
  EXPECT_STREQ(X509CertificateSubjectName(peer), "C=FR, O=Acme, CN=localhost");
  EXPECT_STREQ(X509CertificatePEM(own), X509CertificatePEM(file));
  X509CertificateDelete(peer);
  X509CertificateDelete(own);
  X509CertificateDelete(file);

  // The handshake never starts on this channel, so both getters must refuse it with the same
  // message.
  Channel* clear = ChannelNew(-1, -1);
  EXPECT_EQ(X509CertificateGetChannelPeerCertificate(clear), nullptr);
  EXPECT_STREQ(QVErrorMessage(), "channel is not in SSL mode");
  EXPECT_EQ(X509CertificateGetChannelCertificate(clear), nullptr);
  EXPECT_STREQ(QVErrorMessage(), "channel is not in SSL mode");
  ChannelClose(clear);
}

}  // namespace
