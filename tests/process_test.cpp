// Child processes started for real: arguments that must arrive byte for
// byte, redirected streams, inheritance, exit codes and signals, waiting
// with and without blocking, priorities; the environment, the user name and
// dynamic libraries.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <qvlib/qvlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/files.h"
#include "support/tool.h"

// Used as the environment for the direct posix_spawn call and as the reference list the appended
// copy is checked against.
extern char** environ;

namespace {

// An argument or environment list built from strings, null-terminated.
class List {
 public:
  // The strings are copied into strings_ first, and Build then takes pointers into those copies,
  // so the caller's strings may go away. The pointers stay valid only while strings_ is not
  // changed after Build.
  List(std::initializer_list<std::string> items) : strings_(items) { Build(); }
  explicit List(std::vector<std::string> items) : strings_(std::move(items)) { Build(); }
  // Null-terminated pointer array. An empty List gives an array holding only the null, which is a
  // non-null pointer.
  char* const* get() { return pointers_.data(); }

 private:
  // Runs once, from a constructor, after strings_ is filled. Each pointer aims into the buffer of
  // one element of strings_.
  void Build() {
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// A pipe whose ends are close-on-exec (the child gets only the copy made
// for its stream); closes what is left open.
struct Pipe {
  // -1 means the end is not open. If pipe2 fails, both ends stay -1.
  int read = -1, write = -1;
  // The flags go to pipe2 unchanged. Pipe(0) gives ends that are not close-on-exec, so a child may
  // inherit them.
  explicit Pipe(int flags = O_CLOEXEC) {
    int ends[2];
    if (pipe2(ends, flags) == 0) read = ends[0], write = ends[1];
  }
  // Closes only ends that are still open, so an end closed earlier by the test is not closed a
  // second time.
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  // Resetting to -1 makes a later call, including the destructor's, a no-op. Without it, a
  // descriptor number reused by then could be closed by mistake.
  void CloseRead() {
    if (read >= 0) close(read);
    read = -1;
  }
  void CloseWrite() {
    if (write >= 0) close(write);
    write = -1;
  }
};

// Everything until the end of input, or until 60 s pass.
std::string ReadAll(int fd) {
  std::string text;
  // The deadline is checked on every pass, and poll waits at most 100 ms, so a writer that never
  // closes ends the loop within about 60 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    // A timeout (0) or a poll error such as an interruption (-1) just loops back and checks the
    // deadline again.
    if (poll(&entry, 1, 100) <= 0) continue;
    // read returns 0 once every write end is closed, which is the end of input. A negative result
    // other than EINTR also ends the read, with what was gathered so far.
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
  // Non-fatal, so the caller still gets the partial text and can release its process.
  ADD_FAILURE() << "no end of input after 60 s";
  return text;
}

// How a child ended, through the blocking wait, with the record released.
struct Ending {
  // -2 is neither a real exit code nor the -1 that marks a child ended by a signal, so a field the
  // wait never wrote shows up as -2.
  int32_t result = -2, code = -2, signal = -2;
};

Ending WaitAndRelease(Process* process) {
  Ending e;
  // Release flag 1: the record is freed here, so the caller must not use process afterwards.
  e.result = ProcessWait(process, 1, &e.code, &e.signal);
  return e;
}

// Waits without blocking for up to timeoutMs, then kills: for children
// that a fault would leave running forever.
Ending WaitBounded(Process* process, int timeoutMs) {
  // Loop: up to the deadline, poll every 10 ms without releasing, and stop as soon as the result
  // is 1 (ended).
  Ending e;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // Release flag 0 keeps the record alive for the next poll and for the final release below.
    e.result = ProcessWaitNonBlocking(process, 0, &e.code, &e.signal);
    if (e.result == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On timeout e.result is still not 1, so the caller's check fails even though the child is then
  // killed.
  if (e.result != 1) {
    ADD_FAILURE() << "child still running after " << timeoutMs << " ms; killed";
    ProcessKill(process);
  }
  // Runs in both cases. It blocks until the (possibly killed) child ends, then reaps it and frees
  // the record. Null outputs keep the values in e from the non-blocking wait.
  ProcessWait(process, 1, nullptr, nullptr);
  return e;
}

// Runs /bin/sh -c script with args, stdin from the null device and stdout
// into a pipe: what it printed, and how it ended.
struct ShellRun {
  std::string output;
  Ending ending;
};

// The fourth element, "sh", becomes $0 inside the script, so args start at $1 and "$@" lists
// exactly args. For example, RunShell("printf '%s' \"$0\"") prints "sh".
ShellRun RunShell(const std::string& script, const std::vector<std::string>& args = {},
                  char* const* environment = nullptr) {
  std::vector<std::string> argv = {"sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  List list(argv);
  Pipe out;
  ShellRun run;
  // stdin -1 and stderr -1 stand for the null device. Only stdout goes to the pipe.
  Process* p = ProcessExecute("/bin/sh", list.get(), environment, -1, out.write, -1);
  if (p == nullptr) {
    ADD_FAILURE() << "could not start /bin/sh: " << QVErrorMessage();
    return run;
  }
  // The parent's copy of the write end must be closed before reading. Otherwise ReadAll never sees
  // end of input and waits out its 60 s.
  out.CloseWrite();
  run.output = ReadAll(out.read);
  // Reading comes before waiting, so a child writing more than the pipe holds is not stuck while
  // the parent waits on it.
  run.ending = WaitAndRelease(p);
  return run;
}

class ProcessTest : public ::testing::Test {
 protected:
  // Suite-wide: tests such as AChildThatNeverReadsItsInput depend on a write to a reader-less pipe
  // failing with EPIPE.
  static void SetUpTestSuite() {
    // As QVLibInit does: a closed pipe is an error to see, not a signal.
    signal(SIGPIPE, SIG_IGN);
  }
};

// ---- arguments ------------------------------------------------------------------------

TEST_F(ProcessTest, ArgumentsArriveByteForByte) {
  // What would trip a command line or a shell: blanks, quotes, backslashes,
  // shell syntax, line breaks, empty arguments, and bytes of every kind.
  const std::vector<std::string> args = {
      "plain",
      "with space",
      "",
      "\"quoted\"",
      "back\\slash\\",
      "\\\"",
      "tab\there",
      "line\nbreak\r\n",
      "$(touch /tmp/qvlib-never) `id` ; | & > < *",
      "'single'",
      "caf\xC3\xA9 \xE2\x82\xAC",
      "\xF0\x9F\x98\x80 four bytes",
      "\xFF\xFE raw \x80",
      std::string(5000, 'x'),
  };
  // printf repeats its format for each argument, so each argument comes back followed by a NUL. An
  // argument cannot hold a NUL, so the NUL is a safe separator, and "" comes back as a lone NUL.
  const ShellRun run = RunShell("printf '%s\\0' \"$@\"", args);
  // Result 1 from the releasing wait means the child ended. Code 0 means printf and the shell
  // succeeded.
  EXPECT_EQ(run.ending.result, 1);
  EXPECT_EQ(run.ending.code, 0);
  std::vector<std::string> received;
  size_t start = 0;
  // Splits at each NUL. Bytes after the last NUL would be dropped, but the count check below would
  // then fail and print the raw output.
  for (size_t i = 0; i < run.output.size(); ++i) {
    if (run.output[i] == '\0') {
      received.push_back(run.output.substr(start, i - start));
      start = i + 1;
    }
  }
  ASSERT_EQ(received.size(), args.size()) << run.output;
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(received[i], args[i]) << "argument " << i;
}

TEST_F(ProcessTest, FirstArgumentIsTheNameTheChildSees) {
  const ShellRun run = RunShell("printf '%s' \"$0\"");
  EXPECT_EQ(run.output, "sh");
  // No operand follows the script here, so $0 is argv[0] as given. This shows the first argument
  // is passed as is rather than taken from the path.
  List argv = {"chosen-name", "-c", "printf '%s' \"$0\""};
  Pipe out;
  Process* p = ProcessExecute("/bin/sh", argv.get(), nullptr, -1, out.write, -1);
  ASSERT_NE(p, nullptr);
  out.CloseWrite();
  EXPECT_EQ(ReadAll(out.read), "chosen-name");
  EXPECT_EQ(WaitAndRelease(p).code, 0);
}

// ---- streams ----------------------------------------------------------------------------

TEST_F(ProcessTest, CatCopiesItsInputPipeToItsOutputPipe) {
  Pipe in, out;
  List argv = {"cat"};
  // in.read becomes the child's stdin and out.write its stdout. The parent then closes its own
  // copies of these ends just below.
  Process* p = ProcessExecute("/bin/cat", argv.get(), nullptr, in.read, out.write, -1);
  ASSERT_NE(p, nullptr) << QVErrorMessage();
  // Without these closes, cat would never see end of input on stdin, and ReadAll would never see
  // it on stdout.
  in.CloseRead();
  out.CloseWrite();
  std::string sent;
  for (int i = 0; i < 2000; ++i) sent += "line " + std::to_string(i) + " \xC3\xA9\n";
  // Read while writing: more than a pipe holds goes through.
  std::thread writer([&] {
    EXPECT_TRUE(qvtest::detail::WriteAll(in.write, sent.data(), sent.size())) << std::strerror(errno);
    // Closing the write end gives cat end of input. cat then exits and its stdout closes, which
    // ends ReadAll.
    in.CloseWrite();
  });
  const std::string got = ReadAll(out.read);
  // Joined before comparing, so the writer's EXPECT has run and sent is no longer in use.
  writer.join();
  EXPECT_EQ(got, sent);
  const Ending e = WaitAndRelease(p);
  EXPECT_EQ(e.result, 1);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.signal, 0);
}

TEST_F(ProcessTest, NullDeviceAndFilesAsStreams) {
  qvtest::ScratchDir dir;
  // stdout to the null device, stderr to a pipe, stdin from the null device.
  {
    Pipe err;
    List argv = {"sh", "-c", "echo out; echo err >&2; cat; echo done >&2"};
    // stdin and stdout are -1 (the null device). So "out" is lost, and cat reads end of input at
    // once, letting "done" follow "err".
    Process* p = ProcessExecute("/bin/sh", argv.get(), nullptr, -1, -1, err.write);
    ASSERT_NE(p, nullptr);
    err.CloseWrite();
    EXPECT_EQ(ReadAll(err.read), "err\ndone\n");
    EXPECT_EQ(WaitAndRelease(p).code, 0);
  }
  // A file as stdin, another as stdout; the same descriptor for both outputs.
  {
    const std::string input = dir.Path("in"), output = dir.Path("out");
    qvtest::WriteWholeFile(input, "from a file\n");
    // Both files are close-on-exec, yet the child still gets them as its streams. Only its copies
    // at 0, 1 and 2 count.
    const int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    List argv = {"sh", "-c", "cat; echo to-stderr >&2"};
    // The same descriptor serves as stdout and stderr, so both outputs land in one file, in the
    // order written.
    Process* p = ProcessExecute("/bin/sh", argv.get(), nullptr, in, out, out);
    // Closed before the ASSERT, so a failed start, which returns early, does not leak them.
    close(in);
    close(out);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(WaitAndRelease(p).code, 0);
    EXPECT_EQ(qvtest::ReadWholeFile(output), "from a file\nto-stderr\n");
  }
}

TEST_F(ProcessTest, StandardStreamsPassAsTheyAre) {
  qvtest::ScratchDir dir;
  const std::string output = dir.Path("stdout");
  // In a forked copy of this test, so that its own stdout can be a file.
  const qvtest::ChildResult r = qvtest::RunInChild([&] {
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // After dup2, fd 1 is the file and the original descriptor is closed, so only the standard
    // descriptor points at it.
    ASSERT_EQ(dup2(fd, 1), 1);
    close(fd);
    List argv = {"sh", "-c", "echo via-0-1-2"};
    // 0, 1 and 2 in their own places mean standard I/O for all three streams, so the child writes
    // to the file through fd 1.
    Process* p = ProcessExecute("/bin/sh", argv.get(), nullptr, 0, 1, 2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(WaitAndRelease(p).code, 0);
    List again = {"sh", "-c", "echo via-stdio"};
    p = ProcessExecuteStdio("/bin/sh", again.get(), nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(WaitAndRelease(p).code, 0);
  });
  EXPECT_TRUE(r.Succeeded()) << r;
  // Read only after the forked copy has ended, so both children have written their lines.
  EXPECT_EQ(qvtest::ReadWholeFile(output), "via-0-1-2\nvia-stdio\n");
}

TEST_F(ProcessTest, StandardAndOtherStreamsDoNotMix) {
  Pipe in;
  List argv = {"true"};
  struct Case {
    int32_t in, out, err;
  };
  // Each case either mixes a standard descriptor with -1 or a pipe, or puts 0 and 2 in each
  // other's places. All of them must be refused before anything starts.
  for (const Case& c : {Case{in.read, 1, 2}, Case{0, -1, 2}, Case{0, 1, -1}, Case{-1, -1, 2},
                        Case{2, 1, 0}}) {
    SCOPED_TRACE(testing::Message() << c.in << "," << c.out << "," << c.err);
    QVErrorClear();
    EXPECT_EQ(ProcessExecute("/bin/true", argv.get(), nullptr, c.in, c.out, c.err), nullptr);
    // Refused with errno -2 and the library's own error code and message, not a platform error.
    EXPECT_EQ(errno, -2);
    EXPECT_EQ(QVErrorCode(), QV_ERR_INVALID);
    EXPECT_STREQ(QVErrorMessage(), "can only use standard I/O for all streams");
  }
}

// The child's view of a descriptor: whether it is open there.
std::string SeenByChild(int fd, bool inherit) {
  // /proc/$$/fd/N exists in the shell only if descriptor N is open there under the same number.
  const std::string script =
      "if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then echo open; else echo closed; fi";
  List argv = {"sh", "-c", script};
  Pipe out;
  // The last argument is the inherit flag. The three nulls leave the extra parameters of this
  // entry point unused.
  Process* p = ProcessExecutePipe("/bin/sh", argv.get(), nullptr, -1, out.write, -1, nullptr,
                                  nullptr, nullptr, inherit ? 1 : 0);
  if (p == nullptr) return "not started";
  out.CloseWrite();
  std::string seen = ReadAll(out.read);
  WaitAndRelease(p);
  return seen;
}

TEST_F(ProcessTest, InheritanceFollowsTheFlagAndCloseOnExec) {
  // Without O_CLOEXEC, inheritable reaches the child only when inheritance is on. private_ is
  // closed at exec even with inheritance on.
  Pipe inheritable(0), private_(O_CLOEXEC);
  EXPECT_EQ(SeenByChild(inheritable.read, true), "open\n");
  EXPECT_EQ(SeenByChild(inheritable.read, false), "closed\n");
  EXPECT_EQ(SeenByChild(private_.read, true), "closed\n");

  // The other entry points: ProcessExecute inherits, the others do not.
  const std::string script = "[ -e /proc/$$/fd/" + std::to_string(inheritable.read) + " ]";
  List argv = {"sh", "-c", script};
  // The script's test returns 0 when the descriptor is seen and 1 when it is not, so the exit code
  // tells which entry points pass it on.
  Process* p = ProcessExecute("/bin/sh", argv.get(), nullptr, -1, -1, -1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(WaitAndRelease(p).code, 0);
  p = ProcessExecuteDontInheritHandles("/bin/sh", argv.get(), nullptr, -1, -1, -1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(WaitAndRelease(p).code, 1);
  p = ProcessExecuteStdio("/bin/sh", argv.get(), nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(WaitAndRelease(p).code, 1);
}

TEST_F(ProcessTest, EnvironmentListReplacesTheEnvironment) {
  List env = {"A=1", "B=two words", "C=caf\xC3\xA9"};
  List argv = {"env"};
  Pipe out;
  // The child's whole environment is the list. env prints its variables in list order, one per
  // line.
  Process* p = ProcessExecute("/usr/bin/env", argv.get(), env.get(), -1, out.write, -1);
  ASSERT_NE(p, nullptr);
  out.CloseWrite();
  EXPECT_EQ(ReadAll(out.read), "A=1\nB=two words\nC=caf\xC3\xA9\n");
  EXPECT_EQ(WaitAndRelease(p).code, 0);

  // Without a list the child has this process's environment, changes included.
  ASSERT_EQ(QVSetEnvironmentVariable("QVLIB_PROCESS_TEST", "inherited \xE2\x82\xAC"), 1);
  EXPECT_EQ(RunShell("printf '%s' \"$QVLIB_PROCESS_TEST\"").output, "inherited \xE2\x82\xAC");
  unsetenv("QVLIB_PROCESS_TEST");
}

// ---- exit codes, signals, waiting -------------------------------------------------------

TEST_F(ProcessTest, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    int32_t code, signal;
  };
  // A normal exit gives code 0 to 255 and signal 0. A signal gives code -1 and the signal number.
  // The "kill" cases end the shell by its own signal.
  for (const Case& c : {Case{"exit 0", 0, 0}, Case{"exit 1", 1, 0}, Case{"exit 42", 42, 0},
                        Case{"exit 255", 255, 0}, Case{"kill -TERM $$", -1, SIGTERM},
                        Case{"kill -INT $$", -1, SIGINT}}) {
    SCOPED_TRACE(c.script);
    const ShellRun run = RunShell(c.script);
    EXPECT_EQ(run.ending.result, 1);
    EXPECT_EQ(run.ending.code, c.code);
    EXPECT_EQ(run.ending.signal, c.signal);
  }
}

TEST_F(ProcessTest, WaitingWithAndWithoutBlocking) {
  List argv = {"sleep", "60"};
  Process* p = ProcessExecute("/bin/sleep", argv.get(), nullptr, -1, -1, -1);
  ASSERT_NE(p, nullptr);
  EXPECT_GT(ProcessGetId(p), 0u);
  EXPECT_EQ(ProcessIsAlive(p), 1);
  int32_t code = 99, sig = 99;
  // errno is set to 5 first, to prove the call writes 0 on "still running" rather than leaving
  // errno as it was.
  errno = 5;
  EXPECT_EQ(ProcessWaitNonBlocking(p, 0, &code, &sig), 0);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(code, 99) << "nothing stored while it runs";
  // A wait without release leaves the record usable.
  EXPECT_EQ(ProcessKill(p), 1);
  // Release flag 0: the record stays usable. A SIGKILL ending reads as code -1 with signal
  // SIGKILL.
  EXPECT_EQ(ProcessWait(p, 0, &code, &sig), 1);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(sig, SIGKILL);
  EXPECT_EQ(ProcessIsAlive(p), 0);
  // The ended state is kept, so a second non-blocking wait on the same record reports 1 again.
  EXPECT_EQ(ProcessWaitNonBlocking(p, 0, nullptr, nullptr), 1) << "null outputs are allowed";
  // The id is taken before the release, since p must not be used after it.
  const pid_t id = static_cast<pid_t>(ProcessGetId(p));
  EXPECT_EQ(ProcessWait(p, 1, &code, &sig), 1);
  // The release reaped the child.
  EXPECT_EQ(waitpid(id, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, NonBlockingReleaseOfARunningChildFreesTheRecord) {
  List argv = {"sleep", "60"};
  Process* p = ProcessExecute("/bin/sleep", argv.get(), nullptr, -1, -1, -1);
  ASSERT_NE(p, nullptr);
  const pid_t id = static_cast<pid_t>(ProcessGetId(p));
  // 5 is a marker, showing the call clears errno when the child is still running.
  errno = 5;
  // Releasing a running child without blocking returns 0 and frees the record, but does not reap
  // or kill the child.
  EXPECT_EQ(ProcessWaitNonBlocking(p, 1, nullptr, nullptr), 0);
  EXPECT_EQ(errno, 0);
  // The record is gone (the sanitizers see any later use); the child is
  // still this process's to reap.
  ASSERT_EQ(kill(id, SIGKILL), 0);
  int status = 0;
  EXPECT_EQ(waitpid(id, &status, 0), id);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(ProcessTest, AChildThatNeverReadsItsInput) {
  Pipe in;
  List argv = {"sh", "-c", "exit 7"};
  Process* p = ProcessExecute("/bin/sh", argv.get(), nullptr, in.read, -1, -1);
  ASSERT_NE(p, nullptr);
  // Once the parent's read end is closed, the child's stdin is the only reader. When the child
  // exits, no reader remains.
  in.CloseRead();
  const Ending e = WaitBounded(p, 60000);
  EXPECT_EQ(e.result, 1);
  EXPECT_EQ(e.code, 7);
  // Its end of the pipe is gone: a write fails instead of blocking.
  const std::string block(1 << 20, 'x');
  // With no reader, a 1 MiB write fails at once with EPIPE. Because this process ignores SIGPIPE,
  // this is an error return and not a signal.
  EXPECT_EQ(write(in.write, block.data(), block.size()), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST_F(ProcessTest, ChildrenGetTheDefaultBrokenPipeSignal) {
  // This process ignores SIGPIPE; a child writing into a pipe nobody reads
  // must still end by it rather than loop on failed writes.
  Pipe out;
  List argv = {"sh", "-c", "while :; do echo y; done"};
  Process* p = ProcessExecute("/bin/sh", argv.get(), nullptr, -1, out.write, -1);
  ASSERT_NE(p, nullptr);
  // Both ends are closed in the parent, so the child's first write hits a pipe with no reader.
  out.CloseWrite();
  out.CloseRead();
  // If the child ignored SIGPIPE too, the loop would go on forever. The bound then kills it after
  // 20 s and reports a failure.
  const Ending e = WaitBounded(p, 20000);
  EXPECT_EQ(e.result, 1);
  EXPECT_EQ(e.signal, SIGPIPE);
}

TEST_F(ProcessTest, ChildrenStartWithNoSignalBlocked) {
  // A thread that blocks SIGTERM (to take it with sigwait, say) still
  // starts children that SIGTERM ends.
  const qvtest::ChildResult r = qvtest::RunInChild([]() -> int {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    // The return values tell the outcomes apart: 10 and 11 mean setup failed, 0 means SIGTERM
    // ended the shell, and 20 + code covers the rest. For example, 23 means the shell reached
    // "exit 3", and 19 means it ended by some other signal (code -1).
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return 10;
    List argv = {"sh", "-c", "kill -TERM $$; exit 3"};
    Process* p = ProcessExecute("/bin/sh", argv.get(), nullptr, -1, -1, -1);
    if (p == nullptr) return 11;
    const Ending e = WaitAndRelease(p);
    return e.signal == SIGTERM ? 0 : 20 + e.code;
  });
  EXPECT_EQ(r.exitCode, 0) << r;
}

TEST_F(ProcessTest, ChildProcessorTimeCountsAtRelease) {
  uint32_t kernelBefore = 0, userBefore = 0;
  // Totals for children already reaped, taken before and after, so only the spin below should make
  // a difference.
  ASSERT_EQ(GetChildProcessCPUTime(&kernelBefore, &userBefore), 1);
  // Spins until its own user or system time passes 1.1 s (110 ticks).
  const ShellRun run = RunShell(
      "while :; do read -r l < /proc/$$/stat; set -- ${l##*) }; "
      "[ \"${12}\" -ge 110 ] && break; [ \"${13}\" -ge 110 ] && break; done");
  ASSERT_EQ(run.ending.code, 0);
  uint32_t kernelAfter = 0, userAfter = 0;
  // Taken after RunShell's releasing wait has reaped the child, which is when its time joins the
  // children's totals.
  ASSERT_EQ(GetChildProcessCPUTime(&kernelAfter, &userAfter), 1);
  EXPECT_GE(kernelAfter, kernelBefore);
  EXPECT_GE(userAfter, userBefore);
  EXPECT_GE((kernelAfter - kernelBefore) + (userAfter - userBefore), 1u);
}

TEST_F(ProcessTest, ProcessesThatAreNotChildren) {
  // A background sleep whose parent shell exits at once: it belongs to
  // another parent, so only its end can be seen, not its exit code.
  const ShellRun run = RunShell("sleep 60 >/dev/null 2>&1 & echo $!");
  ASSERT_EQ(run.ending.code, 0);
  // stoul stops at the newline after the digits.
  const uint32_t id = static_cast<uint32_t>(std::stoul(run.output));
  Process* p = ProcessFromId(id);
  ASSERT_NE(p, nullptr) << QVErrorMessage();
  EXPECT_EQ(ProcessGetId(p), id);
  EXPECT_EQ(ProcessIsAlive(p), 1);
  errno = 5;
  EXPECT_EQ(ProcessWaitNonBlocking(p, 0, nullptr, nullptr), 0);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(ProcessKill(p), 1);
  int32_t code = 99, sig = 99;
  // For a process that is not a child, the wait only sees that it ended. Code and signal come back
  // as 0 even though it was killed.
  EXPECT_EQ(ProcessWait(p, 1, &code, &sig), 1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(sig, 0);

  // A child of this process found by its id: its exit code is known.
  List argv = {"sh", "-c", "exit 9"};
  pid_t pid = 0;
  // Started directly with posix_spawn, so ProcessFromId is the only record of it. Its exit status
  // is still there for this process to collect.
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.get(), environ), 0);
  p = ProcessFromId(static_cast<uint32_t>(pid));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ProcessWait(p, 1, &code, &sig), 1);
  EXPECT_EQ(code, 9);
  // The releasing wait collected the status, so no unreaped child with this id remains.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "released and reaped";

  // No such process.
  EXPECT_EQ(ProcessFromId(0x3FFFFFFF), nullptr);
  EXPECT_EQ(errno, -1);
  EXPECT_EQ(QVGetPlatformError(), static_cast<uint32_t>(ESRCH));
}

TEST_F(ProcessTest, TheCurrentProcess) {
  Process* self = ProcessGetCurrent();
  ASSERT_NE(self, nullptr);
  // Each call returns the same record.
  EXPECT_EQ(self, ProcessGetCurrent());
  EXPECT_EQ(self->kind, static_cast<uint32_t>(PROCESS_KIND_HANDLE));
  EXPECT_EQ(self->handle, static_cast<intptr_t>(-1));
  EXPECT_EQ(ProcessGetId(self), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(ProcessIsAlive(self), 1);
  EXPECT_NE(ProcessGetPriority(self), PROCESS_PRIORITY_UNKNOWN);
  // 5 is a marker: the non-blocking wait on itself must clear errno and report "running".
  errno = 5;
  EXPECT_EQ(ProcessWaitNonBlocking(self, 1, nullptr, nullptr), 0);
  EXPECT_EQ(errno, 0);
  // A blocking wait on itself fails with EDEADLK rather than hanging. The release flag in both
  // waits leaves the record in place.
  EXPECT_EQ(ProcessWait(self, 1, nullptr, nullptr), 0);
  EXPECT_EQ(errno, -1);
  EXPECT_EQ(QVGetPlatformError(), static_cast<uint32_t>(EDEADLK));
  // Released twice above, and still the same record.
  EXPECT_EQ(ProcessGetCurrent(), self);
  EXPECT_EQ(ProcessGetId(self), static_cast<uint32_t>(getpid()));

  // A forked child gets its own id, and may kill itself.
  const qvtest::ChildResult r = qvtest::RunInChild([] {
    // The parent called ProcessGetCurrent before the fork, yet the child must see its own id: 3
    // would show the parent's id was reported instead.
    if (ProcessGetId(ProcessGetCurrent()) != static_cast<uint32_t>(getpid())) return 3;
    // Reaching return 4 would mean the kill did not end the child, so the expected result is the
    // SIGKILL ending.
    ProcessKill(ProcessGetCurrent());
    return 4;
  });
  EXPECT_EQ(r.signal, SIGKILL) << r;
}

TEST_F(ProcessTest, RecordsOfAnotherKindAreRefused) {
  // A record whose kind field is 1. Its id is this test's own process, so a wrongly accepted kill
  // or wait would show.
  Process other = {1, -1, static_cast<uint32_t>(getpid())};
  errno = 0;
  EXPECT_EQ(ProcessKill(&other), 0);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(ProcessWait(&other, 1, nullptr, nullptr), 0);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(ProcessWaitNonBlocking(&other, 1, nullptr, nullptr), 0);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(ProcessGetPriority(&other), PROCESS_PRIORITY_UNKNOWN);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(ProcessSetPriority(&other, 0), 0);
  EXPECT_EQ(errno, EINVAL);
  // Unlike the calls above, these answer from the stored id alone, so they still work on this
  // record.
  EXPECT_EQ(ProcessIsAlive(&other), 1);
  EXPECT_EQ(ProcessGetId(&other), static_cast<uint32_t>(getpid()));
}

TEST_F(ProcessTest, StartFailures) {
  qvtest::ScratchDir dir;
  const std::string notExecutable = dir.Path("data");
  // Starts with a shebang but is not executable, so the refusal comes from the missing permission
  // bits.
  qvtest::WriteWholeFile(notExecutable, "#!/bin/sh\n");
  // chmod sets 0644 outright, removing any execute bit the umask left.
  chmod(notExecutable.c_str(), 0644);
  List argv = {"x"};
  struct Case {
    const char* what;
    std::string program;
    int32_t errnoValue;
    uint32_t platformError;
  };
  // errno -1 means the reason is in QVGetPlatformError. EINVAL with no platform error means the
  // path's bytes were refused before any system call: invalid UTF-8, or a character outside 16
  // bits.
  const Case cases[] = {
      {"missing program", dir.Path("missing"), -1, ENOENT},
      {"not executable", notExecutable, -1, EACCES},
      {"a directory", dir.path(), -1, EACCES},
      {"malformed path", "/bin/\xFF", EINVAL, 0},
      {"four-byte path", "/bin/\xF0\x9F\x98\x80", EINVAL, 0},
      {"empty path", "", -1, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(ProcessExecute(c.program.c_str(), argv.get(), nullptr, -1, -1, -1), nullptr);
    EXPECT_EQ(errno, c.errnoValue);
    if (c.errnoValue == -1) {
      EXPECT_EQ(QVGetPlatformError(), c.platformError);
    }
  }
  // No first argument, a closed descriptor.
  List none = {};
  errno = 0;
  // An empty list and a null list are both refused, since the child would have no first argument.
  EXPECT_EQ(ProcessExecute("/bin/true", none.get(), nullptr, -1, -1, -1), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(ProcessExecute("/bin/true", nullptr, nullptr, -1, -1, -1), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  // Descriptor 1000 is taken to be closed in the test process, so using it as stdout fails with
  // EBADF.
  EXPECT_EQ(ProcessExecute("/bin/true", argv.get(), nullptr, -1, 1000, -1), nullptr);
  EXPECT_EQ(errno, EBADF);
  // The program is never looked up along PATH.
  errno = 0;
  // A bare name is taken as a path relative to the working directory, so it fails with a platform
  // error. Which error is not checked.
  EXPECT_EQ(ProcessExecute("true", argv.get(), nullptr, -1, -1, -1), nullptr);
  EXPECT_EQ(errno, -1);
}

// ---- priorities -------------------------------------------------------------------------

TEST_F(ProcessTest, PrioritiesOfAChild) {
  List argv = {"sleep", "60"};
  Process* p = ProcessExecute("/bin/sleep", argv.get(), nullptr, -1, -1, -1);
  ASSERT_NE(p, nullptr);
  const pid_t id = static_cast<pid_t>(ProcessGetId(p));
  EXPECT_EQ(ProcessGetPriority(p), 0);
  // Lowering is always allowed; each value reads back as its class.
  struct Case {
    int32_t set, read, nice;
  };
  // 10 is accepted but stored as nice 5 and read back as 5. 19 is stored and read as itself.
  for (const Case& c : {Case{5, 5, 5}, Case{10, 5, 5}, Case{19, 19, 19}}) {
    SCOPED_TRACE(c.set);
    EXPECT_EQ(ProcessSetPriority(p, c.set), 1);
    EXPECT_EQ(ProcessGetPriority(p), c.read);
    errno = 0;
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(id)), c.nice);
  }
  // These values are refused with EINVAL: neither classes nor values mapped to one.
  for (int32_t refused : {3, 1, -1, -19, 20, 100, -128}) {
    errno = 0;
    EXPECT_EQ(ProcessSetPriority(p, refused), 0) << refused;
    EXPECT_EQ(errno, EINVAL);
  }
  // Raising needs the privilege: granted, or refused with the system's error.
  for (int32_t raised : {0, -5, -10, -20}) {
    SCOPED_TRACE(raised);
    if (ProcessSetPriority(p, raised) == 1) {
      EXPECT_EQ(ProcessGetPriority(p), raised);
    } else {
      EXPECT_EQ(errno, -1);
      EXPECT_TRUE(QVGetPlatformError() == EACCES || QVGetPlatformError() == EPERM);
    }
  }
  // Nice values between the classes read as the nearest class.
  struct Bucket {
    int nice;
    int32_t read;
  };
  // Reading maps a raw nice value to a class. For example, 1 and 2 read as 0, 3 to 14 read as 5,
  // and 15 reads as 19.
  for (const Bucket& b : {Bucket{1, 0}, Bucket{2, 0}, Bucket{3, 5}, Bucket{14, 5},
                          Bucket{15, 19}}) {
    // Going from the current nice value down to a lower one may need the privilege. Such cases are
    // skipped rather than failed.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(id), b.nice) != 0) continue;
    EXPECT_EQ(ProcessGetPriority(p), b.read) << "nice " << b.nice;
  }
  // The sleep would run for 60 s otherwise. Killing it, then waiting with release, reaps it and
  // frees the record.
  ProcessKill(p);
  WaitAndRelease(p);
}

TEST_F(ProcessTest, PriorityReachesEveryThread) {
  // In a forked copy, since the test runner could not take back nice 19 without the privilege.
  const qvtest::ChildResult r = qvtest::RunInChild([] {
    std::atomic<int> ready{0};
    std::atomic<bool> stop{false};
    std::vector<pid_t> tids(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] {
        tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
        // Each thread stores its id before counting itself ready, so all three ids are written
        // before the priority is set.
        ready.fetch_add(1);
        while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    }
    while (ready.load() < 3) std::this_thread::yield();
    EXPECT_EQ(ProcessSetPriority(ProcessGetCurrent(), 19), 1);
    // On Linux setpriority acts on one thread, so each thread's id is read back separately, and 0
    // stands for the calling thread.
    for (pid_t tid : tids) EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), 19);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 19);
    // The threads loop until stop is set, so they must be told to stop before the joins.
    stop.store(true);
    for (std::thread& t : threads) t.join();
  });
  EXPECT_TRUE(r.Succeeded()) << r;
}

// ---- environment ------------------------------------------------------------------------

class EnvironmentTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Removes every name the tests set, so no value carries over into the next test.
    for (const char* name : {"QVLIB_ENV_A", "QVLIB_ENV_B", "QVLIB_ENV_\xC3\xA9"}) unsetenv(name);
  }
  static std::string Get(const char* name, uint32_t size = 256) {
    // Filled with '#', so any byte the call does not write shows up. The result is read up to the
    // first NUL.
    std::vector<char> buffer(size, '#');
    EXPECT_EQ(QVGetEnvironmentVariable(name, buffer.data(), size), 1);
    return buffer.data();
  }
};

TEST_F(EnvironmentTest, SetAndGetRoundTrip) {
  struct Case {
    const char* name;
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {"QVLIB_ENV_A", "plain", "plain"},
      {"QVLIB_ENV_A", "overwritten = with equals", "overwritten = with equals"},
      {"QVLIB_ENV_B", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"QVLIB_ENV_B", "", ""},
      {"QVLIB_ENV_B", nullptr, ""},
      {"QVLIB_ENV_\xC3\xA9", "non-ASCII name", "non-ASCII name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(QVSetEnvironmentVariable(c.name, c.value), 1);
    const char* raw = getenv(c.name);
    ASSERT_NE(raw, nullptr) << "an empty value is still set";
    EXPECT_STREQ(raw, c.expected);
    EXPECT_EQ(Get(c.name), c.expected);
  }
}

TEST_F(EnvironmentTest, GetCutsToTheBufferAndReadsUnsetAsEmpty) {
  ASSERT_EQ(QVSetEnvironmentVariable("QVLIB_ENV_A", "0123456789"), 1);
  // Size 4 holds "012" and the NUL. Size 1 holds only the NUL. Size 11 fits all ten digits plus
  // the NUL.
  EXPECT_EQ(Get("QVLIB_ENV_A", 4), "012");
  EXPECT_EQ(Get("QVLIB_ENV_A", 1), "");
  EXPECT_EQ(Get("QVLIB_ENV_A", 11), "0123456789");
  // An unset variable reads as the empty string, with result 1 rather than an error.
  EXPECT_EQ(Get("QVLIB_ENV_UNSET"), "");
  char buffer[4] = "xyz";
  errno = 0;
  EXPECT_EQ(QVGetEnvironmentVariable("QVLIB_ENV_A", buffer, 0), 0);
  EXPECT_EQ(errno, EINVAL);
  // Size 0 is refused with EINVAL, and the buffer keeps its bytes.
  EXPECT_STREQ(buffer, "xyz") << "nothing written into a buffer of size 0";
}

TEST_F(EnvironmentTest, ByteArrayGetCountsTheNul) {
  UByteArray array = {};
  // The value is appended after what the array holds, so the leading 'x' shows nothing is
  // overwritten.
  ArrayAppend(&array, 'x');
  ASSERT_EQ(QVUBAGetEnvironmentVariable("QVLIB_ENV_UNSET", &array), 1);
  EXPECT_EQ(array.count, 1u) << "nothing appended for an unset variable";
  ASSERT_EQ(QVSetEnvironmentVariable("QVLIB_ENV_A", "value \xC3\xA9"), 1);
  ASSERT_EQ(QVUBAGetEnvironmentVariable("QVLIB_ENV_A", &array), 1);
  // "value é" is 8 bytes (é is 2). With the leading x that makes 9, and the NUL brings the count
  // to 10.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(array.data), array.count),
            std::string("xvalue \xC3\xA9", 9) + '\0');
  ASSERT_EQ(QVSetEnvironmentVariable("QVLIB_ENV_B", ""), 1);
  ASSERT_EQ(QVUBAGetEnvironmentVariable("QVLIB_ENV_B", &array), 1);
  // The empty value adds only its NUL: 10 + 1 = 11.
  EXPECT_EQ(array.count, 11u) << "an empty value is its NUL";
  ArrayFree(&array);
}

TEST_F(EnvironmentTest, BadNamesAndValues) {
  ASSERT_EQ(QVSetEnvironmentVariable("QVLIB_ENV_A", "before"), 1);
  struct Case {
    const char* name;
    const char* value;
    int32_t errnoValue;
  };
  const Case cases[] = {
      {"QVLIB_ENV_A", "\xF0\x9F\x98\x80", EINVAL},  // outside 16 bits
      {"QVLIB_ENV_A", "bad \xFF", EINVAL},
      {"QVLIB_ENV_A", "cut \xC3", EINVAL},
      {"QVLIB_ENV_A", "overlong \xC0\xAF", EINVAL},
      {"QVLIB_ENV_\xFF", "x", EINVAL},
      {nullptr, "x", EINVAL},
      {"", "x", -1},
      {"QVLIB=ENV", "x", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    errno = 0;
    // Bad encodings and a null name are refused by the library with EINVAL. The empty name and the
    // name containing '=' reach the system, which refuses them: errno -1, with platform error
    // EINVAL.
    EXPECT_EQ(QVSetEnvironmentVariable(c.name, c.value), 0);
    EXPECT_EQ(errno, c.errnoValue);
    if (c.errnoValue == -1) {
      EXPECT_EQ(QVGetPlatformError(), static_cast<uint32_t>(EINVAL));
    }
  }
  // No refused call above changed the earlier value.
  EXPECT_STREQ(getenv("QVLIB_ENV_A"), "before");
  char buffer[8];
  errno = 0;
  // The same check applies to names passed to the getters. The byte-array getter appends nothing
  // when it refuses.
  EXPECT_EQ(QVGetEnvironmentVariable("QVLIB_\xFF", buffer, sizeof(buffer)), 0);
  EXPECT_EQ(errno, EINVAL);
  UByteArray array = {};
  EXPECT_EQ(QVUBAGetEnvironmentVariable("QVLIB_\xFF", &array), 0);
  EXPECT_EQ(array.count, 0u);
}

TEST_F(EnvironmentTest, AppendListsTheEnvironmentInOrder) {
  ASSERT_EQ(QVSetEnvironmentVariable("QVLIB_ENV_A", "listed"), 1);
  // An array type of char pointers, passed to the append call as a plain Array.
  typedef QV_ARRAY(char*) StringArray;
  StringArray list = {};
  char* first = Strdup("kept=1");
  // Strdup gives a copy of its own that the loop at the end frees. The environment's entries are
  // appended after it, so it stays first.
  ArrayAppend(&list, first);
  ASSERT_EQ(QVAppendEnvironmentVariables(reinterpret_cast<Array*>(&list)), 1);
  size_t count = 0;
  while (environ[count] != nullptr) ++count;
  // The count includes QVLIB_ENV_A, which was set before environ was counted.
  ASSERT_EQ(list.count, count + 1);
  EXPECT_EQ(list.data[0], first);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_STREQ(list.data[i + 1], environ[i]);
    // The entries are copies: equal text at different addresses, which the list owns.
    EXPECT_NE(list.data[i + 1], environ[i]) << "a copy";
  }
  // The array keeps a null after its last entry, so data + 1 can be passed as a null-terminated
  // list.
  EXPECT_EQ(list.data[list.count], nullptr) << "null-terminated, the null not counted";
  // The copy compares equal to the environment itself.
  EXPECT_EQ(QVCompareEnvironment(list.data + 1, environ), 1);
  // Each entry, copies and the Strdup alike, is freed before the array itself.
  for (uint32_t i = 0; i < list.count; ++i) UnAllocate(list.data[i]);
  ArrayFree(&list);
}

TEST_F(EnvironmentTest, CompareLists) {
  // empty.get() points at an array holding only the null, so it is an empty list, not a null
  // pointer.
  List a = {"A=1", "B=2"}, same = {"A=1", "B=2"}, swapped = {"B=2", "A=1"},
       longer = {"A=1", "B=2", "C=3"}, changed = {"A=1", "B=3"}, empty = {};
  struct Case {
    char* const* first;
    char* const* second;
    int32_t equal;
  };
  const Case cases[] = {
      {nullptr, nullptr, 1},   {a.get(), nullptr, 0},      {nullptr, a.get(), 0},
      {a.get(), same.get(), 1}, {a.get(), swapped.get(), 0}, {a.get(), longer.get(), 0},
      {longer.get(), a.get(), 0}, {a.get(), changed.get(), 0}, {empty.get(), empty.get(), 1},
      {empty.get(), a.get(), 0}, {empty.get(), nullptr, 0},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_EQ(QVCompareEnvironment(cases[i].first, cases[i].second), cases[i].equal)
        << "case " << i;
  }
}

TEST(UserTest, NameOfTheEffectiveUser) {
  const passwd* entry = getpwuid(geteuid());
  // Without a passwd entry there is no name to compare, so the test is skipped.
  if (entry == nullptr) GTEST_SKIP() << "this user has no name";
  const std::string expected = entry->pw_name;
  UByteArray array = {};
  ArrayAppend(&array, '>');
  ASSERT_EQ(QVGetUsername(&array), 1);
  // The name is appended after '>' and followed by a NUL that the count includes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(array.data), array.count),
            ">" + expected + std::string(1, '\0'));
  ArrayFree(&array);
}

// ---- dynamic libraries ----------------------------------------------------------------

std::atomic<int> opens{0}, closes{0};
std::string lastOpened;

// Counts calls and records the name. "refused" fails without calling dlopen, giving the platform
// error EACCES as its reason. Every other name goes to dlopen with RTLD_NOW.
void* CountingOpen(const char* name) {
  opens.fetch_add(1);
  lastOpened = name;
  if (std::strcmp(name, "refused") == 0) {
    QVSetPlatformError(EACCES);
    return nullptr;
  }
  return dlopen(name, RTLD_NOW);
}

int32_t CountingClose(void* module) {
  closes.fetch_add(1);
  // Returns 7 on success, a value the default close does not give (it returns 1), so the test can
  // tell the hook's result was passed through.
  return dlclose(module) == 0 ? 7 : 0;
}

class DynamicLibraryTest : public ::testing::Test {
 protected:
  // Puts the defaults back even when a test fails midway, so the next test does not use the
  // counting hooks.
  void TearDown() override { SetOpenDllHooks(nullptr, nullptr); }
};

TEST_F(DynamicLibraryTest, OpenFindCloseWithTheDefaultHooks) {
  // A null name opens the program itself. Its symbols include the library's, so ProcessExecute
  // resolves to the very function linked here.
  void* self = OpenDLL(nullptr);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(GetDLLSymbol(self, "ProcessExecute"), reinterpret_cast<void*>(&ProcessExecute));

  void* math = OpenDLL("libm.so.6");
  ASSERT_NE(math, nullptr) << QVErrorMessage();
  auto cosine = reinterpret_cast<double (*)(double)>(GetDLLSymbol(math, "cos"));
  ASSERT_NE(cosine, nullptr);
  // cos(0) is exactly 1.0, so an exact comparison holds.
  EXPECT_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(CloseDLL(math), 1);

  errno = 0;
  // A missing library and a missing symbol both report errno -1 with the platform error ENOENT.
  EXPECT_EQ(OpenDLL("libqvlib-no-such-library.so"), nullptr);
  EXPECT_EQ(errno, -1);
  EXPECT_EQ(QVGetPlatformError(), static_cast<uint32_t>(ENOENT));
  errno = 0;
  EXPECT_EQ(GetDLLSymbol(self, "qvlib_no_such_symbol"), nullptr);
  EXPECT_EQ(errno, -1);
  EXPECT_EQ(QVGetPlatformError(), static_cast<uint32_t>(ENOENT));
}

TEST_F(DynamicLibraryTest, HooksOpenAndCloseByName) {
  opens = 0;
  closes = 0;
  SetOpenDllHooks(CountingOpen, CountingClose);
  void* math = OpenDLL("libm.so.6");
  ASSERT_NE(math, nullptr);
  EXPECT_EQ(opens.load(), 1);
  EXPECT_EQ(lastOpened, "libm.so.6");
  EXPECT_NE(GetDLLSymbol(math, "sin"), nullptr);
  EXPECT_EQ(CloseDLL(math), 7) << "the close hook's result, unchanged";
  EXPECT_EQ(closes.load(), 1);
  // The program itself never goes through the hook.
  EXPECT_NE(OpenDLL(nullptr), nullptr);
  EXPECT_EQ(opens.load(), 1);
  // A hook's failure keeps the reason it gave.
  errno = 0;
  // This call raises opens from 1 to 2. The hook's EACCES comes through as the reported reason.
  EXPECT_EQ(OpenDLL("refused"), nullptr);
  EXPECT_EQ(errno, -1);
  EXPECT_EQ(QVGetPlatformError(), static_cast<uint32_t>(EACCES));
  // NULL hooks put the defaults back.
  SetOpenDllHooks(nullptr, nullptr);
  math = OpenDLL("libm.so.6");
  ASSERT_NE(math, nullptr);
  // Still 2: the default open does not touch the counter, and neither does the default close, so
  // closes stays at 1 after the close below, which returns 1.
  EXPECT_EQ(opens.load(), 2);
  EXPECT_EQ(CloseDLL(math), 1);
  EXPECT_EQ(closes.load(), 1);
}

}  // namespace
