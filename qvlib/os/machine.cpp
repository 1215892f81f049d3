// The kernel's machine figures: the memory summary and the processor times.
// The parsers take the file's text, so that any text (cut, garbled or
// missing lines) can be fed to them; they never read past its NUL.
#include <cerrno>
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
