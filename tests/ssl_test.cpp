// SSL on channels: real TLS over loopback between two qvlib channels and
// against the openssl command's client and server, TLS 1.2 and 1.3,
// client certificates, verification against a trust directory, silent,
// closing and babbling peers, leaving SSL for clear text, large transfers
// and many threads at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <qvlib/qvlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/drain.h"
#include "support/listener.h"
#include "support/tls.h"
#include "support/tool.h"

namespace {

using qvtest::ChannelPair;
using qvtest::MakePair;
using qvtest::TestPki;

// Created once by the first suite setup that finds it null and shared by every SslTest-derived
// suite. It is never deleted, so later suites reuse it.
TestPki* pki = nullptr;

class SslTest : public ::testing::Test {
 protected:
  // Runs once for each suite derived from SslTest. The process-wide server certificate and trust
  // path are loaded only when the PKI was made; otherwise SetUp skips every test.
  static void SetUpTestSuite() {
    QVLibInit("/usr/bin/ssl_test");
    ASSERT_EQ(SSLInit(), 1) << QVErrorMessage();
    // The null check keeps later suites from making a second PKI.
    if (pki == nullptr) pki = new TestPki();
    if (pki->ok()) {
      ASSERT_EQ(LoadServerSSLCert(pki->serverBundle.c_str()), 1) << QVErrorMessage();
      ASSERT_EQ(SetVerifyCertPath(pki->trust.c_str()), 1) << QVErrorMessage();
    }
  }
  void SetUp() override {
    if (!pki->ok()) GTEST_SKIP() << "the openssl command could not make test certificates";
  }
};

// Casts the channel's own context for direct OpenSSL calls. The pointer is null until a
// per-channel loader such as SetVerifyCertPathEx gives the channel a context.
SSL_CTX* ContextOf(Channel* channel) { return static_cast<SSL_CTX*>(channel->sslContext); }

// Pins a channel's own context (created by loading the trust store into it)
// to one protocol version.
void PinVersion(Channel* channel, int version) {
  ASSERT_EQ(SetVerifyCertPathEx(channel, pki->trust.c_str()), 1) << QVErrorMessage();
  // Min and max set to the same version leave the handshake a single version to offer. Only this
  // channel's context changes; the process-wide one is untouched.
  SSL_CTX_set_min_proto_version(ContextOf(channel), version);
  SSL_CTX_set_max_proto_version(ContextOf(channel), version);
}

struct Outcome {
  int client = 0;
  int server = 0;
  std::string clientError;
  std::string serverError;
};

// Both handshakes at once. A side that fails shuts its socket so that the
// other is not left waiting for its time-out.
Outcome Handshake(ChannelPair& pair) {
  Outcome outcome;
  // The server's handshake runs in its own thread because each side blocks until it gets the
  // other's messages. Doing both in one thread would never finish.
  std::thread server([&] {
    outcome.server = ChannelStartSSL(pair.server, 0);
    if (!outcome.server) {
      outcome.serverError = QVErrorMessage();
      shutdown(static_cast<int>(pair.server->handle), SHUT_RDWR);
    }
  });
  outcome.client = ChannelStartSSL(pair.client, 1);
  if (!outcome.client) {
    outcome.clientError = QVErrorMessage();
    shutdown(static_cast<int>(pair.client->handle), SHUT_RDWR);
  }
  server.join();
  return outcome;
}

std::string ReadLine(Channel* channel) {
  UByteArray line{};
  std::string text;
  // A failed read returns the error message in angle brackets, so it shows up in the EXPECT_EQ
  // output instead of an empty string.
  if (ChannelReadLine(channel, &line, 0)) text.assign(reinterpret_cast<char*>(line.data), line.count);
  else text = "<" + std::string(QVErrorMessage()) + ">";
  ArrayFree(&line);
  return text;
}

// The text of the pending error's outermost frame (the last context added).
std::string OuterFrame() {
  std::string text;
  // The callback runs once per frame and overwrites text each time, so the last frame reported is
  // kept. A null frame leaves an empty string.
  QVErrorEnumerateStack(
      [](void* arg, const char* frame, const char*, const char*, const char*, uint32_t) {
        *static_cast<std::string*>(arg) = frame != nullptr ? frame : "";
      },
      &text);
  return text;
}

void WriteLine(Channel* channel, const std::string& text) {
  // Adds the newline that ReadLine on the other side waits for, and flushes because written bytes
  // stay in the channel's buffer until then.
  ASSERT_EQ(ChannelWriteString(channel, (text + "\n").c_str()), 1) << QVErrorMessage();
  ASSERT_EQ(ChannelFlush(channel), 1) << QVErrorMessage();
}

// ---- qvlib against qvlib ---------------------------------------------------------------------

struct VersionCase {
  const char* name;
  int version;
  size_t sessionIdBytes;  // what a full handshake of that version gives
};

class SslVersionTest : public SslTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(SslVersionTest, HandshakeCarriesLinesBothWaysAndAnswersQueries) {
  ChannelPair pair;
  ASSERT_TRUE(MakePair(&pair, 5000)) << QVErrorMessage();
  PinVersion(pair.client, GetParam().version);
  Outcome outcome = Handshake(pair);
  ASSERT_EQ(outcome.client, 1) << outcome.clientError;
  ASSERT_EQ(outcome.server, 1) << outcome.serverError;

  // Only the client is pinned, and the server agrees to the single version that client offers.
  EXPECT_EQ(SSL_version(static_cast<SSL*>(pair.client->ssl)), GetParam().version);
  for (Channel* side : {pair.client, pair.server}) {
    EXPECT_EQ(ChannelIsSSL(side), 1);
    EXPECT_STREQ(ChannelGetSSLVersion(side), "UNKNOWN");  // TLS of any version
    EXPECT_GE(ChannelGetSSLCipherBits(side), 128);
    ASSERT_NE(ChannelGetSSLCipherName(side), nullptr);
    char info[200];
    ASSERT_EQ(ChannelGetSSLCipherInfo(side, info, sizeof(info)), 1);
    // The cipher info text must begin with the cipher name.
    EXPECT_EQ(std::string(info).rfind(ChannelGetSSLCipherName(side), 0), 0u) << info;
    char cut[8];
    // An 8-byte buffer gets the first 7 characters plus the terminator, and the call still returns
    // 1.
    ASSERT_EQ(ChannelGetSSLCipherInfo(side, cut, sizeof(cut)), 1);
    EXPECT_EQ(std::string(cut), std::string(info).substr(0, 7));
  }
  EXPECT_EQ(ChannelGetSSLCipherBits(pair.client), ChannelGetSSLCipherBits(pair.server));
  EXPECT_STREQ(ChannelGetSSLCipherName(pair.client), ChannelGetSSLCipherName(pair.server));
  // Once SSL is active, the channel's memory size is expected to be the Channel structure plus
  // 65536 bytes.
  EXPECT_EQ(ChannelGetMemorySize(pair.client), sizeof(Channel) + 65536);

  // A TLS 1.2 client names its ticket's session with 32 bytes: the text
  // needs 66 bytes.
  if (GetParam().sessionIdBytes != 0) {
    // For 32 id bytes, need is 2 * 32 + 2 = 66. A size of 65 is refused with 0, 66 succeeds, and
    // the text is 64 lowercase hex digits.
    size_t need = 2 * GetParam().sessionIdBytes + 2;
    std::vector<char> id(need, 'x');
    EXPECT_EQ(ChannelGetSSLSessionId(pair.client, id.data(), static_cast<uint32_t>(need - 1)), 0);
    ASSERT_EQ(ChannelGetSSLSessionId(pair.client, id.data(), static_cast<uint32_t>(need)), 1);
    std::string text = id.data();
    EXPECT_EQ(text.size(), 2 * GetParam().sessionIdBytes);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  }

  WriteLine(pair.client, "hello from the client");
  EXPECT_EQ(ReadLine(pair.server), "hello from the client");
  WriteLine(pair.server, "hello from the server");
  EXPECT_EQ(ReadLine(pair.client), "hello from the server");

  // Fresh keys mid-stream, asked for by the server (a renegotiation on TLS
  // 1.2, whose servers refuse one that a client asks for; a key update on
  // TLS 1.3). The exchange runs inside the reads and writes of both sides.
  EXPECT_EQ(ChannelRenegotiateSSL(pair.server), 1) << QVErrorMessage();
  WriteLine(pair.server, "after new keys");
  EXPECT_EQ(ReadLine(pair.client), "after new keys");
  std::string atServer;
  // The server's read runs in a thread while the client writes, so neither side blocks waiting for
  // the other's part of the new-key exchange.
  std::thread server([&] { atServer = ReadLine(pair.server); });
  WriteLine(pair.client, "answer");
  server.join();
  EXPECT_EQ(atServer, "answer");
  WriteLine(pair.server, "done");
  EXPECT_EQ(ReadLine(pair.client), "done");
  // Only a TLS 1.2 renegotiation is counted here; the TLS 1.3 case is not checked.
  if (GetParam().version == TLS1_2_VERSION) {
    EXPECT_GE(SSL_num_renegotiations(static_cast<SSL*>(pair.server->ssl)), 1);
  }
}

// Only the TLS 1.2 case checks the session id. A size of 0 skips that block for TLS 1.3.
INSTANTIATE_TEST_SUITE_P(Versions, SslVersionTest,
                         ::testing::Values(VersionCase{"Tls12", TLS1_2_VERSION, 32},
                                           VersionCase{"Tls13", TLS1_3_VERSION, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// TLS 1.0 is a TLS version too: "UNKNOWN". The system's policy forbids it,
// so both sides lower it in their own contexts.
TEST_F(SslTest, Tls10IsAnUnknownVersion) {
  ChannelPair pair;
  ASSERT_TRUE(MakePair(&pair, 5000));
  // Both sides get contexts of their own, so the lowered limits below do not touch the
  // process-wide context used by other tests.
  ASSERT_EQ(LoadServerSSLCertEx(pair.server, pki->serverBundle.c_str()), 1);
  ASSERT_EQ(SetVerifyCertPathEx(pair.client, pki->trust.c_str()), 1);
  for (Channel* side : {pair.client, pair.server}) {
    // Security level 0, in the context and in the cipher string, lets the old protocol and its
    // ciphers be chosen. Min and max then pin TLS 1.0.
    SSL_CTX_set_security_level(ContextOf(side), 0);
    SSL_CTX_set_cipher_list(ContextOf(side), "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ContextOf(side), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ContextOf(side), TLS1_VERSION);
  }
  Outcome outcome = Handshake(pair);
  // When the SSL library cannot do TLS 1.0 at all, the handshake fails and the test is skipped
  // instead of failed.
  if (outcome.client != 1) GTEST_SKIP() << "TLS 1.0 not available: " << outcome.clientError;
  EXPECT_EQ(SSL_version(static_cast<SSL*>(pair.client->ssl)), TLS1_VERSION);
  EXPECT_STREQ(ChannelGetSSLVersion(pair.client), "UNKNOWN");
  WriteLine(pair.client, "old");
  EXPECT_EQ(ReadLine(pair.server), "old");
}

TEST_F(SslTest, VerifiesTheServerAgainstTheTrustStore) {
  ChannelPair pair;
  ASSERT_TRUE(MakePair(&pair, 5000));
  Outcome outcome = Handshake(pair);
  ASSERT_EQ(outcome.client, 1) << outcome.clientError;
  char issuer[256];
  char subject[256];
  // One size covers both buffers. The call returns 1 when the server's chain verifies against the
  // trust path loaded in the suite setup.
  EXPECT_EQ(ChannelVerifyCertSSL(pair.client, sizeof(issuer), issuer, subject), 1)
      << QVErrorMessage();
  EXPECT_STREQ(issuer, "/C=FR/O=Acme/CN=Test CA");
  EXPECT_STREQ(subject, "/C=FR/O=Acme/CN=localhost");
  // Names are cut to the size given; a missing buffer is skipped.
  char shortSubject[8];
  // With 8 bytes, the subject keeps only the first element, 5 characters, because the next element
  // would not fit with the terminator. The null issuer buffer is simply not written.
  EXPECT_EQ(ChannelVerifyCertSSL(pair.client, sizeof(shortSubject), nullptr, shortSubject), 1);
  EXPECT_STREQ(shortSubject, "/C=FR");  // whole elements only
  // The client sent no certificate.
  EXPECT_EQ(ChannelVerifyCertSSL(pair.server, sizeof(issuer), issuer, subject), 0);

  UByteArray value{};
  // Finds the CN field in the subject text filled above.
  EXPECT_EQ(ChannelCertNameGetElement(&value, subject, "CN"), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(value.data), value.count), "localhost");
  ArrayFree(&value);
}

// A server channel that wants SSL gets its handshake from the accept itself.
TEST_F(SslTest, ServerAcceptStartsSslWhenTheChannelWantsIt) {
  // Port 0 lets the system pick. The real port is read back into endpoint for the client.
  TCPServer* server = TCPServerOpen(TCPAddrLocal(FAMILY_IPV4, 0));
  ASSERT_NE(server, nullptr) << QVErrorMessage();
  TCPAddr endpoint;
  ASSERT_EQ(TCPServerGetAddr(server, &endpoint), 1);
  Channel* accepted = ChannelNew(5000, 5000);
  // Setting SSL on a channel that is not connected yet marks it as wanting SSL, so the accept runs
  // the server handshake before it returns.
  ASSERT_EQ(ChannelSetSSL(accepted, 1), 1) << QVErrorMessage();
  int32_t acceptResult = 0;
  std::string acceptError;
  // The accept runs in a thread because its handshake waits for the client's, which happens inside
  // ChannelConnect below.
  std::thread acceptor([&] {
    acceptResult = TCPServerAccept(server, accepted);
    if (!acceptResult) acceptError = QVErrorMessage();
  });
  Channel* client = ChannelNew(5000, 5000);
  ASSERT_EQ(ChannelSetSSL(client, 1), 1);
  const int32_t connected = ChannelConnect(client, &endpoint);
  // The message is copied right after the call, before another call can set a new error.
  const std::string clientError = connected ? "" : QVErrorMessage();
  acceptor.join();
  ASSERT_EQ(connected, 1) << clientError;
  ASSERT_EQ(acceptResult, 1) << acceptError;
  EXPECT_EQ(ChannelIsSSL(accepted), 1);
  EXPECT_EQ(ChannelIsSSL(client), 1);
  ASSERT_EQ(ChannelWriteString(client, "over tls\n"), 1);
  ASSERT_EQ(ChannelFlush(client), 1);
  EXPECT_EQ(ReadLine(accepted), "over tls");
  ChannelClose(client);
  ChannelClose(accepted);
  TCPServerClose(server);
}

TEST_F(SslTest, UnknownAuthorityFailsVerificationWithTheLibraryText) {
  ChannelPair pair;
  ASSERT_TRUE(MakePair(&pair, 5000));
  // The server presents a certificate from an authority missing from the trust path. The handshake
  // still succeeds because this client does not require verification.
  ASSERT_EQ(LoadServerSSLCertEx2(pair.server, pki->stranger.c_str(), QV_SSL_FILETYPE_PEM,
                                 pki->strangerKey.c_str(), QV_SSL_FILETYPE_PEM),
            1)
      << QVErrorMessage();
  Outcome outcome = Handshake(pair);
  ASSERT_EQ(outcome.client, 1) << outcome.clientError;  // no verification asked
  char subject[256];
  // Verification fails with -1 and the SSL library's reason in the message, yet the subject is
  // still filled in.
  EXPECT_EQ(ChannelVerifyCertSSL(pair.client, sizeof(subject), nullptr, subject), -1);
  EXPECT_EQ(QVErrorCode(), QV_ERR_SSL);
  EXPECT_STREQ(QVErrorMessage(),
               "SSL certificate verification failed: unable to get local issuer certificate");
  EXPECT_STREQ(subject, "/C=DE/O=Elsewhere/CN=stranger");
}

TEST_F(SslTest, RequiredServerCertificateStopsTheHandshakeOnAnUnknownAuthority) {
  ChannelPair pair;
  ASSERT_TRUE(MakePair(&pair, 5000));
  // The bundle file does not exist yet, so the load fails. It is then written as certificate
  // followed by key and loads.
  ASSERT_EQ(LoadServerSSLCertEx(pair.server, pki->Path("stranger-bundle.pem").c_str()), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERR_SSL);
  qvtest::WriteFile(pki->Path("stranger-bundle.pem"),
                    qvtest::ReadFile(pki->stranger) + qvtest::ReadFile(pki->strangerKey));
  ASSERT_EQ(LoadServerSSLCertEx(pair.server, pki->Path("stranger-bundle.pem").c_str()), 1)
      << QVErrorMessage();
  // With a certificate required, the client verifies during the handshake, so an unknown authority
  // stops the handshake itself.
  ChannelRequireCertSSL(pair.client, 1);
  Outcome outcome = Handshake(pair);
  EXPECT_EQ(outcome.client, 0);
  EXPECT_NE(outcome.clientError.find("certificate verify failed"), std::string::npos)
      << outcome.clientError;
  EXPECT_EQ(ChannelIsSSL(pair.client), 0);
  EXPECT_EQ(ChannelConnected(pair.client), 1);  // still connected, in clear
}

struct ClientCertCase {
  const char* name;
  bool clientHasCertificate;
};

class SslClientCertTest : public SslTest, public ::testing::WithParamInterface<ClientCertCase> {};

TEST_P(SslClientCertTest, ServerThatRequiresOneGetsItOrFails) {
  ChannelPair pair;
  ASSERT_TRUE(MakePair(&pair, 5000));
  ASSERT_EQ(LoadServerSSLCertEx(pair.server, pki->serverBundle.c_str()), 1);
  ASSERT_EQ(SetVerifyCertPathEx(pair.server, pki->trust.c_str()), 1);
  ASSERT_EQ(LoadClientSSLCertEx(pair.server, pki->ca.c_str()), 1) << QVErrorMessage();
  // The server requires a client certificate, so a client without one makes the server's handshake
  // fail.
  ChannelRequireCertSSL(pair.server, 1);
  // The client's own context, so that it does not offer the process-wide
  // server certificate.
  ASSERT_EQ(SetVerifyCertPathEx(pair.client, pki->trust.c_str()), 1);
  if (GetParam().clientHasCertificate) {
    ASSERT_EQ(LoadServerSSLCertEx2(pair.client, pki->client.c_str(), QV_SSL_FILETYPE_PEM,
                                   pki->clientKey.c_str(), QV_SSL_FILETYPE_PEM),
              1)
        << QVErrorMessage();
  }
  Outcome outcome = Handshake(pair);
  if (!GetParam().clientHasCertificate) {
    EXPECT_EQ(outcome.server, 0);
    // The server's message starts with "SSL error " and carries the library's reason for the
    // missing certificate.
    EXPECT_EQ(outcome.serverError.rfind("SSL error ", 0), 0u) << outcome.serverError;
    EXPECT_NE(outcome.serverError.find("peer did not return a certificate"), std::string::npos)
        << outcome.serverError;
    return;
  }
  ASSERT_EQ(outcome.server, 1) << outcome.serverError;
  ASSERT_EQ(outcome.client, 1) << outcome.clientError;
  char subject[256];
  EXPECT_EQ(ChannelVerifyCertSSL(pair.server, sizeof(subject), nullptr, subject), 1)
      << QVErrorMessage();
  EXPECT_STREQ(subject, "/C=FR/O=Acme/OU=Clients/CN=client");
}

INSTANTIATE_TEST_SUITE_P(ClientCertificates, SslClientCertTest,
                         ::testing::Values(ClientCertCase{"Given", true},
                                           ClientCertCase{"Missing", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SslTest, ChannelOwnCertificateServesThatChannelOnly) {
  ChannelPair own;
  ChannelPair shared;
  ASSERT_TRUE(MakePair(&own, 5000));
  ASSERT_TRUE(MakePair(&shared, 5000));
  // Only own.server gets the stranger certificate. shared.server keeps the process-wide one, so
  // its client sees the localhost subject.
  ASSERT_EQ(LoadServerSSLCertEx2(own.server, pki->stranger.c_str(), QV_SSL_FILETYPE_PEM,
                                 pki->strangerKey.c_str(), QV_SSL_FILETYPE_PEM),
            1);
  ASSERT_EQ(Handshake(own).client, 1);
  ASSERT_EQ(Handshake(shared).client, 1);
  char subject[256];
  ChannelVerifyCertSSL(own.client, sizeof(subject), nullptr, subject);
  EXPECT_STREQ(subject, "/C=DE/O=Elsewhere/CN=stranger");
  ChannelVerifyCertSSL(shared.client, sizeof(subject), nullptr, subject);
  EXPECT_STREQ(subject, "/C=FR/O=Acme/CN=localhost");
}

// ---- certificate chains ------------------------------------------------------------------------

qvtest::TestChain* chain = nullptr;

class SslChainTest : public SslTest {
 protected:
  void SetUp() override {
    SslTest::SetUp();
    // GTEST_SKIP in the base SetUp only returns from that function, so the skip has to be checked
    // here before making the chain.
    if (IsSkipped()) return;
    // Made once, on first use, and shared by all chain tests like pki.
    if (chain == nullptr) chain = new qvtest::TestChain();
    if (!chain->ok()) GTEST_SKIP() << "the openssl command could not make a certificate chain";
  }
};

// How a peer loads its certificate, and what the other side then gets
// when it trusts the chain's root only.
struct ChainCase {
  const char* name;
  bool clientPresents;
  // Chooses which of the chain's file paths a case loads, through a member pointer.
  std::string qvtest::TestChain::*certificate;
  int32_t type;
  bool oneFile;   // certificate and key from the one PEM file
  int sent;       // certificates on the wire
};

// A PEM file carries the whole chain it holds; a single certificate, PEM
// or DER, still goes alone (and cannot be verified without the
// intermediate).
TEST_F(SslChainTest, PeerSendsTheChainItsFileHolds) {
  using qvtest::TestChain;
  const ChainCase kCases[] = {
      {"full chain", false, &TestChain::full, QV_SSL_FILETYPE_PEM, false, 2},
      {"leaf, key and intermediate in one file", false, &TestChain::bundle, QV_SSL_FILETYPE_PEM,
       true, 2},
      {"leaf alone", false, &TestChain::leaf, QV_SSL_FILETYPE_PEM, false, 1},
      {"leaf alone in DER", false, &TestChain::leafDer, QV_SSL_FILETYPE_ASN1, false, 1},
      {"client's full chain", true, &TestChain::full, QV_SSL_FILETYPE_PEM, false, 2},
      {"client's leaf alone", true, &TestChain::leaf, QV_SSL_FILETYPE_PEM, false, 1},
  };
  for (const ChainCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ChannelPair pair;
    ASSERT_TRUE(MakePair(&pair, 5000));
    Channel* presenter = c.clientPresents ? pair.client : pair.server;
    Channel* verifier = c.clientPresents ? pair.server : pair.client;
    // Reads the path for this case from the shared chain through the member pointer.
    const std::string& file = (*chain).*c.certificate;
    // The one-file case loads certificate and key with LoadServerSSLCertEx. The other cases give
    // the key file separately, with the certificate's own file type.
    if (c.oneFile) {
      ASSERT_EQ(LoadServerSSLCertEx(presenter, file.c_str()), 1) << QVErrorMessage();
    } else {
      ASSERT_EQ(LoadServerSSLCertEx2(presenter, file.c_str(), c.type, chain->leafKey.c_str(),
                                     QV_SSL_FILETYPE_PEM),
                1)
          << QVErrorMessage();
    }
    // The verifier trusts only the chain's root, so a leaf sent without its intermediate cannot be
    // verified.
    ASSERT_EQ(SetVerifyCertPathEx(verifier, chain->trust.c_str()), 1) << QVErrorMessage();
    if (c.clientPresents) {
      // The server's own context needs a certificate of its own, and asks
      // for the client's.
      ASSERT_EQ(LoadServerSSLCertEx(pair.server, pki->serverBundle.c_str()), 1);
      ChannelRequireCertSSL(pair.server, 1);
      Outcome outcome = Handshake(pair);
      // When both certificates are sent, the server's handshake succeeds. With the leaf alone it
      // fails with the library's verify-failed reason.
      EXPECT_EQ(outcome.server, c.sent == 2 ? 1 : 0) << outcome.serverError;
      if (c.sent != 2) {
        EXPECT_NE(outcome.serverError.find("certificate verify failed"), std::string::npos)
            << outcome.serverError;
      }
      continue;
    }
    Outcome outcome = Handshake(pair);
    ASSERT_EQ(outcome.client, 1) << outcome.clientError;
    // On the client side OpenSSL's peer chain includes the leaf, so a count of 2 means leaf plus
    // intermediate.
    STACK_OF(X509)* received = SSL_get_peer_cert_chain(static_cast<SSL*>(pair.client->ssl));
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(sk_X509_num(received), c.sent);
    char issuer[256];
    char subject[256];
    if (c.sent == 2) {
      EXPECT_EQ(ChannelVerifyCertSSL(pair.client, sizeof(subject), issuer, subject), 1)
          << QVErrorMessage();
    } else {
      EXPECT_EQ(ChannelVerifyCertSSL(pair.client, sizeof(subject), issuer, subject), -1);
      EXPECT_STREQ(QVErrorMessage(),
                   "SSL certificate verification failed: unable to get local issuer certificate");
    }
    // Issuer and subject are filled both when verification succeeds and when it fails.
    EXPECT_STREQ(issuer, "/C=FR/O=Chain/CN=Chain Intermediate");
    EXPECT_STREQ(subject, "/C=FR/O=Chain/CN=localhost");
  }
}

// A load that fails, at whichever step, leaves the certificate, chain and
// key that were loaded before in use.
TEST_F(SslChainTest, FailedLoadKeepsWhatWasLoaded) {
  // The leaf followed by a certificate block whose content does not parse, so the load fails while
  // reading the intermediate.
  const std::string damaged = chain->Path("damaged-chain.pem");
  qvtest::WriteFile(damaged, qvtest::ReadFile(chain->leaf) +
                                 "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n"
                                 "-----END CERTIFICATE-----\n");
  struct Case {
    const char* name;
    std::string certificate;
    std::string key;
    const char* context;  // the start of the outermost frame
  };
  // Each case loads a good full chain and key, then makes a load that fails. The handshake must
  // still present the good chain, which verifies against the chain's root.
  const Case kCases[] = {
      {"damaged intermediate", damaged, chain->leafKey, "error loading SSL certificate from"},
      {"missing key file", pki->stranger, chain->Path("absent.key"),
       "error loading SSL private key from"},
      {"key of another certificate", pki->stranger, chain->leafKey,
       "error loading SSL private key from"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ChannelPair pair;
    ASSERT_TRUE(MakePair(&pair, 5000));
    ASSERT_EQ(LoadServerSSLCertEx2(pair.server, chain->full.c_str(), QV_SSL_FILETYPE_PEM,
                                   chain->leafKey.c_str(), QV_SSL_FILETYPE_PEM),
              1)
        << QVErrorMessage();
    EXPECT_EQ(LoadServerSSLCertEx2(pair.server, c.certificate.c_str(), QV_SSL_FILETYPE_PEM,
                                   c.key.c_str(), QV_SSL_FILETYPE_PEM),
              0);
    EXPECT_EQ(QVErrorCode(), QV_ERR_SSL);
    // Only the start of the outermost frame is compared, because the rest names the file.
    EXPECT_EQ(OuterFrame().rfind(c.context, 0), 0u) << OuterFrame();
    QVErrorClear();
    ASSERT_EQ(SetVerifyCertPathEx(pair.client, chain->trust.c_str()), 1) << QVErrorMessage();
    ChannelRequireCertSSL(pair.client, 1);
    Outcome outcome = Handshake(pair);
    // The client requires a certificate and verifies it during the handshake, so success shows the
    // earlier certificate, chain and key are still in use.
    EXPECT_EQ(outcome.client, 1) << outcome.clientError;
    if (outcome.client != 1) continue;
    char subject[256];
    EXPECT_EQ(ChannelVerifyCertSSL(pair.client, sizeof(subject), nullptr, subject), 1)
        << QVErrorMessage();
    EXPECT_STREQ(subject, "/C=FR/O=Chain/CN=localhost");
  }
}

// ---- failing peers -------------------------------------------------------------------------------

TEST_F(SslTest, SilentPeerEndsTheHandshakeAtTheTimeout) {
  qvtest::Listener listener;  // accepts in the kernel, never answers
  // A 300 ms read time-out and a 5 s write time-out. The handshake ends on the read time-out, and
  // the checks allow 250 to 3000 ms for timer slack.
  Channel* channel = ChannelNew(300, 5000);
  TCPAddr endpoint = TCPAddrLocal(FAMILY_IPV4, listener.port);
  ASSERT_EQ(ChannelConnect(channel, &endpoint), 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ChannelStartSSL(channel, 1), 0);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(QVErrorCode(), QV_ERR_SSL);
  EXPECT_STREQ(QVErrorMessage(), "SSL handshake failed: timeout");
  EXPECT_GE(elapsed, 250);
  EXPECT_LT(elapsed, 3000);
  // A failed handshake leaves the channel connected, in clear.
  EXPECT_EQ(ChannelIsSSL(channel), 0);
  EXPECT_EQ(ChannelConnected(channel), 1);
  ChannelClose(channel);
}

TEST_F(SslTest, SilentPeerWithOnlyAReadTimeoutStillTimesOut) {
  qvtest::Listener listener;
  // Only a read time-out is set, with no write limit, and the handshake still ends on that read
  // time-out.
  Channel* channel = ChannelNew(200, -1);
  TCPAddr endpoint = TCPAddrLocal(FAMILY_IPV4, listener.port);
  ASSERT_EQ(ChannelConnect(channel, &endpoint), 1);
  EXPECT_EQ(ChannelStartSSL(channel, 1), 0);
  EXPECT_STREQ(QVErrorMessage(), "SSL handshake failed: timeout");
  ChannelClose(channel);
}

TEST_F(SslTest, ConnectThatWantsSslFailsWithTheHandshakeAndDisconnects) {
  qvtest::Listener listener;
  Channel* channel = ChannelNew(200, 200);
  // The channel wants SSL before connecting, so ChannelConnect runs the handshake. Its failure
  // fails the connect and leaves the channel disconnected, unlike ChannelStartSSL on a connected
  // channel.
  ASSERT_EQ(ChannelSetSSL(channel, 1), 1);
  TCPAddr endpoint = TCPAddrLocal(FAMILY_IPV4, listener.port);
  EXPECT_EQ(ChannelConnect(channel, &endpoint), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERR_SSL);
  EXPECT_NE(std::string(QVErrorMessage()).find("SSL handshake failed: timeout"), std::string::npos)
      << QVErrorMessage();
  EXPECT_EQ(ChannelConnected(channel), 0);
  EXPECT_EQ(ChannelIsSSL(channel), 0);
  ChannelClose(channel);
}

struct PeerCase {
  const char* name;
  std::string reply;   // what the raw peer sends before closing
  bool client;         // the qvlib side runs the client handshake
  const char* prefix;  // the start of the error
};

class SslBadPeerTest : public SslTest, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(SslBadPeerTest, FailsCleanlyAndStaysInClear) {
  ChannelPair pair;
  ASSERT_TRUE(MakePair(&pair, 2000));
  // ours runs the handshake under test. raw is driven only through plain socket calls on its
  // descriptor.
  Channel* ours = GetParam().client ? pair.client : pair.server;
  Channel* raw = GetParam().client ? pair.server : pair.client;
  std::thread peer([&] {
    // Let our hello arrive first, then babble or close.
    pollfd entry{static_cast<int>(raw->handle), POLLIN, 0};
    // Waits up to 2 s for data from ours and then reads one chunk of at most 4096 bytes.
    poll(&entry, 1, 2000);
    char hello[4096];
    (void)!recv(entry.fd, hello, sizeof(hello), 0);
    if (!GetParam().reply.empty()) {
      (void)!send(entry.fd, GetParam().reply.data(), GetParam().reply.size(), MSG_NOSIGNAL);
    }
    // Shutting down both directions makes ours see end of input instead of waiting for its 2 s
    // time-out.
    shutdown(entry.fd, SHUT_RDWR);
  });
  if (!GetParam().client) {
    // The server waits for a hello: the raw client sends a little first.
    (void)!send(static_cast<int>(raw->handle), "\x16\x03\x01\x00\x05hello", 10, MSG_NOSIGNAL);
  }
  // When client is false this passes 0, so ours runs the server handshake.
  EXPECT_EQ(ChannelStartSSL(ours, GetParam().client), 0);
  peer.join();
  EXPECT_EQ(QVErrorCode(), QV_ERR_SSL);
  EXPECT_EQ(std::string(QVErrorMessage()).rfind(GetParam().prefix, 0), 0u) << QVErrorMessage();
  EXPECT_EQ(ChannelIsSSL(ours), 0);
}

// A server that closes gives the connection-closed message. Garbage from either side is reported
// under the "SSL error " prefix.
INSTANTIATE_TEST_SUITE_P(
    Peers, SslBadPeerTest,
    ::testing::Values(
        PeerCase{"ServerCloses", "", true, "SSL handshake failed: connection closed"},
        PeerCase{"ServerSendsGarbage", "HTTP/1.1 400 Bad Request\r\n\r\n", true, "SSL error "},
        PeerCase{"ClientSendsGarbage", "", false, "SSL error "}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- leaving SSL, misuse, names ------------------------------------------------------------

TEST_F(SslTest, LeavingSslContinuesInClear) {
  ChannelPair pair;
  ASSERT_TRUE(MakePair(&pair, 5000));
  ASSERT_EQ(Handshake(pair).client, 1);
  WriteLine(pair.client, "secret");
  EXPECT_EQ(ReadLine(pair.server), "secret");
  int serverLeft = 0;
  // Both sides leave at once, in two threads, because each side's leave exchanges messages with
  // the other.
  std::thread server([&] { serverLeft = ChannelLeaveSSL(pair.server); });
  EXPECT_EQ(ChannelLeaveSSL(pair.client), 1) << QVErrorMessage();
  server.join();
  EXPECT_EQ(serverLeft, 1);
  EXPECT_EQ(ChannelIsSSL(pair.client), 0);
  EXPECT_EQ(ChannelIsSSL(pair.server), 0);
  EXPECT_EQ(ChannelLeaveSSL(pair.client), 1);  // nothing left to leave
  WriteLine(pair.client, "in clear");
  // The bytes on the wire are the plain text now.
  char wire[16] = {};
  // MSG_WAITALL takes exactly the 9 bytes of "in clear\n" straight from the server's socket, past
  // the channel, so the bytes compared are the ones on the wire.
  ASSERT_EQ(recv(static_cast<int>(pair.server->handle), wire, 9, MSG_WAITALL), 9);
  EXPECT_STREQ(wire, "in clear\n");
  WriteLine(pair.server, "back in clear");
  EXPECT_EQ(ReadLine(pair.client), "back in clear");
}

TEST_F(SslTest, PeerThatLeftMakesReadsEndAndWritesFail) {
  ChannelPair pair;
  ASSERT_TRUE(MakePair(&pair, 2000));
  ASSERT_EQ(Handshake(pair).client, 1);
  // The server side disconnects, ending the connection under the client's SSL session.
  ChannelDisconnect(pair.server);
  char byte;
  uint64_t got = 0;
  // The one-byte receive returns -1, the same result other tests see at end of input.
  EXPECT_EQ(ChannelReceive(pair.client, &byte, 1, 0, &got, 1), -1);
  std::vector<char> block(1 << 20, 'a');
  int32_t sent = 1;
  // Sends 1 MiB blocks, at most 8 of them, and stops at the first failure. The test expects one of
  // the eight sends to fail.
  for (int i = 0; i < 8 && sent; ++i) sent = ChannelSend(pair.client, block.data(), block.size());
  EXPECT_EQ(sent, 0);
}

TEST_F(SslTest, MisuseIsRefusedWithItsMessage) {
  ChannelPair pair;
  ASSERT_TRUE(MakePair(&pair, 5000));
  ASSERT_EQ(Handshake(pair).client, 1);
  EXPECT_EQ(ChannelStartSSL(pair.client, 1), 0);
  EXPECT_STREQ(QVErrorMessage(), "ChannelStartSSL: SSL session already active");

  // Every query on a channel without SSL gets its empty answer: 0, null or "UNKNOWN". Leave and
  // renegotiate return 1 because there is nothing to do.
  Channel* unconnected = ChannelNew(-1, -1);
  EXPECT_EQ(ChannelStartSSL(unconnected, 1), 0);
  EXPECT_STREQ(QVErrorMessage(), "ChannelStartSSL: socket not connected");
  EXPECT_EQ(ChannelIsSSL(unconnected), 0);
  EXPECT_EQ(ChannelGetSSLCipherBits(unconnected), 0);
  EXPECT_EQ(ChannelGetSSLCipherName(unconnected), nullptr);
  char buffer[80];
  EXPECT_EQ(ChannelGetSSLCipherInfo(unconnected, buffer, sizeof(buffer)), 0);
  EXPECT_EQ(ChannelGetSSLSessionId(unconnected, buffer, sizeof(buffer)), 0);
  EXPECT_STREQ(ChannelGetSSLVersion(unconnected), "UNKNOWN");
  EXPECT_EQ(ChannelVerifyCertSSL(unconnected, sizeof(buffer), buffer, buffer), 0);
  EXPECT_EQ(ChannelLeaveSSL(unconnected), 1);
  EXPECT_EQ(ChannelRenegotiateSSL(unconnected), 1);
  ChannelDisconnectSSL(unconnected);

  // An open file channel is not a socket, so ChannelStartSSL refuses it with its own message.
  ASSERT_EQ(ChannelOpenFile(unconnected, pki->ca.c_str(), "r"), 1);
  EXPECT_EQ(ChannelStartSSL(unconnected, 1), 0);
  EXPECT_STREQ(QVErrorMessage(), "ChannelStartSSL: not a socket channel");
  ChannelClose(unconnected);

  // ChannelDisconnectSSL ends SSL but keeps the connection, which stays usable in clear.
  ChannelDisconnectSSL(pair.client);
  EXPECT_EQ(ChannelIsSSL(pair.client), 0);
  EXPECT_EQ(ChannelConnected(pair.client), 1);
}

TEST_F(SslTest, LoadersReportTheFileAndTheReason) {
  Channel* channel = ChannelNew(-1, -1);
  // These two type values are refused as bad file types before any file is opened, and the channel
  // is left without a context.
  EXPECT_EQ(LoadServerSSLCertEx2(channel, "/nonexistent", 1, "/nonexistent", 3), 0);
  EXPECT_STREQ(QVErrorMessage(), "SSL error: bad file types specified");
  EXPECT_EQ(channel->sslContext, nullptr);  // nothing touched

  EXPECT_EQ(LoadServerSSLCertEx(channel, "/nonexistent/cert.pem"), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERR_SSL);
  // The SSL library's error for the missing file, under the loader's context.
  std::string message = QVErrorMessage();
  EXPECT_EQ(message.rfind("error loading SSL certificate from \"/nonexistent/cert.pem\": SSL error ",
                          0),
            0u)
      << message;
  // The outermost frame holds only the loader's context. The library's error lies beneath it in
  // the stack.
  EXPECT_EQ(OuterFrame(), "error loading SSL certificate from \"/nonexistent/cert.pem\"");

  // A certificate with another key's file.
  EXPECT_EQ(LoadServerSSLCertEx2(channel, pki->server.c_str(), 1, pki->clientKey.c_str(), 1), 0);
  std::string expected = "error loading SSL certificate from \"" + pki->server +
                         "\": certificate does not match private key from \"" + pki->clientKey +
                         "\"";
  EXPECT_EQ(OuterFrame(), expected);

  EXPECT_EQ(LoadClientSSLCertEx(channel, pki->Path("absent.pem").c_str()), 0);
  EXPECT_EQ(OuterFrame(), "error loading client certificate in \"" + pki->Path("absent.pem") + "\"");
  ChannelClose(channel);
}

TEST(SslNameTest, CertNameGetElementFindsTheFirstField) {
  struct Case {
    const char* name;
    const char* field;
    int result;
    const char* value;
  } cases[] = {
      {"/C=FR/O=Acme/CN=host", "CN", 1, "host"},
      {"/C=FR/O=Acme/CN=host", "O", 1, "Acme"},
      {"/C=FR/O=Acme/CN=host", "C", 1, "FR"},
      {"/C=FR/O=Acme/CN=host", "OU", 0, ""},
      {"/C=FR/OU=a/OU=b", "OU", 1, "a"},
      {"/CN=", "CN", 1, ""},
      {"C=FR", "C", 1, "FR"},  // the leading slash is added
  };
  for (const Case& c : cases) {
    UByteArray value{};
    // value starts with 8 bytes reserved and a stale count of 3. Each case shows that the result
    // replaces the old contents and is followed by a zero byte at data[count].
    ArrayGrowExact(&value, 8);
    value.count = 3;
    EXPECT_EQ(ChannelCertNameGetElement(&value, c.name, c.field), c.result) << c.name << c.field;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(value.data), value.count), c.value);
    EXPECT_EQ(value.data[value.count], 0);
    ArrayFree(&value);
  }
  UByteArray value{};
  // With its slash the name is 4 + 252 = 256 characters and is refused. Without the slash it is
  // 255 and is accepted, so the limit lies between the two.
  std::string longName = "/CN=" + std::string(252, 'a');
  EXPECT_EQ(ChannelCertNameGetElement(&value, longName.c_str(), "CN"), 0);
  EXPECT_EQ(ChannelCertNameGetElement(&value, longName.substr(1).c_str(), "CN"), 1);
  EXPECT_EQ(ChannelCertNameGetElement(&value, "/X=1", std::string(30, 'X').c_str()), 0);
  ArrayFree(&value);
}

TEST(SslBeforeInitTest, SettingSslBeforeInitFails) {
  // In the parent run, this test starts the program again for itself and checks only its exit
  // code. The body below runs only in that child run, where nothing has been initialised yet.
  if (!qvtest::IsChildRun()) {
    auto result = qvtest::RunThisProgram("SslBeforeInitTest.SettingSslBeforeInitFails", {}, {});
    EXPECT_EQ(result.exitCode, 0) << result;
    return;
  }
  // QVLibInit would start the SSL layer itself.
  Channel* channel = ChannelNew(-1, -1);
  // Before SSLInit, asking for SSL fails, while turning SSL off still succeeds.
  EXPECT_EQ(ChannelSetSSL(channel, 1), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERR_SSL);
  EXPECT_STREQ(QVErrorMessage(), "SSL library not initialized");
  EXPECT_EQ(ChannelSetSSL(channel, 0), 1);
  EXPECT_EQ(LoadServerSSLCert("/nonexistent"), 0);
  EXPECT_STREQ(QVErrorMessage(), "SSL error: library not initialized");
  ChannelClose(channel);
  // SSLInit returns 1 on the first call and again on a repeated call.
  EXPECT_EQ(SSLInit(), 1);
  EXPECT_EQ(SSLInit(), 1);
  channel = ChannelNew(-1, -1);
  EXPECT_EQ(ChannelSetSSL(channel, 1), 1);
  EXPECT_EQ(channel->sslWanted, 1);
  ChannelClose(channel);
  EXPECT_NE(SSLGenerateEntropy(1), 0u);
  EXPECT_EQ(SSLThreadInit() != 0, true);
}

TEST(SslBeforeInitTest, LibraryInitialisationStartsSsl) {
  if (!qvtest::IsChildRun()) {
    auto result =
        qvtest::RunThisProgram("SslBeforeInitTest.LibraryInitialisationStartsSsl", {}, {});
    EXPECT_EQ(result.exitCode, 0) << result;
    return;
  }
  // Only QVLibInit is called here, and asking for SSL then succeeds without any SSLInit call.
  QVLibInit("/usr/bin/ssl_test");
  Channel* channel = ChannelNew(-1, -1);
  EXPECT_EQ(ChannelSetSSL(channel, 1), 1) << QVErrorMessage();
  EXPECT_EQ(channel->sslWanted, 1);
  ChannelClose(channel);
}

// ---- the openssl command as the peer --------------------------------------------------------

// A child process with its standard input and output on pipes.
class Tool {
 public:
  // Starts argv with its standard input fed from one pipe and its standard output going into
  // another. The parent keeps the input's write end and the output's read end. If a pipe cannot be
  // made, pid_ stays -1 and ok() returns false.
  explicit Tool(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawnp looks args[0] up in PATH. dup2 in the file actions gives the child copies of
    // the pipe ends that close-on-exec does not close.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  // The pipes are closed first, then the tool gets SIGTERM and is waited for, so no child process
  // is left behind.
  ~Tool() {
    if (input_ >= 0) close(input_);
    if (output_ >= 0) close(output_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }
  void Write(const std::string& text) { (void)!write(input_, text.data(), text.size()); }
  void CloseInput() {
    close(input_);
    input_ = -1;
  }
  // Reads output until it holds `until` or the peer ends (at most 10 s).
  std::string ReadUntil(const std::string& until) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{output_, POLLIN, 0};
      // The 200 ms polls let the loop check its 10 s deadline even while the tool is silent.
      if (poll(&entry, 1, 200) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(output_, buffer, sizeof(buffer));
      // read returning 0 means the tool closed its output, so nothing more can arrive.
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

// A free loopback port (free when this returns; the tool binds it next).
uint16_t FreePort() {
  // The listener binds a port the system picks and releases it when this function returns.
  qvtest::Listener listener;
  return listener.port;
}

class SslToolTest : public SslTest, public ::testing::WithParamInterface<VersionCase> {
 protected:
  const char* VersionFlag() const {
    return GetParam().version == TLS1_3_VERSION ? "-tls1_3" : "-tls1_2";
  }
};

TEST_P(SslToolTest, ClientTalksToOpensslServer) {
  uint16_t port = FreePort();
  // With -rev the openssl server answers each line reversed, and -naccept 1 makes it stop after
  // one connection.
  Tool server({"openssl", "s_server", "-quiet", "-rev", "-naccept", "1", VersionFlag(),
               "-accept", "127.0.0.1:" + std::to_string(port), "-cert", pki->server, "-key",
               pki->serverKey});
  ASSERT_TRUE(server.ok());
  Channel* channel = ChannelNew(5000, 5000);
  ASSERT_EQ(ChannelSetSSL(channel, 1), 1);
  TCPAddr endpoint = TCPAddrLocal(FAMILY_IPV4, port);
  int32_t connected = 0;
  // The tool needs time to start listening, so the connect is retried every 50 ms up to 100 times,
  // about 5 s in all.
  for (int attempt = 0; attempt < 100 && !connected; ++attempt) {
    connected = ChannelConnect(channel, &endpoint);
    if (!connected) usleep(50000);
  }
  ASSERT_EQ(connected, 1) << QVErrorMessage();
  EXPECT_EQ(SSL_version(static_cast<SSL*>(channel->ssl)), GetParam().version);
  // Zero sizes and null buffers ask only for the verification result, without any names.
  EXPECT_EQ(ChannelVerifyCertSSL(channel, 0, nullptr, nullptr), 1) << QVErrorMessage();
  WriteLine(channel, "abcdef");
  EXPECT_EQ(ReadLine(channel), "fedcba");  // the server reverses each line
  ChannelClose(channel);
}

TEST_P(SslToolTest, ServerTalksToOpensslClient) {
  qvtest::Listener listener;
  // The openssl client presents the client certificate, and -verify_return_error makes it abort if
  // the server's certificate fails verification against the authority file.
  Tool client({"openssl", "s_client", "-quiet", VersionFlag(), "-connect",
               "127.0.0.1:" + std::to_string(listener.port), "-CAfile", pki->ca, "-cert",
               pki->client, "-key", pki->clientKey, "-verify_return_error"});
  ASSERT_TRUE(client.ok());
  // The tool's connection is accepted with plain sockets and the descriptor handed to a channel,
  // which then runs the server side of the handshake.
  int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  Channel* channel = qvtest::AdoptSocket(fd, 5000);
  // The channel gets its own context, holding the trust path, the server bundle and the demand for
  // a client certificate, before the handshake starts.
  ASSERT_EQ(LoadClientSSLCertEx(channel, pki->ca.c_str()), 1);
  ASSERT_EQ(SetVerifyCertPathEx(channel, pki->trust.c_str()), 1);
  ASSERT_EQ(LoadServerSSLCertEx(channel, pki->serverBundle.c_str()), 1);
  ChannelRequireCertSSL(channel, 1);
  ASSERT_EQ(ChannelStartSSL(channel, 0), 1) << QVErrorMessage();
  EXPECT_EQ(SSL_version(static_cast<SSL*>(channel->ssl)), GetParam().version);
  char subject[256];
  EXPECT_EQ(ChannelVerifyCertSSL(channel, sizeof(subject), nullptr, subject), 1);
  EXPECT_STREQ(subject, "/C=FR/O=Acme/OU=Clients/CN=client");
  client.Write("from the tool\n");
  EXPECT_EQ(ReadLine(channel), "from the tool");
  WriteLine(channel, "from qvlib");
  EXPECT_NE(client.ReadUntil("from qvlib\n").find("from qvlib\n"), std::string::npos);
  ChannelClose(channel);
}

// The openssl command, trusting the chain's root only, accepts a server
// whose certificate file holds the leaf and the intermediate.
TEST_P(SslToolTest, OpensslClientVerifiesTheServersChain) {
  if (chain == nullptr) chain = new qvtest::TestChain();
  if (!chain->ok()) GTEST_SKIP() << "the openssl command could not make a certificate chain";
  qvtest::Listener listener;
  // The tool trusts only the chain's root, so its verification passes only if the server sends the
  // intermediate from the full chain file.
  Tool client({"openssl", "s_client", "-quiet", VersionFlag(), "-connect",
               "127.0.0.1:" + std::to_string(listener.port), "-CAfile", chain->root,
               "-verify_return_error"});
  ASSERT_TRUE(client.ok());
  int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  Channel* channel = qvtest::AdoptSocket(fd, 5000);
  ASSERT_EQ(LoadServerSSLCertEx2(channel, chain->full.c_str(), QV_SSL_FILETYPE_PEM,
                                 chain->leafKey.c_str(), QV_SSL_FILETYPE_PEM),
            1)
      << QVErrorMessage();
  ASSERT_EQ(ChannelStartSSL(channel, 0), 1) << QVErrorMessage();
  client.Write("verified\n");
  EXPECT_EQ(ReadLine(channel), "verified");
  ChannelClose(channel);
}

// Session id sizes are 0 because these tests never check the id.
INSTANTIATE_TEST_SUITE_P(Versions, SslToolTest,
                         ::testing::Values(VersionCase{"Tls12", TLS1_2_VERSION, 0},
                                           VersionCase{"Tls13", TLS1_3_VERSION, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- volume and threads -------------------------------------------------------------------------

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  // Fills the bytes from a 32-bit Mersenne Twister seeded with seed, four bytes per draw. The last
  // copy takes only what is left: for size 6 it copies 4 bytes, then 2. The same seed always gives
  // the same bytes.
  std::vector<uint8_t> bytes(size);
  std::mt19937 generator(seed);
  for (size_t i = 0; i < size; i += 4) {
    uint32_t word = generator();
    std::memcpy(&bytes[i], &word, std::min<size_t>(4, size - i));
  }
  return bytes;
}

// Sends `out` from each side while receiving the other side's bytes.
void Exchange(ChannelPair& pair, size_t size) {
  std::vector<uint8_t> fromClient = Pattern(size, 1);
  std::vector<uint8_t> fromServer = Pattern(size, 2);
  std::vector<uint8_t> atServer(size), atClient(size);
  std::atomic<int> failures{0};
  // Full duplex on one SSL object from two threads is not allowed; take
  // turns in pieces instead, each side sending while the other reads.
  const size_t piece = 4 << 20;
  // The data moves in 4 MiB pieces, so 64 MiB takes 16 rounds. In each round the client sends
  // while the server reads in a thread, then the server sends while the client reads.
  for (size_t offset = 0; offset < size; offset += piece) {
    size_t n = std::min(piece, size - offset);
    std::thread reader([&] {
      uint64_t got = 0;
      // A receive counts as failed unless it returns 0 and got equals the piece size n.
      if (ChannelReceive(pair.server, &atServer[offset], n, 1, &got, 1) != 0 || got != n) {
        failures++;
      }
    });
    if (!ChannelSend(pair.client, &fromClient[offset], n)) failures++;
    reader.join();
    std::thread writer([&] {
      if (!ChannelSend(pair.server, &fromServer[offset], n)) failures++;
    });
    uint64_t got = 0;
    if (ChannelReceive(pair.client, &atClient[offset], n, 1, &got, 1) != 0 || got != n) {
      failures++;
    }
    writer.join();
  }
  EXPECT_EQ(failures.load(), 0) << QVErrorMessage();
  EXPECT_TRUE(atServer == fromClient);
  EXPECT_TRUE(atClient == fromServer);
}

TEST_F(SslTest, SixtyFourMebibytesEachWayArriveIntact) {
  ChannelPair pair;
  // 20 s time-outs leave room for 64 MiB each way.
  ASSERT_TRUE(MakePair(&pair, 20000));
  ASSERT_EQ(Handshake(pair).client, 1);
  Exchange(pair, 64u << 20);
}

struct CloseCase {
  const char* name;
  int version;
  bool greeting;  // the server also sends a line that the client never reads
};

class SslCloseTest : public SslTest, public ::testing::WithParamInterface<CloseCase> {};

// A client that writes 16 MiB, flushes and closes at once, with input it
// never reads in its socket: the session tickets that a TLS 1.3 server
// sends after the handshake, or a greeting. The server must read every
// byte and then the end of the input, not a reset.
TEST_P(SslCloseTest, CloseRightAfterAFlushLosesNothing) {
  ChannelPair pair;
  ASSERT_TRUE(MakePair(&pair, 20000));
  PinVersion(pair.client, GetParam().version);
  Outcome outcome = Handshake(pair);
  ASSERT_EQ(outcome.client, 1) << outcome.clientError;
  ASSERT_EQ(outcome.server, 1) << outcome.serverError;
  // The greeting is flushed to the client, which never reads it, so it is still unread in the
  // client's socket when the client closes.
  if (GetParam().greeting) WriteLine(pair.server, "hello, nobody reads this");
  const std::vector<uint8_t> data = Pattern(16 << 20, 3);
  qvtest::Drained read;
  // The reader starts before the client writes, so the 16 MiB can flow while the client is still
  // writing. It reads every byte and then expects end of input.
  std::thread reader([&] { read = qvtest::ReadAllThenEnd(pair.server, data.size()); });
  EXPECT_EQ(ChannelWriteBuf(pair.client, data.data(), data.size()), 1) << QVErrorMessage();
  EXPECT_EQ(ChannelFlush(pair.client), 1) << QVErrorMessage();
  EXPECT_EQ(ChannelClose(pair.client), 1) << QVErrorMessage();
  // Nulled after the close so the pair no longer holds the closed channel.
  pair.client = nullptr;
  reader.join();
  EXPECT_EQ(read.status, 0) << read.error;
  EXPECT_EQ(read.count, data.size());
  EXPECT_TRUE(read.bytes == data);
  // -1 is end of input. A reset would end the read with another value.
  EXPECT_EQ(read.end, -1) << read.error;
}

INSTANTIATE_TEST_SUITE_P(Endings, SslCloseTest,
                         ::testing::Values(CloseCase{"Tls13Tickets", TLS1_3_VERSION, false},
                                           CloseCase{"Tls13Greeting", TLS1_3_VERSION, true},
                                           CloseCase{"Tls12Greeting", TLS1_2_VERSION, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SslTest, ManyThreadsWithTheirOwnConnections) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 4;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread makes its own pair and runs four rounds of handshake and one line. No channel is
    // shared between threads, and any failure is only counted.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        ChannelPair pair;
        if (!MakePair(&pair, 10000)) {
          failures++;
          continue;
        }
        Outcome outcome = Handshake(pair);
        if (outcome.client != 1 || outcome.server != 1) {
          failures++;
          continue;
        }
        std::string text = "thread " + std::to_string(t) + " round " + std::to_string(round);
        ChannelWriteString(pair.client, (text + "\n").c_str());
        ChannelFlush(pair.client);
        if (ReadLine(pair.server) != text) failures++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// Library threads release their SSL state through the thread mark.
TEST_F(SslTest, LibraryThreadsUseSsl) {
  struct Work {
    std::atomic<int> done{0};
  } work;
  // Runs in a library thread started by ThreadCreate with the Work pointer as its argument. It
  // counts one successful handshake on a fresh pair.
  auto body = [](void* argument) -> uintptr_t {
    auto* w = static_cast<Work*>(argument);
    ChannelPair pair;
    if (MakePair(&pair, 5000) && Handshake(pair).client == 1) w->done++;
    SSLErrorThrow();  // an empty queue raises a code of 0, harmlessly
    return 0;
  };
  std::vector<Thread> threads;
  // Four library threads are started, and all of them are joined before done is read.
  for (int i = 0; i < 4; ++i) threads.push_back(ThreadCreate(body, &work, 0));
  for (Thread thread : threads) ThreadJoin(thread);
  EXPECT_EQ(work.done.load(), 4);
}

}  // namespace
