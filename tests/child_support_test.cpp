// The tests' own child-process helpers (support/child.h): how children end,
// what they hand back, the bounded wait, environments, re-runs of this
// program and fresh network namespaces.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"

namespace {

using qvtest::ChildResult;
using qvtest::RunInChild;
using qvtest::RunThisProgram;

std::vector<std::string> InterfaceNames() {
  std::vector<std::string> names;
  struct if_nameindex* list = if_nameindex();
  for (struct if_nameindex* i = list; i != nullptr && i->if_index != 0; ++i) {
    names.emplace_back(i->if_name);
  }
  if (list != nullptr) if_freenameindex(list);
  return names;
}

TEST(ChildSupport, HowTheChildEnded) {
  struct Case {
    const char* what;
    int (*body)();
    int exitCode, signal;
  };
  const Case cases[] = {
      {"returns 0", [] { return 0; }, 0, 0},
      {"returns 7", [] { return 7; }, 7, 0},
      {"exits itself", []() -> int { _exit(42); }, 42, 0},
      {"is killed", [] { return raise(SIGKILL); }, -1, SIGKILL},
      {"is terminated", [] { return raise(SIGTERM); }, -1, SIGTERM},
  };
  for (const Case& c : cases) {
    const ChildResult r = RunInChild(c.body);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.what;
    EXPECT_EQ(r.signal, c.signal) << c.what;
    EXPECT_FALSE(r.timedOut) << c.what;
    EXPECT_EQ(r.output, "") << c.what;
  }
}

TEST(ChildSupport, AVoidBodyExitsWithWhetherItFailed) {
  EXPECT_EQ(RunInChild([] { EXPECT_EQ(1 + 1, 2); }).exitCode, 0);
  std::puts("(the two failures below are the children's own, and expected)");
  EXPECT_EQ(RunInChild([] { ADD_FAILURE() << "in the child"; }).exitCode, 1);
  EXPECT_EQ(RunInChild([] { ASSERT_TRUE(false) << "in the child"; }).exitCode, 1);
}

TEST(ChildSupport, TheBodysStringComesBackWhole) {
  // Far beyond a pipe's buffer, with every byte value: the child must not
  // block on a parent that is only waiting.
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const ChildResult r = RunInChild([&big](std::string& out) {
    out = big;
    return 3;
  });
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_TRUE(r.output == big) << r.output.size() << " bytes";
  EXPECT_EQ(RunInChild([](std::string& out) { out = "x"; }).output, "x");
}

TEST(ChildSupport, AChildPastItsDeadlineIsKilledAndTheTestFails) {
  ChildResult r;
  EXPECT_NONFATAL_FAILURE(r = RunInChild([] { pause(); }, {.timeoutMs = 200}), "killed");
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exitCode, -1);
}

// A grandchild that keeps the pipe open (as a daemon would) must not hold
// up the wait for the child.
TEST(ChildSupport, TheWaitEndsWithTheChildNotItsPipe) {
  const ChildResult r = RunInChild(
      [](std::string& out) {
        const pid_t grandchild = fork();
        if (grandchild == 0) {
          sleep(60);
          _exit(0);
        }
        out = std::to_string(grandchild);
        return 5;
      },
      {.timeoutMs = 30000});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 5);
  const int grandchild = std::atoi(r.output.c_str());
  ASSERT_GT(grandchild, 0) << r.output;
  kill(grandchild, SIGKILL);
}

TEST(ChildSupport, EnvironmentChangesReachOnlyTheChild) {
  ASSERT_EQ(setenv("QVLIB_CHILD_TEST_REMOVED", "here", 1), 0);
  const ChildResult r = RunInChild(
      [] {
        const char* set = std::getenv("QVLIB_CHILD_TEST_SET");
        EXPECT_STREQ(set, "value");
        EXPECT_EQ(std::getenv("QVLIB_CHILD_TEST_REMOVED"), nullptr);
      },
      {.env = {{"QVLIB_CHILD_TEST_SET", "value"}, {"QVLIB_CHILD_TEST_REMOVED", nullptr}}});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_STREQ(std::getenv("QVLIB_CHILD_TEST_REMOVED"), "here");
  EXPECT_EQ(std::getenv("QVLIB_CHILD_TEST_SET"), nullptr);
  unsetenv("QVLIB_CHILD_TEST_REMOVED");
}

TEST(ChildSupport, InZoneAppliesTheZone) {
  // Once the zone is read, localtime_r does not look at TZ again: the helper
  // must make the new one count.
  tzset();
  qvtest::InZone("Asia/Kolkata", [] {
    const time_t epoch = 0;
    struct tm local;
    ASSERT_NE(localtime_r(&epoch, &local), nullptr);
    EXPECT_EQ(local.tm_gmtoff, 19800);
  });
}

TEST(ChildSupport, AFreshNetworkHasOnlyLoopback) {
  const uid_t uid = geteuid();
  const ChildResult r = RunInChild(
      [uid](std::string& out) {
        for (const std::string& name : InterfaceNames()) out += name + " ";
        EXPECT_EQ(geteuid(), uid);
      },
      {.freshNetwork = true});
  if (r.namespaceRefused) GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.output, "lo ");
}

// Run only through RunThisProgram: prints its command line, one variable and
// its interfaces, then leaves with a status of its own.
TEST(ChildSupportChild, Report) {
  if (!qvtest::IsChildRun()) GTEST_SKIP() << "run by ChildSupport.RerunThisProgram";
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::stringstream cmdline;
  cmdline << file.rdbuf();
  std::string args = cmdline.str();
  for (char& c : args) c = c == '\0' ? ' ' : c;
  const char* variable = std::getenv("QVLIB_CHILD_TEST_SET");
  std::printf("args: %s\nvariable: %s\n", args.c_str(), variable != nullptr ? variable : "(none)");
  std::string interfaces;
  for (const std::string& name : InterfaceNames()) interfaces += name + " ";
  std::fprintf(stderr, "interfaces: %s\n", interfaces.c_str());
  std::fflush(nullptr);
  _exit(9);
}

TEST(ChildSupport, RerunThisProgram) {
  // The parent's sharding must not shard the child's one test away. This
  // program may itself run sharded: its own values come back afterwards.
  struct Saved {
    const char* name;
    std::string value;
    bool set;
  };
  std::vector<Saved> saved;
  for (const char* name : {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"}) {
    const char* value = std::getenv(name);
    saved.push_back({name, value != nullptr ? value : "", value != nullptr});
  }
  ASSERT_EQ(setenv("GTEST_TOTAL_SHARDS", "1000", 1), 0);
  ASSERT_EQ(setenv("GTEST_SHARD_INDEX", "999", 1), 0);
  const ChildResult r = RunThisProgram("ChildSupportChild.Report", {"--extra", "two words"},
                                       {.env = {{"QVLIB_CHILD_TEST_SET", "value"}}});
  for (const Saved& s : saved) {
    if (s.set) {
      setenv(s.name, s.value.c_str(), 1);
    } else {
      unsetenv(s.name);
    }
  }
  EXPECT_EQ(r.exitCode, 9) << r << "\n" << r.output;
  EXPECT_NE(
      r.output.find(
          "args: /proc/self/exe --gtest_filter=ChildSupportChild.Report --extra two words \n"),
      std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("variable: value\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("interfaces: "), std::string::npos) << r.output;  // stderr too

  const ChildResult isolated =
      RunThisProgram("ChildSupportChild.Report", {}, {.freshNetwork = true});
  if (isolated.namespaceRefused) GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(isolated.exitCode, 9) << isolated;
  EXPECT_NE(isolated.output.find("interfaces: lo \n"), std::string::npos) << isolated.output;
  EXPECT_NE(isolated.output.find("variable: (none)\n"), std::string::npos) << isolated.output;
}

TEST(ChildSupport, RerunThatStartsNoTestFails) {
  // gtest exits 0 when the filter matches nothing; the helper must not.
  ChildResult r;
  EXPECT_NONFATAL_FAILURE(r = RunThisProgram("ChildSupportChild.NoSuchTest"),
                          "no test matching \"ChildSupportChild.NoSuchTest\" started");
  EXPECT_EQ(r.exitCode, 0) << r;
  // A child run that started its test and then left without gtest's
  // closing lines (Report ends with _exit) counts as started.
  EXPECT_EQ(RunThisProgram("ChildSupportChild.Report").exitCode, 9);
}

}  // namespace
