// Files against the raw calls, on 256 MiB files in /tmp/qvlib_file_bench
// (made once and kept for later runs): QVFileReadData / QVFileWriteData in
// 1 MiB pieces vs pread / pwrite, FileMapRead plus a checksum pass vs mmap
// plus the same pass, and FileCopy vs a `cp --reflink=never` process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <qvlib/qvlib.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr uint64_t kSize = 256ull << 20;
constexpr uint32_t kPiece = 1u << 20;
const char kDirectory[] = "/tmp/qvlib_file_bench";

std::string FilePath(const char* name) { return std::string(kDirectory) + "/" + name; }

// The 256 MiB source, written once; false if it cannot be made.
bool EnsureSource() {
  mkdir(kDirectory, 0700);
  const std::string path = FilePath("source");
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && static_cast<uint64_t>(info.st_size) == kSize) return true;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint64_t> piece(kPiece / 8);
  for (uint64_t offset = 0; offset < kSize; offset += kPiece) {
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = (offset / 8 + i) * 0x9E3779B97F4A7C15ull;
    if (pwrite(fd, piece.data(), kPiece, static_cast<off_t>(offset)) != kPiece) {
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

uint64_t Checksum(const void* data, uint64_t size) {
  const auto* words = static_cast<const uint64_t*>(data);
  uint64_t sum = 0;
  for (uint64_t i = 0; i < size / 8; ++i) sum += words[i] ^ (sum >> 7);
  return sum;
}

void Setup(benchmark::State& state) {
  QVLibInit("file_bench");
  if (!EnsureSource()) state.SkipWithError("cannot write the 256 MiB source in /tmp");
}

// ---- positional reads and writes ------------------------------------------------------------

void ReadQvlib(benchmark::State& state) {
  Setup(state);
  std::vector<char> buffer(kPiece);
  const QVFILE handle = QVFileOpen(FilePath("source").c_str(), QVFILE_READ);
  for (auto _ : state) {
    for (uint64_t offset = 0; offset < kSize; offset += kPiece) {
      if (QVFileReadData(handle, offset, buffer.data(), kPiece, nullptr) != kPiece) {
        state.SkipWithError("short read");
      }
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  QVFileClose(handle);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(ReadQvlib)->Name("read 256MiB 1MiB pieces/qvlib")->Iterations(8)->UseRealTime();

void ReadPeer(benchmark::State& state) {
  Setup(state);
  std::vector<char> buffer(kPiece);
  const int fd = open(FilePath("source").c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    for (uint64_t offset = 0; offset < kSize; offset += kPiece) {
      if (pread(fd, buffer.data(), kPiece, static_cast<off_t>(offset)) != kPiece) {
        state.SkipWithError("short read");
      }
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(ReadPeer)->Name("read 256MiB 1MiB pieces/peer")->Iterations(8)->UseRealTime();

void WriteQvlib(benchmark::State& state) {
  Setup(state);
  std::vector<char> buffer(kPiece, 'w');
  const QVFILE handle = QVFileOpen(FilePath("written").c_str(), QVFILE_WRITE);
  for (auto _ : state) {
    for (uint64_t offset = 0; offset < kSize; offset += kPiece) {
      if (QVFileWriteData(handle, offset, buffer.data(), kPiece, nullptr) != kPiece) {
        state.SkipWithError("short write");
      }
    }
  }
  QVFileClose(handle);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(WriteQvlib)->Name("write 256MiB 1MiB pieces/qvlib")->Iterations(8)->UseRealTime();

void WritePeer(benchmark::State& state) {
  Setup(state);
  std::vector<char> buffer(kPiece, 'w');
  const int fd = open(FilePath("written").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  for (auto _ : state) {
    for (uint64_t offset = 0; offset < kSize; offset += kPiece) {
      if (pwrite(fd, buffer.data(), kPiece, static_cast<off_t>(offset)) != kPiece) {
        state.SkipWithError("short write");
      }
    }
  }
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(WritePeer)->Name("write 256MiB 1MiB pieces/peer")->Iterations(8)->UseRealTime();

// ---- mappings ----------------------------------------------------------------------------------

void MapQvlib(benchmark::State& state) {
  Setup(state);
  for (auto _ : state) {
    uint64_t size = 0;
    void* view = FileMapRead(kDirectory, "source", &size, nullptr);
    if (view == nullptr || size != kSize) {
      state.SkipWithError("no view");
      break;
    }
    benchmark::DoNotOptimize(Checksum(view, size));
    FileUnmap(view);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(MapQvlib)->Name("map 256MiB and checksum/qvlib")->Iterations(8)->UseRealTime();

void MapPeer(benchmark::State& state) {
  Setup(state);
  const std::string path = FilePath("source");
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t size = lseek(fd, 0, SEEK_END);
    void* view = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (view == MAP_FAILED) {
      state.SkipWithError("no view");
      break;
    }
    benchmark::DoNotOptimize(Checksum(view, static_cast<uint64_t>(size)));
    munmap(view, static_cast<size_t>(size));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(MapPeer)->Name("map 256MiB and checksum/peer")->Iterations(8)->UseRealTime();

// ---- copies ---------------------------------------------------------------------------------------

void CopyQvlib(benchmark::State& state) {
  Setup(state);
  const std::string source = FilePath("source"), target = FilePath("copy");
  for (auto _ : state) {
    state.PauseTiming();
    unlink(target.c_str());
    state.ResumeTiming();
    if (FileCopy(source.c_str(), target.c_str(), nullptr) != 1) state.SkipWithError("copy failed");
  }
  unlink(target.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(CopyQvlib)->Name("copy 256MiB/qvlib")->Iterations(6)->UseRealTime();

void CopyPeer(benchmark::State& state) {
  Setup(state);
  std::string source = FilePath("source"), target = FilePath("copy");
  char cp[] = "/bin/cp", reflink[] = "--reflink=never";
  char* argv[] = {cp, reflink, source.data(), target.data(), nullptr};
  for (auto _ : state) {
    state.PauseTiming();
    unlink(target.c_str());
    state.ResumeTiming();
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, cp, nullptr, nullptr, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("cp failed");
    }
  }
  unlink(target.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(CopyPeer)->Name("copy 256MiB/peer")->Iterations(6)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
