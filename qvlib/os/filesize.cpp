// Setting a file's size: cut or grow it, optionally writing the zeros.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "os/os.h"

namespace qv::os {
namespace {

constexpr uint64_t kFillBlock = 1048576;

}  // namespace

int32_t SetFileSize(int descriptor, uint64_t size, bool fill) {
  if (size > static_cast<uint64_t>(INT64_MAX)) {
    Fail(EFBIG);
    return 0;
  }
  struct stat info {};
  if (FileStatus(descriptor, &info) != 0) {
    FailErrno();
    return 0;
  }
  auto current = static_cast<uint64_t>(info.st_size);
  if (!fill || current >= size) {
    // The position moves to the new end, as setting the end of a file does.
    if (lseek(descriptor, static_cast<off_t>(size), SEEK_SET) < 0 ||
        Truncate(descriptor, size) != 0) {
      FailErrno();
      return 0;
    }
    return 1;
  }
  // Written zeros, so that the new space is really allocated on disk.
  void* zeros = mmap(nullptr, kFillBlock, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (zeros == MAP_FAILED) {
    FailErrno();
    return 0;
  }
  int32_t result = 1;
  for (uint64_t offset = current; offset < size && result != 0;) {
    uint64_t piece = size - offset < kFillBlock ? size - offset : kFillBlock;
    ssize_t n = WriteAt(descriptor, zeros, piece, offset);
    if (n <= 0) {
      // A write that takes nothing would never end the loop.
      Fail(n == 0 ? EIO : errno);
      result = 0;
      break;
    }
    offset += static_cast<uint64_t>(n);
  }
  if (result != 0 && Sync(descriptor) != 0) {
    FailErrno();
    result = 0;
  }
  ErrorPreserver preserve;
  munmap(zeros, kFillBlock);
  return result;
}

}  // namespace qv::os
