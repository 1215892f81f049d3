// Capturing and printing a call stack, against glibc's backtrace() and
// backtrace_symbols_fd() on the same stack.
#include <benchmark/benchmark.h>
#include <execinfo.h>
#include <fcntl.h>
#include <qvlib/qvlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace {

constexpr int kDepth = 20;

int NullFd() {
  static int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// Each frame formatted as the crash report does, written to /dev/null.
void WriteFrame(void*, uint64_t address, const char* module, const char* function,
                const char* file, int32_t line) {
  char text[1024];
  int n = snprintf(text, sizeof(text), "%s (%s:%d) [%s:%llx]\n", function, file,
                   static_cast<int>(line), module, static_cast<unsigned long long>(address));
  if (n > 0) benchmark::DoNotOptimize(write(NullFd(), text, static_cast<size_t>(n)));
}

void GetAndPrintQvlib() {
  QVBacktrace* trace = QVBacktraceGet();
  QVBacktracePrint(trace, WriteFrame, nullptr);
  QVBacktraceFree(trace);
}

void GetAndPrintPeer() {
  void* frames[256];
  int n = backtrace(frames, 256);
  backtrace_symbols_fd(frames, n, NullFd());
}

// Runs work kDepth frames further down the stack.
__attribute__((noinline)) void Deep(int depth, void (*work)()) {
  if (depth == 0) {
    work();
  } else {
    Deep(depth - 1, work);
  }
  benchmark::ClobberMemory();  // no tail call: every level keeps its frame
}

void BacktraceQvlib(benchmark::State& state) {
  QVLibInit("bench");
  QVBacktraceInit();
  Deep(kDepth, GetAndPrintQvlib);  // the first walk reads the symbols
  for (auto _ : state) Deep(kDepth, GetAndPrintQvlib);
}
BENCHMARK(BacktraceQvlib)->Name("backtrace get+print 20 frames/qvlib");

void BacktracePeer(benchmark::State& state) {
  Deep(kDepth, GetAndPrintPeer);
  for (auto _ : state) Deep(kDepth, GetAndPrintPeer);
}
BENCHMARK(BacktracePeer)->Name("backtrace get+print 20 frames/peer");

// The first walk of a process, which finds the modules and reads their
// symbols and lines, against a later one. Run in a process of its own (as
// scripts/bench.sh does) for the first figure to mean anything.
void FirstAndSecondWalk(benchmark::State& state) {
  QVLibInit("bench");
  QVBacktraceInit();
  double first = 0;
  double second = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Deep(kDepth, GetAndPrintQvlib);
    auto t1 = std::chrono::steady_clock::now();
    Deep(kDepth, GetAndPrintQvlib);
    auto t2 = std::chrono::steady_clock::now();
    first = std::chrono::duration<double, std::micro>(t1 - t0).count();
    second = std::chrono::duration<double, std::micro>(t2 - t1).count();
  }
  state.counters["first_us"] = first;
  state.counters["second_us"] = second;
  state.counters["first/second"] = second > 0 ? first / second : 0;
}
BENCHMARK(FirstAndSecondWalk)->Name("backtrace first vs second walk")->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
