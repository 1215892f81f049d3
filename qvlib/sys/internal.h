// sys/internal.h - what the operating-system services offer each other and
// the subsystems above: the conversion of the library's UTF-8 (and UCS-2)
// paths into the bytes the kernel takes, and the file helpers that the
// files, directories and processes share.
#ifndef QVLIB_SYS_INTERNAL_H
#define QVLIB_SYS_INTERNAL_H

#include <qvlib/array.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace qv::sys {

// ---- byte arrays ------------------------------------------------------------------

// Appends count bytes, keeping room for one more byte (a NUL the caller may
// write) after them.
void AppendBytes(UByteArray* array, const void* bytes, size_t count);

// ---- paths ------------------------------------------------------------------------

// A path as the kernel takes it, built from the library's path texts.
//
// The library's paths are UTF-8 restricted to 1- to 3-byte sequences (code
// points up to U+FFFF, surrogate values included): a 4-byte lead, a stray
// continuation byte, a cut sequence or an overlong form makes the path
// malformed. The code units so read become bytes through one codec, so that
// UTF-8, UCS-2 and enumerated names round-trip:
//   - a high surrogate followed by a low one is the 4-byte UTF-8 of the pair;
//   - a lone U+DC80..U+DCFF is the raw byte 0x80..0xFF it stands for;
//   - any other unit is its 1- to 3-byte UTF-8 form.
// A NUL unit inside a counted (UCS-2) text is malformed too: a path cannot
// carry it, and cutting the path there would name another file.
//
// Build fails with errno EINVAL (nothing raised) for a malformed path or a
// missing name; the object then holds no path. Short paths live inside the
// object; longer ones on the heap, released with it.
class Path {
 public:
  Path() = default;
  ~Path();
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;

  // directory (may be NULL) + '/' + name, both UTF-8.
  bool Build(const char* directory, const char* name);
  // The same from UCS-2 units with their lengths (directory may be NULL).
  bool BuildUcs2(const uint16_t* directory, uint32_t directoryLength, const uint16_t* name,
                 uint32_t nameLength);

  // Kernel bytes taken as they are (a path built before, a generated
  // suffix): replace the path, or add to it.
  void Assign(const char* bytes);
  void AppendRaw(const char* bytes);

  const char* Text() const { return data_; }
  size_t Length() const { return length_; }

 private:
  bool AppendUtf8(const char* text);
  bool AppendUnits(const uint16_t* units, uint32_t count);
  // Takes one code unit; a high surrogate waits for the unit after it.
  void PutUnit(uint32_t unit);
  // Writes a high surrogate still waiting (at the end of a part).
  void FlushUnit();
  void PutBytes(const uint8_t* bytes, size_t count);
  bool Fail();

  uint32_t pendingHigh_ = 0;  // a high surrogate not yet written, or 0
  char inline_[512] = {};
  char* data_ = inline_;
  size_t length_ = 0;
  size_t capacity_ = sizeof(inline_);
};

// Opens a path given as directory (may be NULL) and UTF-8 name, always
// close-on-exec: the descriptor, or -1 with errno (EINVAL for a malformed
// path, else the open's own).
int OpenPath(const char* directory, const char* name, int flags, mode_t mode);

// Gives the kernel an access-pattern hint for an open descriptor: 1
// sequential, 2 random, anything else none. Hints are advice: a refused
// one is not an error.
void AdviseAccess(int descriptor, int32_t pattern);

// A whole file read into memory.
struct FileContents {
  char* data;   // the bytes (release with UnAllocate), NULL when size is 0
  size_t size;  // bytes read
};

// The most ReadFileContents takes: the size of the largest byte array.
constexpr size_t kMaxFileContents = ARRAY_MAX_SIZE;

// Reads the whole file given as directory (may be NULL) and UTF-8 name.
// Unlike a mapping, the copy stays whole when another process cuts the file
// short or rewrites it meanwhile: the text is one that the file held at
// some moment (a pass that sees the file change is read again, a few times
// at most). true with *contents set (size 0 for an empty file); false with
// errno as the open left it for a file that cannot be opened (EINVAL for a
// malformed path), else errno -1 with the last error: the read's own, EFBIG
// beyond kMaxFileContents bytes, EAGAIN for a file that changed during
// every pass.
bool ReadFileContents(const char* directory, const char* name, FileContents* contents);

// Makes the entry of path in its directory durable (fsync of the directory
// that holds it). 0, or -1 with errno.
int SyncParentDirectory(const char* path);

// FileRename: moves source to target, first making an existing target the
// backup when one is named; 1, or 0 with the error raised ("backup creation
// failed", "source renaming failed"). Without durable, a rename within one
// file system leaves its directories unsynced.
int32_t RenameFile(const char* source, const char* target, const char* backup, bool durable);

// ---- names read from disk --------------------------------------------------------

// Decodes on-disk name bytes into code units: valid UTF-8 (a 4-byte
// sequence as a surrogate pair), any other byte b as U+DC00 + b. Calls
// put(unit) for each unit.
template <typename Put>
inline void DecodeDiskBytes(const uint8_t* in, size_t length, Put put) {
  size_t i = 0;
  while (i < length) {
    const uint8_t b = in[i];
    if (b < 0x80) {
      put(b);
      ++i;
      continue;
    }
    uint32_t need = 0, code = 0, minimum = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1, code = b & 0x1F, minimum = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2, code = b & 0x0F, minimum = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3, code = b & 0x07, minimum = 0x10000;
    }
    bool valid = need != 0;
    for (uint32_t k = 1; valid && k <= need; ++k) {
      if (i + k >= length || (in[i + k] & 0xC0) != 0x80) {
        valid = false;
      } else {
        code = (code << 6) | (in[i + k] & 0x3F);
      }
    }
    if (valid && (code < minimum || code > 0x10FFFF)) valid = false;
    if (!valid) {
      put(0xDC00 + b);
      ++i;
      continue;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      put(0xD800 + (code >> 10));
      put(0xDC00 + (code & 0x3FF));
    } else {
      put(code);
    }
    i += need + 1;
  }
}

}  // namespace qv::sys

#endif  // QVLIB_SYS_INTERNAL_H
