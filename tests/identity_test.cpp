// Library identity, process title and limits, hooks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using ::testing::MatchesRegex;

// Reads the whole file through its stream buffer until end of file, so files such as those under
// /proc, which report a size of 0, still come back in full; a file that cannot be opened gives an
// empty string.
std::string ReadFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(IdentityDeathTest, ValuesBeforeInitialisation) {
  // The threadsafe style runs the death test in a freshly started copy of the test binary, so the
  // child has never seen QVLibInit, even when earlier tests in this process called it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process
  auto run = [] {
    // Before initialisation the version string is empty, the program name is "qvlib", and there is
    // no kernel string or major version.
    bool ok = std::strcmp(QVVersionString(), "") == 0 && std::strcmp(QVProgramName(), "qvlib") == 0 &&
              KernelVersionString() == nullptr && KernelVersionMajor() == 0;
    // The child reports its result only through the exit code, which EXPECT_EXIT compares with 0.
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST(Identity, VersionAndArchitecture) {
  QVLibInit(nullptr);
  EXPECT_EQ(QVVersionMajor(), 6);
  EXPECT_EQ(QVVersionMinor(), 0);
  EXPECT_EQ(QVVersionBuild(), 14965);
  EXPECT_EQ(QVVersionBranchBuild(), 0);
  // The accessor functions and the exported qvlib_ variables must agree field by field.
  EXPECT_EQ(QVVersionBranch(), nullptr);
  EXPECT_EQ(qvlib_major, 6);
  EXPECT_EQ(qvlib_minor, 0);
  EXPECT_EQ(qvlib_build, 14965);
  EXPECT_EQ(qvlib_branchbuild, 0);
  EXPECT_EQ(qvlib_branch, nullptr);
  EXPECT_STREQ(QVVersionString(), "6.0.14965");
  EXPECT_STREQ(QVArchitecture(), "amd64-win64");
}

TEST(Identity, Kernel) {
  QVLibInit(nullptr);
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  unsigned major = 0, minor = 0, build = 0;
  // A release such as "6.1.0-18-amd64" parses as 6, 1 and 0, and scanning stops at the '-'; any
  // field the release lacks stays 0.
  sscanf(name.release, "%u.%u.%u", &major, &minor, &build);
  EXPECT_EQ(KernelVersionMajor(), major);
  EXPECT_EQ(KernelVersionMinor(), minor);
  // For that release the expected string is the system name, then " x64 6.1.0-18-amd64 (build 0)".
  EXPECT_EQ(std::string(KernelVersionString()),
            std::string(name.sysname) + " x64 " + name.release + " (build " + std::to_string(build) + ")");
}

TEST(Identity, HostName) {
  QVLibInit(nullptr);
  std::string host = HostName();
  ASSERT_FALSE(host.empty());
  // Every character of the host name must be ASCII, that is, below 128.
  for (char c : host) EXPECT_LT(static_cast<unsigned char>(c), 128);
  char plain[256] = "";
  gethostname(plain, sizeof(plain));
  // The fully qualified name starts with the plain one (or is "localhost").
  EXPECT_TRUE(host == "localhost" || host.rfind(plain, 0) == 0) << host << " / " << plain;
}

TEST(Identity, ProgramNameFromPaths) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"C:\\dir/sub\\prog.exe", "prog.exe"},
      {"/usr/local/bin/server", "server"},
      {"plain", "plain"},
      {"dir/", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Each call replaces the program name with the part of the path after its last '/' or '\\', so
    // a path ending in a separator gives an empty name.
    QVLibInit(c.path);
    EXPECT_STREQ(QVProgramName(), c.name) << c.path;
  }
  QVLibInit(nullptr);  // a null path changes nothing
  // The empty name left by the "" case is still in place.
  EXPECT_STREQ(QVProgramName(), "");
  std::string longName(300, 'a');
  QVLibInit(("/x/" + longName).c_str());
  // 260 characters are stored in all, the "x" of the first component included.
  EXPECT_EQ(std::string(QVProgramName()), std::string(259, 'a'));
}

TEST(Identity, Executable) {
  char expected[4096];
  // readlink writes no terminator, so one byte is kept free and the terminator is written by hand
  // below.
  ssize_t n = readlink("/proc/self/exe", expected, sizeof(expected) - 1);
  ASSERT_GT(n, 0);
  expected[n] = '\0';
  char buffer[4096];
  // A path of 260 characters or more is refused in every case, so only the null result is checked.
  if (n >= 260) {
    EXPECT_EQ(QVExecutable(buffer, sizeof(buffer)), nullptr);
    return;
  }
  EXPECT_EQ(QVExecutable(buffer, sizeof(buffer)), buffer);
  EXPECT_STREQ(buffer, expected);
  // A capacity of n+1 holds the path and its terminator exactly; one byte less must return null.
  EXPECT_EQ(QVExecutable(buffer, static_cast<uint64_t>(n) + 1), buffer);
  EXPECT_EQ(QVExecutable(buffer, static_cast<uint64_t>(n)), nullptr);
}

TEST(IdentityDeathTest, ProcessTitle) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in a child: the title rewrites the process's argument area.
  auto run = [] {
    QVLibInit("/bin/titled");
    if (QVSetProcessName("worker 3") != 1) std::exit(2);
    std::string cmdline = ReadFile("/proc/self/cmdline");
    // The title reads "<program name>: <text>"; the 17 bytes compared include the NUL after the
    // text.
    if (cmdline.compare(0, 17, std::string("titled: worker 3\0", 17)) != 0) std::exit(3);
    // The kernel keeps at most 15 characters of the name: "titled: worker " is exactly 15,
    // followed by the newline that comm adds.
    if (ReadFile("/proc/self/comm") != "titled: worker \n") std::exit(4);
    if (QVFormatProcessName("job %d", 7) != 1) std::exit(5);
    if (ReadFile("/proc/self/cmdline").compare(0, 13, std::string("titled: job 7", 13)) != 0) std::exit(6);
    // A null title restores the bare program name.
    if (QVSetProcessName(nullptr) != 1) std::exit(7);
    if (ReadFile("/proc/self/cmdline").compare(0, 7, std::string("titled\0", 7)) != 0) std::exit(8);
    std::exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST(IdentityDeathTest, ProcessLimits) {
  // Runs in a child, so the changed core limit does not carry over to later tests.
  auto run = [] {
    rlimit before{};
    getrlimit(RLIMIT_CORE, &before);
    if (QVSetProcessMaxCore(0) != 1) std::exit(2);
    rlimit after{};
    getrlimit(RLIMIT_CORE, &after);
    if (after.rlim_cur != 0) std::exit(3);
    // The largest value asks for no limit, and the hard limit caps it.
    if (QVSetProcessMaxCore(UINT64_MAX) != 1) std::exit(4);
    getrlimit(RLIMIT_CORE, &after);
    if (after.rlim_cur != before.rlim_max) std::exit(5);  // capped by the hard limit
    // Only the return value is checked for the size limit.
    if (QVSetProcessMaxSize(UINT64_MAX) != 1) std::exit(6);
    std::exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST(IdentityDeathTest, ExitFunction) {
  auto run = [] {
    QVSetExit([](int32_t status) {
      fprintf(stderr, "exit function got %d\n", status);
      // Adding 1 to the status makes exit code 42 possible only if the installed function ran, not
      // a plain exit with 41.
      _exit(status + 1);
    });
    QVExit(41);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(42), "exit function got 41");
}

}  // namespace
