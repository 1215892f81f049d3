// TLS test material made fresh for each test program with the openssl
// command (no private key is ever checked in), and loopback channel pairs.
//
//   static TestPki* pki = new TestPki();   // once per program; pki->ok()
//   pki->ca, pki->server, pki->serverKey, pki->serverBundle (certificate and
//   key in one PEM file), pki->client..., pki->stranger... (a certificate of
//   another CA), pki->trust (a hashed directory that trusts pki->ca only).
//
//   ChannelPair pair;  MakePair(&pair, 5000)   a connected client channel
//   and the accepted server socket wrapped into a socket channel.
#ifndef QVLIB_TESTS_SUPPORT_TLS_H
#define QVLIB_TESTS_SUPPORT_TLS_H

#include <qvlib/qvlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/listener.h"
#include "support/tool.h"

namespace qvtest {

class TestPki {
 public:
  TestPki() {
    if (!dir_.ok() || !trustDir_.ok() || !HaveTool("openssl")) return;
    ca = dir_.Path("ca.pem");
    caKey = dir_.Path("ca.key");
    server = dir_.Path("server.pem");
    serverKey = dir_.Path("server.key");
    serverBundle = dir_.Path("server-bundle.pem");
    client = dir_.Path("client.pem");
    clientKey = dir_.Path("client.key");
    otherCa = dir_.Path("other-ca.pem");
    otherCaKey = dir_.Path("other-ca.key");
    stranger = dir_.Path("stranger.pem");
    strangerKey = dir_.Path("stranger.key");
    trust = trustDir_.path();
    bool good = SelfSigned(ca, caKey, "/C=FR/O=Acme/CN=Test CA") &&
                Issued(server, serverKey, "/C=FR/O=Acme/CN=localhost", ca, caKey, "rsa:2048",
                       "0x1234ABCD") &&
                Issued(client, clientKey, "/C=FR/O=Acme/OU=Clients/CN=client", ca, caKey,
                       "ec", "0x02") &&
                SelfSigned(otherCa, otherCaKey, "/C=DE/O=Elsewhere/CN=Other CA") &&
                Issued(stranger, strangerKey, "/C=DE/O=Elsewhere/CN=stranger", otherCa,
                       otherCaKey, "ec", "0x03");
    if (!good) return;
    WriteFile(serverBundle, ReadFile(server) + ReadFile(serverKey));
    std::string hash = dir_.Path("hash");
    if (RunTool({"openssl", "x509", "-hash", "-noout", "-in", ca}, "", hash) != 0) return;
    std::string name = ReadFile(hash);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    WriteFile(trustDir_.Path(name + ".0"), ReadFile(ca));
    ok_ = true;
  }

  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const { return dir_.Path(name); }

  std::string ca, caKey, server, serverKey, serverBundle, client, clientKey, otherCa, otherCaKey,
      stranger, strangerKey, trust;

 private:
  bool SelfSigned(const std::string& certificate, const std::string& key,
                  const std::string& subject) {
    return RunTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", certificate, "-days", "30", "-subj", subject}) == 0;
  }

  bool Issued(const std::string& certificate, const std::string& key, const std::string& subject,
              const std::string& issuer, const std::string& issuerKey, const std::string& type,
              const std::string& serial) {
    std::string request = certificate + ".csr";
    std::vector<std::string> newKey = {"openssl", "req", "-new", "-nodes", "-keyout", key,
                                       "-out", request, "-subj", subject};
    if (type == "ec") {
      newKey.insert(newKey.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
    } else {
      newKey.insert(newKey.end(), {"-newkey", type});
    }
    return RunTool(newKey) == 0 &&
           RunTool({"openssl", "x509", "-req", "-in", request, "-CA", issuer, "-CAkey",
                    issuerKey, "-set_serial", serial, "-days", "30", "-out", certificate}) == 0;
  }

  ScratchDir dir_;
  ScratchDir trustDir_;
  bool ok_ = false;
};

// A client channel connected over loopback and the accepted socket as a
// server channel; both closed at the end of the scope.
struct ChannelPair {
  Channel* client = nullptr;
  Channel* server = nullptr;
  ChannelPair() = default;
  ChannelPair(const ChannelPair&) = delete;
  ChannelPair& operator=(const ChannelPair&) = delete;
  ~ChannelPair() {
    if (client != nullptr) ChannelClose(client);
    if (server != nullptr) ChannelClose(server);
  }
};

// The accepted socket fd as a socket channel with the given time-outs.
inline Channel* AdoptSocket(int fd, int32_t timeout) {
  Channel* channel = ChannelNew(timeout, timeout);
  ChannelSetFD(channel, fd, 1);
  channel->isSocket = 1;
  SetNonBlocking(static_cast<uint64_t>(fd), timeout >= 0);
  return channel;
}

inline bool MakePair(ChannelPair* pair, int32_t timeout) {
  Listener listener;
  pair->client = ChannelNew(timeout, timeout);
  TCPAddr endpoint = TCPAddrLocal(FAMILY_IPV4, listener.port);
  if (!ChannelConnect(pair->client, &endpoint)) return false;
  int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  pair->server = AdoptSocket(fd, timeout);
  return true;
}

}  // namespace qvtest

#endif  // QVLIB_TESTS_SUPPORT_TLS_H
