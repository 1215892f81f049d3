// Crash handling: crashes made real in child runs of this program, checked
// for their report, error log, core file and the signal that ended them;
// exception handlers and protected execution.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <qvlib/qvlib.h>
#include <signal.h>
#include <stdio.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/files.h"
#include "support/tool.h"

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_UNDER_SANITIZER 1
#else
#define QV_UNDER_SANITIZER 0
#endif
#if defined(__SANITIZE_THREAD__)
#define QV_UNDER_TSAN 1
#else
#define QV_UNDER_TSAN 0
#endif

// The crashing functions, by name in the call stacks.
namespace crashtest {

// The pointer goes through a volatile variable, or the compiler would drop
// the store as undefined.
__attribute__((noinline)) void WriteThroughNull() {
  int* volatile target = nullptr;
  *target = 1;
  // The empty asm with a memory clobber tells the compiler that memory may be read at this point,
  // so the store above must really be emitted before the function returns.
  asm volatile("" ::: "memory");
}

// Ends only when the stack does (a limit nobody reaches keeps the compiler
// from calling it endless).
__attribute__((noinline)) int Recurse(int depth) {
  // Each call keeps 512 volatile bytes on the stack, so the stack runs out after a bounded number
  // of frames; volatile keeps the array from being optimised away.
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == INT32_MAX) return 0;
  // Reading frame[0] after the recursive call returns keeps the call from being a tail call, so
  // every frame stays on the stack until the overflow.
  return Recurse(depth + 1) + frame[0];
}

// The divisor comes from a volatile, so the compiler cannot fold the division; on x86 an integer
// division by zero raises SIGFPE, which IntegerDivisionIsLeftToThePlatform expects.
__attribute__((noinline)) int Divide(int numerator) {
  volatile int zero = 0;
  return numerator / zero;
}

// On x86 __builtin_trap emits an invalid-opcode instruction, which raises SIGILL, as the "illegal"
// entry of kFaults expects.
__attribute__((noinline)) void ExecuteIllegal() {
  __builtin_trap();
}

// The condition is false by construction (3 is not 4), so QVASSERT fails; the "assert" entry of
// kFaults expects the text 'value == 4' and SIGABRT.
__attribute__((noinline)) void FailAssertion() {
  int value = 3;
  QVASSERT(value == 4);
}

}  // namespace crashtest

namespace {

// Sixteen upper-case hex digits, the width the report gives every 64-bit value; it is pasted
// unescaped into regexes.
constexpr char kHex16[] = "[0-9A-F]{16}";

// For example Hex("Rax") gives "Rax: 0x[0-9A-F]{16}\t"; every entry carries its own trailing tab,
// so each line of the block ends with a tab followed by CRLF.
std::string Hex(const char* name) { return std::string(name) + ": 0x" + kHex16 + "\t"; }

// The registers block: two to a line, each group ending its line.
std::string RegistersPattern() {
  // Eleven lines in a fixed order, the last one holding EFlags alone; any change in the report's
  // register order or pairing breaks every test that uses this pattern.
  return Hex("Rax") + Hex("Rcx") + "\r\n" + Hex("Rdx") + Hex("Rbx") + "\r\n" + Hex("Rbp") +
         Hex("Rsi") + "\r\n" + Hex("Rdi") + Hex("R8") + "\r\n" + Hex("R9") + Hex("R10") +
         "\r\n" + Hex("R11") + Hex("R12") + "\r\n" + Hex("R13") + Hex("R14") + "\r\n" +
         Hex("R15") + "\r\n" + Hex("SegSs") + Hex("Rsp") + "\r\n" + Hex("SegCs") + Hex("Rip") +
         "\r\n" + Hex("EFlags") + "\r\n";
}

// Matches one call-stack line: the function name (used as regex text unescaped), then "(path
// crash_test.cpp:line)", then "[module path ending in crash_test:address]", then CRLF.
std::string FrameLinePattern(const char* function) {
  return std::string(function) + " \\([^ ]*crash_test\\.cpp:[0-9]+\\) \\[[^ ]*crash_test:" +
         kHex16 + "\\]\r\n";
}

// ---- the child side ---------------------------------------------------------

uint32_t WriteCodeAndAnswer(uint64_t code, void* information);
// The value WriteCodeAndAnswer returns; each case stores it before the crash, and the handler
// reads it from the crash path.
std::atomic<uint32_t> handlerAnswer{0};

// write() on descriptor 2 bypasses stdio buffering, so the text is out even when the process dies
// right after; the (void)! form discards the result without an unused-result warning.
void Say(const char* text) { (void)!write(2, text, strlen(text)); }

// Prints the code in upper-case hex with no prefix: the code (1 << 32) | 0xC0000005 appears as
// "handler 1C0000005". The 64-byte buffer truncates anything longer.
void SayCode(const char* what, uint64_t code) {
  char line[64];
  snprintf(line, sizeof(line), "%s %llX\n", what, static_cast<unsigned long long>(code));
  Say(line);
}

// When information is not null it is printed as a C string after "message: "; the tests expect
// "caught exception ..." text there. The return value tells the library how to go on.
uint32_t WriteCodeAndAnswer(uint64_t code, void* information) {
  SayCode("handler", code);
  if (information != nullptr) {
    Say("message: ");
    Say(static_cast<const char*>(information));
    Say("\n");
  }
  return handlerAnswer.load();
}

// Exits with 42 through _exit, skipping atexit handlers and stdio flushing; the tests look for
// exit code 42 and "host handler" to know this handler ran instead of the library's report.
void HostHandler(int) {
  Say("host handler\n");
  _exit(42);
}

// Installs for SIGSEGV only, with an empty mask and no flags, before the library is initialised in
// the cases that use it.
void InstallHostHandler() {
  struct sigaction action {};
  action.sa_handler = HostHandler;
  sigaction(SIGSEGV, &action, nullptr);
}

// A stream write that never returns, so a thread logging through this stream stays inside
// QVMessage for good.
ssize_t BlockForever(void*, const char*, size_t) {
  for (;;) pause();
}

// The stream's write faults, so the crash happens inside the library code that is writing a
// message.
ssize_t CrashInWrite(void*, const char*, size_t) {
  crashtest::WriteThroughNull();
  return 0;
}

// The argument is the program path the library is given. CRASH_DIR comes from CrashTest::Run and
// sends crash files to the scratch directory; when it is unset, the default path stays.
void Init() {
  QVLibInit("/somewhere/crash_test");
  const char* dir = std::getenv("CRASH_DIR");
  if (dir != nullptr) QVRunProtectedSetPath(dir);
}

// name is matched against the CRASH_CASE variable; run is expected never to return.
struct Case {
  const char* name;
  void (*run)();
};

// If a run returns, CrashChild.Run prints "survived", which
// FaultsWriteTheWholeReportAndEndByTheirSignal checks never appears.
const Case kCases[] = {
    {"null", [] { crashtest::WriteThroughNull(); }},
    {"overflow", [] { crashtest::Recurse(0); }},
    {"null-with-state", [] {
       // The state recorded here is what the report shows as "Last thread state: busy with 5".
       QVState("busy with %d", 5);
       crashtest::WriteThroughNull();
     }},
    {"overflow-thread", [] {
       // The recursion runs on a new thread's stack; TheDumpOpens and the fault table expect the
       // same report as on the main thread.
       std::thread([] {
         QVSetThreadExceptionHandler(nullptr);  // the thread's context, and its signal stack
         crashtest::Recurse(0);
       }).join();
     }},
    {"divide", [] { (void)crashtest::Divide(1); }},
    {"illegal", [] { crashtest::ExecuteIllegal(); }},
    {"abort", [] { QVState("busy with %d", 5); abort(); }},
    {"assert", [] { crashtest::FailAssertion(); }},
    {"embedded", [] {
       // CrashChild.Run skips Init for this case so that the host handler is in place before the
       // library starts; the test expects exit 42 and no report.
       InstallHostHandler();
       QVLibSetEmbedded();
       QVLibInit(nullptr);
       crashtest::WriteThroughNull();
     }},
    {"keep-previous", [] {
       // The faulting thread has no thread handler, so the kept host handler takes the fault and
       // the process exits with 42.
       InstallHostHandler();
       QVLibKeepGlobalExceptionHandler();
       QVLibInit(nullptr);
       crashtest::WriteThroughNull();
     }},
    {"keep-previous-thread-handler", [] {
       // Init sets the crash directory, which CrashChild.Run skipped for every name starting with
       // "keep-previous". With a thread handler set, the fault goes through the library: the
       // handler prints its code, the report follows, and the process ends by SIGSEGV.
       InstallHostHandler();
       QVLibKeepGlobalExceptionHandler();
       Init();
       handlerAnswer = 0x101;
       QVSetThreadExceptionHandler(WriteCodeAndAnswer);
       crashtest::WriteThroughNull();
     }},
    {"protected-notify", [] {
       QVAssertSetVerbosity(0);  // keeps CRASH_STDERR in the options
       // The answer has no CRASH_STDERR, so the test expects the handler to be called twice, no
       // report, and an end by SIGABRT.
       handlerAnswer = QV_EXCEPTION_HANDLE_NOTIFY | CRASH_STACK;
       QVRunProtected_([](void*) -> uintptr_t { crashtest::WriteThroughNull(); return 0; },
                       nullptr, WriteCodeAndAnswer);
     }},
    {"protected-default", [] {
       // With no handler the library's default applies: the test expects the report, "Abnormal
       // termination" and SIGABRT.
       QVRunProtected_([](void*) -> uintptr_t { crashtest::WriteThroughNull(); return 0; },
                       nullptr, nullptr);
     }},
    {"protected-continue", [] {
       // The protection passes the fault on, so the crash handler reports it and the process ends
       // by SIGSEGV.
       handlerAnswer = QV_EXCEPTION_CONTINUE_SEARCH;
       QVRunProtected_([](void*) -> uintptr_t { crashtest::WriteThroughNull(); return 0; },
                       nullptr, WriteCodeAndAnswer);
     }},
    {"global-notify", [] {
       // The test expects the handler's first call before the report and a second call, with a
       // message, after it.
       handlerAnswer = QV_EXCEPTION_HANDLE_NOTIFY | CRASH_STDERR | CRASH_STACK;
       QVSetGlobalExceptionHandler(WriteCodeAndAnswer);
       crashtest::WriteThroughNull();
     }},
    {"crash-in-handler", [] {
       // The handler itself faults with SIGSEGV while the SIGILL is being handled; the test
       // expects the process to end by SIGILL and not to time out.
       QVSetGlobalExceptionHandler([](uint64_t, void*) -> uint32_t {
         crashtest::WriteThroughNull();
         return 0;
       });
       crashtest::ExecuteIllegal();
     }},
    {"crash-in-handler-same-signal", [] {
       // Here the fault in the handler has the same signal as the first fault; the test expects
       // SIGSEGV.
       QVSetGlobalExceptionHandler([](uint64_t, void*) -> uint32_t {
         crashtest::WriteThroughNull();
         return 0;
       });
       crashtest::WriteThroughNull();
     }},
    {"holding-message-lock", [] {
       // The stream has only a write function; QVSetMessageStream routes messages to it, so
       // QVMessage faults in CrashInWrite, and the gdb test expects QVMessage_ in the backtrace
       // between them.
       cookie_io_functions_t io{};
       io.write = CrashInWrite;
       FILE* log = fopencookie(nullptr, "w", io);
       QVSetMessageStream(0, log);
       QVMessage(1, "this line's write crashes");
     }},
    {"other-thread-logging", [] {
       cookie_io_functions_t io{};
       io.write = BlockForever;
       FILE* log = fopencookie(nullptr, "w", io);
       QVSetMessageStream(0, log);
       // The detached thread blocks forever in its write; the 100000 us (0.1 s) sleep gives it
       // time to enter QVMessage before the main thread faults.
       std::thread([] { QVMessage(1, "this line never ends"); }).detach();
       usleep(100000);
       crashtest::WriteThroughNull();
     }},
    {"concurrent-init", [] {
       // Were the handlers installed twice, the action they kept to chain
       // to would be their own, and the crash would never be reported.
       QVLibKeepGlobalExceptionHandler();
       // Sixteen threads call Init at the same time; the test only checks that the crash is still
       // reported.
       std::vector<std::thread> threads;
       for (int i = 0; i < 16; ++i) threads.emplace_back([] { Init(); });
       for (std::thread& t : threads) t.join();
       crashtest::WriteThroughNull();
     }},
    {"heap-exhausted", [] {
       // Lowers the soft address-space limit to 1 << 30 bytes (1 GiB); the hard limit is left as
       // it was.
       struct rlimit limit {};
       getrlimit(RLIMIT_AS, &limit);
       limit.rlim_cur = 1u << 30;  // 1 GiB of address space, then fill it
       setrlimit(RLIMIT_AS, &limit);
       // 1 MiB blocks first, then 64-byte blocks to take what is left, none ever freed, so the
       // crash handler starts with a full heap.
       while (malloc(1u << 20) != nullptr) {
       }
       while (malloc(64) != nullptr) {
       }
       crashtest::WriteThroughNull();
     }},
    {"inside-allocator", [] {
       // Once a second thread exists the allocator locks its arenas;
       // malloc_stats writes its figures holding this thread's arena lock,
       // and the write crashes.
       std::thread([] {
         for (;;) pause();
       }).detach();
       cookie_io_functions_t io{};
       io.write = CrashInWrite;
       FILE* out = fopencookie(nullptr, "w", io);
       // Unbuffered, so each write malloc_stats makes reaches CrashInWrite at once, while the
       // allocator's lock is held; malloc_stats prints to stderr, hence the replaced stderr.
       setvbuf(out, nullptr, _IONBF, 0);
       stderr = out;
       malloc_stats();
     }},
    {"heap-corrupted", [] {
       // Over the block's chunk header and the next one's (the address goes
       // through a volatile, or the compiler refuses the overflow).
       volatile uintptr_t start = reinterpret_cast<uintptr_t>(malloc(256)) - 2 * sizeof(size_t);
       // On a 64-bit target this writes 0x5a from 16 bytes before the block to 16 bytes past its
       // 256 bytes: 288 bytes in all.
       memset(reinterpret_cast<void*>(start), 0x5a, 256 + 4 * sizeof(size_t));
       crashtest::WriteThroughNull();
     }},
};

// In an ordinary run the test is skipped; in a child started by CrashTest::Run it runs the case
// named by CRASH_CASE.
TEST(CrashChild, Run) {
  if (!qvtest::IsChildRun()) GTEST_SKIP() << "run by the crash tests";
  const char* name = std::getenv("CRASH_CASE");
  ASSERT_NE(name, nullptr);
  // These cases call the initialisation themselves, after their own setup; the 13-character prefix
  // match covers both "keep-previous" cases.
  bool initialises = strcmp(name, "embedded") != 0 && strncmp(name, "keep-previous", 13) != 0 &&
                     strcmp(name, "concurrent-init") != 0;
  if (initialises) Init();
  for (const Case& c : kCases) {
    if (strcmp(c.name, name) == 0) {
      c.run();
      // Reached only if the case returned; _exit(0) ends the child at once, without static
      // destructors or gtest's own reporting.
      Say("survived\n");
      _exit(0);
    }
  }
  // An unknown CRASH_CASE makes the child fail instead of exiting quietly.
  FAIL() << "no case " << name;
}

// ---- the parent side ----------------------------------------------------------

struct Crash {
  // The child's signal, exit code, output and time-out flag, as the tests read them.
  qvtest::ChildResult result;
  std::string errorLog;  // the ERRORLOG file's text, or "" when none was written
  std::string dumpPath;  // the CRASH file, or "" when none was written
};

// Runs each case in a child of this program and collects what it left in a scratch directory.
class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The undefined-behaviour sanitizer stops the deliberate faults (a null
    // store, a division by zero) before they happen, and the others take
    // over fault signals and alternate stacks.
    if (QV_UNDER_SANITIZER) GTEST_SKIP() << "the sanitizers stand in the way of real crashes";
    // Made here so that tests needing the directory before Run, such as
    // TheReportGoesToTheSystemLog, have it.
    dir_ = qvtest::MakeScratchDir("crash");
  }
  void TearDown() override {
    if (!dir_.empty()) qvtest::RemoveTree(dir_);
  }

  // Each call starts from a fresh scratch directory, so files left by an earlier Run in the same
  // test cannot be mistaken for this one's. The default options ask for the call stack.
  Crash Run(const char* name, const char* options = "crashstack") {
    qvtest::RemoveTree(dir_);
    dir_ = qvtest::MakeScratchDir("crash");
    Crash crash;
    crash.result = qvtest::RunThisProgram(
        "CrashChild.Run", {},
        {.env = {{"CRASH_CASE", name}, {"CRASH_DIR", dir_.c_str()}, {"QV", options}}});
    DIR* d = opendir(dir_.c_str());
    // When the directory cannot be opened, the Crash is returned with an empty error log and dump
    // path.
    if (d == nullptr) return crash;
    while (dirent* entry = readdir(d)) {
      std::string file = entry->d_name;
      // rfind with position 0 is a starts-with test; if several files share a prefix, the last one
      // readdir returns is kept.
      if (file.rfind("ERRORLOG-", 0) == 0) crash.errorLog = qvtest::ReadWholeFile(dir_ + "/" + file);
      if (file.rfind("CRASH-", 0) == 0) crash.dumpPath = dir_ + "/" + file;
    }
    closedir(d);
    return crash;
  }

  std::string dir_;
};

// signal is the signal the child must end by; header and firstFrames are regexes searched in its
// output.
struct FaultCase {
  const char* name;
  int signal;
  const char* header;     // pattern of the report's first line
  std::string firstFrames;  // pattern of the call stack's first lines
};

// The overflow cases expect two Recurse frames in a row; the assert case expects the stack to
// start in qvassert_ inside the library, then FailAssertion.
const FaultCase kFaults[] = {
    {"null", SIGSEGV,
     "A fatal exception 0xC0000005 \\(ACCESS_VIOLATION\\) occured at 0x[0-9A-F]{16} in "
     "crash_test : bad write at address 0x0000000000000000\\. The thread tried to read from or "
     "write to a virtual address for which it does not have the appropriate access\\.\r\n",
     FrameLinePattern("crashtest::WriteThroughNull")},
    {"overflow", SIGSEGV,
     "A fatal exception 0xC00000FD \\(STACK_OVERFLOW\\) occured at 0x[0-9A-F]{16} in "
     "crash_test\\. The thread used up its stack\\.\r\n",
     FrameLinePattern("crashtest::Recurse") + FrameLinePattern("crashtest::Recurse")},
    {"overflow-thread", SIGSEGV,
     "A fatal exception 0xC00000FD \\(STACK_OVERFLOW\\) occured at 0x[0-9A-F]{16} in "
     "crash_test\\. The thread used up its stack\\.\r\n",
     FrameLinePattern("crashtest::Recurse") + FrameLinePattern("crashtest::Recurse")},
    {"illegal", SIGILL,
     "A fatal exception 0xC000001D \\(ILLEGAL_INSTRUCTION\\) occured at 0x[0-9A-F]{16} in "
     "crash_test\\. The thread tried to execute an invalid instruction\\.\r\n",
     FrameLinePattern("crashtest::ExecuteIllegal")},
    {"assert", SIGABRT,
     "'value == 4' failed at [^\n]*crash_test\\.cpp:[0-9]+\n"
     "A fatal exception 0x40000015 \\(UNKNOWN\\) occured at 0x[0-9A-F]{16} in crash_test\\. An "
     "unknown exception occured\\.\r\n",
     std::string("qvassert_ \\([^ ]*assert\\.cpp:[0-9]+\\) \\[[^ ]*libqvlib\\.so[^ ]*:") +
         kHex16 + "\\]\r\n" + FrameLinePattern("crashtest::FailAssertion")},
};

// Each case must end by its own signal and print the header, then a blank line, the registers, the
// stack heading and its first frames.
TEST_F(CrashTest, FaultsWriteTheWholeReportAndEndByTheirSignal) {
  for (const FaultCase& c : kFaults) {
    SCOPED_TRACE(c.name);
    Crash crash = Run(c.name);
    EXPECT_EQ(crash.result.signal, c.signal) << crash.result;
    const std::string& out = crash.result.output;
    EXPECT_THAT(out, ContainsRegex(c.header));
    EXPECT_THAT(out, ContainsRegex("\r\n\r\n" + RegistersPattern() + "\r\nC stack frame:\r\n" +
                                   c.firstFrames));
    EXPECT_THAT(out, Not(HasSubstr("survived")));
    // The error log holds the same report, from its first line on.
    EXPECT_THAT(crash.errorLog, ::testing::StartsWith("A fatal exception 0x"));
    // The output holds the error log word for word; the StartsWith check above rules out an empty
    // log, which would match anywhere.
    EXPECT_NE(out.find(crash.errorLog), std::string::npos) << crash.errorLog;
    EXPECT_THAT(crash.errorLog, HasSubstr("C stack frame:\r\n"));
    EXPECT_FALSE(crash.dumpPath.empty());
  }
}

TEST_F(CrashTest, TheReportCarriesTheThreadState) {
  // The state section sits between the header line and the registers, with the source line and the
  // time since the state was set.
  Crash crash = Run("null-with-state");
  EXPECT_THAT(crash.errorLog,
              ContainsRegex("\\.\r\n\r\nLast thread state: busy with 5\r\n  at [^ ]*crash_test\\.cpp:"
                            "[0-9]+\r\n  [0-9]+ us ago\\.\r\n\r\n" + RegistersPattern()));
}

// The child sees a socket of the test's as the system log: a directory with
// it is mounted over /dev in a mount namespace of the child's own.
TEST_F(CrashTest, TheReportGoesToTheSystemLog) {
  // The child bind-mounts this directory over /dev, so the datagram socket bound at its "log"
  // entry is what the child sees as /dev/log.
  std::string fakeDev = dir_ + "/dev";
  ASSERT_EQ(mkdir(fakeDev.c_str(), 0700), 0);
  int log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(log, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof(address.sun_path), "%s/log", fakeDev.c_str());
  ASSERT_EQ(bind(log, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Initialises the library in this process; the child then only moves the crash files to the
  // scratch directory.
  QVLibInit(nullptr);
  std::string crashDir = dir_;
  qvtest::ChildResult result = qvtest::RunInChild([&fakeDev, &crashDir] {
    // The recursive private remount keeps the bind mount inside the child's new namespace; if any
    // step fails, usually for lack of privilege, exit 77 turns into a skip.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(fakeDev.c_str(), "/dev", nullptr, MS_BIND, nullptr) != 0) {
      _exit(77);
    }
    QVAssertSetVerbosity(1);  // the test runs leave the system log out
    QVRunProtectedSetPath(crashDir.c_str());
    crashtest::WriteThroughNull();
  });
  if (result.exitCode == 77) {
    close(log);
    GTEST_SKIP() << "no mount namespace for the child";
  }
  EXPECT_EQ(result.signal, SIGSEGV) << result;
  char datagram[16384];
  // The child has already ended, so the datagram is either queued or never came; MSG_DONTWAIT
  // keeps recv from waiting, and n <= 0 fails the assertion.
  ssize_t n = recv(log, datagram, sizeof(datagram), MSG_DONTWAIT);
  close(log);
  ASSERT_GT(n, 0);
  std::string text(datagram, static_cast<size_t>(n));
  // The datagram must begin with a priority in angle brackets and a tag with a process id in
  // brackets, then the report's header line.
  EXPECT_THAT(text, ContainsRegex("^<11>[^ []+\\[[0-9]+\\]: A fatal exception 0xC0000005 "
                                  "\\(ACCESS_VIOLATION\\)[^\n]*\r\n"));
  // The datagram ends right after the registers block, with no call stack.
  EXPECT_THAT(text, ContainsRegex(RegistersPattern() + "$"));
}

TEST_F(CrashTest, IntegerDivisionIsLeftToThePlatform) {
  // The library does not handle the division fault: the child dies by SIGFPE, with no report and
  // no error log.
  Crash crash = Run("divide");
  EXPECT_EQ(crash.result.signal, SIGFPE) << crash.result;
  EXPECT_THAT(crash.result.output, Not(HasSubstr("A fatal exception")));
  EXPECT_EQ(crash.errorLog, "");
}

TEST_F(CrashTest, AbortPrintsItsMessageAndTheThreadState) {
  // An abort prints "Abnormal termination" with the thread state on one line each, in a format
  // different from the fault report's.
  Crash crash = Run("abort");
  EXPECT_EQ(crash.result.signal, SIGABRT) << crash.result;
  EXPECT_THAT(crash.result.output,
              ContainsRegex("Abnormal termination\nlast state: \"busy with 5\" at "
                            "[^ ]*crash_test\\.cpp:[0-9]+ \\([0-9]+us ago\\)\n"));
}

// A test program started by hand, without the environment ctest gives it,
// must not leave crash files in the directory it runs in (often the source
// tree): its main switches them off when QV is not set.
TEST_F(CrashTest, AProgramRunByHandLeavesNoCrashFilesWhereItRuns) {
  // The child runs in the scratch directory with CRASH_DIR and QV removed; the working directory
  // is restored before any expectation, so a failing check cannot leave later tests there.
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  qvtest::ChildResult result = qvtest::RunThisProgram(
      "CrashChild.Run", {},
      {.env = {{"CRASH_CASE", "null"}, {"CRASH_DIR", nullptr}, {"QV", nullptr}}});
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(result.signal, SIGSEGV) << result;
  EXPECT_THAT(result.output, HasSubstr("A fatal exception 0xC0000005"));
  EXPECT_THAT(qvtest::ListDirectory(dir_), ::testing::IsEmpty());
}

TEST_F(CrashTest, WithoutTheStackOptionTheReportEndsAfterTheRegisters) {
  // Without the stack option, the error log ends exactly after the registers block.
  Crash crash = Run("null", "nocrashstack");
  EXPECT_EQ(crash.result.signal, SIGSEGV) << crash.result;
  EXPECT_THAT(crash.errorLog, ContainsRegex(RegistersPattern() + "$"));
  EXPECT_THAT(crash.result.output, Not(HasSubstr("C stack frame")));
}

TEST_F(CrashTest, OptionWordsChooseTheOutputs) {
  // An assertion with a call stack and without a dump.
  Crash crash = Run("assert", "nocrashdump,crashstack");
  EXPECT_THAT(crash.errorLog, HasSubstr("C stack frame:\r\n"));
  EXPECT_EQ(crash.dumpPath, "");
  // Option words may also be separated by a space; nocrashlog leaves the report on the output but
  // writes no ERRORLOG file.
  crash = Run("null", "nocrashlog crashstack");
  EXPECT_THAT(crash.result.output, HasSubstr("A fatal exception"));
  EXPECT_EQ(crash.errorLog, "");
}

// gdb finds the program's and the libraries' code from the core file, so
// its backtrace goes through the library to the test.
TEST_F(CrashTest, TheDumpOpensInGdbAtTheFaultingFunction) {
  // Each pattern must appear in gdb's backtrace, in the given order.
  struct DumpCase {
    const char* name;
    std::vector<const char*> frames;  // patterns, innermost first
  };
  const DumpCase cases[] = {
      {"null", {"#0 .*crashtest::WriteThroughNull .*crash_test\\.cpp:[0-9]+", "#1 .*TestBody"}},
      {"holding-message-lock",
       {"#0 .*crashtest::WriteThroughNull", "#1 .*CrashInWrite", "in QVMessage_ .*message\\.cpp",
        "TestBody"}},
  };
  char self[4096] = {};
  // The zero-filled buffer and the size - 1 limit leave the path NUL-terminated; gdb needs the
  // executable along with the core file.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  for (const DumpCase& c : cases) {
    SCOPED_TRACE(c.name);
    Crash crash = Run(c.name, "nocrashlog");
    ASSERT_FALSE(crash.dumpPath.empty());
    std::string out = dir_ + "/gdb.txt";
    // gdb's output goes to gdb.txt; when gdb cannot be run the test is skipped rather than failed.
    int rc = qvtest::RunTool({"gdb", "--batch", "-nx", "-ex", "bt", self, crash.dumpPath}, "", out);
    if (rc == qvtest::kToolMissing) GTEST_SKIP() << "gdb is not installed";
    std::string text = qvtest::ReadWholeFile(out);
    EXPECT_THAT(text, HasSubstr("Program terminated with signal SIGSEGV"));
    std::string pattern;
    // Joins the patterns with "(.|\n)*", so they must appear in order with any text between: {"#0
    // a", "#1 b"} becomes "#0 a(.|\n)*#1 b".
    for (const char* frame : c.frames) pattern += std::string(pattern.empty() ? "" : "(.|\n)*") + frame;
    EXPECT_THAT(text, ContainsRegex(pattern)) << text;
  }
}

TEST_F(CrashTest, EmbeddedLeavesTheHostHandlerInCharge) {
  // After QVLibSetEmbedded, the host's SIGSEGV handler takes the fault and exits with 42; the
  // library prints no report.
  Crash crash = Run("embedded");
  EXPECT_EQ(crash.result.exitCode, 42) << crash.result;
  EXPECT_THAT(crash.result.output, HasSubstr("host handler"));
  EXPECT_THAT(crash.result.output, Not(HasSubstr("A fatal exception")));
}

TEST_F(CrashTest, KeptPreviousHandlerTakesFaultsOfThreadsWithoutAHandler) {
  // Without a thread handler the kept host handler wins; with one, the library calls it, reports,
  // and the process ends by SIGSEGV.
  Crash crash = Run("keep-previous");
  EXPECT_EQ(crash.result.exitCode, 42) << crash.result;
  EXPECT_THAT(crash.result.output, Not(HasSubstr("A fatal exception")));
  crash = Run("keep-previous-thread-handler");
  EXPECT_EQ(crash.result.signal, SIGSEGV) << crash.result;
  EXPECT_THAT(crash.result.output, HasSubstr("handler 1C0000005\n"));
  EXPECT_THAT(crash.result.output, HasSubstr("A fatal exception 0xC0000005"));
}

TEST_F(CrashTest, ConcurrentInitialisationInstallsTheHandlersOnce) {
  // After sixteen concurrent initialisations, the crash is still reported and ends by SIGSEGV.
  Crash crash = Run("concurrent-init");
  EXPECT_EQ(crash.result.signal, SIGSEGV) << crash.result;
  EXPECT_THAT(crash.result.output, HasSubstr("A fatal exception 0xC0000005"));
}

TEST_F(CrashTest, ProtectedNotifyWithoutStderrWritesNoReportAndAborts) {
  // The handler is called twice, with different codes, the second time with a message naming the
  // address written; no report is printed, and the process aborts.
  Crash crash = Run("protected-notify");
  EXPECT_EQ(crash.result.signal, SIGABRT) << crash.result;
  const std::string& out = crash.result.output;
  EXPECT_THAT(out, HasSubstr("handler 1C0000005\nhandler DC0000005\nmessage: caught exception "
                             "0xC0000005 (ACCESS_VIOLATION) at 0x"));
  EXPECT_THAT(out, ContainsRegex("message: caught exception 0xC0000005 \\(ACCESS_VIOLATION\\) at "
                                 "0x[0-9A-F]{16} writing at 0x0000000000000000\n"));
  EXPECT_THAT(out, Not(HasSubstr("A fatal exception")));
}

TEST_F(CrashTest, ProtectedDefaultHandlerReportsAndAborts) {
  // The default handler for a protected run reports, then aborts.
  Crash crash = Run("protected-default");
  EXPECT_EQ(crash.result.signal, SIGABRT) << crash.result;
  EXPECT_THAT(crash.result.output, HasSubstr("A fatal exception 0xC0000005"));
  EXPECT_THAT(crash.result.output, HasSubstr("Abnormal termination\n"));
}

TEST_F(CrashTest, ProtectedContinueSearchLeavesTheFaultToTheCrashHandler) {
  // The protected handler is asked first, then the crash handler reports and the process ends by
  // SIGSEGV.
  Crash crash = Run("protected-continue");
  EXPECT_EQ(crash.result.signal, SIGSEGV) << crash.result;
  EXPECT_THAT(crash.result.output, HasSubstr("handler 1C0000005\n"));
  EXPECT_THAT(crash.result.output, HasSubstr("A fatal exception 0xC0000005"));
}

TEST_F(CrashTest, GlobalHandlerIsNotifiedAfterTheReport) {
  // The order is checked: first handler call, the report, then the second call carrying the
  // message.
  Crash crash = Run("global-notify");
  EXPECT_EQ(crash.result.signal, SIGSEGV) << crash.result;
  EXPECT_THAT(crash.result.output,
              ContainsRegex("handler 1C0000005\nA fatal exception 0xC0000005(.|\n)*"
                            "handler DC0000005\nmessage: caught exception 0xC0000005"));
}

TEST_F(CrashTest, ACrashInTheCrashHandlerEndsByTheFirstSignal) {
  // timedOut is false: a fault inside the crash handler does not leave the child hanging.
  Crash crash = Run("crash-in-handler");
  EXPECT_EQ(crash.result.signal, SIGILL) << crash.result;
  EXPECT_FALSE(crash.result.timedOut);
  crash = Run("crash-in-handler-same-signal");
  EXPECT_EQ(crash.result.signal, SIGSEGV) << crash.result;
}

// The head of the report comes out whatever the crash broke; only the call
// stack may be lost.
TEST_F(CrashTest, TheReportHeadSurvivesBrokenState) {
  // In each case the header line is followed by two empty lines and then the registers, even with
  // the message lock, heap or allocator state broken.
  for (const char* name : {"holding-message-lock", "other-thread-logging", "heap-exhausted",
                           "heap-corrupted"}) {
    SCOPED_TRACE(name);
    Crash crash = Run(name);
    EXPECT_EQ(crash.result.signal, SIGSEGV) << crash.result;
    EXPECT_THAT(crash.result.output,
                ContainsRegex("A fatal exception 0xC0000005 [^\n]*\r\n\r\n\r\n" +
                              RegistersPattern()));
    EXPECT_THAT(crash.errorLog, ContainsRegex("^A fatal exception 0xC0000005 [^\n]*\r\n\r\n\r\n" +
                                              RegistersPattern()));
  }
  // A thread that holds the message lock elsewhere does not cost anything.
  Crash crash = Run("other-thread-logging");
  EXPECT_THAT(crash.result.output, ContainsRegex(FrameLinePattern("crashtest::WriteThroughNull")));
}

// A crash inside the allocator leaves its lock taken, and symbols cannot
// be read without it: the report ends at once, with the bare addresses in
// place of the frames.
TEST_F(CrashTest, ACrashInsideTheAllocatorLosesOnlyTheSymbols) {
  // The child's whole run is timed, and must stay under five seconds.
  const auto start = std::chrono::steady_clock::now();
  Crash crash = Run("inside-allocator");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(crash.result.signal, SIGSEGV) << crash.result;
  // Far below the ten seconds a hung call-stack section used to cost.
  EXPECT_LT(took, std::chrono::seconds(5));
  const std::string bare = std::string("\\?\\? \\(\\?\\?:-1\\) \\[\\?\\?:") + kHex16 + "\\]\r\n";
  // The section ends the output: registers, the stack heading, the note on the heap, then one or
  // more bare frames.
  const std::string section = RegistersPattern() + "\r\nC stack frame:\r\n"
                              "\\(no symbols: the heap is locked or broken\\)\r\n(" + bare + ")+$";
  EXPECT_THAT(crash.result.output, ContainsRegex("A fatal exception 0xC0000005 [^\n]*\r\n"));
  EXPECT_THAT(crash.result.output, ContainsRegex(section));
  EXPECT_THAT(crash.errorLog,
              ContainsRegex("^A fatal exception 0xC0000005 [^\n]*\r\n\r\n\r\n" + section));
}

// ---- in-process: handlers that resume ----------------------------------------------

std::atomic<char*> readOnlyPage{nullptr};

// Handles only the code (1 << 32) | 0xC0000005, which the access-violation cases print as
// 1C0000005; it makes the page writable, so resuming retries the store and it succeeds.
uint32_t MakeWritableAndResume(uint64_t code, void*) {
  if (code != ((1ull << 32) | 0xC0000005)) return QV_EXCEPTION_CONTINUE_SEARCH;
  mprotect(readOnlyPage.load(), 4096, PROT_READ | PROT_WRITE);
  return QV_EXCEPTION_RESUME;
}

std::atomic<int> innerCalls{0};

// Counts its calls and passes every fault on to the next protection.
uint32_t CountAndContinue(uint64_t, void*) {
  ++innerCalls;
  return QV_EXCEPTION_CONTINUE_SEARCH;
}

// Returns arg + 1 only if the store went through: arg 6 gives 7.
uintptr_t WriteToThePage(void* arg) {
  readOnlyPage.load()[0] = 'x';
  return reinterpret_cast<uintptr_t>(arg) + 1;
}

class Protected : public ::testing::Test {
 protected:
  // Maps one read-only 4096-byte anonymous page, so any write to it faults until a handler changes
  // its protection.
  void SetUp() override {
    if (QV_UNDER_TSAN) GTEST_SKIP() << "the thread sanitizer holds signals back until a safe point";
    QVLibInit(nullptr);
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    readOnlyPage = static_cast<char*>(page);
  }
  // Unmaps the page and clears the pointer so the next test starts from null.
  void TearDown() override {
    if (readOnlyPage.load() != nullptr) munmap(readOnlyPage.load(), 4096);
    readOnlyPage = nullptr;
  }
};

// The function returns 21 * 2 = 42 without faulting, so the handler is never called.
TEST_F(Protected, ReturnsTheFunctionsResultWithoutCallingTheHandler) {
  innerCalls = 0;
  EXPECT_EQ(QVRunProtected_([](void* a) { return reinterpret_cast<uintptr_t>(a) * 2; },
                            reinterpret_cast<void*>(21), CountAndContinue),
            42u);
  EXPECT_EQ(innerCalls.load(), 0);
}

// The store faults, the handler makes the page writable and resumes, and the function finishes: 6
// + 1 = 7.
TEST_F(Protected, ResumeGoesOnAtTheFaultingInstruction) {
  EXPECT_EQ(QVRunProtected_(WriteToThePage, reinterpret_cast<void*>(6), MakeWritableAndResume),
            7u);
  EXPECT_EQ(readOnlyPage.load()[0], 'x');
}

// The inner handler counts and passes the fault on; the outer one resumes, so the inner function
// completes and returns nullptr + 1, that is 1.
TEST_F(Protected, ContinueSearchAsksTheOuterProtection) {
  innerCalls = 0;
  uintptr_t result = QVRunProtected_(
      [](void*) -> uintptr_t { return QVRunProtected_(WriteToThePage, nullptr, CountAndContinue); },
      nullptr, MakeWritableAndResume);
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(innerCalls.load(), 1);
}

// The handler is cleared and the verbosity reset afterwards, so the rest of this process keeps its
// normal crash handling.
TEST_F(Protected, GlobalHandlerMayResumeAFaultOutsideProtection) {
  // The crash options are added to the answer: only the report to standard
  // error is left on, no files.
  QVAssertSetVerbosity(0);
  QVSetGlobalExceptionHandler(MakeWritableAndResume);
  WriteToThePage(nullptr);
  QVSetGlobalExceptionHandler(nullptr);
  QVAssertSetVerbosity(1);
  EXPECT_EQ(readOnlyPage.load()[0], 'x');
}

TEST(ExceptionHandlers, ThreadHandlerIsPerThread) {
  QVLibInit(nullptr);
  // Setting returns the previous handler, null on a fresh thread; a new thread starts with none,
  // and setting the handler leaves errno unchanged.
  EXPECT_EQ(QVSetThreadExceptionHandler(CountAndContinue), nullptr);
  EXPECT_EQ(QVGetThreadCriticalErrorHandler(), CountAndContinue);
  std::thread([] { EXPECT_EQ(QVGetThreadCriticalErrorHandler(), nullptr); }).join();
  errno = 1234;
  EXPECT_EQ(QVSetThreadExceptionHandler(nullptr), CountAndContinue);
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(QVGetThreadCriticalErrorHandler(), nullptr);
}

// A thread gets its alternate signal stack with its context and gives it
// back with it, so that a stack overflow can still be reported.
TEST(ExceptionHandlers, ThreadsHaveAnAlternateSignalStackWithTheirContext) {
  // Getting the handler makes no context, so the stack stays disabled until a handler is set; the
  // stack is 256u << 10 = 262144 bytes, and ThreadCleanup disables it again.
  if (QV_UNDER_SANITIZER) GTEST_SKIP() << "the sanitizer gives every thread its own";
  QVLibInit(nullptr);
  std::thread([] {
    stack_t stack{};
    EXPECT_EQ(QVGetThreadCriticalErrorHandler(), nullptr);  // creates no context
    ASSERT_EQ(sigaltstack(nullptr, &stack), 0);
    EXPECT_NE(stack.ss_flags & SS_DISABLE, 0);
    QVSetThreadExceptionHandler(nullptr);  // creates the context
    ASSERT_EQ(sigaltstack(nullptr, &stack), 0);
    EXPECT_EQ(stack.ss_flags & SS_DISABLE, 0);
    EXPECT_EQ(stack.ss_size, 256u << 10);
    ThreadCleanup();
    ASSERT_EQ(sigaltstack(nullptr, &stack), 0);
    EXPECT_NE(stack.ss_flags & SS_DISABLE, 0);
  }).join();
}

}  // namespace
