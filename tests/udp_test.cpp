// Datagram sockets over loopback: round trips of every size class, cut
// datagrams refused, connected sockets filtering senders, bad addresses and
// sockets, and multicast on the default and the loopback interface.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <qvlib/qvlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/netcheck.h"

namespace {

using qvtest::RandomBytes;
using qvtest::ExpectError;

class UdpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QVLibInit("/usr/bin/udp_test"); }
};

// A bound loopback socket and its address, closed at the end of its scope.
struct Socket {
  explicit Socket(uint32_t family = FAMILY_IPV4) {
    TCPAddr local = TCPAddrLocal(family, 0);
    handle = UDPNew(&local);
    if (handle != UDP_NO_SOCKET) UDPGetAddr(handle, &address, 0);
  }
  // Takes over a socket made elsewhere.
  Socket(uint64_t socket, bool) : handle(socket) {
    if (handle != UDP_NO_SOCKET) UDPGetAddr(handle, &address, 0);
  }
  ~Socket() {
    if (handle != UDP_NO_SOCKET) UDPClose(handle);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Whether a datagram is waiting (within milliseconds).
  bool Pending(int32_t milliseconds) const {
    UByteArray results{};
    int32_t result = ChannelSelectFD(nullptr, &handle, 1, &results, milliseconds);
    ArrayFree(&results);
    return result == 0;
  }

  uint64_t handle = UDP_NO_SOCKET;
  TCPAddr address{};
};

// A loopback port that was free a moment ago.
uint16_t FreePort(uint32_t family) {
  Socket probe(family);
  return probe.address.port;
}

class UdpFamilyTest : public UdpTest, public ::testing::WithParamInterface<uint32_t> {};

INSTANTIATE_TEST_SUITE_P(Families, UdpFamilyTest, ::testing::Values(FAMILY_IPV4, FAMILY_IPV6),
                         [](const auto& info) { return info.param == FAMILY_IPV4 ? "IPv4" : "IPv6"; });

TEST_P(UdpFamilyTest, BoundSocketReportsItsPort) {
  Socket socket(GetParam());
  ASSERT_NE(socket.handle, UDP_NO_SOCKET);
  EXPECT_EQ(socket.address.ip.family, GetParam());
  EXPECT_TRUE(IPAddrIsLocal(&socket.address.ip));
  EXPECT_NE(socket.address.port, 0);
  EXPECT_NE(fcntl(static_cast<int>(socket.handle), F_GETFD) & FD_CLOEXEC, 0);
  TCPAddr peer{};
  EXPECT_EQ(UDPGetAddr(socket.handle, &peer, 1), 0);  // not connected
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, ENOTCONN));
}

TEST_P(UdpFamilyTest, DatagramsOfEverySizeRoundTrip) {
  Socket receiver(GetParam());
  Socket sender(GetParam());
  ASSERT_NE(receiver.handle, UDP_NO_SOCKET);
  for (size_t size : {size_t{0}, size_t{1}, size_t{512}, size_t{65507}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> data = RandomBytes(size, static_cast<uint32_t>(size));
    std::vector<uint8_t> buffer(65536);
    ASSERT_EQ(UDPSendBufTo(sender.handle, receiver.address, data.data(),
                           static_cast<uint32_t>(size)),
              1);
    uint64_t count = 99;
    TCPAddr from{};
    ASSERT_EQ(UDPReceiveBytesFrom(receiver.handle, buffer.data(), buffer.size(), &count, &from), 1);
    EXPECT_EQ(count, size);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
    EXPECT_EQ(TCPAddrEqualsPtr(&from, &sender.address), 1);

    // From a socket of its own, and received with the exact size.
    ASSERT_EQ(UDPSendBuf(&receiver.address, data.data(), static_cast<uint32_t>(size)), 1);
    EXPECT_EQ(UDPReceive(receiver.handle, buffer.data(), size), 1);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
  }
  // Without the sender and without a count.
  ASSERT_EQ(UDPSendBufToEx(sender.handle, &receiver.address, 1, "abc", 3), 1);
  char text[8] = {};
  EXPECT_EQ(UDPReceiveBytes(receiver.handle, text, sizeof(text), nullptr), 1);
  EXPECT_STREQ(text, "abc");
}

// The system would cut a datagram that does not fit and say nothing; here
// the receive fails and the cut datagram is gone.
TEST_P(UdpFamilyTest, DatagramLongerThanTheBufferFailsTheReceive) {
  Socket receiver(GetParam());
  Socket sender(GetParam());
  std::vector<uint8_t> twenty = RandomBytes(20, 20);
  uint8_t buffer[64];

  ASSERT_EQ(UDPSendBufTo(sender.handle, receiver.address, twenty.data(), 20), 1);
  QVErrorClear();
  EXPECT_EQ(UDPReceive(receiver.handle, buffer, 10), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EMSGSIZE));

  ASSERT_EQ(UDPSendBufTo(sender.handle, receiver.address, twenty.data(), 20), 1);
  uint64_t count = 99;
  TCPAddr from{};
  EXPECT_EQ(UDPReceiveBytesFrom(receiver.handle, buffer, 19, &count, &from), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EMSGSIZE));
  EXPECT_FALSE(receiver.Pending(0));  // both are gone

  // Shorter than asked: 0 without an error; exactly as asked: 1.
  ASSERT_EQ(UDPSendBufTo(sender.handle, receiver.address, twenty.data(), 10), 1);
  QVErrorClear();
  EXPECT_EQ(UDPReceive(receiver.handle, buffer, 20), 0);
  EXPECT_EQ(QVErrorCode(), 0u);
  ASSERT_EQ(UDPSendBufTo(sender.handle, receiver.address, twenty.data(), 10), 1);
  EXPECT_EQ(UDPReceive(receiver.handle, buffer, 10), 1);
  EXPECT_EQ(std::memcmp(buffer, twenty.data(), 10), 0);
}

TEST_P(UdpFamilyTest, ConnectedSocketHearsOnlyItsPeer) {
  Socket peer(GetParam());
  Socket stranger(GetParam());
  TCPAddr local = TCPAddrLocal(GetParam(), 0);
  Socket connected(UDPConnectEx(&peer.address, &local), true);
  ASSERT_NE(connected.handle, UDP_NO_SOCKET);
  TCPAddr remote{};
  ASSERT_EQ(UDPGetAddr(connected.handle, &remote, 1), 1);
  EXPECT_EQ(TCPAddrEqualsPtr(&remote, &peer.address), 1);

  ASSERT_EQ(UDPSendBufTo(stranger.handle, connected.address, "wrong", 5), 1);
  ASSERT_EQ(UDPSendBufTo(peer.handle, connected.address, "right", 5), 1);
  char text[8] = {};
  uint64_t count = 0;
  ASSERT_EQ(UDPReceiveBytes(connected.handle, text, sizeof(text), &count), 1);
  EXPECT_EQ(std::string(text, count), "right");
  EXPECT_FALSE(connected.Pending(50));

  ASSERT_EQ(UDPSend(connected.handle, "reply", 5), 1);
  ASSERT_EQ(UDPReceive(peer.handle, text, 5), 1);
  EXPECT_EQ(std::string(text, 5), "reply");
}

// Without a local endpoint the socket takes the remote's family, whatever
// the default family.
TEST_F(UdpTest, ConnectWithoutLocalEndpointFollowsTheRemote) {
  for (uint32_t family : {FAMILY_IPV4, FAMILY_IPV6}) {
    SCOPED_TRACE(family);
    Socket peer(family);
    Socket connected(UDPConnect(&peer.address), true);
    ASSERT_NE(connected.handle, UDP_NO_SOCKET);
    EXPECT_EQ(connected.address.ip.family, family);
    ASSERT_EQ(UDPSend(connected.handle, "hi", 2), 1);
    char text[2];
    ASSERT_EQ(UDPReceive(peer.handle, text, 2), 1);
  }
}

// Sending to the any-address would reach this machine; it is refused and
// nothing arrives.
TEST_F(UdpTest, SendingToTheAnyAddressIsRefused) {
  Socket receiver(FAMILY_IPV4);
  Socket sender(FAMILY_IPV4);
  TCPAddr any = TCPAddrAny(FAMILY_IPV4, receiver.address.port);
  TCPAddr unset{};  // family 0: the default family's any-address
  unset.port = receiver.address.port;
  for (const TCPAddr& destination : {any, unset}) {
    EXPECT_EQ(UDPSendBufToEx(sender.handle, &destination, -1, "x", 1), 0);
    ExpectError(QV_ERROR_CODE(2, 0), "can not send to INADDR_ANY");
    EXPECT_EQ(UDPSendBuf(&destination, "x", 1), 0);
    ExpectError(QV_ERROR_CODE(2, 0), "can not send to INADDR_ANY");
  }
  EXPECT_FALSE(receiver.Pending(50));
}

// Addresses that are not IP never become an empty address, which a
// connected socket would take for its peer.
TEST_F(UdpTest, DestinationsThatAreNotIpAreRefused) {
  Socket peer(FAMILY_IPV4);
  Socket connected(UDPConnect(&peer.address), true);
  TCPAddr local{};
  ASSERT_EQ(TCPAddrSetHostPort(&local, "/udpname:5"), 1);
  TCPAddr odd = peer.address;
  odd.ip.family = 9;
  for (const TCPAddr& destination : {local, odd}) {
    SCOPED_TRACE(destination.ip.family);
    EXPECT_EQ(UDPSendBufToEx(connected.handle, &destination, -1, "x", 1), 0);
    EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EAFNOSUPPORT));
  }
  EXPECT_FALSE(peer.Pending(50));
}

struct CreationCase {
  const char* text;  // parsed into the endpoint, NULL for family 7
  uint64_t code;
  const char* message;  // NULL: the platform error's text
};

TEST_F(UdpTest, SocketsOfOtherFamiliesAreNotMade) {
  const CreationCase cases[] = {
      {"/name:4", QV_ERROR_CODE(1, EAFNOSUPPORT), nullptr},
      {nullptr, QV_ERROR_CODE(2, 1), "invalid IP family"},
  };
  for (const CreationCase& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "family 7");
    TCPAddr endpoint{};
    if (c.text != nullptr) {
      ASSERT_EQ(TCPAddrSetHostPort(&endpoint, c.text), 1);
    } else {
      endpoint.ip.family = 7;
    }
    QVErrorClear();
    EXPECT_EQ(UDPNew(&endpoint), UDP_NO_SOCKET);
    EXPECT_EQ(QVErrorCode(), c.code);
    if (c.message != nullptr) {
      EXPECT_STREQ(QVErrorMessage(), c.message);
    }
    EXPECT_EQ(UDPConnect(&endpoint), UDP_NO_SOCKET);
    EXPECT_EQ(QVErrorCode(), c.code);
    EXPECT_EQ(UDPSendBuf(&endpoint, "x", 1), 0);
    EXPECT_EQ(QVErrorCode(), c.code);
    EXPECT_EQ(UDPMCastNew(&endpoint), UDP_NO_SOCKET);
    EXPECT_EQ(QVErrorCode(), c.code);
  }
}

TEST_F(UdpTest, BadSocketsAndOptions) {
  // A socket of all bits set sends nothing and leaves the pending error.
  TCPAddr endpoint{};
  EXPECT_EQ(UDPGetAddr(UDP_NO_SOCKET, &endpoint, 0), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EBADF));
  TCPAddr destination = TCPAddrLocal(FAMILY_IPV4, 9);
  EXPECT_EQ(UDPSendBufToEx(UDP_NO_SOCKET, &destination, -1, "x", 1), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EBADF));
  EXPECT_EQ(UDPClose(UDP_NO_SOCKET), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EBADF));
  uint8_t buffer[4];
  uint64_t count = 7;
  EXPECT_EQ(UDPReceiveBytes(UDP_NO_SOCKET, buffer, 4, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(UDPSend(UDP_NO_SOCKET, "x", 1), 0);

  // A time-to-live the system refuses.
  Socket socket(FAMILY_IPV4);
  Socket receiver(FAMILY_IPV4);
  EXPECT_EQ(UDPSendBufToEx(socket.handle, &receiver.address, 300, "x", 1), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EINVAL));
  EXPECT_EQ(std::string(QVErrorMessage()),
            std::string("error setting TTL: ") + std::strerror(EINVAL));
  EXPECT_FALSE(receiver.Pending(0));
  // Too long for one datagram.
  std::vector<uint8_t> huge(65508);
  EXPECT_EQ(UDPSendBufTo(socket.handle, receiver.address, huge.data(),
                         static_cast<uint32_t>(huge.size())),
            0);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EMSGSIZE));

  // Closing keeps the pending error.
  uint64_t closing = UDPNew(nullptr);
  ASSERT_NE(closing, UDP_NO_SOCKET);
  QVErrorClear();
  EXPECT_EQ(UDPGetAddr(UDP_NO_SOCKET, &endpoint, 0), 0);
  EXPECT_EQ(UDPClose(closing), 1);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EBADF));
}

TEST_F(UdpTest, MulticastCloseErrors) {
  TCPAddr group{};
  ASSERT_EQ(TCPAddrSetHostPort(&group, "239.1.2.3:5000"), 1);
  EXPECT_EQ(UDPMCastClose(UDP_NO_SOCKET, &group), 0);
  ExpectError(QV_ERROR_CODE(2, 0), "invalid socket descriptor");

  uint64_t socket = UDPNew(nullptr);
  ASSERT_NE(socket, UDP_NO_SOCKET);
  TCPAddr local{};
  ASSERT_EQ(TCPAddrSetHostPort(&local, "/group:5"), 1);
  EXPECT_EQ(UDPMCastClose(socket, &local), 0);
  ExpectError(QV_ERROR_CODE(2, 0), "invalid protocol family for multicast");
  EXPECT_EQ(fcntl(static_cast<int>(socket), F_GETFD), -1);  // closed all the same
}

// Multicast: a socket on the group receives what is sent to the group from
// this machine (loop-back on); the kernel may refuse groups where there is
// no route or interface for them.
struct MulticastCase {
  const char* name;
  uint32_t family;
  const char* group;
  bool loopbackInterface;  // join on the loopback interface and send from the socket
};

const MulticastCase kMulticast[] = {
    {"IPv4 default interface", FAMILY_IPV4, "239.1.2.3", false},
    {"IPv4 loopback interface", FAMILY_IPV4, "239.1.2.4", true},
    {"IPv6 default interface", FAMILY_IPV6, "ff15::7171", false},
    {"IPv6 loopback interface", FAMILY_IPV6, "ff12::7172", true},
};

TEST_F(UdpTest, MulticastGroupsReceiveWhatIsSentToThem) {
  std::string skipped;
  int worked = 0;
  for (const MulticastCase& c : kMulticast) {
    SCOPED_TRACE(c.name);
    TCPAddr group{};
    ASSERT_EQ(IPAddrSetIP(&group.ip, c.group), 1);
    group.port = FreePort(c.family);
    uint64_t socket;
    if (c.loopbackInterface) {
      TCPAddr local = TCPAddrLocal(c.family, group.port);
      socket = UDPMCastNewEx(&group, &local);
    } else {
      socket = UDPMCastNew(&group);
    }
    if (socket == UDP_NO_SOCKET) {
      skipped += std::string(c.name) + ": " + QVErrorMessage() + "; ";
      continue;
    }
    int loop = 0;
    socklen_t length = sizeof(loop);
    getsockopt(static_cast<int>(socket), c.family == FAMILY_IPV4 ? IPPROTO_IP : IPPROTO_IPV6,
               c.family == FAMILY_IPV4 ? IP_MULTICAST_LOOP : IPV6_MULTICAST_LOOP, &loop, &length);
    EXPECT_NE(loop, 0);
    int32_t sent = c.loopbackInterface ? UDPSendBufToEx(socket, &group, 1, "group", 5)
                                       : UDPSendBuf(&group, "group", 5);
    if (!sent) {
      skipped += std::string(c.name) + " (send): " + QVErrorMessage() + "; ";
      UDPMCastClose(socket, &group);
      continue;
    }
    UByteArray results{};
    uint64_t sockets[] = {socket};
    ASSERT_EQ(ChannelSelectFD(nullptr, sockets, 1, &results, 5000), 0)
        << "nothing arrived on the group";
    ArrayFree(&results);
    char text[8] = {};
    uint64_t count = 0;
    TCPAddr from{};
    ASSERT_EQ(UDPReceiveBytesFrom(socket, text, sizeof(text), &count, &from), 1);
    EXPECT_EQ(std::string(text, count), "group");
    EXPECT_EQ(from.ip.family, c.family);
    EXPECT_EQ(UDPMCastClose(socket, &group), 1) << QVErrorMessage();
    ++worked;
  }
  if (worked == 0) GTEST_SKIP() << "the kernel refused every group: " << skipped;
  if (!skipped.empty()) std::printf("multicast cases refused by the kernel: %s\n", skipped.c_str());
}

}  // namespace
