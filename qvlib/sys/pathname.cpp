// Path texts: absolute tests and resolution, the temporary directory, path
// lists and the searches along them.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/directory.h>
#include <qvlib/error.h>
#include <qvlib/memory.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/internal.h"
#include "sys/internal.h"

namespace qv::sys {
namespace {

// The longest path text a resolution gives, NUL included.
constexpr size_t kResolvedSize = 261;

// Both '/' and '\\' count as component separators.
template <typename C>
bool IsSeparator(C c) { return c == '/' || c == '\\'; }
// Both ';' and ':' split a list, so "a:b;c" has three elements.
bool IsListSeparator(char c) { return c == ';' || c == ':'; }

void SetBytes(UByteArray* array, const char* bytes, size_t count) {
  // Grows only when the bytes and the NUL exceed the capacity. The count stored excludes the NUL.
  if (count + 1 > array->capacity) {
    const uint64_t size = ArrayNextSize(array->capacity, count + 1, 0x7fffffff);
    ArrayGrowExact_(reinterpret_cast<Array*>(array), static_cast<uint32_t>(size), 1, __FILE__,
                    __LINE__);
  }
  std::memcpy(array->data, bytes, count);
  array->data[count] = 0;
  array->count = static_cast<uint32_t>(count);
}

// Keeps the buffer, and writes a NUL only if one was allocated.
void Empty(UByteArray* array) {
  array->count = 0;
  if (array->data != nullptr) array->data[0] = 0;
}

// Folds "." and ".." components and repeated separators of an absolute
// path text (bytes or units) into out (size elements, NUL included). false
// if it does not fit.
template <typename C>
bool Fold(const C* path, C* out, size_t size) {
  // length counts the elements already written to out, which is built as "/part/part".
  size_t length = 0;
  const C* p = path;
  while (*p != 0) {
    while (IsSeparator(*p)) ++p;
    const C* start = p;
    while (*p != 0 && !IsSeparator(*p)) ++p;
    const size_t part = static_cast<size_t>(p - start);
    // Empty parts, which come from leading or repeated separators, and "." parts are skipped.
    if (part == 0 || (part == 1 && start[0] == '.')) continue;
    if (part == 2 && start[0] == '.' && start[1] == '.') {
      while (length > 0 && out[length - 1] != '/') --length;
      if (length > 0) --length;  // the separator before the dropped part
      continue;
    }
    // Needs room for the separator, the part and the final NUL.
    if (length + 1 + part + 1 > size) return false;
    out[length++] = '/';
    std::memcpy(out + length, start, part * sizeof(C));
    length += part;
  }
  // A path that folds away entirely, such as "/./..", becomes "/".
  if (length == 0) {
    if (size < 2) return false;
    out[length++] = '/';
  }
  out[length] = 0;
  return true;
}

bool Exists(const char* path) {
  Path built;
  if (!built.Build(nullptr, path)) return false;
  struct stat info;
  // stat follows symbolic links. The lstat fallback also counts a link whose target is missing as
  // existing.
  if (::stat(built.Text(), &info) == 0 || ::lstat(built.Text(), &info) == 0) return true;
  QV_FAIL_ERRNO();
  return false;
}

// Walks the non-empty elements of a list: each(element, length) returns
// false to stop.
template <typename Each>
void ForEachElement(const char* list, Each each) {
  const char* p = list;
  // Runs of separators are skipped, so each never sees an empty element. For example, "::a" yields
  // only "a".
  while (*p != 0) {
    while (IsListSeparator(*p)) ++p;
    const char* start = p;
    while (*p != 0 && !IsListSeparator(*p)) ++p;
    if (p > start && !each(start, static_cast<size_t>(p - start))) return;
  }
}

}  // namespace
}  // namespace qv::sys

QV_API int32_t FileExists(const char* path) {
  // A null or empty path reports ENOENT and returns 0 without touching the filesystem.
  if (path == nullptr || path[0] == 0) {
    QV_FAIL_SYSTEM(ENOENT);
    return 0;
  }
  return qv::sys::Exists(path) ? 1 : 0;
}

// Appends after the array's current count rather than replacing. An unset or empty TMPDIR means
// "/tmp".
QV_API int32_t AppendTemporaryDirectory(UByteArray* array) {
  const char* directory = std::getenv("TMPDIR");
  if (directory == nullptr || directory[0] == 0) directory = "/tmp";
  size_t length = std::strlen(directory);
  while (length > 1 && directory[length - 1] == '/') --length;
  const bool root = length == 1 && directory[0] == '/';
  const uint32_t start = array->count;
  // Two extra bytes hold the added '/' and the NUL.
  const size_t need = start + length + 2;
  if (need > array->capacity) {
    const uint64_t size = ArrayNextSize(array->capacity, need, 0x7fffffff);
    ArrayGrowExact_(reinterpret_cast<Array*>(array), static_cast<uint32_t>(size), 1, __FILE__,
                    __LINE__);
  }
  std::memcpy(array->data + start, directory, length);
  array->count = static_cast<uint32_t>(start + length);
  if (!root) array->data[array->count++] = '/';
  array->data[array->count] = 0;
  return 1;
}

// Only a leading '/' makes a path absolute; a leading backslash does not.
QV_API int32_t PathIsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

QV_API int32_t PathIsAbsoluteUCS2(const uint16_t* path, uint32_t length) {
  return path != nullptr && length > 0 && path[0] == '/';
}

QV_API int32_t PathMakeAbsolute(UByteArray* array, const char* path) {
  using qv::sys::kResolvedSize;
  // An absolute path is copied unchanged, with no folding of "." or "..". A relative path is
  // joined to the current directory and folded.
  if (PathIsAbsolute(path)) {
    qv::sys::SetBytes(array, path, std::strlen(path));
    return 1;
  }
  char current[PATH_MAX];
  if (::getcwd(current, sizeof(current)) == nullptr) {
    QV_FAIL_ERRNO();
    return 0;
  }
  const size_t currentLength = std::strlen(current);
  const size_t pathLength = std::strlen(path);
  // Two extra bytes hold the joining '/' and the NUL, which the second copy brings over from path.
  char* joined = static_cast<char*>(Allocate(currentLength + pathLength + 2, nullptr));
  std::memcpy(joined, current, currentLength);
  joined[currentLength] = '/';
  std::memcpy(joined + currentLength + 1, path, pathLength + 1);
  char folded[kResolvedSize];
  // The fold limit is kResolvedSize, 260 characters plus the NUL. A longer result fails with
  // ENAMETOOLONG, even though getcwd can return up to PATH_MAX.
  const bool fits = qv::sys::Fold(joined, folded, sizeof(folded));
  UnAllocate(joined);
  if (!fits) {
    QV_FAIL_RUNTIME(ENAMETOOLONG);
    return 0;
  }
  qv::sys::SetBytes(array, folded, std::strlen(folded));
  return 1;
}

QV_API int32_t PathMakeAbsoluteUCS2(DirectoryUnitArray* array, const uint16_t* path,
                                    uint32_t length) {
  using qv::sys::kResolvedSize;
  // Grows the unit array using an element size of 2 bytes.
  auto reserve = [array](uint32_t need) {
    if (need > array->capacity) {
      const uint64_t size = ArrayNextSize(array->capacity, need, 0x7fffffff);
      ArrayGrowExact_(reinterpret_cast<Array*>(array), static_cast<uint32_t>(size), 2, __FILE__,
                      __LINE__);
    }
  };
  // An absolute path is copied as given, without a terminating unit. The folded branch below does
  // store one after count.
  if (PathIsAbsoluteUCS2(path, length)) {
    reserve(length);
    if (length > 0) std::memcpy(array->data, path, length * sizeof(uint16_t));
    array->count = length;
    return 1;
  }
  char current[PATH_MAX];
  if (::getcwd(current, sizeof(current)) == nullptr) {
    QV_FAIL_ERRNO();
    return 0;
  }
  // The current directory's bytes as units, then the path.
  DirectoryUnitArray joined = {};
  // The current directory's bytes are turned into units one by one through DecodeDiskBytes.
  qv::sys::DecodeDiskBytes(reinterpret_cast<const uint8_t*>(current), std::strlen(current),
                           [&joined](uint32_t unit) {
                             ArrayAppend(&joined, static_cast<uint16_t>(unit));
                           });
  ArrayAppend(&joined, static_cast<uint16_t>('/'));
  for (uint32_t i = 0; i < length; ++i) ArrayAppend(&joined, path[i]);
  // Fold stops at a zero unit, so one is added at the end.
  ArrayAppend(&joined, static_cast<uint16_t>(0));
  uint16_t folded[kResolvedSize];
  const bool fits = qv::sys::Fold(joined.data, folded, kResolvedSize);
  ArrayFree(&joined);
  if (!fits) {
    QV_FAIL_RUNTIME(ENAMETOOLONG);
    return 0;
  }
  uint32_t count = 0;
  while (folded[count] != 0) ++count;
  // count + 1 units are reserved, so the terminating zero is copied too.
  reserve(count + 1);
  std::memcpy(array->data, folded, (count + 1) * sizeof(uint16_t));
  array->count = count;
  return 1;
}

// Each non-empty element is passed as its own NUL-terminated text. A callback result of 0 stops
// the walk.
QV_API void PathListEnumerate(const char* list,
                              int32_t (*callback)(void* argument, const char* element),
                              void* argument) {
  if (list == nullptr) return;
  char scratch[4096];
  char* heap = nullptr;
  qv::sys::ForEachElement(list, [&](const char* element, size_t length) {
    char* buffer = scratch;
    if (length + 1 > sizeof(scratch)) {
      // The heap buffer is handed back to Allocate for each later long element, and it is freed
      // once after the walk.
      heap = static_cast<char*>(Allocate(length + 1, heap));
      buffer = heap;
    }
    std::memcpy(buffer, element, length);
    // One trailing separator goes, unless it is the whole element (the root).
    if (length > 1 && qv::sys::IsSeparator(buffer[length - 1])) --length;
    buffer[length] = 0;
    return callback(argument, buffer) != 0;
  });
  if (heap != nullptr) UnAllocate(heap);
}

// Both the binary and the library search use the PATH variable.
QV_API const char* PathGetBinaryPathVariable(void) { return "PATH"; }
QV_API const char* PathGetLibraryPathVariable(void) { return "PATH"; }

namespace qv::sys {
namespace {

// Searches name along the list's elements only: 1 with the candidate in
// array, else 0 with the array untouched.
bool FindAlong(const char* list, UByteArray* array, const char* name) {
  const size_t nameLength = std::strlen(name);
  bool found = false;
  ForEachElement(list, [&](const char* element, size_t length) {
    // ForEachElement never passes an empty element, so element[length - 1] is in range.
    const bool separator = IsSeparator(element[length - 1]);
    // The '/' is added only when the element does not already end in a separator. For example,
    // "bin" and "x" give "bin/x" (5 bytes).
    const size_t total = length + (separator ? 0 : 1) + nameLength;
    char* candidate = static_cast<char*>(Allocate(total + 1, nullptr));
    std::memcpy(candidate, element, length);
    if (!separator) candidate[length] = '/';
    std::memcpy(candidate + total - nameLength, name, nameLength + 1);
    if (Exists(candidate)) {
      SetBytes(array, candidate, total);
      found = true;
    }
    UnAllocate(candidate);
    // Returning false after the first hit stops the walk, so the first existing candidate along
    // the list wins.
    return !found;
  });
  return found;
}

}  // namespace
}  // namespace qv::sys

QV_API int32_t PathFindInList(const char* list, UByteArray* array, const char* name) {
  using namespace qv::sys;
  // An empty or missing list returns 0 at once, even for an absolute name, and leaves the array
  // unchanged.
  if (list == nullptr || list[0] == 0) return 0;
  if (PathIsAbsolute(name)) {
    // The array holds an absolute name whether or not it exists; the result tells which.
    SetBytes(array, name, std::strlen(name));
    return FileExists(name);
  }
  if (FindAlong(list, array, name)) return 1;
  // Last, the name is tried relative to the current directory. PathMakeAbsolute overwrites the
  // array, which is emptied if that candidate is missing too.
  if (PathMakeAbsolute(array, name) != 0 && Exists(reinterpret_cast<const char*>(array->data))) {
    return 1;
  }
  Empty(array);
  return 0;
}

QV_API int32_t PathFindInQVResources(UByteArray* array, const char* name) {
  const char* list = std::getenv("QVRESOURCEPATH");
  // The resource list must be set and non-empty, otherwise the call reports an error and returns
  // 0.
  if (list == nullptr || list[0] == 0) {
    QV_RETHROW("can not get resource path");
    return 0;
  }
  return PathFindInList(list, array, name);
}

QV_API int32_t PathFindExecutable(UByteArray* array, const char* name) {
  using namespace qv::sys;
  if (PathIsAbsolute(name)) {
    SetBytes(array, name, std::strlen(name));
    return FileExists(name);
  }
  // Along PATH only: a program is never picked from the current directory
  // merely because the process stands there.
  const char* list = std::getenv(PathGetBinaryPathVariable());
  if (list != nullptr && list[0] != 0 && FindAlong(list, array, name)) return 1;
  // Beside the running program.
  char self[259];
  // readlink adds no NUL. A result that fills the whole buffer may be cut short, so it is rejected
  // along with results of 0 or 1 byte.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self));
  if (length <= 1 || length >= static_cast<ssize_t>(sizeof(self))) {
    Empty(array);
    return 0;
  }
  self[length] = 0;
  char* slash = std::strrchr(self, '/');
  if (slash == nullptr) {
    Empty(array);
    return 0;
  }
  // The directory length includes its trailing '/'.
  const size_t directoryLength = static_cast<size_t>(slash - self) + 1;
  const size_t nameLength = std::strlen(name);
  char* candidate = static_cast<char*>(Allocate(directoryLength + nameLength + 1, nullptr));
  std::memcpy(candidate, self, directoryLength);
  std::memcpy(candidate + directoryLength, name, nameLength + 1);
  // The array keeps the candidate beside the program even when it does not exist; only the result
  // says whether it does.
  SetBytes(array, candidate, directoryLength + nameLength);
  UnAllocate(candidate);
  return Exists(reinterpret_cast<const char*>(array->data)) ? 1 : 0;
}
