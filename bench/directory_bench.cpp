// Directory walks against the raw calls, over a directory of 100,000 empty
// files in /tmp/qvlib_directory_bench (made once and kept for later runs):
// DirectoryEnumerate with full paths vs opendir/readdir building the same
// paths in a buffer.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <qvlib/qvlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kEntries = 100000;
const char kDirectory[] = "/tmp/qvlib_directory_bench";

// The directory with its entries; false if it cannot be made.
bool EnsureDirectory() {
  // An existing directory makes mkdir fail, which is harmless; any real failure shows up when the
  // files are opened.
  mkdir(kDirectory, 0700);
  const std::string last = std::string(kDirectory) + "/entry" + std::to_string(kEntries - 1);
  // Files are made in order, so the last one existing means an earlier run finished; a run cut
  // short is completed by the loop.
  if (access(last.c_str(), F_OK) == 0) return true;
  for (int i = 0; i < kEntries; ++i) {
    const std::string path = std::string(kDirectory) + "/entry" + std::to_string(i);
    // Without O_EXCL or O_TRUNC, files left by an interrupted run are reopened rather than
    // failing.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
  }
  return true;
}

struct Tally {
  uint64_t entries = 0;
  uint64_t bytes = 0;
};

// Both sides pass every full path through this same callback, so their per-entry work matches;
// bytes is kept so the names are used.
int32_t Count(const char* name, void* argument) {
  auto* tally = static_cast<Tally*>(argument);
  tally->entries++;
  tally->bytes += std::strlen(name);
  return 1;
}

void DirectoryEnumerateFull_qvlib(benchmark::State& state) {
  if (!EnsureDirectory()) return state.SkipWithError("cannot make the directory");
  for (auto _ : state) {
    Tally tally;
    if (DirectoryEnumerate(kDirectory, Count, &tally) != 1 || tally.entries != kEntries) {
      return state.SkipWithError("walk failed");
    }
    benchmark::DoNotOptimize(tally.bytes);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void DirectoryEnumerateFull_peer(benchmark::State& state) {
  if (!EnsureDirectory()) return state.SkipWithError("cannot make the directory");
  char path[4096];
  // The path prefix "/tmp/qvlib_directory_bench/" is written once; each name then overwrites only
  // what follows the slash.
  const size_t prefix = std::strlen(kDirectory);
  std::memcpy(path, kDirectory, prefix);
  path[prefix] = '/';
  for (auto _ : state) {
    Tally tally;
    DIR* search = opendir(kDirectory);
    if (search == nullptr) return state.SkipWithError("opendir failed");
    while (const dirent* entry = readdir(search)) {
      const char* n = entry->d_name;
      // readdir also returns "." and "..", which would push the count past kEntries.
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      const size_t length = std::strlen(n);
      // Copying length + 1 takes the terminator, so a shorter name never leaves bytes of a longer
      // one behind.
      std::memcpy(path + prefix + 1, n, length + 1);
      Count(path, &tally);
    }
    closedir(search);
    if (tally.entries != kEntries) return state.SkipWithError("walk failed");
    benchmark::DoNotOptimize(tally.bytes);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

}  // namespace

BENCHMARK(DirectoryEnumerateFull_qvlib)->Name("DirectoryEnumerate/qvlib")->Unit(benchmark::kMillisecond);
BENCHMARK(DirectoryEnumerateFull_peer)->Name("DirectoryEnumerate/peer")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
