// TLS test material made fresh for each test program with the openssl
// command (no private key is ever checked in), and loopback channel pairs.
//
//   static TestPki* pki = new TestPki();   // once per program; pki->ok()
//   pki->ca, pki->server, pki->serverKey, pki->serverBundle (certificate and
//   key in one PEM file), pki->client..., pki->stranger... (a certificate of
//   another CA), pki->trust (a hashed directory that trusts pki->ca only).
//
//   static TestChain* chain = new TestChain();   a root, an intermediate and
//   a leaf, and the files a peer loads them from (see TestChain).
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

// A self-signed certificate authority with a new RSA key.
inline bool MakeSelfSigned(const std::string& certificate, const std::string& key,
                           const std::string& subject) {
  return RunTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                  "-out", certificate, "-days", "30", "-subj", subject}) == 0;
}

// A certificate with a new key of the given type ("ec" or an RSA size like
// "rsa:2048") signed by issuer; with an extensions file when not empty.
inline bool MakeIssued(const std::string& certificate, const std::string& key,
                       const std::string& subject, const std::string& issuer,
                       const std::string& issuerKey, const std::string& type,
                       const std::string& serial, const std::string& extensions = "") {
  std::string request = certificate + ".csr";
  std::vector<std::string> newKey = {"openssl", "req", "-new", "-nodes", "-keyout", key,
                                     "-out", request, "-subj", subject};
  if (type == "ec") {
    newKey.insert(newKey.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
  } else {
    newKey.insert(newKey.end(), {"-newkey", type});
  }
  std::vector<std::string> sign = {"openssl", "x509", "-req", "-in", request, "-CA", issuer,
                                   "-CAkey", issuerKey, "-set_serial", serial, "-days", "30",
                                   "-out", certificate};
  if (!extensions.empty()) sign.insert(sign.end(), {"-extfile", extensions});
  return RunTool(newKey) == 0 && RunTool(sign) == 0;
}

// Writes into directory the file that a hashed trust directory needs for
// the certificate authority ca (its subject hash, ".0").
inline bool AddToTrust(const std::string& directory, const std::string& ca,
                       const std::string& scratch) {
  if (RunTool({"openssl", "x509", "-hash", "-noout", "-in", ca}, "", scratch) != 0) return false;
  std::string name = ReadFile(scratch);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  if (name.empty()) return false;
  WriteFile(directory + "/" + name + ".0", ReadFile(ca));
  return true;
}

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
    bool good = MakeSelfSigned(ca, caKey, "/C=FR/O=Acme/CN=Test CA") &&
                MakeIssued(server, serverKey, "/C=FR/O=Acme/CN=localhost", ca, caKey,
                           "rsa:2048", "0x1234ABCD") &&
                MakeIssued(client, clientKey, "/C=FR/O=Acme/OU=Clients/CN=client", ca, caKey,
                           "ec", "0x02") &&
                MakeSelfSigned(otherCa, otherCaKey, "/C=DE/O=Elsewhere/CN=Other CA") &&
                MakeIssued(stranger, strangerKey, "/C=DE/O=Elsewhere/CN=stranger", otherCa,
                           otherCaKey, "ec", "0x03");
    if (!good) return;
    WriteFile(serverBundle, ReadFile(server) + ReadFile(serverKey));
    ok_ = AddToTrust(trust, ca, dir_.Path("hash"));
  }

  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const { return dir_.Path(name); }

  std::string ca, caKey, server, serverKey, serverBundle, client, clientKey, otherCa, otherCaKey,
      stranger, strangerKey, trust;

 private:
  ScratchDir dir_;
  ScratchDir trustDir_;
  bool ok_ = false;
};

// A certificate chain as public certificate authorities hand it out: a
// root, an intermediate authority that the root signed, and a leaf that
// the intermediate signed.
//
//   static TestChain* chain = new TestChain();   // chain->ok()
//   chain->root          the root's certificate
//   chain->trust         a hashed directory that trusts the root only
//   chain->leaf, chain->leafKey, chain->leafDer   the leaf alone (PEM, DER)
//   chain->full          leaf then intermediate in one PEM file
//   chain->bundle        leaf, its key and the intermediate in one PEM file
class TestChain {
 public:
  TestChain() {
    if (!dir_.ok() || !trustDir_.ok() || !HaveTool("openssl")) return;
    root = dir_.Path("root.pem");
    rootKey = dir_.Path("root.key");
    intermediate = dir_.Path("intermediate.pem");
    intermediateKey = dir_.Path("intermediate.key");
    leaf = dir_.Path("leaf.pem");
    leafKey = dir_.Path("leaf.key");
    leafDer = dir_.Path("leaf.der");
    full = dir_.Path("fullchain.pem");
    bundle = dir_.Path("bundle.pem");
    trust = trustDir_.path();
    const std::string authority = dir_.Path("authority.ext");
    WriteFile(authority,
              "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    bool good =
        MakeSelfSigned(root, rootKey, "/C=FR/O=Chain/CN=Chain Root") &&
        MakeIssued(intermediate, intermediateKey, "/C=FR/O=Chain/CN=Chain Intermediate", root,
                   rootKey, "ec", "0x10", authority) &&
        MakeIssued(leaf, leafKey, "/C=FR/O=Chain/CN=localhost", intermediate, intermediateKey,
                   "ec", "0x11") &&
        RunTool({"openssl", "x509", "-in", leaf, "-outform", "DER", "-out", leafDer}) == 0;
    if (!good) return;
    WriteFile(full, ReadFile(leaf) + ReadFile(intermediate));
    WriteFile(bundle, ReadFile(leaf) + ReadFile(leafKey) + ReadFile(intermediate));
    ok_ = AddToTrust(trust, root, dir_.Path("hash"));
  }

  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const { return dir_.Path(name); }

  std::string root, rootKey, intermediate, intermediateKey, leaf, leafKey, leafDer, full, bundle,
      trust;

 private:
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
