// Paths: the library's UTF-8 and UCS-2 path texts turned into the bytes the
// kernel takes, and the small file helpers every family shares.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/memory.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "sys/internal.h"
#include "text/internal.h"

namespace qv::sys {
namespace {

// Bytes of a NUL-terminated text, for the UTF-8 decoder; the NUL is its end.
struct TextSource {
  // Cursor into the text. Next returns kUtf8End at the NUL without advancing, so every later Next
  // also returns the end.
  const uint8_t* at;
  int32_t Next() { return *at == 0 ? kUtf8End : *at++; }
  // Back undoes one Next by stepping one byte back. Unread changes nothing, because the bytes stay
  // where they are in the text.
  void Back(int32_t) { --at; }
  void Unread(const uint8_t*, uint32_t) {}
};

// The UTF-16 high half (0xD800–0xDBFF) and low half (0xDC00–0xDFFF) of a surrogate pair.
bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

// Only a grown buffer is freed; the inline buffer is part of the object.
Path::~Path() {
  if (data_ != inline_) UnAllocate(data_);
}

// Resets to an empty text in the inline buffer, drops any held high surrogate and reports EINVAL.
// It returns false so that callers can write "return Fail()".
bool Path::Fail() {
  if (data_ != inline_) UnAllocate(data_);
  data_ = inline_;
  inline_[0] = 0;
  length_ = 0;
  capacity_ = sizeof(inline_);
  pendingHigh_ = 0;
  QV_FAIL_INVALID();
  return false;
}

void Path::PutBytes(const uint8_t* bytes, size_t count) {
  // One byte more for the NUL that always follows.
  if (length_ + count + 1 > capacity_) {
    // Doubles from the current capacity until the text, the new bytes and the NUL fit. For
    // example, capacity 16, length 10 and count 20 need 31 bytes, so the capacity becomes 32.
    size_t capacity = capacity_ * 2;
    while (capacity < length_ + count + 1) capacity *= 2;
    char* grown;
    // The inline bytes are copied by hand. A grown buffer is instead handed to Allocate as the
    // existing block.
    if (data_ == inline_) {
      grown = static_cast<char*>(Allocate(capacity, nullptr));
      std::memcpy(grown, inline_, length_);
    } else {
      grown = static_cast<char*>(Allocate(capacity, data_));
    }
    data_ = grown;
    capacity_ = capacity;
  }
  std::memcpy(data_ + length_, bytes, count);
  length_ += count;
  data_[length_] = 0;
}

// A high surrogate held back with no low half after it is written as the UTF-8 form of that lone
// value.
void Path::FlushUnit() {
  if (pendingHigh_ == 0) return;
  uint8_t bytes[4];
  PutBytes(bytes, static_cast<size_t>(EncodeUtf8(bytes, pendingHigh_) - bytes));
  pendingHigh_ = 0;
}

void Path::PutUnit(uint32_t unit) {
  uint8_t bytes[4];
  if (pendingHigh_ != 0 && IsLowSurrogate(unit)) {
    // Joins a held high half and this low half into one code point. For example, 0xD83D and 0xDE00
    // give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    const uint32_t c = 0x10000 + ((pendingHigh_ - 0xD800) << 10) + (unit - 0xDC00);
    pendingHigh_ = 0;
    PutBytes(bytes, static_cast<size_t>(EncodeUtf8(bytes, c) - bytes));
    return;
  }
  // A held high half that this unit does not complete is written out first, on its own.
  FlushUnit();
  if (IsHighSurrogate(unit)) {
    pendingHigh_ = unit;
  } else if (unit >= 0xDC80 && unit <= 0xDCFF) {
    // A byte that was not UTF-8 on disk, carried through as a lone surrogate.
    bytes[0] = static_cast<uint8_t>(unit - 0xDC00);
    // For example, unit 0xDC80 becomes the single byte 0x80.
    PutBytes(bytes, 1);
  } else {
    PutBytes(bytes, static_cast<size_t>(EncodeUtf8(bytes, unit) - bytes));
  }
}

// Keeps the current buffer and its capacity. Only the length and the held surrogate are cleared.
void Path::Assign(const char* bytes) {
  length_ = 0;
  data_[0] = 0;
  pendingHigh_ = 0;
  AppendRaw(bytes);
}

void Path::AppendRaw(const char* bytes) {
  PutBytes(reinterpret_cast<const uint8_t*>(bytes), std::strlen(bytes));
}

bool Path::AppendUtf8(const char* text) {
  // Plain ASCII, the common case, is copied as it is.
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* start = p;
  while (*p != 0 && *p < 0x80) ++p;
  PutBytes(start, static_cast<size_t>(p - start));
  // Decoding starts at the first non-ASCII byte, after the ASCII prefix has been copied in one
  // piece.
  TextSource in{p};
  for (;;) {
    const int32_t c = DecodeUtf8<false>(in);
    if (c == kUtf8End) break;
    // A negative value other than the end marks bytes that are not valid UTF-8. The bytes appended
    // so far stay; the caller decides whether to call Fail.
    if (c < 0) return false;
    // Decoded values go through PutUnit, so encoded surrogates in the input are paired, or turned
    // back into raw bytes, the same way as UCS-2 units.
    PutUnit(static_cast<uint32_t>(c));
  }
  FlushUnit();
  return true;
}

bool Path::AppendUnits(const uint16_t* units, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    // A zero unit would end the NUL-terminated path early, so it is rejected.
    if (units[i] == 0) return false;
    PutUnit(units[i]);
  }
  FlushUnit();
  return true;
}

bool Path::Build(const char* directory, const char* name) {
  length_ = 0;
  data_[0] = 0;
  if (name == nullptr) return Fail();
  if (directory != nullptr) {
    if (!AppendUtf8(directory)) return Fail();
    const uint8_t slash = '/';
    PutBytes(&slash, 1);
  }
  // Fail runs only when appending the name fails. It clears the partial text and supplies the
  // false result.
  return AppendUtf8(name) || Fail();
}

bool Path::BuildUcs2(const uint16_t* directory, uint32_t directoryLength, const uint16_t* name,
                     uint32_t nameLength) {
  length_ = 0;
  data_[0] = 0;
  // A null name is accepted only with length 0. With a directory, this gives the directory
  // followed by "/".
  if (name == nullptr && nameLength != 0) return Fail();
  if (directory != nullptr) {
    if (!AppendUnits(directory, directoryLength)) return Fail();
    const uint8_t slash = '/';
    PutBytes(&slash, 1);
  }
  return AppendUnits(name, nameLength) || Fail();
}

int OpenPath(const char* directory, const char* name, int flags, mode_t mode) {
  Path path;
  if (!path.Build(directory, name)) return -1;
  return os::Open(path.Text(), flags, mode);
}

// Pattern 1 advises sequential access and 2 random access; any other value gives no advice. errno
// is preserved, so a failed advice leaves the caller's error state as it was.
void AdviseAccess(int descriptor, int32_t pattern) {
  const int advice = pattern == 1   ? POSIX_FADV_SEQUENTIAL
                     : pattern == 2 ? POSIX_FADV_RANDOM
                                    : -1;
  if (advice < 0) return;
  os::ErrorPreserver preserve;
  posix_fadvise(descriptor, 0, 0, advice);
}

// The parent is taken up to the last '/'. For example, "a/b" gives "a", "/x" gives "/", and "x"
// with no slash gives ".".
int SyncParentDirectory(const char* path) {
  const char* slash = std::strrchr(path, '/');
  char local[512];
  const char* directory = ".";
  char* heap = nullptr;
  if (slash == path) {
    directory = "/";
  } else if (slash != nullptr) {
    const size_t n = static_cast<size_t>(slash - path);
    // Parents shorter than 512 bytes are copied to the stack; longer ones go to a heap copy that
    // is freed below.
    char* copy = n < sizeof(local) ? local : heap = static_cast<char*>(Allocate(n + 1, nullptr));
    std::memcpy(copy, path, n);
    copy[n] = 0;
    directory = copy;
  }
  int rc = -1;
  const int descriptor = os::Open(directory, O_RDONLY | O_DIRECTORY);
  if (descriptor >= 0) {
    rc = os::Sync(descriptor);
    // After a failed sync the descriptor is closed quietly, so the sync's error is the one
    // reported. Otherwise the close result becomes the result.
    if (rc != 0) {
      os::CloseQuietly(descriptor);
    } else {
      rc = os::Close(descriptor);
    }
  }
  if (heap != nullptr) {
    // Keeps errno from the sync or close across the free.
    os::ErrorPreserver preserve;
    UnAllocate(heap);
  }
  return rc;
}

}  // namespace qv::sys
