// Child processes for tests: one way to start them, wait for them with a
// bound, and read how they ended.
//
//   RunInChild(body, options)   runs body in a forked copy of this test; the
//       child's exit status is body's int result, or 1/0 for whether body
//       recorded a gtest failure when it returns void. A body taking a
//       std::string& hands that string back as ChildResult::output.
//   RunThisProgram(filter, args, options)   runs this test program again
//       (/proc/self/exe) with --gtest_filter=filter and args; output is what
//       it printed (stdout and stderr). The child sees QVLIB_TEST_CHILD=1, so
//       a test meant only for such runs starts with
//       `if (!IsChildRun()) GTEST_SKIP() << "run by ...";`. A filter that
//       matches no test still exits 0, so the calling test fails unless the
//       child started a test (gtest's "[ RUN      ]" line, printed and
//       flushed before the test's body runs).
//   RunProgram(path, args, options)   runs another program (a helper built
//       beside the tests) the same way; output as for RunThisProgram.
//   InZone(zone, body)   RunInChild with TZ set, so a zone never leaks into
//       other tests; the child prints its own failures.
//
// ChildOptions: env sets (or, with a null value, removes) variables in the
// child; freshNetwork puts the child in a network namespace of its own (no
// interfaces but a down loopback), and when that is refused the result says
// namespaceRefused and the caller skips; newProcessGroup makes the child
// lead a process group of its own, as a shell makes each job; daemonPidFile
// says where a daemon that the child detaches writes its pid: once the
// child has ended with 0, the result is the daemon's, waited for in its
// turn (this process adopts the daemons of its children, see
// AdoptOrphans); timeoutMs bounds each wait, after which the child is
// killed and the test fails.
//
//   ChildResult r = RunInChild([](std::string& out) { out = Probe(); }, {.freshNetwork = true});
//   EXPECT_EQ(r.exitCode, 0) << r;
//   EXPECT_EQ(RunThisProgram("Suite.Child", {}, {.env = {{"LANG", nullptr}}}).exitCode, 3);
//
// The test programs may run threads when they fork, so between fork and exec
// the child makes only async-signal-safe calls (everything it needs is built
// before the fork); a body runs ordinary code and the child then leaves with
// _exit, never returning into gtest.
#ifndef QVLIB_TESTS_SUPPORT_CHILD_H
#define QVLIB_TESTS_SUPPORT_CHILD_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace qvtest {

// A variable for the child's environment; a null value removes it.
struct EnvVar {
  const char* name;
  const char* value;
};

struct ChildOptions {
  std::vector<EnvVar> env = {};  // applied on top of this process's environment
  bool freshNetwork = false;     // a network namespace of the child's own
  bool newProcessGroup = false;  // the child leads a process group
  std::string daemonPidFile = {};  // follow the daemon whose pid lands here
  int timeoutMs = 120000;        // generous: sanitizer builds are slow
};

// How a child ended.
struct ChildResult {
  int exitCode = -1;              // its exit status, or -1 when it did not exit
  int signal = 0;                 // the signal that ended it, or 0
  bool timedOut = false;          // killed at the deadline
  bool namespaceRefused = false;  // freshNetwork was asked for and not granted
  std::string output;             // body's string, or what the program printed

  bool Succeeded() const { return exitCode == 0; }
};

inline std::ostream& operator<<(std::ostream& os, const ChildResult& r) {
  if (r.namespaceRefused) return os << "the child got no network namespace";
  if (r.timedOut) return os << "the child timed out and was killed";
  if (r.signal != 0) {
    return os << "the child was killed by signal " << r.signal << " (" << strsignal(r.signal)
              << ")";
  }
  if (r.exitCode >= 0) return os << "the child exited with " << r.exitCode;
  return os << "the child did not run";
}

constexpr const char kChildRunVariable[] = "QVLIB_TEST_CHILD";

// Makes this process the one that the orphans of its descendants (the
// daemons that children detach) are handed to, so that it can wait for
// them. True when the system agrees.
inline bool AdoptOrphans() { return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

// The pid written in a pid file ("%u\n"), or -1.
inline pid_t ReadPidFile(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return -1;
  unsigned pid = 0;
  const bool read = std::fscanf(file, "%u", &pid) == 1;
  std::fclose(file);
  return read && pid > 0 ? static_cast<pid_t>(pid) : -1;
}

// True in a program started by RunThisProgram.
inline bool IsChildRun() { return std::getenv(kChildRunVariable) != nullptr; }

namespace detail {

// What the child reports through the set-up pipe when it cannot start.
enum Stage : int { kNetworkStage = 1, kExecStage = 2 };
constexpr int kSetupFailed = 127;

// This process's environment with the changes applied; `strings` owns the
// texts that `pointers` (null-terminated, ready for environ or execve) names.
struct Environment {
  std::vector<std::string> strings;
  std::vector<char*> pointers;
};

inline Environment BuildEnvironment(const std::vector<EnvVar>& changes, bool forChildRun) {
  std::vector<std::string> removed;
  for (const EnvVar& change : changes) removed.emplace_back(change.name);
  if (forChildRun) {
    // A re-run must neither shard its one test away nor overwrite the
    // parent's report.
    // Nor may it print in brief, which leaves out the line that shows a
    // test started.
    for (const char* name : {"GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_STATUS_FILE",
                             "GTEST_OUTPUT", "GTEST_BRIEF", kChildRunVariable}) {
      removed.emplace_back(name);
    }
  }
  Environment env;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* equals = std::strchr(*e, '=');
    const std::string name(*e,
                           equals != nullptr ? static_cast<size_t>(equals - *e) : std::strlen(*e));
    if (std::find(removed.begin(), removed.end(), name) == removed.end()) {
      env.strings.emplace_back(*e);
    }
  }
  for (const EnvVar& change : changes) {
    if (change.value != nullptr) {
      env.strings.push_back(std::string(change.name) + "=" + change.value);
    }
  }
  if (forChildRun) env.strings.push_back(std::string(kChildRunVariable) + "=1");
  for (std::string& s : env.strings) env.pointers.push_back(s.data());
  env.pointers.push_back(nullptr);
  return env;
}

// The identity maps for a user namespace, written before the fork.
struct IdentityMaps {
  std::string uid, gid;
};

inline IdentityMaps CurrentIdentityMaps() {
  const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
  return {uid + " " + uid + " 1\n", gid + " " + gid + " 1\n"};
}

inline bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Async-signal-safe.
inline bool WriteProcFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, text.data(), text.size());
  const int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

// Async-signal-safe. A privileged process gets a bare network namespace;
// otherwise one comes with a user namespace in which the caller keeps its own
// user and group ids.
inline bool EnterFreshNetwork(const IdentityMaps& maps) {
  if (unshare(CLONE_NEWNET) == 0) return true;
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  // setgroups is absent on old kernels, whose gid_map needs no "deny" first.
  WriteProcFile("/proc/self/setgroups", "deny");
  return WriteProcFile("/proc/self/uid_map", maps.uid) &&
         WriteProcFile("/proc/self/gid_map", maps.gid);
}

[[noreturn]] inline void ReportSetupFailure(int fd, Stage stage) {
  const int report[2] = {stage, errno};
  WriteAll(fd, reinterpret_cast<const char*>(report), sizeof(report));
  _exit(kSetupFailed);
}

// What the forked child does: exec `program`, or call `main`.
struct Launch {
  const ChildOptions* options = nullptr;
  char** envp = nullptr;  // replaces the environment when not null
  const char* program = nullptr;
  char** argv = nullptr;
  int (*main)(void* context, int resultFd) = nullptr;
  void* context = nullptr;
};

inline bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Appends what `fd` has to offer now; false once it is at its end.
inline bool ReadAvailable(int fd, std::string* into) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      into->append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// Collects both pipes until the child is gone or the deadline passes. The
// pipes alone cannot say when the child has ended (a grandchild may hold
// them), so the child is also polled.
inline void Collect(pid_t pid, int outFd, int setupFd, int timeoutMs, ChildResult* result,
                    std::string* setup) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  SetNonBlocking(outFd);
  SetNonBlocking(setupFd);
  bool outOpen = true, setupOpen = true;
  int status = 0;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const int waitMs =
        static_cast<int>(std::clamp<int64_t>(left.count(), 0, outOpen || setupOpen ? 50 : 2));
    pollfd fds[2];
    nfds_t count = 0;
    if (outOpen) fds[count++] = {outFd, POLLIN, 0};
    if (setupOpen) fds[count++] = {setupFd, POLLIN, 0};
    if (count > 0) {
      poll(fds, count, waitMs);
    } else {
      const timespec pause{0, waitMs * 1000000L};
      nanosleep(&pause, nullptr);
    }
    if (outOpen) outOpen = ReadAvailable(outFd, &result->output);
    if (setupOpen) setupOpen = ReadAvailable(setupFd, setup);
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid(" << pid << "): " << std::strerror(errno);
      return;
    }
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      result->timedOut = true;
      ADD_FAILURE() << "child " << pid << " still running after " << timeoutMs << " ms; killed";
      break;
    }
  }
  // Whatever the child wrote just before it ended.
  if (outOpen) ReadAvailable(outFd, &result->output);
  if (setupOpen) ReadAvailable(setupFd, setup);
  if (WIFEXITED(status)) result->exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result->signal = WTERMSIG(status);
}

inline ChildResult Start(const Launch& launch) {
  ChildResult result;
  const ChildOptions& options = *launch.options;
  const IdentityMaps maps = options.freshNetwork ? CurrentIdentityMaps() : IdentityMaps{};
  int out[2], setup[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  if (pipe2(setup, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    close(out[0]);
    close(out[1]);
    return result;
  }
  if (!options.daemonPidFile.empty() && !AdoptOrphans()) {
    ADD_FAILURE() << "cannot adopt the child's daemon: " << std::strerror(errno);
  }
  // Buffered output would otherwise be written twice, once by each process.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    close(setup[0]);
    if (options.freshNetwork && !EnterFreshNetwork(maps)) {
      ReportSetupFailure(setup[1], kNetworkStage);
    }
    if (options.newProcessGroup && setpgid(0, 0) != 0) ReportSetupFailure(setup[1], kExecStage);
    if (launch.program != nullptr) {
      // The pipe's own descriptor is close-on-exec; the copies are not.
      if (dup2(out[1], STDOUT_FILENO) < 0 || dup2(out[1], STDERR_FILENO) < 0) {
        ReportSetupFailure(setup[1], kExecStage);
      }
      execve(launch.program, launch.argv, launch.envp);
      ReportSetupFailure(setup[1], kExecStage);
    }
    close(setup[1]);
    if (launch.envp != nullptr) {
      environ = launch.envp;
      tzset();  // a changed TZ counts from here on
    }
    _exit(launch.main(launch.context, out[1]));
  }
  const int forkError = errno;
  close(out[1]);
  close(setup[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(forkError);
  } else {
    std::string setupReport;
    Collect(pid, out[0], setup[0], options.timeoutMs, &result, &setupReport);
    // The child has detached a daemon and ended: the daemon carries on
    // with the same pipes.
    const bool detached = !options.daemonPidFile.empty() && result.exitCode == 0;
    const pid_t daemon = detached ? ReadPidFile(options.daemonPidFile) : -1;
    if (daemon > 0 && daemon != pid) {
      ChildResult daemonResult;
      daemonResult.output = std::move(result.output);
      Collect(daemon, out[0], setup[0], options.timeoutMs, &daemonResult, &setupReport);
      result = std::move(daemonResult);
    }
    int report[2] = {};
    if (setupReport.size() == sizeof(report)) {
      std::memcpy(report, setupReport.data(), sizeof(report));
      result.exitCode = -1;
      if (report[0] == kNetworkStage) {
        result.namespaceRefused = true;
      } else {
        ADD_FAILURE() << "could not run "
                      << (launch.program != nullptr ? launch.program : "the child") << ": "
                      << std::strerror(report[1]);
      }
    }
  }
  close(out[0]);
  close(setup[0]);
  return result;
}

// The child's side of RunInChild: run the body, send its string, flush.
template <typename Body>
int RunBody(void* context, int resultFd) {
  Body& body = *static_cast<Body*>(context);
  std::string result;
  int code = 1;
  try {
    if constexpr (std::is_invocable_v<Body&, std::string&>) {
      if constexpr (std::is_void_v<std::invoke_result_t<Body&, std::string&>>) {
        body(result);
        code = ::testing::Test::HasFailure() ? 1 : 0;
      } else {
        code = body(result);
      }
    } else if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
      body();
      code = ::testing::Test::HasFailure() ? 1 : 0;
    } else {
      code = body();
    }
  } catch (...) {
    std::fputs("uncaught exception in the child\n", stderr);
    code = 1;
  }
  // A short write shows in the parent as a short output.
  WriteAll(resultFd, result.data(), result.size());
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}

}  // namespace detail

// Runs body in a forked child and waits for it (see the top of this file).
template <typename Body>
ChildResult RunInChild(Body body, const ChildOptions& options = {}) {
  detail::Environment env;
  detail::Launch launch;
  launch.options = &options;
  if (!options.env.empty()) {
    env = detail::BuildEnvironment(options.env, false);
    launch.envp = env.pointers.data();
  }
  launch.main = &detail::RunBody<Body>;
  launch.context = &body;
  return detail::Start(launch);
}

// Runs this test program again with only the tests `filter` names.
inline ChildResult RunThisProgram(const std::string& filter,
                                  const std::vector<std::string>& args = {},
                                  const ChildOptions& options = {}) {
  static constexpr char kProgram[] = "/proc/self/exe";
  std::vector<std::string> strings = {kProgram, "--gtest_filter=" + filter};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  detail::Environment env = detail::BuildEnvironment(options.env, true);
  detail::Launch launch;
  launch.options = &options;
  launch.envp = env.pointers.data();
  launch.program = kProgram;
  launch.argv = argv.data();
  ChildResult result = detail::Start(launch);
  // A child that ran (it exited or a signal ended it) must have started a
  // test; a mistyped or renamed filter would otherwise pass unseen.
  const bool ran = !result.namespaceRefused && !result.timedOut &&
                   (result.exitCode >= 0 || result.signal != 0);
  if (ran && result.output.find("[ RUN      ] ") == std::string::npos) {
    ADD_FAILURE() << "no test matching \"" << filter << "\" started in the child (" << result
                  << "):\n"
                  << result.output;
  }
  return result;
}

// Runs another program (a helper built beside the tests) with args; output
// is what it printed (stdout and stderr).
inline ChildResult RunProgram(const std::string& program, const std::vector<std::string>& args = {},
                              const ChildOptions& options = {}) {
  std::vector<std::string> strings = {program};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  detail::Environment env = detail::BuildEnvironment(options.env, false);
  detail::Launch launch;
  launch.options = &options;
  launch.envp = env.pointers.data();
  launch.program = program.c_str();
  launch.argv = argv.data();
  return detail::Start(launch);
}

// Runs body in a child whose local zone is `zone`; the test fails when the
// child records a failure (printed by the child itself).
template <typename Body>
void InZone(const char* zone, Body body) {
  const ChildResult r = RunInChild([&body] { body(); }, {.env = {{"TZ", zone}}});
  EXPECT_TRUE(r.Succeeded()) << "failures in zone " << zone << ": " << r;
}

}  // namespace qvtest

#endif  // QVLIB_TESTS_SUPPORT_CHILD_H
