// The daemon log against the plain way of logging: lines written by two
// threads, and log rotation while they write. The peer is a stdio file
// under a mutex that writes the same level-2 line (time stamp from
// localtime_r) and flushes it, as a log that keeps its lines must.
//
// The process enters daemon mode once, before any benchmark runs, in a
// scratch directory removed at exit; its standard output and error are put
// back afterwards so that the benchmark's own report still reaches them.
// Daemon mode goes on in a new process while the one started ends, so the
// one started first splits off the benchmark run and stays behind, adopting
// the daemon and ending with it, for whoever waits for the benchmark.
#include <benchmark/benchmark.h>
#include <qvlib/qvlib.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::string& DaemonDir() {
  static std::string dir;
  return dir;
}

void RemoveDaemonDir() {
  std::error_code ignored;
  std::filesystem::remove_all(DaemonDir(), ignored);
}

// Points the standard output and error back where they were before daemon
// mode (or a rotation) sent them to the log.
struct StandardStreams {
  int out = -1, err = -1;
  void Restore() const {
    if (out >= 0) dup2(out, STDOUT_FILENO);
    if (err >= 0) dup2(err, STDERR_FILENO);
  }
};

StandardStreams& Saved() {
  static StandardStreams saved;
  return saved;
}

void EnterDaemon() {
  static std::once_flag once;
  std::call_once(once, [] {
    char pattern[] = "/tmp/qvlib_daemon_bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    DaemonDir() = pattern;
    std::atexit(RemoveDaemonDir);
    QVLibInit("daemon_bench");
    Saved().out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    Saved().err = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    char cwd[4096];
    const bool haveCwd = getcwd(cwd, sizeof(cwd)) != nullptr;
    QVSetDaemonDir(DaemonDir().c_str());
    if (haveCwd && chdir(cwd) != 0) std::abort();
    Saved().Restore();
  });
}

// The peer: a stdio log under a mutex.
struct PeerLog {
  std::mutex lock;
  FILE* file = nullptr;
  std::string path;
};

PeerLog& Peer() {
  static PeerLog peer;
  return peer;
}

void OpenPeer() {
  static std::once_flag once;
  std::call_once(once, [] {
    EnterDaemon();
    Peer().path = DaemonDir() + "/peer.log";
    Peer().file = std::fopen(Peer().path.c_str(), "a");
    if (Peer().file == nullptr) std::abort();
  });
}

void PeerLine(int request, int micros) {
  std::lock_guard<std::mutex> guard(Peer().lock);
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  std::fprintf(Peer().file, "[%04u/%02u/%02u-%02u:%02u:%02u] request %d served in %d us\r\n",
               local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
               local.tm_min, local.tm_sec, request, micros);
  std::fflush(Peer().file);
}

void QvlibLine(int request, int micros) {
  QVMessage(QV_LEVEL_TIMESTAMP, "request %d served in %d us", request, micros);
}

// Empties both logs between runs so that the disk does not fill up.
void TruncateLogs(const benchmark::State&) {
  if (DaemonDir().empty()) return;
  QVDaemonPurgeLog(nullptr, 0);
  if (truncate((DaemonDir() + "/log.log").c_str(), 0) != 0) std::abort();
  if (!Peer().path.empty() && truncate(Peer().path.c_str(), 0) != 0) std::abort();
}

// ---- lines from two threads ---------------------------------------------------------

void LinesQvlib(benchmark::State& state) {
  EnterDaemon();
  int request = 0;
  for (auto _ : state) QvlibLine(++request, 42);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LinesQvlib)
    ->Name("level-2 line to the log, 2 threads/qvlib")
    ->Threads(2)
    ->UseRealTime()
    ->Teardown(TruncateLogs);

void LinesPeer(benchmark::State& state) {
  OpenPeer();
  int request = 0;
  for (auto _ : state) PeerLine(++request, 42);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LinesPeer)
    ->Name("level-2 line to the log, 2 threads/peer")
    ->Threads(2)
    ->UseRealTime()
    ->Teardown(TruncateLogs);

// ---- rotation under load ------------------------------------------------------------

// Two threads write lines without a break and note the longest time one
// line took them, and how many lines took over 10 ms: first for a while
// without rotations, then while the benchmark rotates the log every few
// milliseconds. Each iteration is one rotation. On a loaded machine the
// longest line is the scheduler's doing as much as the log's: the figures
// without rotation say how much.
template <typename Line, typename Rotate>
void RotateUnderLoad(benchmark::State& state, Line line, Rotate rotate) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> longest{0};
  std::atomic<int64_t> overLimit{0};
  auto writer = [&] {
    int request = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      const auto start = Clock::now();
      line(++request, 42);
      const int64_t took =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      if (took > 10000) overLimit.fetch_add(1, std::memory_order_relaxed);
      int64_t seen = longest.load(std::memory_order_relaxed);
      while (took > seen && !longest.compare_exchange_weak(seen, took)) {
      }
    }
  };
  std::thread writers[2] = {std::thread(writer), std::thread(writer)};
  auto phase = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const double secondsWithout = std::chrono::duration<double>(Clock::now() - phase).count();
  phase = Clock::now();
  const int64_t withoutRotation = longest.exchange(0);
  const int64_t overWithout = overLimit.exchange(0);
  for (auto _ : state) {
    rotate();
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.ResumeTiming();
  }
  const double secondsWith = std::chrono::duration<double>(Clock::now() - phase).count();
  const int64_t withRotation = longest.load();
  const int64_t overWith = overLimit.load();
  stop = true;
  for (std::thread& t : writers) t.join();
  state.counters["longest_line_ms"] = static_cast<double>(withRotation) / 1000.0;
  state.counters["longest_line_ms_no_rotation"] = static_cast<double>(withoutRotation) / 1000.0;
  state.counters["lines_over_10ms_per_s"] = static_cast<double>(overWith) / secondsWith;
  state.counters["lines_over_10ms_per_s_no_rotation"] =
      static_cast<double>(overWithout) / secondsWithout;
  Saved().Restore();
}

void RotateQvlib(benchmark::State& state) {
  EnterDaemon();
  RotateUnderLoad(state, QvlibLine, [] {
    if (!QVDaemonRotateLog(nullptr, nullptr, nullptr, -1)) std::abort();
  });
}
BENCHMARK(RotateQvlib)
    ->Name("rotation under 2 writers/qvlib")
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Teardown(TruncateLogs);

// The usual way: under the log's mutex, close, rename and reopen.
void RotatePeer(benchmark::State& state) {
  OpenPeer();
  int counter = 0;
  RotateUnderLoad(state, PeerLine, [&counter] {
    const std::string rotated = Peer().path + "." + std::to_string(++counter);
    {
      std::lock_guard<std::mutex> guard(Peer().lock);
      std::fclose(Peer().file);
      if (std::rename(Peer().path.c_str(), rotated.c_str()) != 0) std::abort();
      Peer().file = std::fopen(Peer().path.c_str(), "a");
      if (Peer().file == nullptr) std::abort();
    }
    std::remove(rotated.c_str());
  });
}
BENCHMARK(RotatePeer)
    ->Name("rotation under 2 writers/peer")
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Teardown(TruncateLogs);

// Waits for the benchmark run and the daemon it becomes; their first
// failure, else 0.
int Supervise() {
  int result = 0;
  int status = 0;
  pid_t ended;
  while ((ended = wait(&status)) > 0 || errno == EINTR) {
    if (ended <= 0) continue;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (result == 0) result = code;
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 1;
  const pid_t run = fork();
  if (run < 0) return 1;
  if (run > 0) return Supervise();
  // With one thread: daemon mode leaves every other thread behind.
  EnterDaemon();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
