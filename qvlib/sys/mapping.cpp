// File mappings (whole files and segments) and the page-level controls
// over memory ranges.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/error.h>
#include <qvlib/file.h>
#include <qvlib/memory.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "sys/internal.h"

namespace qv::sys {
namespace {

// ---- the table of views ------------------------------------------------------------------

// Unmapping takes only the view's address, but munmap needs its length: the
// views made here are remembered in a small hash table (open addressing,
// linear probing, deletion by shifting back), which also lets FileUnmap
// refuse an address that is not one of them.
struct View {
  // 0 marks a free slot, so address 0 can never be stored; ForgetView rejects it at once.
  uintptr_t address;  // 0: a free slot
  // The length given to mmap, handed back to munmap by FileUnmap.
  uint64_t length;
};

// viewLock guards views, viewCapacity and viewCount; RememberView and ForgetView hold it for their
// whole work.
constinit os::StaticLock viewLock;
constinit View* views = nullptr;
// Keeping the capacity a power of two lets a mask with capacity - 1 wrap the probes.
constinit size_t viewCapacity = 0;  // a power of two, or 0
constinit size_t viewCount = 0;

size_t Slot(uintptr_t address, size_t capacity) {
  // The low 12 bits are dropped first, since mappings start on page boundaries and those bits
  // carry little. The multiply spreads the rest, and the mask keeps the index inside the table.
  return static_cast<size_t>(((address >> 12) * 0x9E3779B97F4A7C15ULL) >> 20) & (capacity - 1);
}

void PutView(View* table, size_t capacity, View view) {
  size_t i = Slot(view.address, capacity);
  while (table[i].address != 0) i = (i + 1) & (capacity - 1);
  table[i] = view;
}

void RememberView(void* address, uint64_t length) {
  os::LockGuard guard(viewLock);
  // The table grows when one more entry would make it more than half full. For example, with
  // capacity 64 and 32 views, (32 + 1) * 2 = 66 > 64, so it doubles to 128.
  if ((viewCount + 1) * 2 > viewCapacity) {
    const size_t capacity = viewCapacity == 0 ? 64 : viewCapacity * 2;
    // Allocate0 zeroes the new table so every slot starts free. Entries are placed again because
    // Slot depends on the capacity.
    auto* table = static_cast<View*>(Allocate0(capacity * sizeof(View)));
    for (size_t i = 0; i < viewCapacity; ++i) {
      if (views[i].address != 0) PutView(table, capacity, views[i]);
    }
    UnAllocate(views);
    views = table;
    viewCapacity = capacity;
  }
  PutView(views, viewCapacity, {reinterpret_cast<uintptr_t>(address), length});
  ++viewCount;
}

// Takes a view out of the table: its length, or 0 when it is not there.
uint64_t ForgetView(void* address) {
  const auto key = reinterpret_cast<uintptr_t>(address);
  os::LockGuard guard(viewLock);
  // An empty table or a null address is never found.
  if (viewCapacity == 0 || key == 0) return 0;
  const size_t mask = viewCapacity - 1;
  size_t i = Slot(key, viewCapacity);
  while (views[i].address != key) {
    // Reaching a free slot means the address was never remembered, or was already forgotten.
    if (views[i].address == 0) return 0;
    i = (i + 1) & mask;
  }
  const uint64_t length = views[i].length;
  // Close the gap: entries further along the probe run that belong at or
  // before the freed slot move back into it.
  for (size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
    // The probe run ends at the first free slot, so no later entry can depend on the gap.
    if (views[j].address == 0) break;
    const size_t home = Slot(views[j].address, viewCapacity);
    // An entry whose home lies cyclically in (i, j] is still reachable from its home and stays
    // put. Otherwise it moves into the gap at i, and j becomes the gap. For example, with capacity
    // 8 and i = 6: at j = 1, home 7 stays and home 5 moves.
    const bool between = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (between) continue;
    views[i] = views[j];
    i = j;
  }
  // The last gap is emptied, so no tombstones are left behind.
  views[i] = {0, 0};
  --viewCount;
  return length;
}

// Maps length bytes of a descriptor from offset and remembers the view.
void* MapView(int descriptor, bool readOnly, uint64_t offset, uint64_t length, int32_t pattern) {
  const int protection = readOnly ? PROT_READ : PROT_READ | PROT_WRITE;
  // MAP_SHARED makes writes through a read-write view reach the file.
  void* view = os::MapMemory(nullptr, length, protection, MAP_SHARED, descriptor, offset);
  if (view == MAP_FAILED) {
    QV_FAIL_ERRNO();
    return nullptr;
  }
  // Patterns 1 and 2 mean the same as for AdviseAccess. The madvise result is ignored and errno
  // kept, since advice is never an error.
  if (pattern == 1 || pattern == 2) {
    os::ErrorPreserver preserve;
    madvise(view, length, pattern == 1 ? MADV_SEQUENTIAL : MADV_RANDOM);
  }
  // Every view returned by this file is registered here, which is how FileUnmap finds its length.
  RememberView(view, length);
  return view;
}

// Maps the whole file behind a descriptor (the steps shared by FileMap and
// FileMapFD).
void* MapWhole(int descriptor, bool readOnly, uint64_t* size, int32_t* empty, int32_t pattern) {
  // Seeking to the end gives the size but also moves the descriptor's offset, which for FileMapFD
  // is the caller's own descriptor.
  const int64_t end = os::Seek(descriptor, 0, SEEK_END);
  if (end < 0) {
    QV_FAIL_ERRNO();
    return nullptr;
  }
  *size = static_cast<uint64_t>(end);
  // mmap refuses a zero length, so an empty file returns null with errno 0 and *empty set to 1
  // when asked. This tells an empty file apart from a failure.
  if (end == 0) {
    if (empty != nullptr) *empty = 1;
    errno = 0;
    return nullptr;
  }
  return MapView(descriptor, readOnly, 0, static_cast<uint64_t>(end), pattern);
}

// Opens a path read-only or read-write (never creating it), maps it whole
// and closes the descriptor.
void* MapPath(const Path& path, bool readOnly, uint64_t* size, int32_t* empty, int32_t pattern) {
  const int descriptor = os::Open(path.Text(), readOnly ? O_RDONLY : O_RDWR);
  // An open failure returns null without raising anything here.
  if (descriptor < 0) return nullptr;
  AdviseAccess(descriptor, pattern);
  void* view = MapWhole(descriptor, readOnly, size, empty, pattern);
  if (view == nullptr) {
    os::CloseQuietly(descriptor);
    return nullptr;
  }
  // A mapping outlives its descriptor, so only the view is kept. If the close fails, the view is
  // unmapped, and ErrorPreserver keeps the close's errno across FileUnmap.
  if (os::Close(descriptor) != 0) {
    QV_FAIL_ERRNO();
    os::ErrorPreserver preserve;
    FileUnmap(view);
    return nullptr;
  }
  return view;
}

// The whole pages that hold [address, address + size).
struct PageRange {
  void* start;
  size_t length;
};

PageRange Pages(const void* address, uint64_t size) {
  const uint64_t page = os::PageSize();
  const auto at = reinterpret_cast<uintptr_t>(address);
  // The start rounds down and the end rounds up to whole pages. For example, with 4096-byte pages,
  // address 0x1ff0 and size 0x20 give start 0x1000 and end 0x3000, a length of 0x2000.
  const uintptr_t start = at & ~(page - 1);
  const uint64_t end = (at + size + page - 1) & ~(page - 1);
  return {reinterpret_cast<void*>(start), static_cast<size_t>(end - start)};
}

}  // namespace
}  // namespace qv::sys

using qv::sys::Path;

// ---- mappings ---------------------------------------------------------------------------------

QV_API void* FileMap(const char* directory, const char* name, int32_t readOnly, uint64_t* size,
                     int32_t* empty, int32_t pattern) {
  Path path;
  // A malformed path returns null with errno EINVAL, nothing raised, and *empty untouched.
  if (!path.Build(directory, name)) return nullptr;
  // *empty is cleared first, so it reads 1 only when an empty file was found.
  if (empty != nullptr) *empty = 0;
  return qv::sys::MapPath(path, readOnly != 0, size, empty, pattern);
}

QV_API void* FileMapRead(const char* directory, const char* name, uint64_t* size,
                         int32_t* empty) {
  // Pattern 0 gives no access hint.
  return FileMap(directory, name, 1, size, empty, 0);
}

QV_API void* FileMapReadWrite(const char* directory, const char* name, uint64_t* size,
                              int32_t* empty) {
  return FileMap(directory, name, 0, size, empty, 0);
}

QV_API void* FileMapUCS2(const uint16_t* directory, uint32_t directoryLength,
                         const uint16_t* name, uint32_t nameLength, int32_t readOnly,
                         uint64_t* size, int32_t* empty, int32_t pattern) {
  Path path;
  if (!path.BuildUcs2(directory, directoryLength, name, nameLength)) return nullptr;
  if (empty != nullptr) *empty = 0;
  return qv::sys::MapPath(path, readOnly != 0, size, empty, pattern);
}

QV_API void* FileMapReadUCS2(const uint16_t* directory, uint32_t directoryLength,
                             const uint16_t* name, uint32_t nameLength, uint64_t* size,
                             int32_t* empty) {
  return FileMapUCS2(directory, directoryLength, name, nameLength, 1, size, empty, 0);
}

QV_API void* FileMapReadWriteUCS2(const uint16_t* directory, uint32_t directoryLength,
                                  const uint16_t* name, uint32_t nameLength, uint64_t* size,
                                  int32_t* empty) {
  return FileMapUCS2(directory, directoryLength, name, nameLength, 0, size, empty, 0);
}

QV_API void* FileMapFD(int32_t descriptor, int32_t readOnly, uint64_t* size, int32_t* empty) {
  if (empty != nullptr) *empty = 0;
  // The caller's descriptor is neither closed nor rewound; its offset is left at the end of the
  // file.
  return qv::sys::MapWhole(descriptor, readOnly != 0, size, empty, 0);
}

QV_API void* FileMapSegment(int32_t descriptor, int32_t readOnly, uint64_t offset,
                            uint64_t size) {
  // The offset goes to mmap unchanged, so it must be a multiple of the page size, or the mapping
  // fails with the error raised.
  return qv::sys::MapView(descriptor, readOnly != 0, offset, size, 0);
}

QV_API int32_t FileUnmap(void* view) {
  // A null address, a view already unmapped, or an address inside a view rather than at its start
  // yields 0. The entry is removed before munmap, so a failed munmap still forgets the view.
  const uint64_t length = qv::sys::ForgetView(view);
  if (length == 0) {
    QV_FAIL_SYSTEM(EINVAL);
    return 0;
  }
  if (qv::os::UnmapMemory(view, length) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  return 1;
}

QV_API int32_t FileMapSync(void* view, uint64_t size) {
  // A zero size succeeds without a call. MS_SYNC waits until the pages around the range are
  // written.
  if (size == 0) return 1;
  const qv::sys::PageRange pages = qv::sys::Pages(view, size);
  if (qv::os::SyncMemory(pages.start, pages.length, MS_SYNC) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  return 1;
}

// ---- memory pages ------------------------------------------------------------------------------

QV_API void* MemoryHugePagesAlloc(uint64_t size) {
  // A zero size returns null with errno 0, telling "nothing asked" apart from a failure. Any other
  // size raises ENOSYS.
  if (size == 0) {
    errno = 0;
    return nullptr;
  }
  QV_THROW(QV_ERROR_CODE(0, ENOSYS), "huge pages not implemented on this OS");
  return nullptr;
}

QV_API int32_t MemoryHugePagesFree(void* /*address*/, uint64_t /*size*/) { return 0; }

QV_API int32_t MemoryLoad(const void* address, uint64_t size) {
  const qv::sys::PageRange pages = qv::sys::Pages(address, size);
  const uint64_t page = qv::os::PageSize();
  const auto* at = static_cast<const volatile uint8_t*>(pages.start);
  // Reading one byte per page through a volatile pointer keeps the compiler from dropping the
  // reads, so each page is touched. A size of 0 touches no page for a page-aligned address, and
  // one page otherwise.
  for (size_t offset = 0; offset < pages.length; offset += page) (void)at[offset];
  return 1;
}

QV_API int32_t MemoryLock(const void* address, uint64_t size) {
  const qv::sys::PageRange pages = qv::sys::Pages(address, size);
  // The page range is passed on even for size 0, unlike Protect and FileMapSync.
  if (qv::os::LockMemory(pages.start, pages.length) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  return 1;
}

QV_API int32_t MemoryUnlock(const void* address, uint64_t size) {
  const qv::sys::PageRange pages = qv::sys::Pages(address, size);
  if (qv::os::UnlockMemory(pages.start, pages.length) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  return 1;
}

namespace {

int32_t Protect(void* address, uint64_t size, int protection) {
  // As in FileMapSync, a zero size succeeds without a call.
  if (size == 0) return 1;
  const qv::sys::PageRange pages = qv::sys::Pages(address, size);
  if (qv::os::ProtectMemory(pages.start, pages.length, protection) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  return 1;
}

}  // namespace

QV_API int32_t MemoryProtect(void* address, uint64_t size, int32_t readOnly) {
  // Pages become read-only or read-write; neither choice adds execute.
  return Protect(address, size, readOnly != 0 ? PROT_READ : PROT_READ | PROT_WRITE);
}

QV_API int32_t MemoryDisable(void* address, uint64_t size) {
  // PROT_NONE makes any access to these pages fault until they are protected again.
  return Protect(address, size, PROT_NONE);
}

QV_API void MemoryPrefetch(const void* /*address*/, uint64_t /*size*/) {}

QV_API int32_t MemoryAdvise(void* /*address*/, uint64_t /*size*/, int32_t /*advice*/) {
  return 1;
}
