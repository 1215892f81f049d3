// Assertions, verbosity and initialisation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// The child must die by SIGABRT after writing exactly the failure line and then the hook's line,
// so the message comes before the hook and the abort comes after it.
TEST(AssertDeathTest, LineThenHookThenAbort) {
  auto run = [] {
    QVSetAbort([](const char* text, const char* file, uint32_t line) {
      fprintf(stderr, "hook: %s %s %u\n", text, file, line);
    });
    qvassert_("x > 1", "dir/file.c", 12);
  };
  EXPECT_EXIT(run(), ::testing::KilledBySignal(SIGABRT),
              "^'x > 1' failed at dir/file.c:12\nhook: x > 1 dir/file.c 12\n");
}

TEST(AssertDeathTest, MacroNamesTheExpression) {
  int value = 3;
  EXPECT_DEATH(QVASSERT(value == 4), "'value == 4' failed at .*assert_test.cpp:[0-9]+");
}

// With stream 1 pointed at stdout, the anchored empty pattern checks that nothing at all reaches
// stderr before the abort.
TEST(AssertDeathTest, GoesToTheErrorStream) {
  auto run = [] {
    QVSetMessageStream(1, stdout);
    qvassert_("on stdout", "f.c", 1);
  };
  EXPECT_EXIT(run(), ::testing::KilledBySignal(SIGABRT), "^$");
}

TEST(Assert, Verbosity) {
  EXPECT_EQ(QVAssertGetVerbosity(), 1);  // initially verbose
  QVAssertSetVerbosity(0);
  EXPECT_EQ(QVAssertGetVerbosity(), 0);
  QVAssertSetVerbosity(1);
  EXPECT_EQ(QVAssertGetVerbosity(), 1);
}

TEST(InitDeathTest, NullPathKeepsTheDefaultName) {
  // The threadsafe style starts the child as a fresh run of the binary, so this QVLibInit is the
  // first in that process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    QVLibInit(nullptr);
    std::exit(std::strcmp(QVProgramName(), "qvlib") == 0 ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST(InitDeathTest, ConcurrentCallersAllSeeAFinishedInitialisation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    // Eight threads race into initialisation; each one that finds the version or kernel string
    // unset on return adds one to the exit code, which must stay 0.
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&bad] {
        QVLibInit(nullptr);
        // Everything of the once-only part is visible on return.
        if (std::strcmp(QVVersionString(), "6.0.14965") != 0 || KernelVersionString() == nullptr) ++bad;
      });
    }
    for (std::thread& t : threads) t.join();
    std::exit(bad.load());
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST(Init, IgnoresBrokenPipes) {
  QVLibInit(nullptr);
  struct sigaction action {};
  sigaction(SIGPIPE, nullptr, &action);
  EXPECT_EQ(action.sa_handler, SIG_IGN);
}

// The second call takes the last component of the new path as the name and leaves the kernel
// string pointer as the first call set it.
TEST(Init, SecondCallOnlyChangesTheName) {
  QVLibInit("/a/first");
  const char* kernel = KernelVersionString();
  QVLibInit("/b/second");
  EXPECT_STREQ(QVProgramName(), "second");
  EXPECT_EQ(KernelVersionString(), kernel);
  EXPECT_NE(threadPrivateContext, UINT32_MAX);
}

}  // namespace
