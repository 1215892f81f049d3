// The kernel's machine figures: the memory summary and the processor times.
// The parsers take the file's text, so that any text (cut, garbled or
// missing lines) can be fed to them; they never read past its NUL.
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os/os.h"

namespace qv::os {
namespace {

// Reads a decimal number at *p (after blanks) into *value, moving *p past
// it; false when there is no digit. A value too large to hold saturates.
bool TakeNumber(const char** p, uint64_t* value) {
  const char* s = *p;
  while (*s == ' ' || *s == '\t') ++s;
  if (*s < '0' || *s > '9') return false;
  uint64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    const uint64_t digit = static_cast<uint64_t>(*s - '0');
    v = v > (UINT64_MAX - digit) / 10 ? UINT64_MAX : v * 10 + digit;
  }
  *p = s;
  *value = v;
  return true;
}

// The end of the line that starts at p (its '\n' or the text's NUL).
const char* LineEnd(const char* p) {
  const char* end = std::strchr(p, '\n');
  return end != nullptr ? end : p + std::strlen(p);
}

// "Name:   <number> kB" at the start of line: the value in bytes.
bool MemoryLine(const char* line, const char* name, uint64_t* bytes) {
  const size_t length = std::strlen(name);
  if (std::strncmp(line, name, length) != 0 || line[length] != ':') return false;
  const char* p = line + length + 1;
  uint64_t value = 0;
  if (!TakeNumber(&p, &value)) return false;
  while (*p == ' ' || *p == '\t') ++p;
  uint64_t scale = 1;
  if (std::strncmp(p, "kB", 2) == 0) scale = 1024;
  *bytes = value > UINT64_MAX / scale ? UINT64_MAX : value * scale;
  return true;
}

uint64_t Add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

bool ParseMemoryFigures(const char* text, MemoryFigures* figures) {
  MemoryFigures found{};
  bool total = false;
  bool available = false;
  for (const char* line = text; *line != '\0';) {
    const char* end = LineEnd(line);
    total = MemoryLine(line, "MemTotal", &found.total) || total;
    available = MemoryLine(line, "MemAvailable", &found.available) || available;
    MemoryLine(line, "SwapTotal", &found.swapTotal);
    MemoryLine(line, "SwapFree", &found.swapFree);
    line = *end == '\n' ? end + 1 : end;
  }
  if (!total || !available) return false;
  *figures = found;
  return true;
}

int ReadMemoryFigures(MemoryFigures* figures) {
  char text[16384];
  if (ReadSmallFile("/proc/meminfo", text, sizeof(text)) < 0) {
    FailErrno();
    return -1;
  }
  if (!ParseMemoryFigures(text, figures)) {
    Fail(EIO);
    return -1;
  }
  return 0;
}

bool ParseProcessorTimes(const char* text, ProcessorTimes* times) {
  // The summary line comes first; lines for single processors ("cpu0")
  // must not be taken for it.
  if (std::strncmp(text, "cpu", 3) != 0 || (text[3] != ' ' && text[3] != '\t')) return false;
  const char* p = text + 3;
  // user nice system idle iowait irq softirq steal
  uint64_t column[8] = {};
  int count = 0;
  while (count < 8 && TakeNumber(&p, &column[count])) ++count;
  if (count < 4) return false;
  times->idle = Add(column[3], column[4]);
  times->kernel = Add(Add(Add(column[2], column[5]), column[6]), times->idle);
  times->user = Add(Add(column[0], column[1]), column[7]);
  return true;
}

int ReadProcessorTimes(ProcessorTimes* times) {
  // Only the first line is wanted; on large machines the rest of the file
  // is cut off by the buffer.
  char text[4096];
  if (ReadSmallFile("/proc/stat", text, sizeof(text)) < 0) {
    FailErrno();
    return -1;
  }
  if (!ParseProcessorTimes(text, times)) {
    Fail(EIO);
    return -1;
  }
  return 0;
}

}  // namespace qv::os

namespace qv::os {
namespace {

// Cuts the next blank-separated field off *p: its start, or NULL when none
// is left.
char* NextField(char** p) {
  char* s = *p;
  while (*s == ' ' || *s == '\t') ++s;
  if (*s == '\0') return nullptr;
  char* start = s;
  while (*s != '\0' && *s != ' ' && *s != '\t') ++s;
  if (*s != '\0') *s++ = '\0';
  *p = s;
  return start;
}

// Turns the kernel's octal escapes ("\040", "\011", "\012", "\134") back
// into their bytes, in place; other backslashes stay.
void Unescape(char* text) {
  char* out = text;
  for (const char* in = text; *in != '\0';) {
    if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' &&
        in[3] >= '0' && in[3] <= '7') {
      const int value = (in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0');
      if (value != 0) {
        *out++ = static_cast<char>(value);
        in += 4;
        continue;
      }
    }
    *out++ = *in++;
  }
  *out = '\0';
}

// Whether the comma-separated options hold "ro".
bool HasReadOnly(const char* options) {
  for (const char* s = options; *s != '\0';) {
    const char* end = std::strchr(s, ',');
    const size_t length = end != nullptr ? static_cast<size_t>(end - s) : std::strlen(s);
    if (length == 2 && s[0] == 'r' && s[1] == 'o') return true;
    s += length;
    if (*s == ',') ++s;
  }
  return false;
}

}  // namespace

bool ParseMountLine(char* line, MountLine* mount) {
  // id parent major:minor root dir options [optional...] - type source super
  char* p = line;
  char* fields[6];
  for (char*& field : fields) {
    field = NextField(&p);
    if (field == nullptr) return false;
  }
  char* field = nullptr;
  do {
    field = NextField(&p);
    if (field == nullptr) return false;
  } while (std::strcmp(field, "-") != 0);
  char* type = NextField(&p);
  char* source = NextField(&p);
  if (type == nullptr || source == nullptr) return false;
  char* super = NextField(&p);
  Unescape(fields[4]);
  Unescape(type);
  Unescape(source);
  mount->dir = fields[4];
  mount->type = type;
  mount->source = source;
  mount->readOnly = HasReadOnly(fields[5]) || (super != nullptr && HasReadOnly(super));
  return fields[4][0] == '/';
}

bool IsDevicelessType(const char* filesystems, const char* type) {
  const size_t length = std::strlen(type);
  if (length == 0) return false;  // a bare "nodev" line names nothing
  for (const char* line = filesystems; *line != '\0';) {
    const char* end = LineEnd(line);
    if (std::strncmp(line, "nodev", 5) == 0) {
      const char* name = line + 5;
      while (name < end && (*name == ' ' || *name == '\t')) ++name;
      if (static_cast<size_t>(end - name) == length && std::strncmp(name, type, length) == 0) {
        return true;
      }
    }
    line = *end == '\n' ? end + 1 : end;
  }
  return false;
}

char* ReadKernelFile(const char* path, size_t* length) {
  const int fd = Open(path, O_RDONLY);
  if (fd < 0) {
    FailErrno();
    return nullptr;
  }
  size_t size = 16384;
  size_t total = 0;
  char* text = static_cast<char*>(std::malloc(size));
  while (text != nullptr) {
    if (total + 1 == size) {
      char* bigger = static_cast<char*>(std::realloc(text, size * 2));
      if (bigger == nullptr) break;
      text = bigger;
      size *= 2;
    }
    const ssize_t n = Read(fd, text + total, size - 1 - total);
    if (n < 0) {
      const int e = errno;
      std::free(text);
      CloseQuietly(fd);
      Fail(e);
      return nullptr;
    }
    if (n == 0) {
      text[total] = '\0';
      Close(fd);
      if (length != nullptr) *length = total;
      return text;
    }
    total += static_cast<size_t>(n);
  }
  std::free(text);
  CloseQuietly(fd);
  Fail(ENOMEM);
  return nullptr;
}

}  // namespace qv::os
