// Reader-writer locks: sharing, exclusion, writer preference, time-outs,
// and the upgradable lock's upgrade and downgrade.
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class RWLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Death tests run while helper threads may exist, and the threadsafe style re-executes the
    // test binary for each death test instead of forking the current multi-threaded process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QVLibInit("/opt/bin/rwlocktest");
  }
};

// Polls the predicate about once a millisecond until it holds, returning false once the limit (10
// s by default) has passed, so a test that waits on another thread fails through ASSERT_TRUE
// instead of hanging.
template <typename Predicate>
bool Eventually(Predicate predicate, milliseconds limit = milliseconds(10000)) {
  const auto end = Clock::now() + limit;
  while (!predicate()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Reads a field of a lock under the lock's own mutex.
template <typename Lock, typename Field>
auto Read(Lock& lock, Field Lock::*field) {
  // The field is read with the lock's own member mutex held, so polling from the test thread is
  // serialized with anything else holding that mutex.
  MutexLock(&lock.lock);
  auto value = lock.*field;
  MutexUnlock(&lock.lock);
  return value;
}

// The order in which threads got the lock.
class Journal {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.push_back(entry);
  }
  // Returns a copy taken under the mutex; Size goes through it, so each call copies the whole
  // vector.
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_;
  }
  size_t Size() { return Entries().size(); }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// ---- RWLock ---------------------------------------------------------------------

TEST_F(RWLockTest, ReadersShareAndWritersExclude) {
  RWLock lock = RWLOCK_INITIALIZER;
  RWLockAcquireRead(&lock);
  // The -1 starting values show if the helper thread never stored a result; the calls themselves
  // return 1 on success and 0 on failure.
  int32_t second = -1, writer = -1;
  std::thread([&] {
    // A timeout of 0 makes a single attempt: the second reader shares the lock (1), and the writer
    // is refused (0) while readers hold it.
    second = RWLockAcquireReadTimeout(&lock, 0);
    writer = RWLockAcquireWriteTimeout(&lock, 0);
  }).join();
  EXPECT_EQ(second, 1);
  EXPECT_EQ(writer, 0);
  // state counts readers when positive and is -1 while a writer holds the lock, as the checks
  // further down show.
  EXPECT_EQ(lock.state, 2);
  EXPECT_EQ(lock.waitingWriters, 0u);  // a writer that gave up is not counted
  // Both read holds are released from this thread, although one was taken on the helper thread;
  // state goes 2, then 1, then 0.
  RWLockRelease(&lock);
  RWLockRelease(&lock);
  EXPECT_EQ(lock.state, 0);
  EXPECT_EQ(RWLockAcquireWriteTimeout(&lock, 0), 1);
  EXPECT_EQ(lock.state, -1);
  RWLockRelease(&lock);
  RWLockDestroy(&lock);
}

TEST_F(RWLockTest, ZeroTimeoutOnAWriteHeldLockChangesNothing) {
  RWLock lock;
  RWLockInit(&lock);
  RWLockAcquireWrite(&lock);
  int32_t read = -1, write = -1;
  std::thread([&] {
    read = RWLockAcquireReadTimeout(&lock, 0);
    write = RWLockAcquireWriteTimeout(&lock, 0);
  }).join();
  EXPECT_EQ(read, 0);
  EXPECT_EQ(write, 0);
  EXPECT_EQ(lock.state, -1);
  EXPECT_EQ(lock.waitingWriters, 0u);
  RWLockRelease(&lock);
  RWLockDestroy(&lock);
}

TEST_F(RWLockTest, TimeoutsExpireWithinASaneBound) {
  RWLock lock = RWLOCK_INITIALIZER;
  RWLockAcquireWrite(&lock);
  for (uint32_t timeout : {20u, 100u}) {
    std::thread([&] {
      auto start = Clock::now();
      EXPECT_EQ(RWLockAcquireReadTimeout(&lock, timeout), 0);
      EXPECT_EQ(RWLockAcquireWriteTimeout(&lock, timeout), 0);
      auto elapsed = Clock::now() - start;
      // Each of the two attempts waits out its full timeout, so with 100 ms the thread takes at
      // least 200 ms; the upper bound leaves 5 s of slack for a loaded machine.
      EXPECT_GE(elapsed, milliseconds(2 * timeout));
      EXPECT_LT(elapsed, milliseconds(2 * timeout + 5000));
    }).join();
  }
  EXPECT_EQ(lock.state, -1);
  RWLockRelease(&lock);
  RWLockDestroy(&lock);
}

// With a reader holding the lock and a writer waiting, a new reader waits
// until the writer has had its turn.
TEST_F(RWLockTest, WaitingWriterHoldsBackNewReaders) {
  RWLock lock = RWLOCK_INITIALIZER;
  Journal journal;
  RWLockAcquireRead(&lock);
  std::thread writer([&] {
    RWLockAcquireWrite(&lock);
    journal.Add("writer");
    RWLockRelease(&lock);
  });
  // Waits until the blocked writer is counted, so the next attempt runs with a writer known to be
  // waiting.
  ASSERT_TRUE(Eventually([&] { return Read(lock, &RWLock::waitingWriters) == 1u; }));
  int32_t tried = -1;
  // Only a reader holds the lock, yet the zero-timeout read is refused because a writer is
  // waiting.
  std::thread([&] { tried = RWLockAcquireReadTimeout(&lock, 0); }).join();
  EXPECT_EQ(tried, 0);
  std::thread reader([&] {
    RWLockAcquireRead(&lock);
    journal.Add("reader");
    RWLockRelease(&lock);
  });
  // Gives a wrongly admitted reader 20 ms to show up in the journal before the check.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(journal.Size(), 0u);
  // Releasing the only read hold must let the writer in first; the reader's entry may only follow
  // it.
  RWLockRelease(&lock);
  writer.join();
  reader.join();
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"writer", "reader"}));
  RWLockDestroy(&lock);
}

// A writer's release with readers and writers waiting wakes one writer and
// no reader.
TEST_F(RWLockTest, WriterReleaseHandsOverToTheNextWriter) {
  RWLock lock = RWLOCK_INITIALIZER;
  Journal journal;
  // Keeps the second writer holding the lock, so a reader that also got woken on the first release
  // would be caught in the journal before the writer could let it in.
  std::atomic<bool> secondMayRelease{false};
  RWLockAcquireWrite(&lock);
  std::thread reader([&] {
    RWLockAcquireRead(&lock);
    journal.Add("reader");
    RWLockRelease(&lock);
  });
  std::thread writer([&] {
    RWLockAcquireWrite(&lock);
    journal.Add("writer");
    while (!secondMayRelease.load()) std::this_thread::sleep_for(milliseconds(1));
    RWLockRelease(&lock);
  });
  ASSERT_TRUE(Eventually([&] { return Read(lock, &RWLock::waitingWriters) == 1u; }));
  RWLockRelease(&lock);
  ASSERT_TRUE(Eventually([&] { return journal.Size() == 1; }));
  // The wait above stops at the first entry; this extra sleep gives a wrongly woken reader time to
  // add its entry.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(journal.Entries(), std::vector<std::string>{"writer"});
  secondMayRelease.store(true);
  writer.join();
  reader.join();
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"writer", "reader"}));
  RWLockDestroy(&lock);
}

// Readers held back only by a waiting writer get in when that writer gives
// up: nobody else would wake them.
TEST_F(RWLockTest, WriterGivingUpLetsHeldBackReadersIn) {
  RWLock lock = RWLOCK_INITIALIZER;
  RWLockAcquireRead(&lock);
  std::atomic<int32_t> writerResult{-1};
  // The 200 ms timeout expires while the main thread still holds its read, so the writer gives up
  // and returns 0.
  std::thread writer([&] { writerResult = RWLockAcquireWriteTimeout(&lock, 200); });
  ASSERT_TRUE(Eventually([&] { return Read(lock, &RWLock::waitingWriters) == 1u; }));
  std::atomic<bool> readerIn{false};
  std::thread reader([&] {
    RWLockAcquireRead(&lock);
    readerIn = true;
    RWLockRelease(&lock);
  });
  writer.join();
  EXPECT_EQ(writerResult.load(), 0);
  // The main thread still holds its read here, so the reader can only have got in because the
  // writer that gave up let the held-back readers through.
  EXPECT_TRUE(Eventually([&] { return readerIn.load(); }));
  RWLockRelease(&lock);
  reader.join();
  EXPECT_EQ(lock.state, 0);
  RWLockDestroy(&lock);
}

TEST_F(RWLockTest, ReleasingAFreeLockFailsAnAssertion) {
  auto run = [] {
    RWLock lock = RWLOCK_INITIALIZER;
    RWLockRelease(&lock);
  };
  // The regex matches the assertion text followed by any line number.
  EXPECT_DEATH(run(), "'lock->state > 0' failed at qvlib/qvthread:[0-9]+");
}

// Several threads mixing reads, writes and timed attempts: never two
// writers, never a reader beside a writer; the run ends by itself.
TEST_F(RWLockTest, StressKeepsReadersAndWritersApart) {
  RWLock lock = RWLOCK_INITIALIZER;
  std::atomic<int> readers{0}, writers{0}, violations{0};
  long shared = 0;
  constexpr int kThreads = 4;
  constexpr int kOperations = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with t + 1 gives each thread its own repeatable sequence.
      std::minstd_rand random(t + 1);
      for (int i = 0; i < kOperations; ++i) {
        // Choices 0 to 5 read (0 with a 1 ms timed attempt) and 6 to 9 write (6 timed), so about
        // 60 % of operations are reads.
        const unsigned choice = random() % 10;
        if (choice < 6) {
          // A timed attempt that fails skips the release at the end of the loop body, since
          // nothing is held.
          if (choice == 0 && !RWLockAcquireReadTimeout(&lock, 1)) continue;
          if (choice != 0) RWLockAcquireRead(&lock);
          readers.fetch_add(1);
          if (writers.load() != 0) violations.fetch_add(1);
          // The volatile local makes the read of shared happen, even though its value is
          // discarded.
          volatile long seen = shared;
          (void)seen;
          readers.fetch_sub(1);
        } else {
          if (choice == 6 && !RWLockAcquireWriteTimeout(&lock, 1)) continue;
          if (choice != 6) RWLockAcquireWrite(&lock);
          // fetch_add returns the old count, so any nonzero value means another writer was already
          // inside.
          if (writers.fetch_add(1) != 0 || readers.load() != 0) violations.fetch_add(1);
          ++shared;
          writers.fetch_sub(1);
        }
        RWLockRelease(&lock);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  // After every thread has joined, the lock must be free with no writer still counted as waiting.
  EXPECT_EQ(lock.state, 0);
  EXPECT_EQ(lock.waitingWriters, 0u);
  RWLockDestroy(&lock);
}

// ---- RWULock --------------------------------------------------------------------

TEST_F(RWLockTest, UpgradeWaitsForOtherReadersAndHoldsBackNewOnes) {
  RWULock lock = RWULOCK_INITIALIZER;
  Journal journal;
  std::atomic<int> readersIn{0};
  std::atomic<bool> readersMayLeave{false};
  auto reader = [&] {
    RWULockAcquireRead(&lock);
    readersIn.fetch_add(1);
    while (!readersMayLeave.load()) std::this_thread::sleep_for(milliseconds(1));
    journal.Add("reader left");
    RWULockRelease(&lock);
  };
  std::thread r1(reader), r2(reader);
  // Both readers must hold the lock before the upgrader starts, so its upgrade has two readers to
  // wait for.
  ASSERT_TRUE(Eventually([&] { return readersIn.load() == 2; }));
  std::thread upgrader([&] {
    RWULockAcquireUpgradable(&lock);
    RWULockUpgrade(&lock);
    journal.Add("upgraded");
    RWULockRelease(&lock);
  });
  // The upgradable field reading -1 is what this test treats as the upgrade being pending.
  ASSERT_TRUE(Eventually([&] { return Read(lock, &RWULock::upgradable) == -1; }));
  std::thread late([&] {
    RWULockAcquireRead(&lock);
    journal.Add("late reader");
    RWULockRelease(&lock);
  });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(journal.Size(), 0u);
  // state 3 counts the two readers and the upgrader, whose read hold still counts; the late reader
  // is held back.
  EXPECT_EQ(Read(lock, &RWULock::state), 3);
  readersMayLeave.store(true);
  r1.join();
  r2.join();
  upgrader.join();
  late.join();
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"reader left", "reader left", "upgraded",
                                                         "late reader"}));
  EXPECT_EQ(lock.state, 0);
  EXPECT_EQ(lock.upgradable, 0);
  RWULockDestroy(&lock);
}

TEST_F(RWLockTest, OnlyOneUpgradableHolderAtATime) {
  RWULock lock;
  RWULockInit(&lock);
  Journal journal;
  RWULockAcquireUpgradable(&lock);
  // The upgradable holder is recorded by its kernel thread id.
  EXPECT_EQ(lock.upgradableOwner, static_cast<uint64_t>(gettid()));
  std::thread second([&] {
    RWULockAcquireUpgradable(&lock);
    journal.Add("second");
    RWULockRelease(&lock);
  });
  // Plain readers still get in beside the upgradable holder.
  std::thread([&] {
    RWULockAcquireRead(&lock);
    journal.Add("reader");
    RWULockRelease(&lock);
  }).join();
  // Gives the second upgradable candidate 20 ms to wrongly get in and log.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(journal.Entries(), std::vector<std::string>{"reader"});
  // Upgrade and release: the second candidate gets its turn only then.
  RWULockUpgrade(&lock);
  journal.Add("first wrote");
  RWULockRelease(&lock);
  second.join();
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"reader", "first wrote", "second"}));
  RWULockDestroy(&lock);
}

TEST_F(RWLockTest, DowngradedWriterReadsBesideOthersAndUpgradesAgain) {
  RWULock lock = RWULOCK_INITIALIZER;
  RWULockAcquireWrite(&lock);
  // A writer-held RWULock shows the same state -1 as RWLock.
  EXPECT_EQ(lock.state, -1);
  std::atomic<bool> readerIn{false}, readerMayLeave{false};
  std::thread reader([&] {
    RWULockAcquireRead(&lock);
    readerIn = true;
    while (!readerMayLeave.load()) std::this_thread::sleep_for(milliseconds(1));
    RWULockRelease(&lock);
  });
  // The writer still holds the lock, so after 10 ms the reader must still be blocked.
  std::this_thread::sleep_for(milliseconds(10));
  EXPECT_FALSE(readerIn.load());
  // Downgrading turns the write hold into a read hold plus the upgradable role, which lets the
  // blocked reader in.
  RWULockDowngrade(&lock);
  ASSERT_TRUE(Eventually([&] { return readerIn.load(); }));
  // state 2 is the downgraded holder and the reader, and upgradable 1 marks the upgradable role as
  // held.
  EXPECT_EQ(Read(lock, &RWULock::state), 2);
  EXPECT_EQ(Read(lock, &RWULock::upgradable), 1);
  readerMayLeave = true;
  RWULockUpgrade(&lock);  // waits for the reader to leave
  EXPECT_EQ(lock.state, -1);
  // After the upgrade the lock is write-held again and the upgradable role is free.
  EXPECT_EQ(lock.upgradable, 0);
  RWULockRelease(&lock);
  reader.join();
  EXPECT_EQ(lock.state, 0);
  RWULockDestroy(&lock);
}

// Plain readers, writers and upgradable holders that sometimes upgrade and
// downgrade: never two writers, never a reader beside a writer, never two
// upgradable holders, and no upgrade deadlocks.
TEST_F(RWLockTest, UpgradableStressKeepsTheInvariants) {
  RWULock lock = RWULOCK_INITIALIZER;
  std::atomic<int> readers{0}, writers{0}, upgradables{0}, violations{0};
  constexpr int kThreads = 4;
  constexpr int kOperations = 2000;
  auto enterRead = [&] {
    readers.fetch_add(1);
    if (writers.load() != 0) violations.fetch_add(1);
  };
  auto enterWrite = [&] {
    if (writers.fetch_add(1) != 0 || readers.load() != 0) violations.fetch_add(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand random(t + 7);
      for (int i = 0; i < kOperations; ++i) {
        // Cases 0 and 1 read, 2 writes and 3 takes the upgradable path, so half of the operations
        // are plain reads.
        switch (random() % 4) {
          case 0:
          case 1:
            RWULockAcquireRead(&lock);
            enterRead();
            readers.fetch_sub(1);
            break;
          case 2:
            RWULockAcquireWrite(&lock);
            enterWrite();
            writers.fetch_sub(1);
            break;
          default: {
            RWULockAcquireUpgradable(&lock);
            if (upgradables.fetch_add(1) != 0) violations.fetch_add(1);
            enterRead();
            // Half of the upgradable holders upgrade; their own read and upgradable counts are
            // dropped first, or enterWrite would see this thread's read as a violation.
            if (random() % 2) {
              readers.fetch_sub(1);
              upgradables.fetch_sub(1);
              RWULockUpgrade(&lock);
              enterWrite();
              writers.fetch_sub(1);
              // Leaves the switch still holding the write lock, which the RWULockRelease after the
              // switch releases.
              if (random() % 2) break;  // released below as a writer
              // The other half downgrade back to a read hold with the upgradable role and are
              // counted again as a reader and upgradable holder.
              RWULockDowngrade(&lock);
              if (upgradables.fetch_add(1) != 0) violations.fetch_add(1);
              enterRead();
            }
            readers.fetch_sub(1);
            upgradables.fetch_sub(1);
            break;
          }
        }
        RWULockRelease(&lock);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(lock.state, 0);
  EXPECT_EQ(lock.upgradable, 0);
  EXPECT_EQ(lock.waitingWriters, 0u);
  RWULockDestroy(&lock);
}

}  // namespace
