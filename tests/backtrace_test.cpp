// Backtraces and the debug-allocator entry points.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/files.h"

using ::testing::HasSubstr;

namespace {

// One reported frame, held as owned copies of the strings the print callback receives.
struct Frame {
  uint64_t address;
  std::string module, function, file;
  int32_t line;
};

// Print callback: arg is the std::vector<Frame> that PrintAll passes, and each call appends one
// frame in the order printed.
void Collect(void* arg, uint64_t address, const char* module, const char* function,
             const char* file, int32_t line) {
  static_cast<std::vector<Frame>*>(arg)->push_back({address, module, function, file, line});
}

// standard picks QVBacktracePrint; otherwise blacklist and fullPaths go to the other variant,
// which the tests show drops listed functions and, with fullPaths 0, names the module by its last
// path component alone.
std::vector<Frame> PrintAll(QVBacktrace* trace, const void* const* blacklist = nullptr,
                            int32_t fullPaths = 1, bool standard = true) {
  std::vector<Frame> frames;
  if (standard) {
    QVBacktracePrint(trace, Collect, &frames);
  } else {
    QVBacktracePrintWithBlacklist(trace, Collect, &frames, blacklist, fullPaths);
  }
  return frames;
}

// readlink does not terminate the path, so the length it returns bounds the string, and a failure
// gives an empty string.
std::string ThisProgram() {
  char path[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

class Backtrace : public ::testing::Test {
 protected:
  // Runs before each test; BacktraceChild shows that without QVBacktraceInit a capture prints no
  // frames at all.
  void SetUp() override {
    QVLibInit(nullptr);
    QVBacktraceInit();
  }
};

}  // namespace

// Named functions outside the anonymous namespace, never inlined, so that
// the frames they make carry exactly these names.
namespace bttest {

// Captures from here, so the first frame a standard print reports is this function.
__attribute__((noinline)) QVBacktrace* Capture() {
  QVBacktrace* trace = QVBacktraceGet();
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return trace;
}

// One frame above Capture, so a test can check that the second frame is the caller's caller.
__attribute__((noinline)) QVBacktrace* CaptureOuter() {
  QVBacktrace* trace = Capture();
  asm volatile("" ::: "memory");
  return trace;
}

template <typename T>
__attribute__((noinline)) QVBacktrace* CaptureTemplated(T) {
  QVBacktrace* trace = QVBacktraceGet();
  asm volatile("" ::: "memory");
  return trace;
}

// getcontext records this point, so the trace starts at this frame on the getcontext line rather
// than inside the capture; that line is written back for the test to compare within one.
__attribute__((noinline)) QVBacktrace* CaptureContext(int* line) {
  ucontext_t context;
  getcontext(&context);
  *line = __LINE__ - 1;
  QVBacktrace* trace = QVBacktraceGetFromNative(&context);
  asm volatile("" ::: "memory");
  return trace;
}

}  // namespace bttest

namespace {

// Runs in a child so the backtrace state starts uninitialised: a capture still returns a trace but
// prints nothing, and initialising then reports availability.
TEST(BacktraceChild, NothingBeforeInit) {
  auto result = qvtest::RunInChild([] {
    if (QVBacktraceAvailable() != 0) return 1;
    QVBacktrace* trace = QVBacktraceGet();
    if (trace == nullptr) return 2;
    std::vector<Frame> frames = PrintAll(trace);
    QVBacktraceFree(trace);
    if (!frames.empty()) return 3;
    QVBacktraceInit();
    return QVBacktraceAvailable() == 1 ? 0 : 4;
  });
  EXPECT_EQ(result.exitCode, 0) << result;
}

TEST_F(Backtrace, StartsAtTheCallerAndEndsBeforeStartUp) {
  QVBacktrace* trace = bttest::CaptureOuter();
  ASSERT_NE(trace, nullptr);
  std::vector<Frame> frames = PrintAll(trace);
  QVBacktraceFree(trace);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0].function, "bttest::Capture");
  EXPECT_THAT(frames[0].file, HasSubstr("backtrace_test.cpp"));
  EXPECT_GT(frames[0].line, 0);
  EXPECT_EQ(frames[0].module, ThisProgram());
  EXPECT_EQ(frames[1].function, "bttest::CaptureOuter");
  EXPECT_EQ(frames.back().function, "main");
  // Neither the capture function itself nor the C start-up code may appear among the frames.
  for (const Frame& f : frames) {
    EXPECT_NE(f.function, "QVBacktraceGet");
    EXPECT_EQ(f.function.find("__libc_start"), std::string::npos) << f.function;
    EXPECT_NE(f.function, "_start");
  }
}

// Names come without parameters and, for templates, without return type.
TEST_F(Backtrace, NamesAreQualifiedNamesAlone) {
  QVBacktrace* trace = bttest::CaptureTemplated(7);
  std::vector<Frame> frames = PrintAll(trace);
  QVBacktraceFree(trace);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].function, "bttest::CaptureTemplated<int>");
  EXPECT_EQ(frames[1].function, "(anonymous namespace)::Backtrace_NamesAreQualifiedNamesAlone_Test::TestBody");
}

TEST_F(Backtrace, WithoutTheBlacklistTheCaptureItselfIsReported) {
  QVBacktrace* trace = bttest::Capture();
  // The blacklist variant with no list and fullPaths 0 keeps QVBacktraceGet's own frame and gives
  // its module as a bare file name.
  std::vector<Frame> frames = PrintAll(trace, nullptr, 0, false);
  QVBacktraceFree(trace);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].function, "QVBacktraceGet");
  EXPECT_THAT(frames[0].module, ::testing::StartsWith("libqvlib.so"));  // the last component
  EXPECT_EQ(frames[0].module.find('/'), std::string::npos);
  EXPECT_EQ(frames[1].function, "bttest::Capture");
}

TEST_F(Backtrace, BlacklistLeavesOutTheListedFunctions) {
  QVBacktrace* trace = bttest::CaptureOuter();
  // The list ends with a null entry; dropping both the capture function and Capture leaves
  // CaptureOuter as the first frame.
  const void* const blacklist[] = {reinterpret_cast<const void*>(&QVBacktraceGet),
                                   reinterpret_cast<const void*>(&bttest::Capture), nullptr};
  std::vector<Frame> frames = PrintAll(trace, blacklist, 1, false);
  QVBacktraceFree(trace);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].function, "bttest::CaptureOuter");
}

TEST_F(Backtrace, ASecondPrintContinuesWhereTheFirstEnded) {
  QVBacktrace* trace = bttest::CaptureOuter();
  EXPECT_FALSE(PrintAll(trace).empty());
  // The second print of the same trace reports nothing, so printing continues from where the first
  // one stopped.
  EXPECT_TRUE(PrintAll(trace).empty());
  QVBacktraceFree(trace);
}

TEST_F(Backtrace, FromAContextStartsAtItsInstruction) {
  int line = 0;
  QVBacktrace* trace = bttest::CaptureContext(&line);
  std::vector<Frame> frames = PrintAll(trace);
  QVBacktraceFree(trace);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].function, "bttest::CaptureContext");
  EXPECT_THAT(frames[0].file, HasSubstr("backtrace_test.cpp"));
  EXPECT_NEAR(frames[0].line, line, 1);
  EXPECT_EQ(frames[1].function,
            "(anonymous namespace)::Backtrace_FromAContextStartsAtItsInstruction_Test::TestBody");
}

TEST_F(Backtrace, AnAddressOutsideEveryModuleIsUnknown) {
  // An executable anonymous page belongs to no loaded module, so an instruction pointer inside it
  // must give the unknown markers and line -1; the page is unmapped only after printing.
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  ucontext_t context;
  getcontext(&context);
  context.uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(page) + 16;
  QVBacktrace* trace = QVBacktraceGetFromNative(&context);
  std::vector<Frame> frames = PrintAll(trace);
  QVBacktraceFree(trace);
  munmap(page, 4096);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].address, reinterpret_cast<uint64_t>(page) + 16);
  EXPECT_EQ(frames[0].module, "??");
  EXPECT_EQ(frames[0].function, "??");
  EXPECT_EQ(frames[0].file, "??");
  EXPECT_EQ(frames[0].line, -1);
}

TEST_F(Backtrace, ThreadsPrintAtTheSameTime) {
  std::vector<std::thread> threads;
  std::vector<int> found(4, 0);
  for (int i = 0; i < 4; ++i) {
    // Four threads capture and print five times each at the same time; every print must still
    // begin at Capture.
    threads.emplace_back([&found, i] {
      for (int round = 0; round < 5; ++round) {
        QVBacktrace* trace = bttest::CaptureOuter();
        std::vector<Frame> frames = PrintAll(trace);
        QVBacktraceFree(trace);
        if (!frames.empty() && frames[0].function == "bttest::Capture") ++found[i];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_THAT(found, ::testing::Each(5));
}

// With no debugging allocator, the enabled query answers 0 and both checks answer 1.
TEST(DebugMalloc, AnswersThatThereIsNothingToReport) {
  EXPECT_EQ(DEBUG_MALLOC_ENABLED(), 0);
  EXPECT_EQ(DEBUG_MALLOC_CHECK(), 1);
  int block = 0;
  EXPECT_EQ(DEBUG_MALLOC_CHECK_BLOCK(&block), 1);
}

TEST(DebugMalloc, ReportsLogOneLine) {
  using Entry = void (*)();
  const Entry entries[] = {
      [] { DEBUG_MALLOC_DUMP(); },
      [] { DEBUG_MALLOC_DUMP_SORTED(); },
      [] { DEBUG_MALLOC_DUMP_SORTED_SIZE(); },
      [] { DEBUG_MALLOC_DUMP_INFO(nullptr); },
      [] { DEBUG_MALLOC_LOCK(); },
      [] { DEBUG_MALLOC_UNLOCK(); },
      [] { EXPECT_EQ(DEBUG_MALLOC_CHAIN(nullptr), nullptr); },
      [] { EXPECT_EQ(DEBUG_MALLOC_FIND_BLOCK_START(nullptr), nullptr); },
  };
  QVLibInit(nullptr);
  for (Entry entry : entries) {
    FILE* log = tmpfile();
    ASSERT_NE(log, nullptr);
    // Stream 0 points at a fresh temporary file around each entry point and is reset afterwards,
    // so the file holds only that entry's output, which must be the one message line ending in CR
    // LF.
    QVSetMessageStream(0, log);
    entry();
    QVSetMessageStream(0, nullptr);
    rewind(log);
    char text[128] = {};
    size_t n = fread(text, 1, sizeof(text) - 1, log);
    fclose(log);
    EXPECT_EQ(std::string(text, n), "No malloc debugging info available\r\n");
  }
}

}  // namespace
