// SSL channels and RSA keys against the SSL library called directly:
//  - 1 GiB over loopback TLS 1.3 through ChannelSend / ChannelReceive vs
//    SSL_write / SSL_read, same cipher, same 128 KiB pieces;
//  - 2,000 full TLS 1.3 handshakes (connect, handshake both sides, close)
//    vs the same with SSL_connect / SSL_accept;
//  - a 2048-bit RSA SHA-1 signature and its check over 1 KiB:
//    PublicSignBufferExt + PublicVerifySignatureExt vs EVP_DigestSign /
//    EVP_DigestVerify.
// The certificate is made at start with the openssl command.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <qvlib/qvlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/listener.h"

namespace {

// 1 GiB is 8,192 pieces of 128 KiB, so the sender's loop sends exactly kTotal bytes.
constexpr uint64_t kTotal = 1ull << 30;
constexpr size_t kPiece = 128 << 10;
constexpr int kHandshakes = 2000;

// Set once by Prepare and read by PeerContext, so both sides serve the same certificate and key.
std::string certificateFile;
std::string keyFile;

// SSLInit first (so both sides share the allocator it installs), and a
// fresh certificate for the servers.
bool Prepare() {
  // The lambda runs once per process; later calls get its first result, whether it failed or not.
  static bool ready = [] {
    QVLibInit("ssl_bench");
    if (!SSLInit()) return false;
    // mkdtemp replaces the XXXXXX in place and creates the directory.
    char directory[] = "/tmp/ssl-bench-XXXXXX";
    if (mkdtemp(directory) == nullptr) return false;
    certificateFile = std::string(directory) + "/cert.pem";
    keyFile = std::string(directory) + "/key.pem";
    // -nodes leaves the key unencrypted so both loaders can read it without a passphrase; the
    // certificate is self-signed.
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench "
                          "-keyout " + keyFile + " -out " + certificateFile + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) return false;
    // Installs the certificate and key as qvlib's server credentials; only a result of 1 counts as
    // success.
    return LoadServerSSLCertEx2(nullptr, certificateFile.c_str(), QV_SSL_FILETYPE_PEM,
                                keyFile.c_str(), QV_SSL_FILETYPE_PEM) == 1;
  }();
  return ready;
}

using qvtest::Listener;

// The peer's address is not wanted, hence the null arguments.
int Accept(const Listener& listener) {
  return accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// A raw client, set up as the channels are (no delay for small writes).
int ConnectRaw(uint16_t port) {
  int fd = qvtest::ConnectLoopback(port);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return fd;
}

// An accepted socket as a server channel, set up as the client's side is
// (no delay for small writes).
Channel* ServerChannel(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  Channel* channel = ChannelNew(-1, -1);
  ChannelSetFD(channel, fd, 1);
  channel->isSocket = 1;
  return channel;
}

Channel* ClientChannel(uint16_t port) {
  Channel* channel = ChannelNew(-1, -1);
  // SSL is switched on before connecting, and the callers treat a null result as a failed
  // handshake, so the client's handshake happens inside ChannelConnect.
  ChannelSetSSL(channel, 1);
  TCPAddr endpoint = TCPAddrLocal(FAMILY_IPV4, port);
  if (!ChannelConnect(channel, &endpoint)) {
    ChannelClose(channel);
    return nullptr;
  }
  return channel;
}

// The peer's contexts: what SSLInit's contexts are, made directly.
SSL_CTX* PeerContext(bool server) {
  SSL_CTX* context = SSL_CTX_new(TLS_method());
  SSL_CTX_set_options(context, SSL_OP_ALL);
  // With partial writes enabled, SSL_write may accept fewer bytes than asked, which is why the
  // peer's sender loops over each piece.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE);
  if (server) {
    // Only the server context gets credentials. The client context sets no verification, so the
    // self-signed certificate is accepted.
    SSL_CTX_use_certificate_file(context, certificateFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM);
  }
  return context;
}

// ---- 1 GiB ------------------------------------------------------------------------------

void TransferQvlib(benchmark::State& state) {
  if (!Prepare()) return state.SkipWithError("no certificate");
  std::string cipher;
  for (auto _ : state) {
    // A fresh listener for each iteration.
    Listener listener;
    Channel* server = nullptr;
    // The server's accept and handshake run on their own thread because the client's connect does
    // not return until the server has answered.
    std::thread accepter([&] {
      server = ServerChannel(Accept(listener));
      ChannelStartSSL(server, 0);
    });
    Channel* client = ClientChannel(listener.port);
    accepter.join();
    if (client == nullptr || !ChannelIsSSL(server)) return state.SkipWithError("handshake");
    // The negotiated cipher becomes the label, so the report can show that both sides used the
    // same one.
    cipher = ChannelGetSSLCipherName(client);
    // Sending and receiving run at the same time; one thread doing both would block once the
    // socket buffers filled.
    std::thread sender([&] {
      std::vector<char> piece(kPiece, 'q');
      for (uint64_t sent = 0; sent < kTotal; sent += kPiece) {
        ChannelSend(client, piece.data(), kPiece);
      }
    });
    std::vector<char> piece(kPiece);
    uint64_t got = 0;
    while (got < kTotal) {
      uint64_t read = 0;
      // Any nonzero result ends the loop, and the check after the joins reports it as a short
      // transfer.
      if (ChannelReceive(server, piece.data(), kPiece, 0, &read, 1) != 0) break;
      got += read;
    }
    sender.join();
    ChannelClose(client);
    ChannelClose(server);
    if (got != kTotal) state.SkipWithError("short transfer");
  }
  state.SetLabel(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
// Iterations(1) fixes the run at one 1 GiB transfer instead of letting the library choose a count.
// Real time is used because the sender thread's work would not show in the main thread's CPU time.
BENCHMARK(TransferQvlib)->Name("tls13 loopback 1GiB 128KiB pieces/qvlib")->Iterations(1)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

void TransferPeer(benchmark::State& state) {
  if (!Prepare()) return state.SkipWithError("no certificate");
  // The contexts are made once, before the timed loop, and freed after it.
  SSL_CTX* serverContext = PeerContext(true);
  SSL_CTX* clientContext = PeerContext(false);
  std::string cipher;
  for (auto _ : state) {
    Listener listener;
    SSL* server = SSL_new(serverContext);
    std::thread accepter([&] {
      SSL_set_fd(server, Accept(listener));
      SSL_accept(server);
    });
    SSL* client = SSL_new(clientContext);
    SSL_set_fd(client, ConnectRaw(listener.port));
    // SSL_connect blocks until the handshake completes, which needs the accepter thread's
    // SSL_accept running alongside it.
    int connected = SSL_connect(client);
    accepter.join();
    if (connected != 1) return state.SkipWithError("handshake");
    cipher = SSL_get_cipher_name(client);
    std::thread sender([&] {
      std::vector<char> piece(kPiece, 'q');
      for (uint64_t sent = 0; sent < kTotal; sent += kPiece) {
        size_t done = 0;
        while (done < kPiece) {
          // kPiece is far below INT_MAX, so the int casts cannot overflow.
          int n = SSL_write(client, piece.data() + done, static_cast<int>(kPiece - done));
          if (n <= 0) return;
          done += static_cast<size_t>(n);
        }
      }
    });
    std::vector<char> piece(kPiece);
    uint64_t got = 0;
    while (got < kTotal) {
      int n = SSL_read(server, piece.data(), static_cast<int>(kPiece));
      // Zero or less means the connection failed or closed; the short total is reported below.
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
    sender.join();
    // Each side sends its close_notify. The sockets are closed separately because SSL_set_fd does
    // not take ownership of the descriptor.
    SSL_shutdown(client);
    SSL_shutdown(server);
    close(SSL_get_fd(client));
    close(SSL_get_fd(server));
    SSL_free(client);
    SSL_free(server);
    if (got != kTotal) state.SkipWithError("short transfer");
  }
  SSL_CTX_free(serverContext);
  SSL_CTX_free(clientContext);
  state.SetLabel(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(TransferPeer)->Name("tls13 loopback 1GiB 128KiB pieces/peer")->Iterations(1)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- handshakes ----------------------------------------------------------------------------

void HandshakesQvlib(benchmark::State& state) {
  if (!Prepare()) return state.SkipWithError("no certificate");
  for (auto _ : state) {
    Listener listener;
    // Counts failed handshakes from both threads; it is read only after the server thread is
    // joined.
    int failures = 0;
    std::thread serverSide([&] {
      for (int i = 0; i < kHandshakes; ++i) {
        // Each accept here pairs with one ClientChannel call in the main thread, 2,000 of each.
        Channel* server = ServerChannel(Accept(listener));
        if (!ChannelStartSSL(server, 0)) failures++;
        ChannelClose(server);
      }
    });
    for (int i = 0; i < kHandshakes; ++i) {
      Channel* client = ClientChannel(listener.port);
      if (client == nullptr) failures++;
      ChannelClose(client);
    }
    serverSide.join();
    if (failures != 0) state.SkipWithError("failed handshakes");
  }
  state.SetItemsProcessed(state.iterations() * kHandshakes);
}
BENCHMARK(HandshakesQvlib)->Name("tls13 2000 full handshakes/qvlib")->Iterations(1)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

void HandshakesPeer(benchmark::State& state) {
  if (!Prepare()) return state.SkipWithError("no certificate");
  SSL_CTX* serverContext = PeerContext(true);
  SSL_CTX* clientContext = PeerContext(false);
  for (auto _ : state) {
    Listener listener;
    int failures = 0;
    std::thread serverSide([&] {
      for (int i = 0; i < kHandshakes; ++i) {
        int fd = Accept(listener);
        int on = 1;
        // No delay for small writes, as ServerChannel sets it, so both server sides are set up
        // alike.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        SSL* server = SSL_new(serverContext);
        SSL_set_fd(server, fd);
        if (SSL_accept(server) != 1) failures++;
        // Sends close_notify without waiting for the client's, then frees the session and closes
        // the descriptor it does not own.
        SSL_shutdown(server);
        SSL_free(server);
        close(fd);
      }
    });
    for (int i = 0; i < kHandshakes; ++i) {
      int fd = ConnectRaw(listener.port);
      SSL* client = SSL_new(clientContext);
      SSL_set_fd(client, fd);
      if (SSL_connect(client) != 1) failures++;
      SSL_shutdown(client);
      SSL_free(client);
      close(fd);
    }
    serverSide.join();
    if (failures != 0) state.SkipWithError("failed handshakes");
  }
  SSL_CTX_free(serverContext);
  SSL_CTX_free(clientContext);
  state.SetItemsProcessed(state.iterations() * kHandshakes);
}
BENCHMARK(HandshakesPeer)->Name("tls13 2000 full handshakes/peer")->Iterations(1)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- signatures ----------------------------------------------------------------------------

PublicEncryptionKey* SigningKey() {
  // The comma operator runs Prepare first for the library's start-up, then generates one 2048-bit
  // key that both signature benchmarks share.
  static PublicEncryptionKey* key = (Prepare(), PublicEncryptionKeyGenerate(2048));
  return key;
}

void SignVerifyQvlib(benchmark::State& state) {
  PublicEncryptionKey* key = SigningKey();
  std::vector<char> message(1024, 'm');
  UByteArray signature{};
  for (auto _ : state) {
    // Resetting count reuses the array's storage for each new signature; the storage is freed once
    // after the loop.
    signature.count = 0;
    PublicSignBufferExt(key, PUBLIC_DIGEST_SHA1, message.data(), 1024, &signature);
    // Each iteration signs and then checks; any result other than 1 stops the run as a bad
    // signature.
    if (PublicVerifySignatureExt(key, PUBLIC_DIGEST_SHA1, message.data(), 1024, signature.data,
                                 signature.count) != 1) {
      state.SkipWithError("bad signature");
      break;
    }
  }
  ArrayFree(&signature);
}
BENCHMARK(SignVerifyQvlib)->Name("rsa2048 sha1 sign+verify 1KiB/qvlib")->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void SignVerifyPeer(benchmark::State& state) {
  PublicEncryptionKey* qvKey = SigningKey();
  UByteArray pem{};
  // The same private key is written out as PEM and read back through a memory BIO, so both sides
  // sign with one key.
  PublicEncryptionKeyPrivateKeyToBuffer(qvKey, &pem);
  BIO* stream = BIO_new_mem_buf(pem.data, static_cast<int>(pem.count));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(stream, nullptr, nullptr, nullptr);
  BIO_free(stream);
  ArrayFree(&pem);
  std::vector<char> message(1024, 'm');
  // EVP_PKEY_get_size gives the largest signature the key can make, 256 bytes for 2048-bit RSA.
  std::vector<unsigned char> signature(static_cast<size_t>(EVP_PKEY_get_size(key)));
  for (auto _ : state) {
    // A fresh digest context for every sign and every verify, so setting them up is part of the
    // timed work.
    EVP_MD_CTX* sign = EVP_MD_CTX_new();
    // length goes in as the buffer size and comes back as the signature's length, which the verify
    // step then uses.
    size_t length = signature.size();
    EVP_DigestSignInit(sign, nullptr, EVP_sha1(), nullptr, key);
    EVP_DigestSignUpdate(sign, message.data(), message.size());
    EVP_DigestSignFinal(sign, signature.data(), &length);
    EVP_MD_CTX_free(sign);
    EVP_MD_CTX* verify = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(verify, nullptr, EVP_sha1(), nullptr, key);
    EVP_DigestVerifyUpdate(verify, message.data(), message.size());
    int ok = EVP_DigestVerifyFinal(verify, signature.data(), length);
    EVP_MD_CTX_free(verify);
    if (ok != 1) {
      state.SkipWithError("bad signature");
      break;
    }
  }
  EVP_PKEY_free(key);
}
BENCHMARK(SignVerifyPeer)->Name("rsa2048 sha1 sign+verify 1KiB/peer")->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// BENCHMARK_MAIN supplies main, which parses the benchmark flags and runs every registered
// benchmark.
BENCHMARK_MAIN();
