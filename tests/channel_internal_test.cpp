// Channel transports: which one each kind of channel gets, and the SSL
// transport carrying an attached connection (the SSL layer itself is not
// installed: no handshake partner, no closing exchange).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <qvlib/qvlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "net/transport.h"

namespace {

class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QVLibInit("/usr/bin/channel_internal_test"); }
};

int64_t NoRead(void*, uint64_t, void*) { return 0; }
int64_t NoWrite(const void*, uint64_t size, void*) { return static_cast<int64_t>(size); }

// A listening loopback socket and its port.
struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  Listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(fd, 4);
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener() { close(fd); }
};

TEST_F(TransportTest, EachKindOfChannelGetsItsTransport) {
  Channel* channel = ChannelNew(-1, -1);
  EXPECT_EQ(&qv::TransportOf(channel), &qv::kDescriptorTransport);  // unconnected

  ChannelMemoryReader(channel, "abc", 3);
  EXPECT_EQ(&qv::TransportOf(channel), &qv::kMemoryTransport);
  ChannelAttachVirtual(channel, NoRead, NoWrite, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(&qv::TransportOf(channel), &qv::kVirtualTransport);

  int ends[2];
  ASSERT_EQ(ChannelCreatePipe(ends), 1);
  ASSERT_EQ(ChannelSetFD(channel, ends[0], 1), 1);
  EXPECT_EQ(&qv::TransportOf(channel), &qv::kDescriptorTransport);
  EXPECT_FALSE(ChannelIsSocket(channel));
  close(ends[1]);

  Listener listener;
  TCPAddr endpoint = TCPAddrLocal(FAMILY_IPV4, listener.port);
  ASSERT_EQ(ChannelConnect(channel, &endpoint), 1);
  EXPECT_EQ(&qv::TransportOf(channel), &qv::kSocketTransport);
  ChannelDisconnect(channel);
  EXPECT_EQ(ChannelConnected(channel), 0);

  // A local socket name served by an abstract listening socket.
  TCPAddr local{};
  ASSERT_EQ(TCPAddrSetHostPort(&local, "/transports:7"), 1);
  sockaddr_un address{};
  socklen_t length = qv::LocalSocketAddress(local.ip.address.name, local.port, &address);
  int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(server, 1), 0);
  ASSERT_EQ(ChannelConnect(channel, &local), 1);
  EXPECT_EQ(&qv::TransportOf(channel), &qv::kLocalSocketTransport);
  EXPECT_EQ(ChannelShutdown(channel), 0);
  EXPECT_STREQ(QVErrorMessage(), "ChannelShutdown: operation not supported");
  close(server);
  ChannelClose(channel);
}

TEST_F(TransportTest, AttachedSslConnectionCarriesTheChannel) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(context, nullptr);
  SSL* ssl = SSL_new(context);
  ASSERT_NE(ssl, nullptr);
  ASSERT_EQ(SSL_set_fd(ssl, ends[0]), 1);
  SSL_set_connect_state(ssl);

  Channel* channel = ChannelNew(1000, 1000);
  ASSERT_EQ(ChannelSetFD(channel, ends[0], 1), 1);
  channel->isSocket = 1;
  channel->ssl = ssl;
  channel->sslContext = context;  // the channel frees it
  EXPECT_EQ(&qv::TransportOf(channel), &qv::kSslTransport);
  EXPECT_EQ(ChannelGetMemorySize(channel), sizeof(Channel) + 65536);
  EXPECT_EQ(ChannelShutdown(channel), 1);  // the closing exchange waits for the close

  // The peer ends its side without answering the handshake: the end of
  // the input, with nothing received.
  ASSERT_EQ(shutdown(ends[1], SHUT_WR), 0);
  char buffer[16];
  uint64_t received = 99;
  EXPECT_EQ(ChannelReceive(channel, buffer, sizeof(buffer), 0, &received, 1), -1);
  EXPECT_EQ(received, 0u);
  char hello[5];
  EXPECT_EQ(recv(ends[1], hello, sizeof(hello), MSG_DONTWAIT), 5);
  EXPECT_EQ(hello[0], 0x16);  // the client's hello went out through the socket

  EXPECT_EQ(ChannelClose(channel), 1);
  EXPECT_EQ(send(ends[1], "x", 1, MSG_NOSIGNAL), -1);  // its socket is closed
  close(ends[1]);
}

}  // namespace
