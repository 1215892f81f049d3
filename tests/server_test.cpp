// Select, select events and servers over real loopback sockets: waits over
// ready, idle, null and closed channels, events woken from other threads,
// servers on TCP ports and local socket names (with a peer of another
// account), and a server under load, silent clients and resetting peers.
#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <qvlib/qvlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/listener.h"
#include "support/netcheck.h"

namespace {

using qvtest::RandomBytes;
using qvtest::ExpectError;

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QVLibInit("/usr/bin/server_test"); }
};

bool SendAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReceiveExactly(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    ssize_t n = recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int OpenDescriptors() {
  int count = 0;
  DIR* directory = opendir("/proc/self/fd");
  while (dirent* entry = readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(directory);
  return count - 1;  // the directory's own
}

// A server on a loopback port the system picks.
struct LoopbackServer {
  explicit LoopbackServer(uint32_t family = FAMILY_IPV4)
      : server(TCPServerOpen(TCPAddrLocal(family, 0))) {
    TCPAddr address{};
    if (server != nullptr && TCPServerGetAddr(server, &address)) port = address.port;
  }
  ~LoopbackServer() { TCPServerClose(server); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Accepts the next client into a new channel (NULL on failure).
  Channel* Accept(int32_t readTimeout = -1, int32_t writeTimeout = -1) {
    Channel* channel = ChannelNew(readTimeout, writeTimeout);
    if (!TCPServerAccept(server, channel)) {
      ChannelClose(channel);
      return nullptr;
    }
    return channel;
  }

  TCPServer* server;
  uint16_t port = 0;
};

// A client and its accepted channel.
struct Connection {
  int client = -1;
  Channel* channel = nullptr;
  ~Connection() {
    if (client >= 0) close(client);
    ChannelClose(channel);
  }
};

std::unique_ptr<Connection> Connect(LoopbackServer& server) {
  auto connection = std::make_unique<Connection>();
  connection->client = qvtest::ConnectLoopback(server.port);
  connection->channel = server.Accept();
  return connection;
}

// ---- select ------------------------------------------------------------------------------

TEST_F(ServerTest, SelectFindsTheReadyChannelAmongIdleAndNullOnes) {
  LoopbackServer server;
  ASSERT_NE(server.server, nullptr);
  auto idle = Connect(server);
  auto busy = Connect(server);
  ASSERT_NE(idle->channel, nullptr);
  ASSERT_NE(busy->channel, nullptr);
  ASSERT_TRUE(SendAll(busy->client, "x", 1));

  // Null slots are skipped but still count for position: ChannelSelect returns the ready channel's
  // index in the whole array, so the busy channel in slot 3 gives 3, not 1.
  Channel* channels[] = {nullptr, idle->channel, nullptr, busy->channel};
  EXPECT_EQ(ChannelSelect(channels, 4, 5000), 3);

  UByteArray results{};
  // SelectEx reports per slot instead of by index: one byte per entry, 1 for ready and 0 for nulls
  // and the idle channel. On success it returns 0, not a position.
  ASSERT_EQ(ChannelSelectEx(nullptr, channels, 4, &results, 5000), 0);
  ASSERT_EQ(results.count, 4u);
  EXPECT_EQ(std::vector<uint8_t>(results.data, results.data + 4),
            (std::vector<uint8_t>{0, 0, 0, 1}));

  // A socket given twice is watched once and reported at both places.
  uint64_t sockets[] = {idle->channel->handle, busy->channel->handle, idle->channel->handle,
                        busy->channel->handle};
  ASSERT_EQ(ChannelSelectFD(nullptr, sockets, 4, &results, 5000), 0);
  EXPECT_EQ(std::vector<uint8_t>(results.data, results.data + results.count),
            (std::vector<uint8_t>{0, 1, 0, 1}));

  // Nothing ready: a time-out of 0 fails at once.
  Channel* idleOnly[] = {idle->channel};
  // With a time-out of 0 the call looks once and, finding nothing readable, returns -1 with the
  // time-out error instead of blocking.
  EXPECT_EQ(ChannelSelect(idleOnly, 1, 0), -1);
  ExpectError(QV_ERROR_CODE(2, 2), "timeout");
  // A count of 1 watches only sockets[0], the idle channel. Even on the time-out, results is sized
  // to that one entry and filled with 0.
  EXPECT_EQ(ChannelSelectFD(nullptr, sockets, 1, &results, 0), -1);
  ExpectError(QV_ERROR_CODE(2, 2), "timeout");
  EXPECT_EQ(results.count, 1u);
  EXPECT_EQ(results.data[0], 0);

  // A closing peer makes its channel ready too.
  close(idle->client);
  // Setting -1 makes the Connection destructor skip close(), so the descriptor number is not
  // closed a second time after it may have been reused.
  idle->client = -1;
  // The peer's end of input counts as readable, so this wait returns index 0 long before its 5 s
  // limit.
  EXPECT_EQ(ChannelSelect(idleOnly, 1, 5000), 0);
  ArrayFree(&results);
}

TEST_F(ServerTest, BufferedBytesAreReadyForSelectButNotForSelectEx) {
  LoopbackServer server;
  auto first = Connect(server);
  auto second = Connect(server);
  ASSERT_NE(second->channel, nullptr);
  ASSERT_TRUE(SendAll(second->client, "ab\ncd", 5));
  UByteArray line{};
  ASSERT_EQ(ChannelReadLine(second->channel, &line, 0), 1);  // "cd" stays in the buffer
  ArrayFree(&line);

  Channel* channels[] = {first->channel, second->channel};
  // ChannelSelect reports index 1 at once, even with a 0 time-out, because "cd" already waits in
  // the channel's buffer although the socket itself has nothing left to read.
  EXPECT_EQ(ChannelSelect(channels, 2, 0), 1);
  UByteArray results{};
  // SelectEx looks only at the sockets. The bytes already moved into the channel's buffer do not
  // count, so with nothing new on the wire it times out.
  EXPECT_EQ(ChannelSelectEx(nullptr, channels, 2, &results, 0), -1);
  ExpectError(QV_ERROR_CODE(2, 2), "timeout");
  ArrayFree(&results);
}

// A waiting thread waits without limit for a time-out of -1.
TEST_F(ServerTest, NegativeTimeOutWaitsUntilReady) {
  LoopbackServer server;
  auto connection = Connect(server);
  ASSERT_NE(connection->channel, nullptr);
  // The 100 ms sleep lets the select below block before the byte is sent, so its return shows that
  // -1 waited for data and not for some limit.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SendAll(connection->client, "x", 1);
  });
  Channel* channels[] = {connection->channel};
  EXPECT_EQ(ChannelSelect(channels, 1, -1), 0);
  // The join comes after the select because the writer uses the connection, which must outlive the
  // thread.
  writer.join();
}

// One row per misuse. call receives a connected channel, an unconnected one and a results array to
// pass on, and must return -1 with code set. A null message means the text comes from the platform
// error and is not compared.
struct SelectErrorCase {
  const char* name;
  int32_t (*call)(Channel* connected, Channel* unconnected, UByteArray* results);
  uint64_t code;
  const char* message;  // NULL: the platform error's own text
};

// Points the channel's ssl field at a local int only while call runs, so the select functions see
// a channel marked as SSL. The field is reset to null before returning, so later rows and
// ChannelClose see the channel as it was.
int32_t FakeSsl(Channel* channel, int32_t (*call)(Channel*)) {
  int fake = 0;
  channel->ssl = &fake;  // only looked at, never used
  int32_t result = call(channel);
  channel->ssl = nullptr;
  return result;
}

// SelectErrors runs these rows in order against one shared connection. Each row frees its own
// arrays and undoes any change it makes, as FakeSsl does.
const SelectErrorCase kSelectErrors[] = {
    {"select of nulls",
     [](Channel*, Channel*, UByteArray*) {
       Channel* channels[] = {nullptr, nullptr};
       // Two null entries are treated like an empty array and get the same message as the
       // zero-count row below.
       return ChannelSelect(channels, 2, 0);
     },
     QV_ERROR_CODE(2, 0), "ChannelSelect: empty channel array"},
    {"select of no channels",
     [](Channel*, Channel*, UByteArray*) { return ChannelSelect(nullptr, 0, 0); },
     QV_ERROR_CODE(2, 0), "ChannelSelect: empty channel array"},
    {"select on SSL",
     [](Channel* connected, Channel*, UByteArray*) {
       // The fake SSL channel sits after a null slot, so the check has to reach it while scanning
       // rather than only at index 0.
       return FakeSsl(connected, [](Channel* c) {
         Channel* channels[] = {nullptr, c};
         return ChannelSelect(channels, 2, 0);
       });
     },
     QV_ERROR_CODE(0, EINVAL), "Illegal ChannelSelect on a SSL channel"},
    {"select fd count 0",
     [](Channel* connected, Channel*, UByteArray* results) {
       // A count of 0 fails even though the pointer is valid. This FD variant reports a different
       // code from ChannelSelect's empty-array row, with the same message.
       uint64_t socket = connected->handle;
       return ChannelSelectFD(nullptr, &socket, 0, results, 0);
     },
     QV_ERROR_CODE(0, EINVAL), "ChannelSelect: empty channel array"},
    {"select ex of nulls and unconnected",
     [](Channel*, Channel* unconnected, UByteArray* results) {
       // A null and a never-connected channel leave nothing to watch, so SelectEx also reports an
       // empty array.
       Channel* channels[] = {nullptr, unconnected};
       return ChannelSelectEx(nullptr, channels, 2, results, 0);
     },
     QV_ERROR_CODE(0, EINVAL), "ChannelSelect: empty channel array"},
    {"select ex on SSL",
     [](Channel* connected, Channel*, UByteArray*) {
       // SelectEx refuses the fake SSL channel with its own text about the selected channel, not
       // ChannelSelect's SSL message.
       return FakeSsl(connected, [](Channel* c) {
         UByteArray results{};
         Channel* channels[] = {c};
         int32_t result = ChannelSelectEx(nullptr, channels, 1, &results, 0);
         ArrayFree(&results);
         return result;
       });
     },
     QV_ERROR_CODE(2, 0), "null or invalid selected channel"},
    {"select on an unconnected channel",
     [](Channel* connected, Channel* unconnected, UByteArray*) {
       // Unlike a null slot, an unconnected channel next to a valid one is not skipped. The call
       // fails with the platform's bad-descriptor error.
       Channel* channels[] = {connected, unconnected};
       return ChannelSelect(channels, 2, 0);
     },
     QV_ERROR_CODE(1, EBADF), nullptr},
    {"select fd of no socket",
     [](Channel* connected, Channel*, UByteArray* results) {
       // UINT64_MAX given as a socket value makes the call fail with the bad-descriptor error
       // rather than being ignored.
       uint64_t sockets[] = {connected->handle, UINT64_MAX};
       return ChannelSelectFD(nullptr, sockets, 2, results, 0);
     },
     QV_ERROR_CODE(1, EBADF), nullptr},
    {"select fd of a closed descriptor",
     [](Channel* connected, Channel*, UByteArray* results) {
       // dup followed by close gives a number that was a valid descriptor a moment ago and is now
       // closed. Even with a 1000 ms time-out, the call reports EBADF instead of timing out.
       int closed = dup(0);
       close(closed);
       uint64_t sockets[] = {connected->handle, static_cast<uint64_t>(closed)};
       return ChannelSelectFD(nullptr, sockets, 2, results, 1000);
     },
     QV_ERROR_CODE(1, EBADF), nullptr},
};

TEST_F(ServerTest, SelectErrors) {
  LoopbackServer server;
  auto connection = Connect(server);
  ASSERT_NE(connection->channel, nullptr);
  // One unconnected channel serves every row. No row changes it.
  Channel* unconnected = ChannelNew(-1, -1);
  for (const SelectErrorCase& c : kSelectErrors) {
    SCOPED_TRACE(c.name);
    UByteArray results{};
    // Clearing before each row makes the code checked below come only from this row's call.
    QVErrorClear();
    EXPECT_EQ(c.call(connection->channel, unconnected, &results), -1);
    EXPECT_EQ(QVErrorCode(), c.code);
    // Platform texts vary, so rows with a null message compare only the code.
    if (c.message != nullptr) {
      EXPECT_STREQ(QVErrorMessage(), c.message);
    }
    ArrayFree(&results);
  }
  ChannelClose(unconnected);
}

// Of many distinct sockets only the first 64 are watched; the same socket
// given many times counts once.
TEST_F(ServerTest, SelectWatchesAtMost64DistinctSockets) {
  std::vector<uint64_t> sockets;
  std::vector<TCPAddr> addresses;
  TCPAddr local = TCPAddrLocal(FAMILY_IPV4, 0);
  // 70 is more than 64. Each UDP socket binds a port the system picks, and its address is kept so
  // that datagrams can be sent to it.
  for (int i = 0; i < 70; ++i) {
    sockets.push_back(UDPNew(&local));
    ASSERT_NE(sockets.back(), UDP_NO_SOCKET);
    TCPAddr address{};
    ASSERT_EQ(UDPGetAddr(sockets.back(), &address, 0), 1);
    addresses.push_back(address);
  }
  uint64_t sender = UDPNew(&local);
  // Only socket 69, the 70th, gets a datagram. It lies past the first 64 distinct sockets and is
  // not watched, so the 100 ms wait times out.
  ASSERT_EQ(UDPSendBufTo(sender, addresses[69], "x", 1), 1);
  UByteArray results{};
  EXPECT_EQ(ChannelSelectFD(nullptr, sockets.data(), 70, &results, 100), -1);
  ExpectError(QV_ERROR_CODE(2, 2), "timeout");

  // Socket 9 is among the first 64, so its datagram ends the wait. results still has all 70 slots,
  // and slot 69 reads 0 although its earlier datagram is still queued.
  ASSERT_EQ(UDPSendBufTo(sender, addresses[9], "x", 1), 1);
  ASSERT_EQ(ChannelSelectFD(nullptr, sockets.data(), 70, &results, 5000), 0);
  ASSERT_EQ(results.count, 70u);
  for (uint32_t i = 0; i < 70; ++i) EXPECT_EQ(results.data[i], i == 9 ? 1 : 0) << i;

  // 200 copies of one idle socket and then the ready one: two distinct.
  std::vector<uint64_t> repeated(200, sockets[0]);
  repeated.push_back(sockets[69]);
  // The 200 copies of socket 0 count as one watched socket, so socket 69 at index 200 is only the
  // second distinct one and is watched. Its slot reads 1 and slot 0 reads 0.
  ASSERT_EQ(ChannelSelectFD(nullptr, repeated.data(), 201, &results, 5000), 0);
  EXPECT_EQ(results.data[0], 0);
  EXPECT_EQ(results.data[200], 1);
  ArrayFree(&results);
  for (uint64_t socket : sockets) UDPClose(socket);
  UDPClose(sender);
}

// ---- select events ---------------------------------------------------------------------

TEST_F(ServerTest, EventWakesAWaitInAnotherThread) {
  ChannelSelectEvent event = ChannelSelectEventNew();
  ASSERT_NE(event.socket, UINT64_MAX);
  EXPECT_EQ(event.unused, UINT64_MAX);
  EXPECT_EQ(ChannelSelectEventGetFD(&event), event.socket);
  std::atomic<bool> notified{false};
  // notified is set before Notify. When the select returns, the main thread can then check that
  // the wake followed this call and did not come from the wait ending by itself.
  std::thread notifier([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    notified = true;
    EXPECT_EQ(ChannelSelectEventNotify(&event), 1);
  });
  uint64_t sockets[] = {ChannelSelectEventGetFD(&event)};
  UByteArray results{};
  auto start = std::chrono::steady_clock::now();
  // A 30 s time-out against the 10 s bound below: a wait that ran to its limit would fail the
  // elapsed check, so passing shows that Notify woke it.
  EXPECT_EQ(ChannelSelectFD(nullptr, sockets, 1, &results, 30000), 0);
  auto waited = std::chrono::steady_clock::now() - start;
  notifier.join();
  EXPECT_TRUE(notified);
  EXPECT_EQ(results.data[0], 1);
  EXPECT_LT(waited, std::chrono::seconds(10));
  // Reset drains the pending notification so that the event can be waited on again before it is
  // freed.
  EXPECT_EQ(ChannelSelectEventNotifyReset(&event), 1);
  ArrayFree(&results);
  EXPECT_EQ(ChannelSelectEventFree(&event), 1);
}

TEST_F(ServerTest, NotificationsAccumulateUntilOneResetDrainsThem) {
  ChannelSelectEvent event = ChannelSelectEventNew();
  ASSERT_NE(event.socket, UINT64_MAX);
  uint64_t sockets[] = {event.socket};
  UByteArray results{};
  // A fresh event has nothing pending, so a zero time-out select times out.
  EXPECT_EQ(ChannelSelectFD(nullptr, sockets, 1, &results, 0), -1);
  ExpectError(QV_ERROR_CODE(2, 2), "timeout");
  EXPECT_EQ(ChannelSelectEventNotify(&event), 1);
  // Two notifications sent before any wait both stay pending on the event's socket.
  EXPECT_EQ(ChannelSelectEventNotify(&event), 1);
  EXPECT_EQ(ChannelSelectFD(nullptr, sockets, 1, &results, 0), 0);
  EXPECT_EQ(results.data[0], 1);
  // A single reset clears both, so the following zero time-out select finds nothing ready.
  EXPECT_EQ(ChannelSelectEventNotifyReset(&event), 1);
  EXPECT_EQ(ChannelSelectFD(nullptr, sockets, 1, &results, 0), -1);
  ExpectError(QV_ERROR_CODE(2, 2), "timeout");
  EXPECT_EQ(ChannelSelectEventNotifyReset(&event), 1);  // nothing pending: still 1
  ArrayFree(&results);
  ChannelSelectEventFree(&event);
}

// Datagrams from anywhere else do not wake an event: only its own process
// can.
TEST_F(ServerTest, EventIgnoresOtherSenders) {
  ChannelSelectEvent event = ChannelSelectEventNew();
  ASSERT_NE(event.socket, UINT64_MAX);
  TCPAddr address{};
  ASSERT_EQ(UDPGetAddr(event.socket, &address, 0), 1);
  EXPECT_TRUE(IPAddrIsLocal(&address.ip));
  EXPECT_NE(address.port, 0);
  // The spoof datagram goes to the event's own address and port, not through
  // ChannelSelectEventNotify. The 100 ms wait below must still time out.
  ASSERT_EQ(UDPSendBuf(&address, "spoof", 5), 1);
  uint64_t sockets[] = {event.socket};
  UByteArray results{};
  EXPECT_EQ(ChannelSelectFD(nullptr, sockets, 1, &results, 100), -1);
  ExpectError(QV_ERROR_CODE(2, 2), "timeout");
  ArrayFree(&results);
  ChannelSelectEventFree(&event);
}

TEST_F(ServerTest, EventErrors) {
  ChannelSelectEvent event = ChannelSelectEventNew();
  // After a successful free the socket field reads UINT64_MAX. A second free is then refused as
  // invalid with 0 instead of closing a descriptor number that may belong to something else.
  ASSERT_EQ(ChannelSelectEventFree(&event), 1);
  EXPECT_EQ(event.socket, UINT64_MAX);
  EXPECT_EQ(ChannelSelectEventFree(&event), 0);
  ExpectError(QV_ERROR_CODE(2, 0), "invalid select event");
  QVErrorClear();
  // Notify on the freed event fails with 0 and sets errno to EINVAL. The library error was cleared
  // just before, so the check relies on errno.
  EXPECT_EQ(ChannelSelectEventNotify(&event), 0);
  EXPECT_EQ(errno, EINVAL);
  // Reset on the freed event still returns 1.
  EXPECT_EQ(ChannelSelectEventNotifyReset(&event), 1);

  // A socket whose address is not IP.
  int pair[2];
  // A Unix datagram socket pair gives a socket with no IP address. pair[0] is wrapped by hand as
  // an event, with UINT64_MAX in the second field as in the events made by ChannelSelectEventNew.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  ChannelSelectEvent local{static_cast<uint64_t>(pair[0]), UINT64_MAX};
  QVErrorClear();
  EXPECT_EQ(ChannelSelectEventNotify(&local), 0);
  EXPECT_EQ(errno, EINVAL);
  // Free succeeds on this hand-made event. The test closes only pair[1] itself.
  EXPECT_EQ(ChannelSelectEventFree(&local), 1);
  close(pair[1]);
}

// Whether this machine can bind a socket to the IPv6 loopback address
// (IPv6 may be missing from the kernel or switched off).
bool Ipv6LoopbackUsable() {
  // Binds a UDP socket to ::1 with port 0. A failure to create the socket or to bind it means IPv6
  // loopback tests are skipped.
  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return bound;
}

TEST_F(ServerTest, EventOnTheIpv6DefaultFamily) {
  if (!Ipv6LoopbackUsable()) GTEST_SKIP() << "IPv6 is not available here";
  // QVSetDefaultFamily changes a setting that later calls such as ChannelSelectEventNew follow.
  // The body runs through RunInChild, and only its result is checked here.
  qvtest::ChildResult r = qvtest::RunInChild([] {
    ASSERT_EQ(QVSetDefaultFamily(FAMILY_IPV6), 1);
    ChannelSelectEvent event = ChannelSelectEventNew();
    ASSERT_NE(event.socket, UINT64_MAX);
    TCPAddr address{};
    ASSERT_EQ(UDPGetAddr(event.socket, &address, 0), 1);
    // The event follows the default family: its socket is bound to an IPv6 address.
    EXPECT_EQ(address.ip.family, static_cast<uint32_t>(FAMILY_IPV6));
    EXPECT_EQ(ChannelSelectEventNotify(&event), 1);
    uint64_t sockets[] = {event.socket};
    UByteArray results{};
    EXPECT_EQ(ChannelSelectFD(nullptr, sockets, 1, &results, 5000), 0);
    EXPECT_EQ(ChannelSelectEventNotifyReset(&event), 1);
    EXPECT_EQ(ChannelSelectFD(nullptr, sockets, 1, &results, 0), -1);
    ArrayFree(&results);
    EXPECT_EQ(ChannelSelectEventFree(&event), 1);
  });
  EXPECT_TRUE(r.Succeeded()) << r;
}

// ---- TCP servers ---------------------------------------------------------------------------

class ServerFamilyTest : public ServerTest, public ::testing::WithParamInterface<uint32_t> {};

// Every TEST_P of ServerFamilyTest runs twice, once per family, with the names IPv4 and IPv6.
INSTANTIATE_TEST_SUITE_P(Families, ServerFamilyTest,
                         ::testing::Values(FAMILY_IPV4, FAMILY_IPV6),
                         [](const auto& info) { return info.param == FAMILY_IPV4 ? "IPv4" : "IPv6"; });

TEST_P(ServerFamilyTest, PortZeroReportsTheRealPortAndAccepts) {
  LoopbackServer server(GetParam());
  ASSERT_NE(server.server, nullptr);
  TCPAddr address{};
  ASSERT_EQ(TCPServerGetAddr(server.server, &address), 1);
  EXPECT_EQ(address.ip.family, GetParam());
  EXPECT_TRUE(IPAddrIsLocal(&address.ip));
  EXPECT_NE(address.port, 0);

  // The client's socket family must match the server's, because an IPv4 socket cannot connect to
  // an IPv6 loopback listener.
  int client =
      qvtest::ConnectLoopback(address.port, GetParam() == FAMILY_IPV4 ? AF_INET : AF_INET6);
  ASSERT_GE(client, 0);
  // The listening socket is ready once a connection waits.
  uint64_t sockets[] = {TCPServerGetFD(server.server)};
  UByteArray results{};
  ASSERT_EQ(ChannelSelectFD(nullptr, sockets, 1, &results, 5000), 0);
  EXPECT_EQ(results.data[0], 1);
  ArrayFree(&results);

  Channel* channel = server.Accept();
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(ChannelIsSocket(channel), 1);
  // isNamedPipe is 0 for a TCP channel. The local socket name tests below expect 1.
  EXPECT_EQ(channel->isNamedPipe, 0);
  TCPAddr peer{};
  // Reads the connection's address into peer with flag 1. The client connected from loopback, so
  // the address must be local.
  ASSERT_EQ(ChannelGetAddr(channel, &peer, 1), 1);
  EXPECT_TRUE(IPAddrIsLocal(&peer.ip));
  ASSERT_TRUE(SendAll(client, "hello\n", 6));
  UByteArray line{};
  // ReadLine drops the newline, so the 6 bytes sent give the 5-byte "hello".
  ASSERT_EQ(ChannelReadLine(channel, &line, 0), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(line.data), line.count), "hello");
  ArrayFree(&line);
  // The write only fills the channel's buffer. Without the flush on the next line, the client's
  // ReceiveExactly would wait for bytes never sent.
  ASSERT_EQ(ChannelWriteString(channel, "back"), 1);
  ASSERT_EQ(ChannelFlush(channel), 1);
  char reply[4];
  ASSERT_TRUE(ReceiveExactly(client, reply, 4));
  EXPECT_EQ(std::string(reply, 4), "back");
  ChannelClose(channel);
  close(client);
}

TEST_P(ServerFamilyTest, PortInUseFailsWithTheAddressOnTopOfTheSystemError) {
  LoopbackServer first(GetParam());
  ASSERT_NE(first.server, nullptr);
  QVErrorClear();
  EXPECT_EQ(TCPServerOpen(TCPAddrLocal(GetParam(), first.port)), nullptr);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EADDRINUSE));
  std::string address = GetParam() == FAMILY_IPV4 ? "127.0.0.1:" : "[::1]:";
  EXPECT_EQ(std::string(QVErrorMessage()), "can not open server " + address +
                                               std::to_string(first.port) + ": " +
                                               std::strerror(EADDRINUSE));
}

TEST_F(ServerTest, AcceptedSocketsGetTheirOptions) {
  LoopbackServer server;
  struct Case {
    int32_t readTimeout, writeTimeout;
    bool nonBlocking;
  };
  // With no time-outs the accepted socket stays blocking, and a read or a write time-out alone
  // makes it non-blocking. Every case also expects close-on-exec, keep-alive, no-delay and the
  // channel owning its handle.
  for (const Case& c : {Case{-1, -1, false}, Case{100, -1, true}, Case{-1, 100, true}}) {
    // The trace label packs both time-outs. For {100, -1} it is 100 * 1000 - 1 = 99999, and for
    // {-1, 100} it is -1000 + 100 = -900.
    SCOPED_TRACE(c.readTimeout * 1000 + c.writeTimeout);
    int client = qvtest::ConnectLoopback(server.port);
    Channel* channel = server.Accept(c.readTimeout, c.writeTimeout);
    ASSERT_NE(channel, nullptr);
    int fd = static_cast<int>(channel->handle);
    EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, c.nonBlocking);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    int value = 0;
    socklen_t length = sizeof(value);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
    EXPECT_EQ(value, 1);
    // length still holds sizeof(int) from the keep-alive query, which is the size this option also
    // uses.
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(channel->ownsHandle, 1);
    ChannelClose(channel);
    close(client);
  }
}

// Accepting into a channel in use drops its old connection first and
// starts with empty buffers.
TEST_F(ServerTest, AcceptReusesAChannel) {
  LoopbackServer server;
  int first = qvtest::ConnectLoopback(server.port);
  int second = qvtest::ConnectLoopback(server.port);
  Channel* channel = server.Accept();
  ASSERT_NE(channel, nullptr);
  // The first accept took the first client, so "old\nrest" arrives on this channel.
  ASSERT_TRUE(SendAll(first, "old\nrest", 8));
  UByteArray line{};
  ASSERT_EQ(ChannelReadLine(channel, &line, 0), 1);  // "rest" stays buffered
  ASSERT_EQ(ChannelWriteString(channel, "unsent"), 1);
  // Accepting into the same channel takes the second client. The buffered "rest" and the unflushed
  // "unsent" are not carried over to it.
  ASSERT_EQ(TCPServerAccept(server.server, channel), 1);
  EXPECT_EQ(channel->readCount - channel->readPosition, 0);
  EXPECT_EQ(channel->writeCount, 0);
  char byte;
  // recv returns 0 rather than data, so the old connection got an orderly close and "unsent" was
  // never written to it.
  EXPECT_EQ(recv(first, &byte, 1, 0), 0);  // the first connection was closed
  ASSERT_TRUE(SendAll(second, "new\n", 4));
  ASSERT_EQ(ChannelReadLine(channel, &line, 0), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(line.data), line.count), "new");
  ArrayFree(&line);
  ChannelClose(channel);
  close(first);
  close(second);
}

TEST_F(ServerTest, DisconnectStopsListeningAndWakesABlockedAccept) {
  LoopbackServer server;
  ASSERT_NE(server.server, nullptr);
  std::atomic<int32_t> accepted{-1};
  // The acceptor blocks in TCPServerAccept on a channel of its own. The 50 ms sleep below gives it
  // time to start waiting, so the disconnect happens during the wait.
  std::thread acceptor([&] {
    Channel* channel = ChannelNew(-1, -1);
    accepted = TCPServerAccept(server.server, channel);
    ChannelClose(channel);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // After the disconnect the blocked accept returns 0, the server's descriptor reads as UINT64_MAX
  // and new connections to the old port are refused.
  EXPECT_EQ(TCPServerDisconnect(server.server), 1);
  acceptor.join();
  EXPECT_EQ(accepted, 0);
  EXPECT_EQ(TCPServerGetFD(server.server), UINT64_MAX);
  EXPECT_EQ(qvtest::ConnectLoopback(server.port), -1);

  Channel* channel = ChannelNew(-1, -1);
  // An accept on a disconnected server fails at once with EBADF instead of blocking.
  EXPECT_EQ(TCPServerAccept(server.server, channel), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EBADF));
  TCPAddr address{};
  EXPECT_EQ(TCPServerGetAddr(server.server, &address), 0);
  EXPECT_EQ(TCPServerDisconnect(server.server), 1);  // nothing left to close
  ChannelClose(channel);
  EXPECT_EQ(TCPServerClose(nullptr), 1);
}

// ---- local socket servers -----------------------------------------------------------------

std::string LocalName(const char* prefix) {
  // Appends the process id cut to at most five digits, so test processes running side by side get
  // different names. For example, pid 1234567 gives the prefix followed by "34567".
  return prefix + std::to_string(getpid() % 100000);
}

TCPAddr LocalEndpoint(const std::string& name, uint16_t port) {
  TCPAddr endpoint{};
  // The text has the form "/srv12345:9", a leading slash, the name and a port. The tests below
  // show that such an address opens a local socket server rather than a TCP one.
  EXPECT_EQ(TCPAddrSetHostPort(&endpoint, ("/" + name + ":" + std::to_string(port)).c_str()), 1);
  return endpoint;
}

TEST_F(ServerTest, LocalSocketServerTalksToItsOwnAccount) {
  TCPAddr endpoint = LocalEndpoint(LocalName("srv"), 9);
  TCPServer* server = TCPServerOpen(endpoint);
  ASSERT_NE(server, nullptr);
  TCPAddr address{};
  ASSERT_EQ(TCPServerGetAddr(server, &address), 1);
  // The server reports back exactly the endpoint it was opened with.
  EXPECT_EQ(TCPAddrEqualsPtr(&address, &endpoint), 1);

  // The name is taken while the server lives.
  QVErrorClear();
  EXPECT_EQ(TCPServerOpen(endpoint), nullptr);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EADDRINUSE));
  EXPECT_EQ(std::string(QVErrorMessage()),
            std::string("unable to create named pipe: ") + std::strerror(EADDRINUSE));

  Channel* client = ChannelNewEx(5000, 5, 5);
  ASSERT_EQ(ChannelConnect(client, &endpoint), 1);
  Channel* channel = ChannelNew(5000, 5000);
  ASSERT_EQ(TCPServerAccept(server, channel), 1);
  EXPECT_EQ(channel->isNamedPipe, 1);
  EXPECT_EQ(ChannelIsSocket(channel), 0);
  // Impersonation succeeds because the client runs under this same account.
  EXPECT_EQ(ChannelImpersonateNamedPipeClient(channel), 1);
  ASSERT_EQ(ChannelWriteString(client, "ping\n"), 1);
  ASSERT_EQ(ChannelFlush(client), 1);
  UByteArray line{};
  ASSERT_EQ(ChannelReadLine(channel, &line, 0), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(line.data), line.count), "ping");
  ASSERT_EQ(ChannelWriteString(channel, "pong\n"), 1);
  ASSERT_EQ(ChannelFlush(channel), 1);
  ASSERT_EQ(ChannelReadLine(client, &line, 0), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(line.data), line.count), "pong");
  ArrayFree(&line);
  ChannelClose(channel);
  ChannelClose(client);
  EXPECT_EQ(TCPServerClose(server), 1);
  // Closed, the name is free again.
  server = TCPServerOpen(endpoint);
  EXPECT_NE(server, nullptr);
  TCPServerClose(server);
}

// A name whose socket address does not fit under the base is refused, not
// cut (a cut one could belong to another server).
TEST_F(ServerTest, LocalSocketNameThatDoesNotFitIsRefused) {
  TCPAddr endpoint = LocalEndpoint(LocalName("long"), 65535);
  // A 96-character base makes the socket address too long. The base is reset to "sock" right after
  // the open, before any check can end the test, so later tests use that base.
  QVUnixSocketSetBase(std::string(96, 'b').c_str());
  QVErrorClear();
  TCPServer* server = TCPServerOpen(endpoint);
  QVUnixSocketSetBase("sock");
  EXPECT_EQ(server, nullptr);
  ExpectError(QV_ERROR_CODE(2, 1), "unable to create named pipe: socket name too long");
  TCPServerClose(server);
}

// A peer connects as another user and waits to see whether the server
// keeps it: 0 when it was turned away (end of input), 1 when it was kept
// (it reads "welcome"), 2 on other failures.
int PeerAsOtherUser(const TCPAddr& endpoint, uid_t uid, gid_t gid) {
  // Groups are dropped and the gid changed before the uid, because once setuid leaves root the
  // process may no longer change them. Any failure reports 2.
  if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 2;
  Channel* channel = ChannelNewEx(10000, 10, 10);
  if (!ChannelConnect(channel, &endpoint)) return 2;
  char text[8] = {};
  uint64_t read = 0;
  // Asks for 7 bytes, the length of "welcome". text has 8 zeroed bytes, so it stays terminated for
  // the comparison.
  int32_t status = ChannelReadBuf(channel, text, 7, &read);
  ChannelClose(channel);
  if (status == -1 && read == 0) return 0;
  return status == 0 && std::string(text) == "welcome" ? 1 : 2;
}

TEST_F(ServerTest, LocalSocketServerAdmitsOtherAccountsOnlyByItsDescriptor) {
  // Switching a peer to another user requires root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  // kOther serves as both the uid and the gid of the other account in the rules and children
  // below.
  constexpr uid_t kOther = 65534;
  TCPAddr endpoint = LocalEndpoint(LocalName("acl"), 3);
  TCPServer* server = TCPServerOpen(endpoint);
  ASSERT_NE(server, nullptr);

  // Default: the other account is turned away, this one's next peer taken.
  std::atomic<bool> accepted{false};
  Channel* channel = ChannelNew(5000, 5000);
  // The acceptor waits while the child, running as kOther, connects. A turned-away peer must not
  // complete this accept, so accepted is still false after the child exits.
  std::thread acceptor([&] { accepted = TCPServerAccept(server, channel) == 1; });
  qvtest::ChildResult refused =
      qvtest::RunInChild([&] { return PeerAsOtherUser(endpoint, kOther, kOther); });
  EXPECT_EQ(refused.exitCode, 0) << refused;
  EXPECT_FALSE(accepted);
  // Only this account's own client then completes the accept, which lets the acceptor thread be
  // joined.
  Channel* own = ChannelNewEx(5000, 5, 5);
  ASSERT_EQ(ChannelConnect(own, &endpoint), 1);
  acceptor.join();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(ChannelImpersonateNamedPipeClient(channel), 1);
  ChannelClose(own);

  // A descriptor for the other account's user admits it, and now turns
  // this account away.
  QVNamedPipeSecurity rule{kOther, kOther, 0600};
  // rule gives owner kOther and group kOther, with mode 0600: read and write for the owner only.
  // Setting it returns the previous descriptor, null while none had been set.
  EXPECT_EQ(QVSetNamedPipeSecurityDescriptor(&rule), nullptr);
  accepted = false;
  std::thread second([&] { accepted = TCPServerAccept(server, channel) == 1; });
  // A client of this account still connects, but its read gets end of input (-1): the new rule
  // turns it away, and the accept in second keeps waiting.
  Channel* turnedAway = ChannelNewEx(5000, 5, 5);
  ASSERT_EQ(ChannelConnect(turnedAway, &endpoint), 1);
  char byte;
  uint64_t read = 0;
  EXPECT_EQ(ChannelReadBuf(turnedAway, &byte, 1, &read), -1);
  ChannelClose(turnedAway);
  // welcome joins second first, so "welcome" is written only after the child's connection has been
  // accepted. The child waits to read it.
  std::thread welcome([&] {
    second.join();
    if (accepted) {
      ChannelWriteString(channel, "welcome");
      ChannelFlush(channel);
    }
  });
  qvtest::ChildResult admitted =
      qvtest::RunInChild([&] { return PeerAsOtherUser(endpoint, kOther, kOther); });
  welcome.join();
  EXPECT_EQ(admitted.exitCode, 1) << admitted;
  EXPECT_TRUE(accepted);
  EXPECT_EQ(ChannelImpersonateNamedPipeClient(channel), 0);  // not this process's user

  // Group bits: the other account by its group only.
  QVNamedPipeSecurity byGroup{12345, kOther, 0060};
  // Setting the group rule returns the address of rule, which must therefore still be alive here.
  EXPECT_EQ(QVSetNamedPipeSecurityDescriptor(&byGroup), &rule);
  accepted = false;
  std::thread third([&] {
    accepted = TCPServerAccept(server, channel) == 1;
    if (accepted) {
      ChannelWriteString(channel, "welcome");
      ChannelFlush(channel);
    }
  });
  qvtest::ChildResult byItsGroup =
      qvtest::RunInChild([&] { return PeerAsOtherUser(endpoint, kOther, kOther); });
  third.join();
  EXPECT_EQ(byItsGroup.exitCode, 1) << byItsGroup;
  // Passing null replaces the group rule, and the group rule's address comes back.
  EXPECT_EQ(QVSetNamedPipeSecurityDescriptor(nullptr), &byGroup);
  ChannelClose(channel);
  TCPServerClose(server);
}

// ---- load and faults ---------------------------------------------------------------------

// 500 clients connect at once; each sends 64 KiB, gets it back and closes.
// One thread per accepted connection echoes; every byte comes back and no
// descriptor is left open.
TEST_F(ServerTest, FiveHundredClientsAtOnceLoseNothingAndLeakNothing) {
  constexpr int kClients = 500;
  constexpr size_t kSize = 64 << 10;
  // Counted before the server exists, so any descriptor the server, its channels or the clients
  // leave open shows up in the final comparison.
  const int before = OpenDescriptors();
  {
    LoopbackServer server;
    ASSERT_NE(server.server, nullptr);
    std::atomic<int> echoed{0};
    std::vector<std::thread> handlers;
    // Only the acceptor appends to handlers, and the main thread reads the vector only after
    // acceptor.join(), so it needs no lock.
    std::thread acceptor([&] {
      for (int i = 0; i < kClients; ++i) {
        // 30 s time-outs on both directions let a stalled connection end its handler with a
        // failure rather than hang the test.
        Channel* channel = server.Accept(30000, 30000);
        if (channel == nullptr) break;
        handlers.emplace_back([channel, &echoed] {
          std::vector<uint8_t> data(kSize);
          uint64_t read = 0;
          // A handler counts as echoed only after reading all 64 KiB, writing and flushing them
          // back, and then getting end of input (-1) when its client closes.
          if (ChannelReadBuf(channel, data.data(), kSize, &read) == 0 && read == kSize &&
              ChannelWriteBuf(channel, data.data(), kSize) && ChannelFlush(channel)) {
            char byte;
            if (ChannelReadBuf(channel, &byte, 1, &read) == -1) ++echoed;
          }
          ChannelClose(channel);
        });
      }
    });
    std::vector<int> clients;
    // All 500 clients connect before any data flows, so the server has all 500 connections open or
    // waiting at once.
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(qvtest::ConnectLoopback(server.port));
      ASSERT_GE(clients.back(), 0) << i;
    }
    constexpr int kWorkers = 8;
    std::atomic<int> intact{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        // Worker w takes clients w, w+8, w+16, and so on. With 8 workers, worker 3 handles 3, 11,
        // up to 499, so each client has exactly one owner.
        for (int i = w; i < kClients; i += kWorkers) {
          // Seeding with the client index gives each client different bytes, so replies sent to
          // the wrong client would fail the comparison.
          std::vector<uint8_t> sent = RandomBytes(kSize, static_cast<uint32_t>(i));
          std::vector<uint8_t> back(kSize);
          if (SendAll(clients[i], sent.data(), kSize) &&
              ReceiveExactly(clients[i], back.data(), kSize) && back == sent) {
            ++intact;
          }
          // Closing after the echo gives that client's handler the end of input it waits for.
          close(clients[i]);
        }
      });
    }
    // Workers are joined first, then the acceptor, and the handlers last, because the acceptor may
    // still add handlers until it ends.
    for (std::thread& worker : workers) worker.join();
    acceptor.join();
    for (std::thread& handler : handlers) handler.join();
    EXPECT_EQ(intact, kClients);
    EXPECT_EQ(echoed, kClients);
  }
  // The server went out of scope above, so its listening socket is closed as well and must not be
  // counted.
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(ServerTest, SilentClientDoesNotStopTheServerAcceptingOthers) {
  LoopbackServer server;
  int silent = qvtest::ConnectLoopback(server.port);
  int talker = qvtest::ConnectLoopback(server.port);
  ASSERT_GE(silent, 0);
  ASSERT_GE(talker, 0);
  // quiet gets 100 ms time-outs so that its read fails quickly, while chatty gets 5 s.
  Channel* quiet = server.Accept(100, 100);
  Channel* chatty = server.Accept(5000, 5000);
  ASSERT_NE(quiet, nullptr);
  ASSERT_NE(chatty, nullptr);
  ASSERT_TRUE(SendAll(talker, "hi\n", 3));
  UByteArray line{};
  ASSERT_EQ(ChannelReadLine(chatty, &line, 0), 1);
  // The silent client's read fails with a read time-out and returns 0, and only that channel is
  // affected.
  EXPECT_EQ(ChannelReadLine(quiet, &line, 0), 0);
  ExpectError(QV_ERROR_CODE(2, 2), "read timeout");
  // And a third client is still taken while the silent one stays.
  int third = qvtest::ConnectLoopback(server.port);
  // The server still accepts a new client after one channel has timed out.
  Channel* late = server.Accept();
  EXPECT_NE(late, nullptr);
  ArrayFree(&line);
  ChannelClose(late);
  ChannelClose(quiet);
  ChannelClose(chatty);
  close(silent);
  close(talker);
  close(third);
}

TEST_F(ServerTest, PeerResettingMidTransferFailsOnlyItsOwnChannel) {
  LoopbackServer server;
  int resetting = qvtest::ConnectLoopback(server.port);
  int steady = qvtest::ConnectLoopback(server.port);
  Channel* broken = server.Accept(5000, 5000);
  Channel* healthy = server.Accept(5000, 5000);
  ASSERT_NE(broken, nullptr);
  ASSERT_NE(healthy, nullptr);
  // 32 KiB, half of the 64 KiB buffer read below.
  std::vector<uint8_t> half = RandomBytes(32 << 10, 1);
  ASSERT_TRUE(SendAll(resetting, half.data(), half.size()));
  ASSERT_TRUE(SendAll(steady, half.data(), half.size()));
  // SO_LINGER switched on with a zero time-out makes the close below send a reset instead of an
  // orderly end.
  linger abort{1, 0};
  ASSERT_EQ(setsockopt(resetting, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)), 0);
  close(resetting);  // a reset, in the middle of a 64 KiB message

  std::vector<uint8_t> buffer(64 << 10);
  uint64_t read = 0;
  // The broken channel asks for 64 KiB, gets at most the 32 KiB sent before the reset, and then
  // returns -2 with ECONNRESET.
  int32_t status = ChannelReadBuf(broken, buffer.data(), buffer.size(), &read);
  EXPECT_EQ(status, -2);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, ECONNRESET));
  EXPECT_LE(read, half.size());

  // The steady client's second half completes its 64 KiB, so the read fills the buffer and returns
  // 0.
  ASSERT_TRUE(SendAll(steady, half.data(), half.size()));
  ASSERT_EQ(ChannelReadBuf(healthy, buffer.data(), buffer.size(), &read), 0);
  EXPECT_EQ(read, buffer.size());
  EXPECT_TRUE(std::equal(half.begin(), half.end(), buffer.begin()));
  EXPECT_TRUE(std::equal(half.begin(), half.end(), buffer.begin() + half.size()));
  ChannelClose(broken);
  ChannelClose(healthy);
  close(steady);
}

}  // namespace
