// The poller: thousands of registered socket pairs with a random few made
// ready, the wake-up, removal while another thread waits, one-shot
// re-arming, readiness kinds, bytes held by a channel's buffer or by SSL
// reported at once, and bad input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <qvlib/qvlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/netcheck.h"
#include "support/tls.h"

namespace {

using qvtest::ChannelPair;
using qvtest::MakePair;

class PollerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QVLibInit("/usr/bin/poller_test");
    ASSERT_EQ(SSLInit(), 1) << QVErrorMessage();
  }
  void SetUp() override {
    poller_ = PollerNew();
    ASSERT_NE(poller_, nullptr) << QVErrorMessage();
  }
  void TearDown() override { EXPECT_EQ(PollerDelete(poller_), 1); }

  // One wait; the pointers it reports, with their events.
  std::vector<PollerEvent> Wait(int32_t timeoutMs, uint32_t capacity = 64) {
    std::vector<PollerEvent> events(capacity);
    int32_t n = PollerWait(poller_, events.data(), capacity, timeoutMs);
    EXPECT_GE(n, 0) << QVErrorMessage();
    events.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return events;
  }

  Poller* poller_ = nullptr;
};

// A connected pair of local stream sockets, closed at the end of the scope.
struct SocketPair {
  int ends[2] = {-1, -1};
  SocketPair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends); }
  ~SocketPair() {
    for (int end : ends) {
      if (end >= 0) close(end);
    }
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  uint64_t watched() const { return static_cast<uint64_t>(ends[0]); }
  void Poke() const { ASSERT_EQ(write(ends[1], "x", 1), 1); }
};

bool DescriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Whether the kernel shows bytes to read on the socket right now.
bool SocketReadable(uint64_t handle) {
  pollfd entry{static_cast<int>(handle), POLLIN, 0};
  return poll(&entry, 1, 0) == 1;
}

int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now() - start)
      .count();
}

// ---- many registrations --------------------------------------------------------------

class PollerScaleTest : public PollerTest, public ::testing::WithParamInterface<int> {
 protected:
  void TearDown() override {
    for (int fd : watched_) close(fd);
    for (int fd : peers_) close(fd);
    PollerTest::TearDown();
    if (limitRaised_) setrlimit(RLIMIT_NOFILE, &savedLimit_);
  }

  // Makes room for needed descriptors: false when the limits do not allow it.
  bool RaiseDescriptorLimit(rlim_t needed) {
    if (getrlimit(RLIMIT_NOFILE, &savedLimit_) != 0) return false;
    rlimit raised = savedLimit_;
    if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < needed) {
      raised.rlim_max = needed;  // allowed to a privileged process only
    }
    if (raised.rlim_cur < needed) raised.rlim_cur = needed;
    limitRaised_ = setrlimit(RLIMIT_NOFILE, &raised) == 0;
    return limitRaised_;
  }

  rlimit savedLimit_{};
  bool limitRaised_ = false;
  std::vector<int> watched_, peers_;
};

// Of thousands of registered pairs, exactly the few made ready are
// reported, each once and with its own pointer; after some of them are
// drained, exactly the others.
TEST_P(PollerScaleTest, ReportsExactlyTheReadyOnes) {
  int pairs = GetParam();
  // Each pair takes two descriptors. Where the hard limit cannot be raised
  // (a container), as many pairs as it allows are registered, and the run
  // says how many.
  rlimit hard{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &hard), 0);
  constexpr rlim_t kSpare = 256;
  if (hard.rlim_max != RLIM_INFINITY && hard.rlim_max < static_cast<rlim_t>(pairs) * 2 + kSpare &&
      !RaiseDescriptorLimit(static_cast<rlim_t>(pairs) * 2 + kSpare)) {
    const int allowed = hard.rlim_max > kSpare ? static_cast<int>((hard.rlim_max - kSpare) / 2) : 0;
    if (allowed < 1000) GTEST_SKIP() << "the hard descriptor limit " << hard.rlim_max << " is too low";
    std::cout << "the hard descriptor limit " << hard.rlim_max << " allows " << allowed << " of "
              << pairs << " socket pairs\n";
    pairs = allowed;
  }
  ASSERT_TRUE(RaiseDescriptorLimit(static_cast<rlim_t>(pairs) * 2 + kSpare));
  std::vector<int> tags(pairs);
  for (int i = 0; i < pairs; ++i) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0) << strerror(errno);
    watched_.push_back(ends[0]);
    peers_.push_back(ends[1]);
    tags[i] = i;
  }
  for (int i = 0; i < pairs; ++i) {
    ASSERT_EQ(PollerAddFD(poller_, static_cast<uint64_t>(watched_[i]), POLLER_READ, &tags[i]), 1)
        << QVErrorMessage();
  }
  std::vector<int> order(pairs);
  for (int i = 0; i < pairs; ++i) order[i] = i;
  std::mt19937 random(20261215);
  std::shuffle(order.begin(), order.end(), random);
  std::set<int> ready(order.begin(), order.begin() + 300);
  for (int i : ready) ASSERT_EQ(write(peers_[i], "x", 1), 1);

  auto reported = [&] {
    std::set<int> seen;
    for (const PollerEvent& event : Wait(1000, 1024)) {
      int tag = *static_cast<int*>(event.pointer);
      EXPECT_TRUE(seen.insert(tag).second) << "reported twice: " << tag;
      EXPECT_EQ(event.events, POLLER_READ);
      EXPECT_EQ(event.pointer, &tags[tag]);
    }
    return seen;
  };
  EXPECT_EQ(reported(), ready);

  std::set<int> left;
  int k = 0;
  for (int i : ready) {
    char byte;
    if (k++ % 2 == 0) {
      ASSERT_EQ(read(watched_[i], &byte, 1), 1);
    } else {
      left.insert(i);
    }
  }
  EXPECT_EQ(reported(), left);
}

INSTANTIATE_TEST_SUITE_P(Pairs, PollerScaleTest, ::testing::Values(2000, 20000));

// ---- readiness -------------------------------------------------------------------------

// What each kind of readiness reports on a local stream socket.
TEST_F(PollerTest, ReportsTheReadinessAskedFor) {
  struct Case {
    const char* name;
    uint32_t events;
    std::function<void(SocketPair&)> act;
    uint32_t expected;  // 0: not reported
  };
  const Case cases[] = {
      {"idle, read", POLLER_READ, [](SocketPair&) {}, 0},
      {"bytes, read", POLLER_READ, [](SocketPair& p) { p.Poke(); }, POLLER_READ},
      {"bytes, write only", POLLER_WRITE, [](SocketPair& p) { p.Poke(); }, POLLER_WRITE},
      {"idle, read and write", POLLER_READ | POLLER_WRITE, [](SocketPair&) {}, POLLER_WRITE},
      {"peer closed, read", POLLER_READ,
       [](SocketPair& p) {
         close(p.ends[1]);
         p.ends[1] = -1;
       },
       POLLER_READ | POLLER_HANGUP},
      {"peer closed, nothing asked", 0,
       [](SocketPair& p) {
         close(p.ends[1]);
         p.ends[1] = -1;
       },
       POLLER_HANGUP},
      {"peer stopped sending, read", POLLER_READ,
       [](SocketPair& p) { shutdown(p.ends[1], SHUT_WR); }, POLLER_READ | POLLER_HANGUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    int tag = 0;
    ASSERT_EQ(PollerAddFD(poller_, pair.watched(), c.events, &tag), 1) << QVErrorMessage();
    c.act(pair);
    std::vector<PollerEvent> events = Wait(c.expected == 0 ? 0 : 5000);
    if (c.expected == 0) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].pointer, &tag);
      EXPECT_EQ(events[0].events, c.expected);
    }
    EXPECT_EQ(PollerRemove(poller_, pair.watched()), 1);
  }
}

// A one-shot registration is reported once, however long it stays ready,
// until it is re-armed; a level-triggered one by every wait.
TEST_F(PollerTest, OneShotWaitsForItsRearming) {
  SocketPair oneShot, level;
  int oneShotTag = 1, levelTag = 2;
  ASSERT_EQ(PollerAddFD(poller_, oneShot.watched(), POLLER_READ | POLLER_ONESHOT, &oneShotTag),
            1);
  ASSERT_EQ(PollerAddFD(poller_, level.watched(), POLLER_READ, &levelTag), 1);
  oneShot.Poke();
  level.Poke();
  auto pointers = [&](int32_t timeoutMs) {
    std::set<void*> seen;
    for (const PollerEvent& event : Wait(timeoutMs)) seen.insert(event.pointer);
    return seen;
  };
  EXPECT_EQ(pointers(5000), (std::set<void*>{&oneShotTag, &levelTag}));
  EXPECT_EQ(pointers(0), (std::set<void*>{&levelTag}));
  EXPECT_EQ(pointers(0), (std::set<void*>{&levelTag}));
  ASSERT_EQ(PollerModify(poller_, oneShot.watched(), POLLER_READ | POLLER_ONESHOT), 1);
  EXPECT_EQ(pointers(0), (std::set<void*>{&oneShotTag, &levelTag}));
  // Re-armed as level-triggered, it is reported by every wait again.
  ASSERT_EQ(PollerModify(poller_, oneShot.watched(), POLLER_READ), 1);
  EXPECT_EQ(pointers(0), (std::set<void*>{&oneShotTag, &levelTag}));
  EXPECT_EQ(pointers(0), (std::set<void*>{&oneShotTag, &levelTag}));
}

// Of several threads waiting at once, only one gets a ready one-shot
// registration.
TEST_F(PollerTest, OneShotGoesToOneOfSeveralWaiters) {
  SocketPair pair;
  int tag = 0;
  ASSERT_EQ(PollerAddFD(poller_, pair.watched(), POLLER_READ | POLLER_ONESHOT, &tag), 1);
  pair.Poke();
  std::atomic<int> reports{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      PollerEvent event{};
      int32_t n = PollerWait(poller_, &event, 1, 300);
      if (n == 1 && event.pointer == &tag) ++reports;
    });
  }
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(reports.load(), 1);
}

// ---- the wake-up ---------------------------------------------------------------------

// A wake from another thread ends a wait without limit, with nothing ready.
TEST_F(PollerTest, WakeEndsAWaitInAnotherThread) {
  std::atomic<int32_t> result{-2};
  std::thread waiter([&] {
    PollerEvent event{};
    result = PollerWait(poller_, &event, 1, -1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result.load(), -2);
  ASSERT_EQ(PollerWake(poller_), 1) << QVErrorMessage();
  waiter.join();
  EXPECT_EQ(result.load(), 0);
}

// Wakes add up: each one ends one wait, a current one or the next; then
// waits sleep again.
TEST_F(PollerTest, WakesAreCounted) {
  struct Case {
    int wakes;
    int waiters;  // threads waiting when the wakes come; 0: the wakes come first
  };
  const Case cases[] = {{1, 0}, {3, 0}, {3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.wakes << " wakes, " << c.waiters << " waiting");
    auto start = std::chrono::steady_clock::now();
    if (c.waiters == 0) {
      for (int i = 0; i < c.wakes; ++i) ASSERT_EQ(PollerWake(poller_), 1);
      for (int i = 0; i < c.wakes; ++i) EXPECT_TRUE(Wait(10000).empty());
    } else {
      std::vector<std::thread> waiters;
      std::atomic<int> ended{0};
      for (int i = 0; i < c.waiters; ++i) {
        waiters.emplace_back([&] {
          PollerEvent event{};
          if (PollerWait(poller_, &event, 1, 10000) == 0) ++ended;
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (int i = 0; i < c.wakes; ++i) ASSERT_EQ(PollerWake(poller_), 1);
      for (std::thread& waiter : waiters) waiter.join();
      EXPECT_EQ(ended.load(), c.waiters);
    }
    // Ended by the wakes, not by the ten-second time-outs.
    EXPECT_LT(MillisecondsSince(start), 5000);
    // Every wake was taken: the next wait runs to its time-out.
    auto idle = std::chrono::steady_clock::now();
    EXPECT_TRUE(Wait(100).empty());
    EXPECT_GE(MillisecondsSince(idle), 90);
  }
}

// ---- removal -----------------------------------------------------------------------------

// A registration removed while another thread waits is not reported when
// its socket becomes ready afterwards; the others still are.
TEST_F(PollerTest, RemovalWhileAnotherThreadWaits) {
  SocketPair removed, kept;
  int removedTag = 1, keptTag = 2;
  ASSERT_EQ(PollerAddFD(poller_, removed.watched(), POLLER_READ, &removedTag), 1);
  ASSERT_EQ(PollerAddFD(poller_, kept.watched(), POLLER_READ, &keptTag), 1);
  std::vector<void*> first, second;
  std::thread waiter([&] {
    PollerEvent events[4];
    int32_t n = PollerWait(poller_, events, 4, 10000);
    for (int32_t i = 0; i < n; ++i) first.push_back(events[i].pointer);
    n = PollerWait(poller_, events, 4, 10000);
    for (int32_t i = 0; i < n; ++i) second.push_back(events[i].pointer);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(PollerRemove(poller_, removed.watched()), 1) << QVErrorMessage();
  removed.Poke();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(PollerWake(poller_), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kept.Poke();
  waiter.join();
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second, std::vector<void*>{&keptTag});
  EXPECT_TRUE(DescriptorOpen(removed.ends[0]));
}

// Removing and deleting never close the caller's descriptors, and a
// removed descriptor may be registered again with another pointer.
TEST_F(PollerTest, DescriptorsStayTheCallers) {
  SocketPair pair;
  int before = 1, after = 2;
  ASSERT_EQ(PollerAddFD(poller_, pair.watched(), POLLER_READ, &before), 1);
  pair.Poke();
  ASSERT_EQ(PollerRemove(poller_, pair.watched()), 1);
  EXPECT_TRUE(DescriptorOpen(pair.ends[0]));
  EXPECT_TRUE(Wait(0).empty());
  ASSERT_EQ(PollerAddFD(poller_, pair.watched(), POLLER_READ, &after), 1);
  std::vector<PollerEvent> events = Wait(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].pointer, &after);

  Poller* other = PollerNew();
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(PollerAddFD(other, pair.watched(), POLLER_READ, &before), 1);
  EXPECT_EQ(PollerDelete(other), 1);
  EXPECT_TRUE(DescriptorOpen(pair.ends[0]));
  char byte;
  EXPECT_EQ(read(pair.ends[0], &byte, 1), 1);
}

// A descriptor the caller closed without removing it first can still be
// removed (the kernel dropped it already), freeing its number.
TEST_F(PollerTest, RemovesADescriptorClosedAlready) {
  int fd = -1;
  {
    SocketPair pair;
    fd = pair.ends[0];
    ASSERT_EQ(PollerAddFD(poller_, pair.watched(), POLLER_READ, nullptr), 1);
  }
  EXPECT_EQ(PollerRemove(poller_, static_cast<uint64_t>(fd)), 1) << QVErrorMessage();
  SocketPair reused;
  ASSERT_EQ(reused.ends[0], fd);
  EXPECT_EQ(PollerAddFD(poller_, reused.watched(), POLLER_READ, nullptr), 1) << QVErrorMessage();
}

// ---- bytes a channel holds ---------------------------------------------------------------

// A channel whose buffer holds bytes is reported readable at once, though
// its socket is idle: when it is registered so, when a level-triggered wait
// reported it and the reader left bytes behind, and when a one-shot
// registration is re-armed with bytes left.
TEST_F(PollerTest, ChannelWithBufferedBytesIsReady) {
  enum class When { kAtRegistration, AfterReport };
  struct Case {
    const char* name;
    When when;
    uint32_t mode;
  };
  const Case cases[] = {
      {"registered holding bytes, level", When::kAtRegistration, 0},
      {"registered holding bytes, one-shot", When::kAtRegistration, POLLER_ONESHOT},
      {"bytes left after a report, level", When::AfterReport, 0},
      {"bytes left after a report, one-shot re-armed", When::AfterReport, POLLER_ONESHOT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelPair pair;
    ASSERT_TRUE(MakePair(&pair, 5000)) << QVErrorMessage();
    Channel* reader = pair.server;
    int tag = 0;
    if (c.when == When::AfterReport) {
      ASSERT_EQ(PollerAddChannel(poller_, reader, POLLER_READ | c.mode, &tag), 1)
          << QVErrorMessage();
    }
    const char lines[] = "one\ntwo\nthree\n";
    ASSERT_EQ(ChannelSend(pair.client, lines, sizeof(lines) - 1), 1);
    if (c.when == When::AfterReport) {
      std::vector<PollerEvent> events = Wait(5000);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].pointer, &tag);
    }
    UByteArray line{};
    ASSERT_EQ(ChannelReadLine(reader, &line, 100), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(line.data), line.count), "one");
    ASSERT_FALSE(SocketReadable(reader->handle)) << "the reader should have taken every byte";
    if (c.when == When::kAtRegistration) {
      ASSERT_EQ(PollerAddChannel(poller_, reader, POLLER_READ | c.mode, &tag), 1)
          << QVErrorMessage();
    } else if (c.mode == POLLER_ONESHOT) {
      EXPECT_TRUE(Wait(0).empty()) << "a one-shot registration stays disarmed";
      ASSERT_EQ(PollerModify(poller_, reader->handle, POLLER_READ | c.mode), 1);
    }
    std::vector<PollerEvent> events = Wait(0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].pointer, &tag);
    EXPECT_EQ(events[0].events, POLLER_READ);
    // Once the buffer is empty, nothing is ready.
    ASSERT_EQ(ChannelReadLine(reader, &line, 100), 1);
    ASSERT_EQ(ChannelReadLine(reader, &line, 100), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(line.data), line.count), "three");
    if (c.mode == POLLER_ONESHOT) {
      ASSERT_EQ(PollerModify(poller_, reader->handle, POLLER_READ | c.mode), 1);
    }
    EXPECT_TRUE(Wait(0).empty());
    ArrayFree(&line);
    EXPECT_EQ(PollerRemove(poller_, reader->handle), 1);
  }
}

// A one-shot channel reported for the bytes in its buffer is disarmed like
// one reported for its socket: more bytes arriving do not hand it to a
// second waiter before it is re-armed.
TEST_F(PollerTest, OneShotChannelReportedForItsBufferStaysDisarmed) {
  ChannelPair pair;
  ASSERT_TRUE(MakePair(&pair, 5000)) << QVErrorMessage();
  ASSERT_EQ(ChannelSend(pair.client, "one\ntwo\n", 8), 1);
  UByteArray line{};
  ASSERT_EQ(ChannelReadLine(pair.server, &line, 100), 1);
  ArrayFree(&line);
  int tag = 0;
  ASSERT_EQ(PollerAddChannel(poller_, pair.server, POLLER_READ | POLLER_ONESHOT, &tag), 1);
  ASSERT_EQ(Wait(0).size(), 1u);
  ASSERT_EQ(ChannelSend(pair.client, "three\n", 6), 1);
  EXPECT_TRUE(Wait(200).empty());
  ASSERT_EQ(PollerModify(poller_, pair.server->handle, POLLER_READ | POLLER_ONESHOT), 1);
  std::vector<PollerEvent> events = Wait(5000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].pointer, &tag);
  EXPECT_EQ(PollerRemove(poller_, pair.server->handle), 1);
}

// An SSL channel is reported readable while the SSL library holds bytes
// that the channel's reads have not taken, though its socket is idle: the
// rest of a decrypted record larger than the channel's buffer, or (with
// read-ahead) a whole second record read from the socket with the first.
TEST_F(PollerTest, SslChannelWithBytesHeldBySslIsReady) {
  static qvtest::TestPki* pki = new qvtest::TestPki();
  if (!pki->ok()) GTEST_SKIP() << "the openssl command could not make test certificates";
  struct Case {
    const char* name;
    bool readAhead;
    std::vector<size_t> records;  // the sizes the peer sends, one record each
    size_t firstRead;             // what the reader takes before the wait
  };
  const Case cases[] = {
      {"a record larger than the buffer", false, {16384}, CHANNEL_BUFFER_SIZE},
      {"two records read ahead", true, {100, 100}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelPair pair;
    ASSERT_TRUE(MakePair(&pair, 5000)) << QVErrorMessage();
    ASSERT_EQ(LoadServerSSLCertEx(pair.server, pki->serverBundle.c_str()), 1)
        << QVErrorMessage();
    SSL_CTX_set_read_ahead(static_cast<SSL_CTX*>(pair.server->sslContext), c.readAhead ? 1 : 0);
    int32_t serverStarted = 0;
    std::thread server([&] { serverStarted = ChannelStartSSL(pair.server, 0); });
    int32_t clientStarted = ChannelStartSSL(pair.client, 1);
    server.join();
    ASSERT_EQ(clientStarted, 1) << QVErrorMessage();
    ASSERT_EQ(serverStarted, 1);

    std::vector<uint8_t> sent;
    for (size_t size : c.records) {
      std::vector<uint8_t> record = qvtest::RandomBytes(size, static_cast<uint32_t>(sent.size()));
      ASSERT_EQ(ChannelSend(pair.client, record.data(), record.size()), 1);
      sent.insert(sent.end(), record.begin(), record.end());
    }
    // Every record has arrived before the reader starts.
    const int fd = static_cast<int>(pair.server->handle);
    std::vector<uint8_t> peek(sent.size() + 1024);
    for (int tries = 0; tries < 2000; ++tries) {
      ssize_t waiting = recv(fd, peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT);
      if (waiting >= static_cast<ssize_t>(sent.size() + 22 * c.records.size())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<uint8_t> received(sent.size());
    uint64_t read = 0;
    ASSERT_EQ(ChannelReadBuf(pair.server, received.data(), c.firstRead, &read), 0);
    ASSERT_EQ(pair.server->readPosition, pair.server->readCount)
        << "the channel's buffer should be empty";
    ASSERT_FALSE(SocketReadable(pair.server->handle));

    int tag = 0;
    ASSERT_EQ(PollerAddChannel(poller_, pair.server, POLLER_READ, &tag), 1) << QVErrorMessage();
    std::vector<PollerEvent> events = Wait(0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].pointer, &tag);
    ASSERT_EQ(ChannelReadBuf(pair.server, received.data() + c.firstRead,
                             sent.size() - c.firstRead, &read),
              0);
    EXPECT_EQ(received, sent);
    EXPECT_TRUE(Wait(0).empty());
    EXPECT_EQ(PollerRemove(poller_, pair.server->handle), 1);
  }
}

// ---- bad input ---------------------------------------------------------------------------

TEST_F(PollerTest, RefusesBadInput) {
  SocketPair pair;
  int file = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  int closedFd = dup(pair.ends[1]);
  close(closedFd);
  Channel* unconnected = ChannelNew(-1, -1);
  Channel* memory = ChannelNew(-1, -1);
  ChannelMemoryReader(memory, "abc", 3);
  int tag = 0;
  ASSERT_EQ(PollerAddFD(poller_, pair.watched(), POLLER_READ, &tag), 1);
  const uint64_t watched = pair.watched();
  const std::string watchedText = std::to_string(pair.ends[0]);
  const std::string otherText = std::to_string(pair.ends[1]);
  PollerEvent event{};

  struct Case {
    const char* name;
    std::function<int32_t()> call;
    int32_t failure;
    uint64_t code;
    std::string message;  // empty: not checked
  };
  const Case cases[] = {
      {"no poller", [&] { return PollerAddFD(nullptr, watched, POLLER_READ, &tag); }, 0,
       QV_ERROR_CODE(0, EINVAL), ""},
      {"unknown event bits", [&] { return PollerAddFD(poller_, pair.ends[1], 0x100, &tag); },
       0, QV_ERROR_CODE(0, EINVAL), ""},
      {"modify with unknown bits", [&] { return PollerModify(poller_, watched, 0x40); }, 0,
       QV_ERROR_CODE(0, EINVAL), ""},
      {"a closed descriptor",
       [&] { return PollerAddFD(poller_, static_cast<uint64_t>(closedFd), POLLER_READ, &tag); },
       0, QV_ERROR_CODE(1, EBADF), ""},
      {"no descriptor at all",
       [&] { return PollerAddFD(poller_, CHANNEL_NO_HANDLE, POLLER_READ, &tag); }, 0,
       QV_ERROR_CODE(1, EBADF), ""},
      {"a regular file",
       [&] { return PollerAddFD(poller_, static_cast<uint64_t>(file), POLLER_READ, &tag); }, 0,
       QV_ERROR_CODE(1, EPERM), ""},
      {"registered twice", [&] { return PollerAddFD(poller_, watched, POLLER_WRITE, nullptr); },
       0, QV_ERR_INVALID, "descriptor " + watchedText + " is already registered"},
      {"modify what is not registered",
       [&] { return PollerModify(poller_, pair.ends[1], POLLER_READ); }, 0, QV_ERR_INVALID,
       "descriptor " + otherText + " is not registered"},
      {"remove what is not registered", [&] { return PollerRemove(poller_, pair.ends[1]); }, 0,
       QV_ERR_INVALID, "descriptor " + otherText + " is not registered"},
      {"a channel not connected",
       [&] { return PollerAddChannel(poller_, unconnected, POLLER_READ, &tag); }, 0,
       QV_ERR_INVALID, "channel is not connected"},
      {"a memory channel", [&] { return PollerAddChannel(poller_, memory, POLLER_READ, &tag); },
       0, QV_ERR_INVALID, "channel is not connected"},
      {"no channel", [&] { return PollerAddChannel(poller_, nullptr, POLLER_READ, &tag); }, 0,
       QV_ERROR_CODE(0, EINVAL), ""},
      {"no room for results", [&] { return PollerWait(poller_, &event, 0, 0); }, -1,
       QV_ERROR_CODE(0, EINVAL), ""},
      {"no result array", [&] { return PollerWait(poller_, nullptr, 4, 0); }, -1,
       QV_ERROR_CODE(0, EINVAL), ""},
      {"wake no poller", [&] { return PollerWake(nullptr); }, 0, QV_ERROR_CODE(0, EINVAL), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QVErrorClear();
    EXPECT_EQ(c.call(), c.failure);
    EXPECT_EQ(QVErrorCode(), c.code) << QVErrorMessage();
    if (!c.message.empty()) {
      EXPECT_EQ(std::string(QVErrorMessage()), c.message);
    }
  }
  // The registration the failed calls named is as it was.
  pair.Poke();
  std::vector<PollerEvent> events = Wait(5000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].pointer, &tag);
  EXPECT_EQ(events[0].events, POLLER_READ);
  ChannelClose(unconnected);
  ChannelClose(memory);
  close(file);
}

}  // namespace
