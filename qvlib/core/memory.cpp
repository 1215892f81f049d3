// Heap wrappers with the out-of-memory report, and anonymous mappings.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/assert.h>
#include <qvlib/memory.h>

#include <malloc.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "core/internal.h"

namespace qv {
namespace {

// The process memory figures from /proc/self/status, in bytes, as
// "VmPeak=..., VmSize=..., ..."; false when they cannot be read.
bool MemoryFigures(char* out, size_t size) {
  static constexpr const char* kOrder[] = {"VmPeak", "VmSize", "VmHWM", "VmRSS",
                                           "VmData", "VmStk",  "VmPTE", "VmSwap"};
  char status[4096];
  if (os::ReadSmallFile("/proc/self/status", status, sizeof(status)) <= 0) return false;
  long values[8] = {};
  for (int i = 0; i < 8; ++i) {
    const char* name = kOrder[i];
    size_t length = std::strlen(name);
    for (const char* p = status; p != nullptr && *p != '\0';) {
      if (std::strncmp(p, name, length) == 0 && p[length] == ':') {
        values[i] = std::strtol(p + length + 1, nullptr, 10) * 1024;
        break;
      }
      p = std::strchr(p, '\n');
      if (p != nullptr) ++p;
    }
  }
  int n = Format(out, size,
                     "VmPeak=%ld, VmSize=%ld, VmHWM=%ld, VmRSS=%ld, VmData=%ld, VmStk=%ld, "
                     "VmPTE=%ld, VmSwap=%ld",
                     values[0], values[1], values[2], values[3], values[4], values[5],
                     values[6], values[7]);
  return n > 0;
}

}  // namespace

void OutOfMemory(const void* block, uint64_t size, const char* file, uint32_t line) {
  char figures[255];
  auto size32 = static_cast<unsigned long>(static_cast<uint32_t>(size));
  if (size > 8192 && MemoryFigures(figures, sizeof(figures)) && figures[0] != '\0') {
    QV_LOG_ERROR_AT(file, line, QV_LEVEL_ABORT, "malloc failed: ptr=0x%p size=%lu, process={%s}",
                    block, size32, figures);
  } else {
    QV_LOG_ERROR_AT(file, line, QV_LEVEL_ABORT, "malloc failed: ptr=0x%p size=%lu", block, size32);
  }
  std::abort();  // level 5 does not return; this keeps the promise if a hook lies
}

}  // namespace qv

namespace qv {
namespace {

// Blocks that grow to at most this size move by malloc, copy and free:
// glibc's realloc takes them past its per-thread cache into the arena's slow
// path, which costs about twice as much as the cached malloc and free.
constexpr size_t kSmallBlock = 1024;

// Moves a small block that has to grow; NULL when malloc fails (the old block
// is then untouched, as with realloc).
[[gnu::noinline]] void* MoveSmall(void* block, size_t have, size_t size) {
  void* fresh = std::malloc(size);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, block, have);
  std::free(block);
  return fresh;
}

// realloc with the edges made explicit: size 0 releases and gives NULL even
// without a block (glibc's realloc(NULL, 0) would hand out a block), a fresh
// block takes malloc's shorter path, and small blocks grow on the cached
// paths. Shrinking and large blocks are realloc's, which gives back what a
// block no longer needs and grows large ones in place where it can.
inline void* Resize(void* block, uint64_t size) {
  if (size == 0) {
    std::free(block);
    return nullptr;
  }
  if (block == nullptr) return std::malloc(size);
  if (size <= kSmallBlock) {
    size_t have = malloc_usable_size(block);
    if (have < size) return MoveSmall(block, have, size);
  }
  return std::realloc(block, size);
}

}  // namespace
}  // namespace qv

extern "C" {

QV_API void* Allocate_(uint64_t size, void* block, const char* file, uint32_t line) {
  void* result = qv::Resize(block, size);
  if (result == nullptr && size != 0) qv::OutOfMemory(block, size, file, line);
  return result;
}

QV_API void* AllocateUnsafe_(uint64_t size, void* block, const char* file, uint32_t line) {
  void* result = qv::Resize(block, size);
  if (result == nullptr && size != 0) {
    QV_RETHROW_AT(file, line, "malloc failed: ptr=0x%p size=%lu", block,
                    static_cast<unsigned long>(static_cast<uint32_t>(size)));
  }
  return result;
}

QV_API void* Allocate0_(uint64_t size, const char* file, uint32_t line) {
  void* result = std::calloc(1, size);
  if (result == nullptr && size != 0) qv::OutOfMemory(nullptr, size, file, line);
  return result;
}

QV_API void* AllocateAligned_(uint64_t size, uint64_t alignment, void** aligned,
                              const char* file, uint32_t line) {
  // Room for any placement of the block is size + alignment - 1 bytes. When
  // that sum does not fit in 64 bits no block can serve the request (and
  // realloc would get the wrapped sum and shrink or free the block), so it
  // fails before anything is allocated.
  uint64_t larger = 0;
  if (alignment != 0 && __builtin_add_overflow(size, alignment - 1, &larger)) {
    QV_FAIL_RUNTIME(ENOMEM);
    qv::OutOfMemory(nullptr, UINT64_MAX, file, line);
  }
  void* block = std::realloc(nullptr, size);
  if (block == nullptr && size != 0) qv::OutOfMemory(nullptr, size, file, line);
  if (alignment == 0) qvassert_("align > 0", QV_SOURCE, __LINE__);
  auto address = reinterpret_cast<uintptr_t>(block);
  if (address % alignment == 0) {
    *aligned = block;
    return block;
  }
  void* grown = std::realloc(block, larger);
  if (grown == nullptr) qv::OutOfMemory(block, larger, file, line);
  address = reinterpret_cast<uintptr_t>(grown);
  *aligned = reinterpret_cast<void*>((address + alignment - 1) / alignment * alignment);
  return grown;
}

QV_API char* Strdup_(const char* text, const char* file, uint32_t line) {
  char* copy = text != nullptr ? strdup(text) : nullptr;
  if (copy == nullptr) {
    QV_LOG_ERROR_AT(file, line, QV_LEVEL_ABORT, "strdup failed: ptr=0x%p", text);
  }
  return copy;
}

QV_API char* Strndup_(const char* text, uint32_t n, const char* file, uint32_t line) {
  size_t length = n == 0 ? 0 : strnlen(text, n);
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) qv::OutOfMemory(nullptr, length + 1, file, line);
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

QV_API void UnAllocate_(void* block) { std::free(block); }

QV_API void QVDumpMemStats(char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return;
  if (!qv::MemoryFigures(buffer, size)) buffer[0] = '\0';
}

QV_API void* MemoryMap_(uint64_t size, const char* /*file*/, uint32_t /*line*/) {
  if (size == 0) {
    errno = 0;
    return nullptr;
  }
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    QV_FAIL_ERRNO();
    return nullptr;
  }
  return mapping;
}

QV_API int32_t MemoryUnmap_(void* mapping, uint64_t size, const char* /*file*/,
                            uint32_t /*line*/) {
  if (mapping == nullptr || size == 0) return 1;
  if (munmap(mapping, size) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  return 1;
}

QV_API void* MemoryRemap_(void* mapping, uint64_t old_size, uint64_t new_size,
                          const char* file, uint32_t line) {
  if (mapping == nullptr || old_size == 0) return MemoryMap_(new_size, file, line);
  if (new_size == 0) {
    errno = 0;
    MemoryUnmap_(mapping, old_size, file, line);
    return nullptr;
  }
  // The kernel moves the pages; nothing is copied.
  void* moved = mremap(mapping, old_size, new_size, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) {
    QV_FAIL_ERRNO();
    return nullptr;
  }
  return moved;
}

}  // extern "C"
