// The environment in UTF-8, its lists, and the name of the user this
// process acts as.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/array.h>
#include <qvlib/encoding.h>
#include <qvlib/error.h>
#include <qvlib/memory.h>
#include <qvlib/process.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "sys/internal.h"

// This is POSIX's environment list of "NAME=value" strings, ending in a null.
extern char** environ;

namespace qv::sys {
namespace {

// Names and values are the library's UTF-8 (1- to 3-byte sequences), as
// elsewhere; UCS2Encode is the one judge of that. false with its error
// (EINVAL) pending.
bool IsLibraryText(const char* text) {
  // A null text fails with EINVAL. The text is encoded to UCS-2 only to test it, and the units are
  // thrown away.
  if (text == nullptr) {
    QV_FAIL_INVALID();
    return false;
  }
  UCS2Array units = {};
  const int32_t ok = UCS2Encode(&units, text, static_cast<uint32_t>(std::strlen(text)));
  ArrayFree(&units);
  return ok != 0;
}


constexpr size_t kUserNameLimit = 256;

}  // namespace
}  // namespace qv::sys

QV_API int32_t QVSetEnvironmentVariable(const char* name, const char* value) {
  if (!qv::sys::IsLibraryText(name)) return 0;
  if (value != nullptr && !qv::sys::IsLibraryText(value)) return 0;
  // A null value sets the variable to the empty string rather than removing it, and an existing
  // value is replaced.
  if (::setenv(name, value != nullptr ? value : "", 1) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  return 1;
}

QV_API int32_t QVGetEnvironmentVariable(const char* name, char* buffer, uint32_t size) {
  if (!qv::sys::IsLibraryText(name)) return 0;
  // A size of 0 is rejected because size - 1 would wrap.
  if (buffer == nullptr || size == 0) {
    QV_FAIL_INVALID();
    return 0;
  }
  const char* value = std::getenv(name);
  // A missing variable yields an empty string and still returns 1. A longer value is cut to size -
  // 1 bytes and is always terminated.
  size_t length = value != nullptr ? std::strlen(value) : 0;
  if (length > size - 1) length = size - 1;
  if (length > 0) std::memcpy(buffer, value, length);
  buffer[length] = 0;
  return 1;
}

QV_API int32_t QVUBAGetEnvironmentVariable(const char* name, UByteArray* array) {
  if (!qv::sys::IsLibraryText(name)) return 0;
  const char* value = std::getenv(name);
  // A missing variable returns 1 and leaves the array untouched. A value that is found is appended
  // with its NUL counted.
  if (value == nullptr) return 1;
  qv::sys::AppendBytes(array, value, std::strlen(value) + 1);
  return 1;
}

QV_API int32_t QVAppendEnvironmentVariables(Array* array) {
  using StringArray = QV_ARRAY(char*);
  StringArray* strings = reinterpret_cast<StringArray*>(array);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // Each entry is duplicated, so the array owns its strings.
    ArrayAppend(strings, Strdup(*entry));
  }
  // The data reads as a null-terminated list; the NULL is not counted.
  ArrayAppend(strings, static_cast<char*>(nullptr));
  // The null is appended and then left out of the count.
  --strings->count;
  return 1;
}

QV_API int32_t QVCompareEnvironment(char* const* first, char* const* second) {
  // The result is 1 only when both lists hold equal strings in the same order and end together.
  // Two null lists also give 1.
  if (first == nullptr || second == nullptr) return first == second;
  for (;; ++first, ++second) {
    if (*first == nullptr || *second == nullptr) return *first == *second;
    if (std::strcmp(*first, *second) != 0) return 0;
  }
}

QV_API int32_t QVGetUsername(UByteArray* array) {
  passwd entry{};
  passwd* found = nullptr;
  char scratch[4096];
  // The name looked up is the effective user's. A user that is not found gives ENOENT, and a name
  // of more than 255 bytes gives ERANGE.
  const int rc = ::getpwuid_r(::geteuid(), &entry, scratch, sizeof(scratch), &found);
  if (rc != 0 || found == nullptr) {
    QV_FAIL_SYSTEM(rc != 0 ? rc : ENOENT);
    return 0;
  }
  const size_t length = std::strlen(found->pw_name) + 1;
  if (length > qv::sys::kUserNameLimit) {
    QV_FAIL_SYSTEM(ERANGE);
    return 0;
  }
  qv::sys::AppendBytes(array, found->pw_name, length);
  return 1;
}
