// Channel internals: which transport each kind of channel gets, the SSL
// transport carrying an attached connection (the SSL layer itself is not
// installed: no handshake partner, no closing exchange), and the line reader
// against a small line limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <qvlib/qvlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/internal.h"
#include "net/transport.h"
#include "support/listener.h"

namespace {

class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QVLibInit("/usr/bin/channel_internal_test"); }
};

int64_t NoRead(void*, uint64_t, void*) { return 0; }
int64_t NoWrite(const void*, uint64_t size, void*) { return static_cast<int64_t>(size); }

using qvtest::Listener;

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

// ---- lines against their limit --------------------------------------------------

// A peer that hands out its bytes at most `piece` at a time.
struct Trickle {
  std::string data;
  size_t piece;
  size_t offset = 0;
};

int64_t TrickleRead(void* buffer, uint64_t size, void* context) {
  auto* t = static_cast<Trickle*>(context);
  size_t n = std::min({static_cast<size_t>(size), t->piece, t->data.size() - t->offset});
  std::memcpy(buffer, t->data.data() + t->offset, n);
  t->offset += n;
  return static_cast<int64_t>(n);
}

struct LineStep {
  int32_t result;
  std::string text;
  uint64_t code;  // the pending error after a 0
};

struct LimitCase {
  const char* name;
  std::string input;
  uint32_t maximum;
  size_t piece;
  std::vector<LineStep> steps;
};

constexpr uint32_t kSmallLimit = 8;
constexpr uint64_t kTooLong = QV_ERROR_CODE(2, 3);
constexpr uint64_t kEof = QV_ERROR_CODE(2, 7);

const LimitCase kLimitCases[] = {
    {"exactly the limit", "abcdefgh\nz", 0, 64, {{1, "abcdefgh", 0}, {0, "z", kEof}}},
    {"one byte past: the rest stays unread", "abcdefghi\n", 0, 64,
     {{0, "abcdefgh", kTooLong}, {1, "i", 0}, {0, "", kEof}}},
    {"across refills", "0123456789abcdefghij\n", 0, 3,
     {{0, "01234567", kTooLong}, {0, "89abcdef", kTooLong}, {1, "ghij", 0}, {0, "", kEof}}},
    {"carriage returns do not count", "ab\r\rcd\ref\rgh\r\n", 0, 5, {{1, "abcdefgh", 0},
                                                                        {0, "", kEof}}},
    {"a carriage return at the limit, then a byte", "abcdefgh\rX\n", 0, 64,
     {{0, "abcdefgh", kTooLong}, {1, "X", 0}, {0, "", kEof}}},
    {"end of input at the limit", "abcdefgh", 0, 2, {{0, "abcdefgh", kEof}}},
    {"a maximum within the limit wins", "abcdefghij\n", 8, 64,
     {{1, "abcdefgh", 0}, {1, "ij", 0}, {0, "", kEof}}},
    {"a maximum past the limit", "abcdefghij\n", 9, 4,
     {{0, "abcdefgh", kTooLong}, {1, "ij", 0}, {0, "", kEof}}},
    {"the largest maximum", "abcdefghij\n", UINT32_MAX, 64,
     {{0, "abcdefgh", kTooLong}, {1, "ij", 0}, {0, "", kEof}}},
};

TEST_F(TransportTest, LinesStopAtTheirLimitWithAnError) {
  for (const LimitCase& c : kLimitCases) {
    SCOPED_TRACE(c.name);
    Trickle peer{c.input, c.piece};
    Channel* channel = ChannelNew(-1, -1);
    ChannelAttachVirtual(channel, TrickleRead, NoWrite, nullptr, nullptr, nullptr, &peer);
    UByteArray line{};
    for (const LineStep& step : c.steps) {
      QVErrorClear();
      EXPECT_EQ(qv::ReadLine(channel, &line, c.maximum, kSmallLimit), step.result);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(line.data), line.count), step.text);
      ASSERT_NE(line.data, nullptr);
      EXPECT_EQ(line.data[line.count], 0);
      if (step.result == 0) {
        EXPECT_EQ(QVErrorCode(), step.code);
      }
      if (step.code == kTooLong) {
        EXPECT_STREQ(QVErrorMessage(), "line too long");
      }
    }
    ArrayFree(&line);
    ChannelClose(channel);
  }
}

}  // namespace
