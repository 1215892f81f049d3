// Channel internals: which transport each kind of channel gets, the SSL
// transport carrying an attached connection (the SSL layer itself is not
// installed: no handshake partner, no closing exchange), the line reader
// against a small line limit, and the system calls a socket makes when it
// closes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <qvlib/qvlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/internal.h"
#include "net/transport.h"
#include "os/os.h"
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

// ---- closing sockets ---------------------------------------------------------------

// The waits and shutdowns that closes make, through the system-call table.
std::atomic<int> shutdowns{0};
std::atomic<int> polls{0};

int CountedShutdown(int descriptor, int how) {
  ++shutdowns;
  return qv::os::kSystemCalls.shutdown(descriptor, how);
}

int CountedPoll(pollfd* entries, nfds_t count, int timeoutMs) {
  ++polls;
  return qv::os::kSystemCalls.poll(entries, count, timeoutMs);
}

class CloseTest : public TransportTest {
 protected:
  void SetUp() override {
    calls_ = qv::os::kSystemCalls;
    calls_.shutdown = CountedShutdown;
    calls_.poll = CountedPoll;
  }
  void TearDown() override { qv::os::ReplaceSystemCalls(nullptr); }
  // Counts from here on.
  void Count() {
    shutdowns = 0;
    polls = 0;
    qv::os::ReplaceSystemCalls(&calls_);
  }
  qv::os::SystemCalls calls_{};
};

int Ours(const Channel* channel) { return static_cast<int>(channel->handle); }

// Waits up to 5 s for a condition on a socket that the system brings about
// by itself.
template <typename Condition>
bool Eventually(Condition condition) {
  for (int i = 0; i < 5000; ++i) {
    if (condition()) return true;
    usleep(1000);
  }
  return false;
}

int Unacknowledged(int fd) {
  int count = -1;
  return ioctl(fd, SIOCOUTQ, &count) == 0 ? count : -1;
}

// The peer's end has arrived (TCP's close-wait state).
bool PeerEnded(int fd) {
  tcp_info info{};
  socklen_t size = sizeof(info);
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
         info.tcpi_state == TCP_CLOSE_WAIT;
}

bool InputWaits(int fd) {
  int count = 0;
  return ioctl(fd, FIONREAD, &count) == 0 && count > 0;
}

struct CloseCase {
  const char* name;
  // Brings the connection into the state the close meets.
  bool (*before)(Channel* channel, int peer);
  int shutdowns;  // the sending side is shut first
  int polls;      // -1: waits as long as the acknowledgements take
};

const CloseCase kCloseCases[] = {
    {"nothing sent or received", [](Channel*, int) { return true; }, 0, 0},
    {"sent and acknowledged",
     [](Channel* channel, int peer) {
       char data[1000] = {};
       char got[1000];
       return ChannelSend(channel, data, sizeof(data)) == 1 &&
              recv(peer, got, sizeof(got), MSG_WAITALL) == 1000 &&
              Eventually([&] { return Unacknowledged(Ours(channel)) == 0; });
     },
     0, 0},
    {"the peer has ended",
     [](Channel* channel, int peer) {
       return shutdown(peer, SHUT_WR) == 0 && Eventually([&] { return PeerEnded(Ours(channel)); });
     },
     0, 0},
    {"input waits",
     [](Channel* channel, int peer) {
       return send(peer, "unread", 6, 0) == 6 &&
              Eventually([&] { return InputWaits(Ours(channel)); });
     },
     1, -1},
    {"input waits, then the peer's end",
     [](Channel* channel, int peer) {
       return send(peer, "unread", 6, 0) == 6 && shutdown(peer, SHUT_WR) == 0 &&
              Eventually([&] { return PeerEnded(Ours(channel)); });
     },
     1, 0},
};

// A close with nothing at risk closes at once: no shutdown, no wait. One
// with input waiting shuts its sending side first, so that its peer sees
// the end of the input and not a reset. Closing and disconnecting alike
// keep the caller's pending error.
TEST_F(CloseTest, OnlyAClosingSocketWithSomethingAtRiskLingers) {
  for (bool close : {true, false}) {
    for (const CloseCase& c : kCloseCases) {
      SCOPED_TRACE(std::string(c.name) + (close ? ", close" : ", disconnect"));
      qvtest::Listener listener;
      Channel* channel = ChannelNew(5000, 5000);
      TCPAddr endpoint = TCPAddrLocal(FAMILY_IPV4, listener.port);
      ASSERT_EQ(ChannelConnect(channel, &endpoint), 1);
      int peer = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(peer, 0);
      ASSERT_TRUE(c.before(channel, peer));
      QVErrorThrow(QV_ERROR_CODE(2, 0), "the caller's");
      Count();
      if (close) {
        EXPECT_EQ(ChannelClose(channel), 1);
      } else {
        ChannelDisconnect(channel);
      }
      qv::os::ReplaceSystemCalls(nullptr);
      EXPECT_EQ(shutdowns.load(), c.shutdowns);
      if (c.polls >= 0) {
        EXPECT_EQ(polls.load(), c.polls);
      }
      EXPECT_STREQ(QVErrorMessage(), "the caller's");
      char byte;
      EXPECT_EQ(recv(peer, &byte, 1, 0), 0) << strerror(errno);
      ::close(peer);
      if (!close) ChannelClose(channel);
    }
  }
}

// A peer that never reads and never stops sending: the close reads and
// throws away its bytes, and waits for acknowledgements that never come
// only as long as the write time-out allows (about a second without one;
// not at all with a time-out of 0). It comes back all the same, and the
// peer's sends fail once the socket is gone.
TEST_F(CloseTest, APeerThatKeepsSendingHoldsTheCloseOnlyForTheWriteTimeOut) {
  const struct {
    int32_t writeTimeout;
    bool waits;
  } cases[] = {{-1, true}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writeTimeout);
    qvtest::Listener listener;
    Channel* channel = ChannelNew(5000, c.writeTimeout);
    TCPAddr endpoint = TCPAddrLocal(FAMILY_IPV4, listener.port);
    ASSERT_EQ(ChannelConnect(channel, &endpoint), 1);
    int peer = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    // Our bytes fill the peer's window and stay unacknowledged.
    ASSERT_EQ(qv::os::SetNonBlocking(Ours(channel), true), 0);
    std::vector<char> block(65536, 'a');
    while (send(Ours(channel), block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    std::atomic<bool> closed{false};
    std::thread babbler([&] {
      char noise[4096] = {};
      while (send(peer, noise, sizeof(noise), MSG_NOSIGNAL) > 0) usleep(1000);
      closed = true;
    });
    Count();
    EXPECT_EQ(ChannelClose(channel), 1);
    qv::os::ReplaceSystemCalls(nullptr);
    EXPECT_EQ(shutdowns.load(), 1);
    EXPECT_EQ(polls.load() > 0, c.waits) << polls.load();
    babbler.join();
    EXPECT_TRUE(closed.load());
    ::close(peer);
  }
}

}  // namespace
