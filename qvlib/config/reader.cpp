// The configuration file reader: splits configuration text into logical
// lines of arguments and hands each line to the caller's handler, following
// include directives into other files.
#define QV_SOURCE "qvlib/config"
#include "callsite.h"

#include <qvlib/array.h>
#include <qvlib/config.h>
#include <qvlib/error.h>
#include <qvlib/memory.h>

#include <cstring>

#include "base/internal.h"
#include "config/internal.h"
#include "sys/internal.h"

namespace qv::config {
namespace {

constexpr const char* kWorker = "ReadConfigFile_";
constexpr int32_t kMaxDepth = 30;

// The argument text of one logical line must stay addressable by the 32-bit
// offsets and below the byte array's maximum, NUL bytes included.
constexpr size_t kMaxLineBytes = ARRAY_MAX_SIZE - 16;

enum Result : int32_t { kOk = 0, kRefused = -1, kUnreadable = -2, kSyntax = -4 };

enum State { kBetween = 0, kUnquoted = 1, kQuoted = 2, kComment = 3 };

// What a byte means to the scanner, before the state is consulted.
enum ByteClass : uint8_t { kPlain, kBlank, kLineEnd, kBackslash, kQuote, kHash, kNul };

constexpr ByteClass ClassOf(unsigned c) {
  switch (c) {
    case 0: return kNul;
    case '\n': return kLineEnd;
    case '\\': return kBackslash;
    case '"': return kQuote;
    case '#': return kHash;
    // The Latin-1 space class without the line feed: TAB, VT, FF, CR, SP, NBSP.
    case 9: case 11: case 12: case 13: case 32: case 160: return kBlank;
    default: return kPlain;
  }
}

struct ClassTable {
  ByteClass byClass[256];
  // Bytes that an unquoted / a quoted argument takes as they are, so runs of
  // them are copied at once.
  bool plainUnquoted[256];
  bool plainQuoted[256];
};

constexpr ClassTable MakeClassTable() {
  ClassTable t{};
  for (unsigned c = 0; c < 256; ++c) {
    t.byClass[c] = ClassOf(c);
    t.plainUnquoted[c] = t.byClass[c] == kPlain;
    t.plainQuoted[c] = t.byClass[c] == kPlain || t.byClass[c] == kBlank || t.byClass[c] == kHash;
  }
  return t;
}

constexpr ClassTable kClasses = MakeClassTable();

class Reader {
 public:
  Reader(const char* fileName, int32_t depth, ConfigLineHandler handler, void* arg)
      : fileName_(fileName), depth_(depth), handler_(handler), arg_(arg) {}
  ~Reader() {
    ArrayFree(&text_);
    ArrayFree(&starts_);
    ArrayFree(&argv_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  int32_t Read(const uint8_t* p, const uint8_t* end);

 private:
  // Each returns false when the reading must stop, result_ then holding why.
  bool TakeEscaped(uint8_t c);
  bool TakeByte(uint8_t c);
  bool EndLine();
  bool Include();
  bool Append(const uint8_t* bytes, size_t n);
  bool StartArgument();
  bool EndArgument() { return Append(reinterpret_cast<const uint8_t*>(""), 1); }
  bool Fail(const char* fileMessage, const char* bufferMessage);

  const char* fileName_;
  int32_t depth_;
  ConfigLineHandler handler_;
  void* arg_;

  State state_ = kBetween;
  bool escaped_ = false;
  // Counted without sign so that a file of more than 2^31 lines wraps
  // instead of overflowing; the handler sees it as the signed count.
  uint32_t line_ = 1;
  int32_t result_ = kOk;
  UByteArray text_ = {};                 // the line's arguments, each ended by NUL
  QV_ARRAY(uint32_t) starts_ = {};       // offsets of the arguments in text_
  QV_ARRAY(char*) argv_ = {};            // built from starts_ once the line is complete
};

bool Reader::Fail(const char* fileMessage, const char* bufferMessage) {
  const int32_t line = static_cast<int32_t>(line_);
  // Logged for whoever reads the log, and left pending for the caller, whose
  // failure would otherwise carry no error at all.
  if (fileName_ != nullptr || bufferMessage == nullptr) {
    QV_LOG_IN(kWorker, QV_LEVEL_ERROR, fileMessage, fileName_, line);
    QV_THROW_IN(kWorker, QV_ERR_INVALID, fileMessage, fileName_, line);
  } else {
    QV_LOG_IN(kWorker, QV_LEVEL_ERROR, bufferMessage, line);
    QV_THROW_IN(kWorker, QV_ERR_INVALID, bufferMessage, line);
  }
  result_ = kSyntax;
  return false;
}

bool Reader::Append(const uint8_t* bytes, size_t n) {
  if (n > kMaxLineBytes - text_.count) {
    return Fail("configuration line too long in configuration file \"%s\", line %d",
                "configuration line too long in in-memory configuration file, line %d");
  }
  uint8_t* out = ArrayReserve(&text_, n, QV_SOURCE, __LINE__);
  std::memcpy(out, bytes, n);
  text_.count += static_cast<uint32_t>(n);
  return true;
}

bool Reader::StartArgument() {
  ArrayAppend(&starts_, text_.count);
  return true;
}

bool Reader::TakeEscaped(uint8_t c) {
  escaped_ = false;
  if (c == '\n') {  // a continued line: the state goes on across the break
    ++line_;
    return true;
  }
  if (state_ == kComment) return true;
  if (c == 0) {
    return Fail("NUL byte in configuration file \"%s\", line %d",
                "NUL byte in in-memory configuration file, line %d");
  }
  if (state_ == kBetween) {
    StartArgument();
    state_ = kUnquoted;
  } else if (state_ == kQuoted) {
    if (c == 'n') c = '\n';
    else if (c == 't') c = '\t';
  }
  return Append(&c, 1);
}

bool Reader::TakeByte(uint8_t c) {
  const ByteClass kind = kClasses.byClass[c];
  if (kind == kLineEnd) return EndLine();
  if (kind == kBackslash) {
    escaped_ = true;
    return true;
  }
  switch (state_) {
    case kComment:
      return true;
    case kQuoted:
      if (kind == kQuote) {
        state_ = kUnquoted;  // the argument goes on after the closing quote
        return true;
      }
      break;
    case kBetween:
      if (kind == kBlank) return true;
      if (kind == kHash) {
        state_ = kComment;
        return true;
      }
      StartArgument();
      if (kind == kQuote) {
        state_ = kQuoted;
        return true;
      }
      state_ = kUnquoted;
      break;
    case kUnquoted:
      if (kind == kBlank || kind == kHash) {
        state_ = kind == kBlank ? kBetween : kComment;
        return EndArgument();
      }
      if (kind == kQuote) {
        state_ = kQuoted;
        return true;
      }
      break;
  }
  if (kind == kNul) {
    return Fail("NUL byte in configuration file \"%s\", line %d",
                "NUL byte in in-memory configuration file, line %d");
  }
  return Append(&c, 1);
}

bool Reader::EndLine() {
  if (state_ == kQuoted) {
    // Named even for a buffer (as "(null)"): the message has one form.
    return Fail("unmatched \" in configuration file \"%s\", line %d", nullptr);
  }
  if (state_ == kUnquoted && !EndArgument()) return false;
  if (starts_.count > 0) {
    char** argv = ArrayReserve(&argv_, uint64_t{starts_.count} + 1, QV_SOURCE, __LINE__);
    for (uint32_t i = 0; i < starts_.count; ++i) {
      argv[i] = reinterpret_cast<char*>(text_.data) + starts_.data[i];
    }
    argv[starts_.count] = nullptr;
    if (argv[0][0] == 'i' && std::strcmp(argv[0], "include") == 0) {
      if (!Include()) return false;
    } else if (handler_(arg_, fileName_, static_cast<int32_t>(line_),
                        static_cast<int32_t>(starts_.count), argv) == 0) {
      result_ = kRefused;
      return false;
    }
  }
  ++line_;
  text_.count = 0;
  starts_.count = 0;
  state_ = kBetween;
  return true;
}

bool Reader::Include() {
  const int32_t line = static_cast<int32_t>(line_);
  if (fileName_ == nullptr) {
    return Fail(nullptr,
                "invalid \"include\" directive when parsing an in-memory configuration file, "
                "line %d");
  }
  if (starts_.count != 2 || argv_.data[1][0] == 0) {
    return Fail("invalid \"include\" directive in configuration file \"%s\", line %d", nullptr);
  }
  if (depth_ >= kMaxDepth) {
    return Fail("too many nested \"include\" directives in configuration file \"%s\", line %d",
                nullptr);
  }
  const char* target = argv_.data[1];
  UByteArray path = {};
  if (target[0] != '/') {
    // The including file's directory as its name was given: up to and
    // including the last separator of either kind.
    size_t directory = 0;
    for (size_t i = 0; fileName_[i] != 0; ++i) {
      if (fileName_[i] == '/' || fileName_[i] == '\\') directory = i + 1;
    }
    std::memcpy(ArrayReserve(&path, directory, QV_SOURCE, __LINE__), fileName_, directory);
    path.count += static_cast<uint32_t>(directory);
  }
  const size_t targetLength = std::strlen(target);
  uint8_t* out = ArrayReserve(&path, targetLength + 1, QV_SOURCE, __LINE__);
  std::memcpy(out, target, targetLength + 1);
  path.count += static_cast<uint32_t>(targetLength);

  const char* included = reinterpret_cast<const char*>(path.data);
  const int32_t result = ReadConfigFile_(included, nullptr, 0, depth_ + 1, handler_, arg_);
  if (result == kUnreadable) {
    os::ErrorPreserver keep;  // the reading's error stays the pending one
    QV_LOG_IN(kWorker, QV_LEVEL_ERROR,
              "error reading file \"%s\" included in configuration file \"%s\", line %d",
              included, fileName_, line);
  }
  ArrayFree(&path);
  if (result != kOk) {
    result_ = result;
    return false;
  }
  return true;
}

int32_t Reader::Read(const uint8_t* p, const uint8_t* end) {
  while (p < end) {
    // Runs of bytes that an argument takes as they are go in at once.
    if (!escaped_ && (state_ == kUnquoted || state_ == kQuoted)) {
      const bool* plain = state_ == kUnquoted ? kClasses.plainUnquoted : kClasses.plainQuoted;
      const uint8_t* run = p;
      while (run < end && plain[*run]) ++run;
      if (run != p) {
        if (!Append(p, static_cast<size_t>(run - p))) return result_;
        p = run;
        continue;
      }
    }
    const uint8_t c = *p++;
    const bool go = escaped_ ? TakeEscaped(c) : TakeByte(c);
    if (!go) return result_;
  }
  if (escaped_ || text_.count != 0 || state_ != kBetween) {
    Fail("premature end of configuration file \"%s\", line %d",
         "premature end of in-memory configuration file, line %d");
  }
  return result_;
}

}  // namespace

int32_t ReadText(const char* fileName, const char* buffer, size_t length, int32_t depth,
                 ConfigLineHandler handler, void* arg) {
  if (length == 0) return kOk;
  Reader reader(fileName, depth, handler, arg);
  const auto* begin = reinterpret_cast<const uint8_t*>(buffer);
  return reader.Read(begin, begin + length);
}

}  // namespace qv::config

QV_API int32_t ReadConfigFile_(const char* fileName, const char* buffer, uint32_t length,
                               int32_t depth, ConfigLineHandler handler, void* arg) {
  if (buffer != nullptr) {
    return qv::config::ReadText(fileName, buffer, length, depth, handler, arg);
  }
  // Read rather than mapped: a mapped file that another process cuts short
  // (a deploy rewriting it in place) faults the reader.
  qv::sys::FileContents file;
  if (!qv::sys::ReadFileContents(nullptr, fileName, &file)) return qv::config::kUnreadable;
  if (file.size == 0) {
    QV_FAIL_SYSTEM(ENODATA);  // nothing to read, but say why
    return qv::config::kUnreadable;
  }
  const int32_t result = qv::config::ReadText(fileName, file.data, file.size, depth, handler, arg);
  qv::os::ErrorPreserver keep;  // a failed reading's error stays pending
  UnAllocate(file.data);
  return result;
}

QV_API int32_t ReadConfigFile(const char* fileName, ConfigLineHandler handler, void* arg) {
  return ReadConfigFile_(fileName, nullptr, 0, 0, handler, arg);
}

QV_API int32_t ReadConfigFileFromBuffer(const char* buffer, uint32_t length,
                                        ConfigLineHandler handler, void* arg) {
  return ReadConfigFile_(nullptr, buffer, length, 0, handler, arg);
}
