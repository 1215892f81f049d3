// Starting and waiting for a child against the raw calls: ProcessExecute +
// ProcessWait (with release) of /bin/true vs posix_spawn + waitpid, both
// with this process's own standard streams.
#include <benchmark/benchmark.h>
#include <qvlib/qvlib.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

char kName[] = "true";
char* kArguments[] = {kName, nullptr};
const char kProgram[] = "/bin/true";

void ProcessExecuteWait_qvlib(benchmark::State& state) {
  for (auto _ : state) {
    Process* process = ProcessExecute(kProgram, kArguments, nullptr, 0, 1, 2);
    if (process == nullptr) return state.SkipWithError("ProcessExecute failed");
    int32_t code = -1, signal = -1;
    if (ProcessWait(process, 1, &code, &signal) != 1 || code != 0) {
      return state.SkipWithError("ProcessWait failed");
    }
  }
}

void ProcessExecuteWait_peer(benchmark::State& state) {
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, kProgram, nullptr, nullptr, kArguments, environ) != 0) {
      return state.SkipWithError("posix_spawn failed");
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return state.SkipWithError("waitpid failed");
    }
  }
}

}  // namespace

BENCHMARK(ProcessExecuteWait_qvlib)->Name("ProcessExecuteWait/qvlib")->Unit(benchmark::kMicrosecond);
BENCHMARK(ProcessExecuteWait_peer)->Name("ProcessExecuteWait/peer")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
