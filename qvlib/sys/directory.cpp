// Directories: creation of directory chains, enumeration through callbacks
// and the removal of a directory's files or whole contents.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/directory.h>
#include <qvlib/error.h>
#include <qvlib/memory.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/internal.h"
#include "base/internal.h"
#include "sys/internal.h"

// Any change to the record's fields that alters its size stops the build here.
static_assert(sizeof(DirectoryEnumerateRecord) == 680, "the enumeration record is 680 bytes");

namespace qv::sys {

// One byte beyond count is reserved so that a later Terminate fits without growing the array, but
// only count is added to the array's count. Widening to uint64_t keeps count + 1 from wrapping,
// and memcpy is skipped for zero bytes, so bytes may then be null.
void AppendBytes(UByteArray* array, const void* bytes, size_t count) {
  uint8_t* out = ArrayReserve(array, uint64_t{count} + 1, QV_SOURCE, __LINE__);
  if (count > 0) std::memcpy(out, bytes, count);
  array->count += static_cast<uint32_t>(count);
}

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Keeps a NUL after the array's bytes, not counted.
void Terminate(UByteArray* array) {
  *ArrayReserve(array, 1, QV_SOURCE, __LINE__) = 0;
}

// One code unit in the library's UTF-8: 1 to 3 bytes, each unit on its own.
void AppendUnitUtf8(UByteArray* array, uint32_t unit) {
  // This handles units up to 0xFFFF. For example, unit 0xE9 becomes 0xC0|(0xE9>>6) = 0xC3, then
  // 0x80|(0xE9&0x3F) = 0xA9, giving two bytes.
  uint8_t bytes[3];
  size_t count;
  if (unit < 0x80) {
    bytes[0] = static_cast<uint8_t>(unit);
    count = 1;
  } else if (unit < 0x800) {
    bytes[0] = static_cast<uint8_t>(0xC0 | (unit >> 6));
    bytes[1] = static_cast<uint8_t>(0x80 | (unit & 0x3F));
    count = 2;
  } else {
    bytes[0] = static_cast<uint8_t>(0xE0 | (unit >> 12));
    bytes[1] = static_cast<uint8_t>(0x80 | ((unit >> 6) & 0x3F));
    bytes[2] = static_cast<uint8_t>(0x80 | (unit & 0x3F));
    count = 3;
  }
  AppendBytes(array, bytes, count);
}

// Only the low 16 bits of unit are kept.
void AppendUnit(DirectoryUnitArray* array, uint32_t unit) {
  ArrayAppend(array, static_cast<uint16_t>(unit));
}

// Decodes the library's UTF-8 (already checked: 1- to 3-byte sequences).
void DecodeLibraryUtf8(const char* text, DirectoryUnitArray* out) {
  // Any lead byte below 0xE0 that is not ASCII is read as a 2-byte sequence, and every other lead
  // byte as a 3-byte one. Continuation bytes are not checked, which is why the text must have
  // passed CheckUtf8 first. For example, 0xC3 0xA9 gives (0x03<<6)|0x29 = 0xE9.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  while (*p != 0) {
    uint32_t unit;
    if (*p < 0x80) {
      unit = *p++;
    } else if (*p < 0xE0) {
      unit = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
      p += 2;
    } else {
      unit = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      p += 3;
    }
    AppendUnit(out, unit);
  }
}

// Checks UTF-8 text as a path would (Path::Build), without keeping it.
bool CheckUtf8(const char* text) {
  // Empty text passes at once, with no Path built.
  if (*text == 0) return true;
  Path check;
  return check.Build(nullptr, text);
}

// The saved values are reported by DirectoryEnumerateEnd. A nonzero value marks a failure, and a
// platform value of 0 leaves the last error as it was.
void SaveError(DirectoryEnumerateRecord* record, int value, uint32_t platform) {
  record->savedErrno = value;
  record->savedPlatformError = platform;
}

// ---- creation ---------------------------------------------------------------------------

bool IsDirectory(const char* path) {
  // stat follows links, so a link to a directory counts as a directory.
  struct stat info;
  return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir that counts an existing entry (or an existing directory behind
// another failure) as done. 0, or the failure's errno value.
int MakeOne(const char* path) {
  if (os::MakeDirectory(path, 0777) == 0) return 0;
  const int e = errno;
  // An entry that already exists counts as made, even if it is a file. The IsDirectory test also
  // covers errors other than EEXIST that mkdir can give for a directory that already exists.
  if (e == EEXIST || IsDirectory(path)) return 0;
  return e;
}

// The path is copied and each backslash becomes a slash. errno is saved at the start and restored
// on failure, so the reason travels only in os::lastError.
int32_t CreateBuilt(const Path& built, int32_t recursive) {
  const int savedErrno = errno;
  const size_t length = built.Length();
  char* path = static_cast<char*>(Allocate(length + 1, nullptr));
  // The loop runs to length inclusive so the copy keeps its NUL.
  for (size_t i = 0; i <= length; ++i) {
    const char c = built.Text()[i];
    path[i] = c == '\\' ? '/' : c;
  }
  // The root, never created: the leading run of separators.
  size_t root = 0;
  while (path[root] == '/') ++root;
  // Trailing separators are cut, so "a/b//" is handled as "a/b". For "/", end stays at 1 and
  // MakeOne("/") counts the existing root as done.
  size_t end = length;
  while (end > root && path[end - 1] == '/') --end;
  path[end] = 0;
  int failure = 0;
  if (recursive != 0) {
    for (size_t i = root; i < end && failure == 0; ++i) {
      if (path[i] != '/' || path[i - 1] == '/') continue;
      path[i] = 0;
      failure = MakeOne(path);
      path[i] = '/';
    }
  }
  // An empty path leaves end at 0, so nothing is made and the result is 1.
  if (failure == 0 && end > 0) failure = MakeOne(path);
  UnAllocate(path);
  if (failure != 0) {
    os::lastError = static_cast<uint32_t>(failure);
    errno = savedErrno;
    return 0;
  }
  return 1;
}

}  // namespace
}  // namespace qv::sys

using qv::sys::Path;
namespace os = qv::os;

QV_API int32_t DirectoryCreate(const char* directory, const char* name, int32_t recursive) {
  Path path;
  // An empty directory means the current one, so name is taken relative to "."; a null directory
  // is passed on unchanged.
  if (directory != nullptr && directory[0] == 0) directory = ".";
  if (!path.Build(directory, name)) {
    qv::os::lastError = EINVAL;
    return 0;
  }
  return qv::sys::CreateBuilt(path, recursive);
}

QV_API int32_t DirectoryCreateUCS2(const uint16_t* directory, uint32_t directoryLength,
                                   const uint16_t* name, uint32_t nameLength, int32_t recursive) {
  // kDot has no terminator, because its length travels with it.
  static const uint16_t kDot[] = {'.'};
  if (directory != nullptr && directoryLength == 0) directory = kDot, directoryLength = 1;
  Path path;
  if (!path.BuildUcs2(directory, directoryLength, name, nameLength)) {
    qv::os::lastError = EINVAL;
    return 0;
  }
  return qv::sys::CreateBuilt(path, recursive);
}

// ---- enumeration ------------------------------------------------------------------------

QV_API DirectoryEnumerateRecord* DirectoryEnumerateNew(void) {
  // Start sets every field that Next and End read, so it must run before either of them.
  return static_cast<DirectoryEnumerateRecord*>(Allocate(sizeof(DirectoryEnumerateRecord), nullptr));
}

QV_API void DirectoryEnumerateFree(DirectoryEnumerateRecord* record) {
  if (record != nullptr) UnAllocate(record);
}

// record->text holds the UTF-8 prefix and record->path the UCS-2 prefix. Both arrays are
// initialised before any failure can return, so End can always be called afterwards, and Walk
// always calls it. A failed Start returns 0 with the error saved in the record.
QV_API int32_t DirectoryEnumerateStart(DirectoryEnumerateRecord* record, const char* directory,
                                       DirectoryCallback callback, const uint16_t* directoryUCS2,
                                       uint32_t lengthUCS2, DirectoryCallbackUCS2 callbackUCS2,
                                       void* argument, int32_t fullPath) {
  using namespace qv::sys;
  QV_ASSERT(directoryUCS2 != nullptr || directory != nullptr);
  record->callback = callback;
  record->callbackUCS2 = callbackUCS2;
  record->argument = argument;
  record->fullPath = fullPath;
  record->savedErrno = 0;
  record->savedPlatformError = 0;
  ArrayInit(&record->path);
  ArrayInit(&record->text);
  record->prefixLength = 0;
  record->prefixUnits = 0;
  record->search = nullptr;
  record->firstEntry = 0;

  // The directory as the kernel takes it, and its prefix in the form the
  // callback gets.
  Path open;
  bool built;
  if (directoryUCS2 != nullptr) {
    built = lengthUCS2 == 0 || open.BuildUcs2(nullptr, 0, directoryUCS2, lengthUCS2);
    if (built) {
      for (uint32_t i = 0; i < lengthUCS2; ++i) {
        AppendUnit(&record->path, directoryUCS2[i]);
        AppendUnitUtf8(&record->text, directoryUCS2[i]);
      }
    }
  } else {
    // CheckUtf8 comes first so that DecodeLibraryUtf8 sees only well-formed text. The UCS-2 prefix
    // is decoded only when a UCS-2 callback will use it.
    built = CheckUtf8(directory) && (directory[0] == 0 || open.Build(nullptr, directory));
    if (built) {
      AppendBytes(&record->text, directory, std::strlen(directory));
      if (callbackUCS2 != nullptr) DecodeLibraryUtf8(directory, &record->path);
    }
  }
  if (!built) {
    SaveError(record, EINVAL, 0);
    return 0;
  }
  // A '/' is added unless the prefix already ends in '/' or '\\', so "dir" becomes "dir/" and
  // names join it directly. An empty prefix stays empty.
  if (record->text.count > 0 && !IsSeparator(static_cast<char>(record->text.data[record->text.count - 1]))) {
    AppendBytes(&record->text, "/", 1);
    AppendUnit(&record->path, '/');
  }
  // Next cuts each array back to these lengths before it appends each name.
  record->prefixLength = record->text.count;
  record->prefixUnits = record->path.count;

  // O_DIRECTORY makes a non-directory fail with ENOTDIR.
  const int descriptor = os::Open(open.Length() == 0 ? "." : open.Text(), O_RDONLY | O_DIRECTORY);
  DIR* search = descriptor >= 0 ? ::fdopendir(descriptor) : nullptr;
  if (search == nullptr) {
    const int e = errno;
    // When only fdopendir fails, the descriptor it did not take over is closed here, and errno was
    // read before that close.
    if (descriptor >= 0) os::CloseQuietly(descriptor);
    // A missing path and a non-directory are both reported as ENOENT. Every other error saves -1
    // together with the platform's value.
    if (e == ENOENT || e == ENOTDIR) {
      SaveError(record, ENOENT, ENOENT);
    } else {
      SaveError(record, -1, static_cast<uint32_t>(e));
    }
    return 0;
  }
  record->search = search;
  record->firstEntry = 1;
  return 1;
}

// The result is 1 to go on, or 0 at the end, on a read error, or when the callback returns 0. When
// both callbacks are set, the UCS-2 one wins. When neither is set, each entry is skipped and 1 is
// returned.
QV_API int32_t DirectoryEnumerateNext(DirectoryEnumerateRecord* record) {
  using namespace qv::sys;
  if (record->search == nullptr) return 0;
  DIR* search = static_cast<DIR*>(record->search);
  const dirent* entry;
  for (;;) {
    // errno is cleared because readdir returns null both at the end and on error, and only a
    // nonzero errno tells them apart.
    errno = 0;
    entry = ::readdir(search);
    record->firstEntry = 0;
    if (entry == nullptr) {
      if (errno != 0) SaveError(record, -1, static_cast<uint32_t>(errno));
      return 0;
    }
    const char* n = entry->d_name;
    QV_ASSERT(n[0] != '\0');
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    break;
  }
  const uint8_t* name = reinterpret_cast<const uint8_t*>(entry->d_name);
  const size_t length = std::strlen(entry->d_name);
  if (record->callbackUCS2 != nullptr) {
    DirectoryUnitArray* path = &record->path;
    // When fullPath is 0 the array is emptied, so the callback gets the bare name.
    path->count = record->fullPath != 0 ? record->prefixUnits : 0;
    DecodeDiskBytes(name, length, [path](uint32_t unit) { AppendUnit(path, unit); });
    return record->callbackUCS2(path->data, path->count, record->argument) != 0 ? 1 : 0;
  }
  if (record->callback != nullptr) {
    UByteArray* text = &record->text;
    text->count = record->fullPath != 0 ? record->prefixLength : 0;
    bool plain = true;
    // A name that is all ASCII is copied as it is. Any other name is decoded from the disk's bytes
    // and re-encoded as the library's UTF-8.
    for (size_t i = 0; i < length && plain; ++i) plain = name[i] < 0x80;
    if (plain) {
      AppendBytes(text, name, length);
    } else {
      DecodeDiskBytes(name, length, [text](uint32_t unit) { AppendUnitUtf8(text, unit); });
    }
    // The UTF-8 callback takes a C string and needs this NUL. The UCS-2 callback gets a count
    // instead, and its array is not terminated.
    Terminate(text);
    return record->callback(reinterpret_cast<const char*>(text->data), record->argument) != 0 ? 1
                                                                                                : 0;
  }
  return 1;
}

// A failed closedir gives 0. A saved error overrides everything: os::lastError is set when a
// platform value was saved, errno takes the saved value, and the result is 0.
QV_API int32_t DirectoryEnumerateEnd(DirectoryEnumerateRecord* record) {
  ArrayFree(&record->path);
  ArrayFree(&record->text);
  int32_t result = 1;
  if (record->search != nullptr) {
    if (::closedir(static_cast<DIR*>(record->search)) != 0) {
      QV_FAIL_ERRNO();
      result = 0;
    }
    record->search = nullptr;
  }
  if (record->savedErrno != 0) {
    if (record->savedPlatformError != 0) qv::os::lastError = record->savedPlatformError;
    errno = record->savedErrno;
    return 0;
  }
  return result;
}

namespace {

// The record lives on the stack. End runs even when Start fails, so a saved error still reaches
// the caller, and Walk returns End's result.
int32_t Walk(const char* directory, DirectoryCallback callback, const uint16_t* directoryUCS2,
             uint32_t length, DirectoryCallbackUCS2 callbackUCS2, void* argument, int32_t full) {
  DirectoryEnumerateRecord record;
  if (DirectoryEnumerateStart(&record, directory, callback, directoryUCS2, length, callbackUCS2,
                              argument, full) != 0) {
    while (DirectoryEnumerateNext(&record) != 0) {
    }
  }
  return DirectoryEnumerateEnd(&record);
}

}  // namespace

QV_API int32_t DirectoryEnumerate(const char* directory, DirectoryCallback callback,
                                  void* argument) {
  return Walk(directory, callback, nullptr, 0, nullptr, argument, 1);
}

QV_API int32_t DirectoryEnumerateRelative(const char* directory, DirectoryCallback callback,
                                          void* argument) {
  return Walk(directory, callback, nullptr, 0, nullptr, argument, 0);
}

QV_API int32_t DirectoryEnumerateUCS2(const uint16_t* directory, uint32_t length,
                                      DirectoryCallbackUCS2 callback, void* argument) {
  static const uint16_t kEmpty[] = {0};
  // A null directory becomes kEmpty so that Start takes the UCS-2 route; with a length of 0 it
  // lists the current directory.
  return Walk(nullptr, nullptr, directory != nullptr ? directory : kEmpty, length, callback,
              argument, 1);
}

QV_API int32_t DirectoryEnumerateRelativeUCS2(const uint16_t* directory, uint32_t length,
                                              DirectoryCallbackUCS2 callback, void* argument) {
  static const uint16_t kEmpty[] = {0};
  return Walk(nullptr, nullptr, directory != nullptr ? directory : kEmpty, length, callback,
              argument, 0);
}

// ---- removal ----------------------------------------------------------------------------

namespace qv::sys {
namespace {

// Opens a directory for removal, relative to parent (or AT_FDCWD), never
// through a symbolic link below the top. A stream, or NULL with errno.
DIR* OpenForRemoval(int parent, const char* name, bool top) {
  // Only the top may be a link. Below it, O_NOFOLLOW makes a link fail to open, so the removal
  // never descends through one.
  const int flags = O_RDONLY | O_DIRECTORY | (top ? 0 : O_NOFOLLOW);
  const int descriptor = qv::os::OpenAt(parent, name, flags);
  if (descriptor < 0) return nullptr;
  DIR* stream = ::fdopendir(descriptor);
  if (stream == nullptr) {
    // The preserver keeps fdopendir's errno intact across the close.
    qv::os::ErrorPreserver keep;
    qv::os::CloseQuietly(descriptor);
  }
  return stream;
}

// Walks the entries of an open directory, "." and ".." left out: each(name)
// returns 0 to go on or an errno value to stop with. 0, or the value.
template <typename Each>
int ForEachEntry(DIR* stream, Each each) {
  for (;;) {
    // errno is cleared so that a null from readdir with errno still 0 is the end, and 0 is
    // returned.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) return errno;
    const char* n = entry->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    const int e = each(n);
    if (e != 0) return e;
  }
}

// Removes everything below the open directory stream; path names it for
// the log. 0, or the errno value of the first failure (-1 for a failed
// delete of a file, its system error pending). The walk stops there: what
// was removed is gone, and every directory that still holds something
// stays in place.
int RemoveBelow(DIR* stream, UByteArray* path) {
  // Every *At call is relative to this stream's descriptor, so each name resolves inside the
  // directory being emptied. The walk is depth-first: a subdirectory is emptied, closed and only
  // then removed with AT_REMOVEDIR.
  const int parent = ::dirfd(stream);
  const uint32_t base = path->count;
  return ForEachEntry(stream, [&](const char* name) -> int {
    // Each entry starts from the directory's own path, so an entry after a subdirectory does not
    // inherit that subdirectory's name.
    path->count = base;
    AppendBytes(path, "/", 1);
    AppendBytes(path, name, std::strlen(name));
    Terminate(path);
    struct stat info;
    // AT_SYMLINK_NOFOLLOW makes a link to a directory count as a non-directory, so it is unlinked
    // rather than entered.
    if (qv::os::StatusAt(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(info.st_mode)) {
      DIR* child = OpenForRemoval(parent, name, false);
      if (child == nullptr) return errno;
      int e = RemoveBelow(child, path);
      ::closedir(child);
      // The child's name is cut off again before the rmdir, because path serves only the log.
      path->count = base;
      if (e == 0 && qv::os::UnlinkAt(parent, name, AT_REMOVEDIR) != 0) e = errno;
      return e;
    }
    if (qv::os::UnlinkAt(parent, name, 0) != 0) {
      // Reported as the system's error (errno -1), which the log line shows.
      QV_FAIL_ERRNO();
      QV_LOG_IN("RemoveDirEntry", QV_LEVEL_NOTICE, "Unlink failed %s %s", path->data,
                QVErrorMessage());
      return -1;
    }
    return 0;
  });
}

// Opens the caller's directory (the one name that may be a link the caller
// chose) for a removal. A stream, or NULL with errno (EINVAL: malformed).
DIR* OpenTop(const char* directory) {
  Path path;
  if (!path.Build(nullptr, directory)) return nullptr;
  return OpenForRemoval(AT_FDCWD, path.Text(), true);
}

}  // namespace
}  // namespace qv::sys

// Only regular files directly inside the directory are unlinked, and links are not followed.
// Subdirectories, links and every other kind of entry stay.
QV_API int32_t DirectoryRemoveFiles(const char* directory) {
  DIR* stream = qv::sys::OpenTop(directory);
  // ENOTDIR is turned into a runtime failure with ENOENT. Any other open failure returns 0 with
  // errno as the open left it.
  if (stream == nullptr) return errno == ENOTDIR ? (QV_FAIL_RUNTIME(ENOENT), 0) : 0;
  const int parent = ::dirfd(stream);
  const int e = qv::sys::ForEachEntry(stream, [parent](const char* name) -> int {
    struct stat info;
    if (qv::os::StatusAt(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISREG(info.st_mode)) return 0;
    return qv::os::UnlinkAt(parent, name, 0) != 0 ? errno : 0;
  });
  ::closedir(stream);
  if (e != 0) {
    // errno is set only after closedir, so the close cannot overwrite the first failure's value.
    errno = e;
    return 0;
  }
  return 1;
}

// The directory itself stays and only what is inside it goes.
QV_API int32_t DirectoryRemoveContents(const char* directory) {
  DIR* stream = qv::sys::OpenTop(directory);
  if (stream == nullptr) return errno == ENOTDIR ? (QV_FAIL_RUNTIME(ENOENT), 0) : 0;
  UByteArray path = {};
  // The path is used only for log lines, and RemoveBelow terminates it before any log line is
  // written.
  qv::sys::AppendBytes(&path, directory, std::strlen(directory));
  while (path.count > 1 && path.data[path.count - 1] == '/') --path.count;
  const int e = qv::sys::RemoveBelow(stream, &path);
  ArrayFree(&path);
  ::closedir(stream);
  if (e != 0) {
    // As in DirectoryRemoveFiles, errno is set after closedir so that the first failure's value
    // survives.
    errno = e;
    return 0;
  }
  return 1;
}
