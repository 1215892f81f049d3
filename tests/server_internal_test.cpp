// Server and datagram internals through the Linux layer's call table and the
// SSL seam: failing accepts, sends and receives, sender addresses of odd
// families and lengths, and the SSL server handshake at accept time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <qvlib/qvlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "net/internal.h"
#include "os/os.h"
#include "support/listener.h"

namespace {

class ServerInternalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QVLibInit("/usr/bin/server_internal_test"); }
  // Puts the real call table back even when an ASSERT ended the test early.
  void TearDown() override { qv::os::ReplaceSystemCalls(nullptr); }
  void Install() { qv::os::ReplaceSystemCalls(&calls_); }

  // Starts as a copy of the real table, so only the entries a test overrides behave differently.
  qv::os::SystemCalls calls_ = qv::os::kSystemCalls;
};

// Stands in for accept4, failing as accept4 does when the process runs out of descriptors.
int OutOfDescriptors(int, sockaddr*, socklen_t*, int) {
  errno = EMFILE;
  return -1;
}

// An accept that fails (out of descriptors) fails that call only: the
// channel stays unconnected and the connection waits for the next accept.
TEST_F(ServerInternalTest, FailedAcceptLeavesTheConnectionForTheNext) {
  // Port 0 lets the system pick a free port; TCPServerGetAddr then reads back which one it chose.
  TCPServer* server = TCPServerOpen(TCPAddrLocal(FAMILY_IPV4, 0));
  ASSERT_NE(server, nullptr);
  TCPAddr address{};
  ASSERT_EQ(TCPServerGetAddr(server, &address), 1);
  int client = qvtest::ConnectLoopback(address.port);
  ASSERT_GE(client, 0);
  Channel* channel = ChannelNew(-1, -1);
  calls_.accept4 = OutOfDescriptors;
  Install();
  EXPECT_EQ(TCPServerAccept(server, channel), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EMFILE));
  EXPECT_EQ(ChannelConnected(channel), 0);
  // With the real calls back, this accept takes the same pending connection that the failed call
  // left queued.
  qv::os::ReplaceSystemCalls(nullptr);
  ASSERT_EQ(TCPServerAccept(server, channel), 1);
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process.
  ASSERT_EQ(send(client, "x", 1, MSG_NOSIGNAL), 1);
  char byte = 0;
  uint64_t read = 0;
  EXPECT_EQ(ChannelReadBuf(channel, &byte, 1, &read), 0);
  EXPECT_EQ(byte, 'x');
  ChannelClose(channel);
  close(client);
  TCPServerClose(server);
}

// ---- the SSL seam ---------------------------------------------------------------------

int startCalls = 0;
// Counts the call, then raises QV_ERR_SSL with the message the table case expects, and returns 0
// for a failed handshake.
int32_t failHandshake(Channel*) {
  ++startCalls;
  QVSetMessageContext2_("test", 1, "test", "handshake", QV_LEVEL_ERROR, 0);
  QVErrorThrow_(QV_ERR_SSL, "handshake refused");
  return 0;
}
int32_t passHandshake(Channel* channel) {
  ++startCalls;
  // Succeeds only if accept has already attached a socket handle to the channel before starting
  // the handshake.
  return qv::HasHandle(channel) && channel->isSocket ? 1 : 0;
}
int32_t noClient(Channel*) { return 0; }
void noError() {}
void noShutdown(Channel*) {}

struct SslCase {
  const char* name;
  int32_t (*startServer)(Channel*);  // NULL: no SSL layer installed
  int32_t accepted;
  uint64_t code;
  const char* message;
};

TEST_F(ServerInternalTest, AcceptStartsTheServerHandshakeWhenTheChannelWantsSsl) {
  const SslCase cases[] = {
      {"no SSL layer", nullptr, 0, QV_ERR_SSL, "SSL library not initialized"},
      {"failing handshake", failHandshake, 0, QV_ERR_SSL, "handshake refused"},
      {"handshake", passHandshake, 1, 0, ""},
  };
  // The layer in place before the test is restored after the loop, so later tests see it again.
  const qv::SslLayer* previous = qv::GetSslLayer();
  TCPServer* server = TCPServerOpen(TCPAddrLocal(FAMILY_IPV4, 0));
  ASSERT_NE(server, nullptr);
  TCPAddr address{};
  ASSERT_EQ(TCPServerGetAddr(server, &address), 1);
  for (const SslCase& c : cases) {
    SCOPED_TRACE(c.name);
    qv::SslLayer layer{noClient, c.startServer, noError, noShutdown};
    qv::SetSslLayer(c.startServer != nullptr ? &layer : nullptr);
    int client = qvtest::ConnectLoopback(address.port);
    Channel* channel = ChannelNew(-1, -1);
    // Marks the channel as wanting SSL, so the accept must run the server handshake.
    channel->sslWanted = 1;
    startCalls = 0;
    QVErrorClear();
    EXPECT_EQ(TCPServerAccept(server, channel), c.accepted);
    EXPECT_EQ(QVErrorCode(), c.code);
    if (c.code != 0) {
      EXPECT_STREQ(QVErrorMessage(), c.message);
    }
    // With a layer installed, each accept calls its server handshake exactly once.
    EXPECT_EQ(startCalls, c.startServer != nullptr ? 1 : 0);
    // The channel keeps a handle only when the accept and handshake both succeeded.
    EXPECT_EQ(qv::HasHandle(channel), c.accepted == 1);
    if (!c.accepted) {
      char byte;
      // recv returning 0 is end-of-file: the server's end of the connection was closed.
      EXPECT_EQ(recv(client, &byte, 1, 0), 0);  // the server end was closed
    }
    ChannelClose(channel);
    close(client);
  }
  qv::SetSslLayer(previous);
  TCPServerClose(server);
}

// ---- datagrams -------------------------------------------------------------------------

int rewriteFamily = 0;
// Read by OddSender on each receive; the case loop sets both before each send.
socklen_t rewriteLength = 0;

// Receives for real, then reports the sender as an address of the family
// and length under test.
ssize_t OddSender(int descriptor, void* buffer, size_t size, int flags, sockaddr* address,
                  socklen_t* length) {
  // Calls the real recvfrom from kSystemCalls, not the installed table, which would lead back into
  // this function.
  ssize_t n = qv::os::kSystemCalls.recvfrom(descriptor, buffer, size, flags, address, length);
  if (n >= 0 && address != nullptr) {
    // Only the family and the reported length are changed; the port and address bytes stay those
    // of the real sender.
    address->sa_family = static_cast<sa_family_t>(rewriteFamily);
    *length = rewriteLength;
  }
  return n;
}

ssize_t NoBuffers(int, const void*, size_t, int, const sockaddr*, socklen_t) {
  errno = ENOBUFS;
  return -1;
}

struct SenderCase {
  const char* name;
  int family;
  socklen_t length;
  uint32_t expectedFamily;
};

TEST_F(ServerInternalTest, SenderAddressesOfOtherFamiliesOrTooShortAreNotTaken) {
  // 8 bytes is a sockaddr_in without its zero padding (family 2, port 2, address 4), so it is
  // accepted, while 7 is not; 16 bytes falls short of a full sockaddr_in6.
  const SenderCase cases[] = {
      {"IPv4", AF_INET, sizeof(sockaddr_in), FAMILY_IPV4},
      {"IPv4 without its padding", AF_INET, 8, FAMILY_IPV4},
      {"IPv4 too short", AF_INET, 7, 0},
      {"IPv6 too short", AF_INET6, 16, 0},
      {"local socket", AF_UNIX, sizeof(sockaddr_in), 0},
      {"no address", AF_UNSPEC, 0, 0},
  };
  TCPAddr local = TCPAddrLocal(FAMILY_IPV4, 0);
  uint64_t receiver = UDPNew(&local);
  uint64_t sender = UDPNew(&local);
  TCPAddr to{}, from{};
  ASSERT_EQ(UDPGetAddr(receiver, &to, 0), 1);
  ASSERT_EQ(UDPGetAddr(sender, &from, 0), 1);
  calls_.recvfrom = OddSender;
  Install();
  for (const SenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    rewriteFamily = c.family;
    rewriteLength = c.length;
    ASSERT_EQ(UDPSendBufTo(sender, to, "data", 4), 1);
    TCPAddr seen;
    // Filling the result with 0xAB shows any field that the receive leaves unwritten.
    std::memset(&seen, 0xAB, sizeof(seen));
    uint64_t count = 0;
    char buffer[8];
    ASSERT_EQ(UDPReceiveBytesFrom(receiver, buffer, sizeof(buffer), &count, &seen), 1);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(seen.ip.family, c.expectedFamily);
    if (c.expectedFamily == FAMILY_IPV4) {
      EXPECT_EQ(seen.ip.address.v4, 0x7F000001u);
    } else {
      IPAddr empty{};
      // Any address that is not taken must leave the IP part all zeros.
      EXPECT_EQ(std::memcmp(&seen.ip, &empty, sizeof(empty)), 0);
    }
    // The port is where both IP families keep it, whatever the family.
    EXPECT_EQ(seen.port, c.length >= 4 ? from.port : 0);
  }
  qv::os::ReplaceSystemCalls(nullptr);

  // The table is reset to the real calls first, so the recvfrom rewrite is dropped and only sendto
  // fails.
  calls_ = qv::os::kSystemCalls;
  calls_.sendto = NoBuffers;
  Install();
  EXPECT_EQ(UDPSendBufTo(sender, to, "data", 4), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, ENOBUFS));
  qv::os::ReplaceSystemCalls(nullptr);
  UDPClose(receiver);
  UDPClose(sender);
}

}  // namespace
