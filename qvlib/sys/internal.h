// sys/internal.h - what the operating-system services offer each other and
// the subsystems above: the conversion of the library's UTF-8 (and UCS-2)
// paths into the bytes the kernel takes, and the file helpers that the
// files, directories and processes share.
#ifndef QVLIB_SYS_INTERNAL_H
#define QVLIB_SYS_INTERNAL_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace qv::sys {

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

// Makes the entry of path in its directory durable (fsync of the directory
// that holds it). 0, or -1 with errno.
int SyncParentDirectory(const char* path);

}  // namespace qv::sys

#endif  // QVLIB_SYS_INTERNAL_H
