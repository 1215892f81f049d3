// The runtime spine against the C library doing the same work.
#include <benchmark/benchmark.h>
#include <qvlib/qvlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pair_check.h"

namespace {

// Raise, two re-raises and reading the message, against one snprintf of the
// joined text: the library formats three texts and keeps a stack of call
// sites, the peer formats the final text once, and the pair's name says so.
constexpr char kJoined[] = "starting server: loading configuration 3: cannot open /etc/app.conf";

void RaiseTwiceRethrown() {
  QVSetMessageContext_("bench.c", 1, 3, 0);
  QVErrorThrow_(QV_ERR_INVALID, "cannot open %s", "/etc/app.conf");
  QVSetMessageContext_("bench.c", 2, 3, 0);
  QVErrorRethrow_("loading configuration %d", 3);
  QVSetMessageContext_("bench.c", 3, 3, 0);
  QVErrorRethrow_("starting %s", "server");
}

void FormatJoined(char* buffer, size_t size) {
  snprintf(buffer, size, "starting %s: loading configuration %d: cannot open %s", "server", 3,
           "/etc/app.conf");
}

// Both sides end with the same text.
bool MessagesAgree() {
  QVLibInit("bench");
  RaiseTwiceRethrown();
  char buffer[1024];
  FormatJoined(buffer, sizeof(buffer));
  const char* message = QVErrorMessage();
  if (message == nullptr || std::strcmp(message, kJoined) != 0) {
    return qvbench::Differ(std::string("qvlib: ") + (message != nullptr ? message : "(null)"));
  }
  if (std::strcmp(buffer, kJoined) != 0) return qvbench::Differ(std::string("peer: ") + buffer);
  return true;
}

void ErrorStackQvlib(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, MessagesAgree)) return;
  for (auto _ : state) {
    RaiseTwiceRethrown();
    benchmark::DoNotOptimize(QVErrorMessage());
  }
}
BENCHMARK(ErrorStackQvlib)->Name("raise+2 rethrows+message vs 1 joined snprintf/qvlib");

void ErrorStackPeer(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, MessagesAgree)) return;
  char buffer[1024];
  for (auto _ : state) {
    FormatJoined(buffer, sizeof(buffer));
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(ErrorStackPeer)->Name("raise+2 rethrows+message vs 1 joined snprintf/peer");

void AllocateQvlib(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* block = Allocate_(size, nullptr, "bench.c", 1);
    benchmark::DoNotOptimize(block);
    block = Allocate_(size * 2, block, "bench.c", 2);
    benchmark::DoNotOptimize(block);
    UnAllocate_(block);
  }
}
BENCHMARK(AllocateQvlib)->Name("Allocate_/qvlib")->Arg(64)->Arg(4096)->Arg(65536);

void AllocatePeer(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* block = realloc(nullptr, size);
    benchmark::DoNotOptimize(block);
    block = realloc(block, size * 2);
    benchmark::DoNotOptimize(block);
    free(block);
  }
}
BENCHMARK(AllocatePeer)->Name("Allocate_/peer")->Arg(64)->Arg(4096)->Arg(65536);

// A program's mix rather than one size: 256 live blocks, each step resizing
// one of them to a size drawn log-uniformly between 8 bytes and 8 KiB
// (growing or shrinking), or releasing it one time in eight. Both sides run
// the same fixed sequence of 4096 steps per iteration.
struct MixStep {
  uint32_t slot;
  uint32_t size;
};

const std::vector<MixStep>& MixSequence() {
  static const std::vector<MixStep> steps = [] {
    std::vector<MixStep> made(4096);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return static_cast<uint32_t>(state >> 33);
    };
    for (MixStep& step : made) {
      step.slot = next() % 256;
      uint32_t draw = next();
      step.size = draw % 8 == 0 ? 0 : 8u << (draw / 8 % 10);
      step.size += step.size == 0 ? 0 : draw % step.size;
    }
    return made;
  }();
  return steps;
}

template <typename Resize>
void RunMix(benchmark::State& state, Resize resize) {
  const std::vector<MixStep>& steps = MixSequence();
  std::vector<void*> blocks(256, nullptr);
  for (auto _ : state) {
    for (const MixStep& step : steps) {
      blocks[step.slot] = resize(blocks[step.slot], step.size);
      benchmark::DoNotOptimize(blocks[step.slot]);
    }
  }
  for (void* block : blocks) free(block);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(steps.size()));
}

void AllocateMixQvlib(benchmark::State& state) {
  RunMix(state, [](void* block, uint32_t size) { return Allocate_(size, block, "bench.c", 1); });
}
BENCHMARK(AllocateMixQvlib)->Name("Allocate_ mixed sizes/qvlib");

void AllocateMixPeer(benchmark::State& state) {
  // realloc(block, 0) releases the block and gives NULL, as Allocate_ does.
  RunMix(state, [](void* block, uint32_t size) { return realloc(block, size); });
}
BENCHMARK(AllocateMixPeer)->Name("Allocate_ mixed sizes/peer");

void MessageQvlib(benchmark::State& state) {
  QVLibInit("bench");
  FILE* null = fopen("/dev/null", "w");
  QVSetMessageStream(0, null);
  for (auto _ : state) {
    QVSetMessageContext_("bench.c", 1, 0, 0);
    QVMessage_("request %d from %s took %I64d us", 42, "10.0.0.1", 1234LL);
  }
  QVSetMessageStream(0, nullptr);
  fclose(null);
}
BENCHMARK(MessageQvlib)->Name("level-0 message to /dev/null/qvlib");

void MessagePeer(benchmark::State& state) {
  FILE* null = fopen("/dev/null", "w");
  for (auto _ : state) {
    fprintf(null, "request %d from %s took %lld us\r\n", 42, "10.0.0.1", 1234LL);
    fflush(null);
  }
  fclose(null);
}
BENCHMARK(MessagePeer)->Name("level-0 message to /dev/null/peer");

}  // namespace

BENCHMARK_MAIN();
