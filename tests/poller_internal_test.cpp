// The poller when its system calls fail (through the system-call table):
// a failed call changes nothing, readiness taken in before a failed wait
// still reaches the caller, and readiness the kernel handed out before a
// removal is dropped.
#include <dirent.h>
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "os/os.h"
#include "support/tls.h"

namespace {

class PollerInternalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QVLibInit("/usr/bin/poller_internal_test"); }
  void SetUp() override {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_);
    poller_ = PollerNew();
    ASSERT_NE(poller_, nullptr) << QVErrorMessage();
  }
  void TearDown() override {
    qv::os::ReplaceSystemCalls(nullptr);
    PollerDelete(poller_);
    close(ends_[0]);
    close(ends_[1]);
  }
  void Install() { qv::os::ReplaceSystemCalls(&calls_); }
  void Restore() { qv::os::ReplaceSystemCalls(nullptr); }
  uint64_t watched() const { return static_cast<uint64_t>(ends_[0]); }
  void Poke() { ASSERT_EQ(write(ends_[1], "x", 1), 1); }

  std::vector<void*> Wait(int32_t timeoutMs) {
    PollerEvent events[8];
    int32_t n = PollerWait(poller_, events, 8, timeoutMs);
    EXPECT_GE(n, 0) << QVErrorMessage();
    std::vector<void*> pointers;
    for (int32_t i = 0; i < n; ++i) pointers.push_back(events[i].pointer);
    return pointers;
  }

  qv::os::SystemCalls calls_ = qv::os::kSystemCalls;
  Poller* poller_ = nullptr;
  int ends_[2] = {-1, -1};
  int tag_ = 0;
};

int CreateFails(int) {
  errno = EMFILE;
  return -1;
}
int CounterFails(unsigned int, int) {
  errno = ENFILE;
  return -1;
}
int ControlFails(int, int, int, epoll_event*) {
  errno = ENOSPC;
  return -1;
}
int WaitFails(int, epoll_event*, int, int) {
  errno = EBADF;
  return -1;
}
ssize_t WriteFails(int, const void*, size_t) {
  errno = EAGAIN;
  return -1;
}

int OpenDescriptors() {
  int count = 0;
  DIR* directory = opendir("/proc/self/fd");
  while (readdir(directory) != nullptr) ++count;
  closedir(directory);
  return count;
}

int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now() - start)
      .count();
}

// Each step of making a poller can fail: no poller, that step's error, and
// none of the descriptors made before it left open.
TEST_F(PollerInternalTest, NewFailsWithoutLeaking) {
  struct Case {
    const char* name;
    std::function<void(qv::os::SystemCalls&)> fail;
    int error;
  };
  const Case cases[] = {
      {"the set", [](qv::os::SystemCalls& c) { c.epoll_create1 = CreateFails; }, EMFILE},
      {"the doorbell", [](qv::os::SystemCalls& c) { c.eventfd = CounterFails; }, ENFILE},
      {"the doorbell's registration", [](qv::os::SystemCalls& c) { c.epoll_ctl = ControlFails; },
       ENOSPC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_ = qv::os::kSystemCalls;
    c.fail(calls_);
    int before = OpenDescriptors();
    Install();
    EXPECT_EQ(PollerNew(), nullptr);
    EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, c.error));
    Restore();
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

// A registration the kernel refuses is not kept: the same descriptor can
// be registered once the kernel takes it.
TEST_F(PollerInternalTest, FailedAddRegistersNothing) {
  calls_.epoll_ctl = ControlFails;
  Install();
  EXPECT_EQ(PollerAddFD(poller_, watched(), POLLER_READ, &tag_), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, ENOSPC));
  Restore();
  Poke();
  EXPECT_TRUE(Wait(0).empty());
  ASSERT_EQ(PollerAddFD(poller_, watched(), POLLER_READ, &tag_), 1) << QVErrorMessage();
  EXPECT_EQ(Wait(0), std::vector<void*>{&tag_});
}

// A channel that holds bytes rings the doorbell when it is registered; when
// that fails, it is not registered.
TEST_F(PollerInternalTest, ChannelHoldingBytesIsNotRegisteredWhenTheDoorbellFails) {
  qvtest::ChannelPair pair;
  ASSERT_TRUE(qvtest::MakePair(&pair, 5000)) << QVErrorMessage();
  ASSERT_EQ(ChannelSend(pair.client, "a\nb\n", 4), 1);
  UByteArray line{};
  ASSERT_EQ(ChannelReadLine(pair.server, &line, 10), 1);
  ArrayFree(&line);
  calls_.write = WriteFails;
  Install();
  EXPECT_EQ(PollerAddChannel(poller_, pair.server, POLLER_READ, &tag_), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EAGAIN));
  Restore();
  EXPECT_TRUE(Wait(0).empty());
  ASSERT_EQ(PollerAddChannel(poller_, pair.server, POLLER_READ, &tag_), 1) << QVErrorMessage();
  EXPECT_EQ(Wait(0), std::vector<void*>{&tag_});
  EXPECT_EQ(PollerRemove(poller_, pair.server->handle), 1);
}

// A change the kernel refuses leaves the registration as it was
// (level-triggered, for reading).
TEST_F(PollerInternalTest, FailedModifyKeepsTheRegistration) {
  ASSERT_EQ(PollerAddFD(poller_, watched(), POLLER_READ, &tag_), 1);
  Poke();
  calls_.epoll_ctl = ControlFails;
  Install();
  EXPECT_EQ(PollerModify(poller_, watched(), POLLER_WRITE | POLLER_ONESHOT), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, ENOSPC));
  Restore();
  PollerEvent event{};
  ASSERT_EQ(PollerWait(poller_, &event, 1, 0), 1);
  EXPECT_EQ(event.pointer, &tag_);
  EXPECT_EQ(event.events, POLLER_READ);
  EXPECT_EQ(Wait(0), std::vector<void*>{&tag_});
}

// A removal the kernel refuses keeps the registration, reported as before
// and removable later.
TEST_F(PollerInternalTest, FailedRemoveKeepsTheRegistration) {
  ASSERT_EQ(PollerAddFD(poller_, watched(), POLLER_READ, &tag_), 1);
  calls_.epoll_ctl = ControlFails;
  Install();
  EXPECT_EQ(PollerRemove(poller_, watched()), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, ENOSPC));
  Restore();
  Poke();
  EXPECT_EQ(Wait(0), std::vector<void*>{&tag_});
  EXPECT_EQ(PollerRemove(poller_, watched()), 1) << QVErrorMessage();
  EXPECT_TRUE(Wait(0).empty());
}

// A failing wait fails with its error, unless it had taken in readiness
// already: a one-shot channel holding bytes is disarmed as it is reported,
// so that report must not be lost.
TEST_F(PollerInternalTest, FailedWaitKeepsWhatItTookIn) {
  qvtest::ChannelPair pair;
  ASSERT_TRUE(qvtest::MakePair(&pair, 5000)) << QVErrorMessage();
  calls_.epoll_wait = WaitFails;
  Install();
  PollerEvent event{};
  EXPECT_EQ(PollerWait(poller_, &event, 1, 0), -1);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EBADF));
  Restore();

  ASSERT_EQ(ChannelSend(pair.client, "a\nb\n", 4), 1);
  UByteArray line{};
  ASSERT_EQ(ChannelReadLine(pair.server, &line, 10), 1);
  ArrayFree(&line);
  ASSERT_EQ(PollerAddChannel(poller_, pair.server, POLLER_READ | POLLER_ONESHOT, &tag_), 1);
  Install();
  // Room for more, so that the wait goes on to ask the kernel.
  PollerEvent events[2] = {};
  ASSERT_EQ(PollerWait(poller_, events, 2, 0), 1);
  EXPECT_EQ(events[0].pointer, &tag_);
  Restore();
  EXPECT_EQ(PollerRemove(poller_, pair.server->handle), 1);
}

// A failed wake is not counted: the next wait sleeps to its time-out.
TEST_F(PollerInternalTest, FailedWakeIsNotCounted) {
  calls_.write = WriteFails;
  Install();
  EXPECT_EQ(PollerWake(poller_), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EAGAIN));
  Restore();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Wait(100).empty());
  EXPECT_GE(MillisecondsSince(start), 90);
  ASSERT_EQ(PollerWake(poller_), 1);
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Wait(10000).empty());
  EXPECT_LT(MillisecondsSince(start), 5000);
}

// What runs in the wait's thread between the kernel's answer and the
// poller taking it in, standing for another thread acting at that moment.
std::function<void()> betweenWaitAndTakeIn;

int WaitThenAct(int set, epoll_event* events, int count, int timeoutMs) {
  int n = qv::os::kSystemCalls.epoll_wait(set, events, count, timeoutMs);
  if (n > 0 && betweenWaitAndTakeIn) {
    auto act = betweenWaitAndTakeIn;
    betweenWaitAndTakeIn = nullptr;
    act();
  }
  return n;
}

// Readiness the kernel handed out before a removal is dropped: neither the
// removed pointer nor that of a new registration of the same descriptor
// (which is not ready) is reported.
TEST_F(PollerInternalTest, ReadinessFromBeforeARemovalIsDropped) {
  struct Case {
    const char* name;
    bool registerAgain;
  };
  const Case cases[] = {{"removed", false}, {"removed and registered again", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int again = 0;
    ASSERT_EQ(PollerAddFD(poller_, watched(), POLLER_READ, &tag_), 1);
    Poke();
    betweenWaitAndTakeIn = [&] {
      ASSERT_EQ(PollerRemove(poller_, watched()), 1);
      char byte;
      ASSERT_EQ(read(ends_[0], &byte, 1), 1);
      if (c.registerAgain) {
        ASSERT_EQ(PollerAddFD(poller_, watched(), POLLER_READ, &again), 1);
      }
    };
    calls_.epoll_wait = WaitThenAct;
    Install();
    EXPECT_TRUE(Wait(100).empty());
    Restore();
    if (c.registerAgain) {
      Poke();
      EXPECT_EQ(Wait(0), std::vector<void*>{&again});
      char byte;
      ASSERT_EQ(read(ends_[0], &byte, 1), 1);
      ASSERT_EQ(PollerRemove(poller_, watched()), 1);
    }
  }
}

}  // namespace
