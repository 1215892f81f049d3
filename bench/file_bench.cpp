// Files against the raw calls, on 256 MiB files in /tmp/qvlib_file_bench
// (made once and kept for later runs): QVFileReadData / QVFileWriteData in
// 1 MiB pieces vs pread / pwrite, FileMapRead plus a checksum pass vs mmap
// plus the same pass, and FileCopy vs the same copy made in this process,
// once with copy_file_range (in the kernel, as FileCopy copies) and once
// with a plain read/write loop through 1 MiB of user memory. Each copy
// pair first checks that both sides' copies hold the source's bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <qvlib/qvlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pair_check.h"

namespace {

// kSize is 256 MiB and kPiece 1 MiB; kSize is a whole multiple of kPiece, so every loop steps by
// kPiece with no partial last piece (256 pieces per pass).
constexpr uint64_t kSize = 256ull << 20;
constexpr uint32_t kPiece = 1u << 20;
const char kDirectory[] = "/tmp/qvlib_file_bench";

std::string FilePath(const char* name) { return std::string(kDirectory) + "/" + name; }

// The 256 MiB source, written once; false if it cannot be made.
bool EnsureSource() {
  // The result is not checked: an existing directory is what later runs find, and any other
  // failure shows up when the file is opened below.
  mkdir(kDirectory, 0700);
  const std::string path = FilePath("source");
  struct stat info {};
  // A file of exactly kSize bytes is reused without reading its contents; any other size is
  // written again from scratch.
  if (stat(path.c_str(), &info) == 0 && static_cast<uint64_t>(info.st_size) == kSize) return true;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint64_t> piece(kPiece / 8);
  for (uint64_t offset = 0; offset < kSize; offset += kPiece) {
    // Each 8-byte word is its word index in the file times a fixed constant, so the contents
    // depend only on the offset and are the same on every run.
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = (offset / 8 + i) * 0x9E3779B97F4A7C15ull;
    // A short or failed write leaves a file smaller than kSize, which the size check above rejects
    // on the next run.
    if (pwrite(fd, piece.data(), kPiece, static_cast<off_t>(offset)) != kPiece) {
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

// Reads size / 8 whole words and ignores a tail under 8 bytes; each word is added after XOR with
// the running sum shifted right by 7, so every word is read, in order, and the result depends on
// all of them.
uint64_t Checksum(const void* data, uint64_t size) {
  const auto* words = static_cast<const uint64_t*>(data);
  uint64_t sum = 0;
  for (uint64_t i = 0; i < size / 8; ++i) sum += words[i] ^ (sum >> 7);
  return sum;
}

// Each benchmark calls this first; on failure the benchmark is marked as skipped, which keeps its
// timed loop from starting.
void Setup(benchmark::State& state) {
  QVLibInit("file_bench");
  if (!EnsureSource()) state.SkipWithError("cannot write the 256 MiB source in /tmp");
}

// ---- positional reads and writes ------------------------------------------------------------

void ReadQvlib(benchmark::State& state) {
  Setup(state);
  std::vector<char> buffer(kPiece);
  // The handle is opened once, outside timing, and one 1 MiB buffer is reused for every piece.
  const QVFILE handle = QVFileOpen(FilePath("source").c_str(), QVFILE_READ);
  for (auto _ : state) {
    for (uint64_t offset = 0; offset < kSize; offset += kPiece) {
      // Each piece is read at its absolute offset, so no file position is carried between calls; a
      // count other than kPiece marks the run as failed.
      if (QVFileReadData(handle, offset, buffer.data(), kPiece, nullptr) != kPiece) {
        state.SkipWithError("short read");
      }
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  QVFileClose(handle);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
// Eight fixed iterations of 256 MiB each; real time is reported because the work is mostly waiting
// on I/O rather than CPU.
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
  // Writes go to a second file, written, so the source read by the other benchmarks is never
  // touched.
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
  // No O_TRUNC: an existing file from an earlier run is overwritten in place at the same offsets.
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
    // FileMapRead takes the directory and the name apart and reports the mapped size through the
    // pointer; each iteration maps afresh, so mapping and unmapping are timed along with the
    // checksum.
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
    // lseek to the end gives the file's size, used as the mapping's length.
    const off_t size = lseek(fd, 0, SEEK_END);
    void* view = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    // The descriptor can be closed right after mmap; the mapping stays valid until munmap.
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

// What FileCopy does besides moving the bytes, done by the peers too: the
// source's permissions and times go to the copy.
bool CopyAttributes(int in, int out) {
  struct stat info {};
  if (fstat(in, &info) != 0) return false;
  const timespec times[2] = {info.st_atim, info.st_mtim};
  // The mode is masked to its permission bits, 07777; the times go in the order futimens expects,
  // access then modification.
  return fchmod(out, info.st_mode & 07777) == 0 && futimens(out, times) == 0;
}

// The copy in the kernel: copy_file_range until the end of the source.
bool CopyInKernel(const char* source, const char* target) {
  const int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = out >= 0;
  while (ok) {
    // Null offset pointers make copy_file_range advance both file offsets itself; it may copy less
    // than the 1 GiB asked for, so the loop repeats until it returns 0 at the source's end, and a
    // negative return leaves ok false.
    const ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1u << 30, 0);
    if (n == 0) break;
    ok = n > 0;
  }
  // Attributes are copied only after all bytes have moved, and only when that succeeded.
  ok = ok && CopyAttributes(in, out);
  // A failing close of the output counts as a failed copy.
  if (out >= 0 && close(out) != 0) ok = false;
  close(in);
  return ok;
}

// The copy through user memory: read and write 1 MiB at a time.
bool CopyThroughBuffer(const char* source, const char* target) {
  const int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = out >= 0;
  std::vector<char> buffer(kPiece);
  while (ok) {
    const ssize_t n = read(in, buffer.data(), buffer.size());
    if (n == 0) break;
    // A short write is counted as a failure, not retried.
    ok = n > 0 && write(out, buffer.data(), static_cast<size_t>(n)) == n;
  }
  ok = ok && CopyAttributes(in, out);
  if (out >= 0 && close(out) != 0) ok = false;
  close(in);
  return ok;
}

bool CopyWithQvlib(const char* source, const char* target) {
  // FileCopy reports success as 1.
  return FileCopy(source, target, nullptr) == 1;
}

// Whether the copy at `path` holds the source's bytes, compared piece by
// piece.
bool SameAsSource(const std::string& path) {
  const int a = open(FilePath("source").c_str(), O_RDONLY | O_CLOEXEC);
  const int b = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = a >= 0 && b >= 0;
  std::vector<char> x(kPiece), y(kPiece);
  for (uint64_t offset = 0; same && offset < kSize; offset += kPiece) {
    same = pread(a, x.data(), kPiece, static_cast<off_t>(offset)) == kPiece &&
           pread(b, y.data(), kPiece, static_cast<off_t>(offset)) == kPiece &&
           std::memcmp(x.data(), y.data(), kPiece) == 0;
  }
  // After kSize matching bytes, a 1-byte read at offset kSize must return 0, so a copy longer than
  // the source also fails.
  same = same && pread(b, y.data(), 1, static_cast<off_t>(kSize)) == 0;
  if (a >= 0) close(a);
  if (b >= 0) close(b);
  return same;
}

using Copier = bool (*)(const char*, const char*);

// Both copiers make a copy that holds the source's bytes.
bool CopiesAgree(Copier peer) {
  if (!EnsureSource()) return qvbench::Differ("no source");
  const std::string target = FilePath("checked");
  // FileCopy runs first, then the peer, into the same target, which is removed before each so
  // neither side finds the other's file.
  for (const Copier copy : {Copier{CopyWithQvlib}, peer}) {
    unlink(target.c_str());
    if (!copy(FilePath("source").c_str(), target.c_str()) || !SameAsSource(target)) {
      unlink(target.c_str());
      return qvbench::Differ(copy == peer ? "the peer's copy" : "FileCopy's copy");
    }
  }
  unlink(target.c_str());
  return true;
}
bool KernelCopiesAgree() { return CopiesAgree(CopyInKernel); }
bool BufferCopiesAgree() { return CopiesAgree(CopyThroughBuffer); }

// Copies the source afresh in every iteration; removing the last copy is
// not timed.
void RunCopy(benchmark::State& state, bool (*check)(), Copier copy) {
  Setup(state);
  // The check copies 256 MiB twice and compares both copies, all before timing.
  if (state.error_occurred() || !qvbench::SidesAgree(state, check)) return;
  const std::string source = FilePath("source"), target = FilePath("copy");
  for (auto _ : state) {
    // Removing the previous copy is kept out of timing, so every timed copy writes a new file.
    state.PauseTiming();
    unlink(target.c_str());
    state.ResumeTiming();
    if (!copy(source.c_str(), target.c_str())) state.SkipWithError("copy failed");
  }
  unlink(target.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void CopyQvlibVsKernel(benchmark::State& state) {
  // Both members of a pair share one check: FileCopy is timed against the kernel copy here and
  // against the buffered copy below.
  RunCopy(state, KernelCopiesAgree, CopyWithQvlib);
}
void CopyKernel(benchmark::State& state) { RunCopy(state, KernelCopiesAgree, CopyInKernel); }
void CopyQvlibVsBuffer(benchmark::State& state) {
  RunCopy(state, BufferCopiesAgree, CopyWithQvlib);
}
void CopyBuffer(benchmark::State& state) { RunCopy(state, BufferCopiesAgree, CopyThroughBuffer); }

// Six fixed iterations in real time, as each copy is dominated by disk and kernel work.
BENCHMARK(CopyQvlibVsKernel)
    ->Name("copy 256MiB vs copy_file_range/qvlib")
    ->Iterations(6)
    ->UseRealTime();
BENCHMARK(CopyKernel)->Name("copy 256MiB vs copy_file_range/peer")->Iterations(6)->UseRealTime();
BENCHMARK(CopyQvlibVsBuffer)
    ->Name("copy 256MiB vs read+write 1MiB/qvlib")
    ->Iterations(6)
    ->UseRealTime();
BENCHMARK(CopyBuffer)->Name("copy 256MiB vs read+write 1MiB/peer")->Iterations(6)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
