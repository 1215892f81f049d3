// The configuration reader on arbitrary text from a buffer, checked against
// a plain model of the syntax: the same logical lines (arguments and line
// numbers) reach the handler and the reading ends with the same result.
// Loading the same text as key text must then leave exactly the model's
// keys, the last value of each winning; a failed load must leave the store
// as it was.
//
// Byte 0: the line the handler refuses (1-based, 0 = none) in its low 4
// bits, and whether to load the text as keys (top bit). The rest is the
// text.
#include <qvlib/qvlib.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

struct Line {
  int32_t number;
  std::vector<std::string> args;
  bool operator==(const Line& o) const { return number == o.number && args == o.args; }
};

struct Outcome {
  int32_t result = 0;
  std::vector<Line> lines;
};

bool IsBlank(uint8_t c) { return c == 9 || c == 11 || c == 12 || c == 13 || c == 32 || c == 160; }

Outcome Model(const uint8_t* text, size_t size, size_t refuse) {
  Outcome o;
  int state = 0;  // 0 between, 1 unquoted, 2 quoted, 3 comment
  bool escaped = false;
  int32_t number = 1;
  std::vector<std::string> args;
  auto fail = [&o](int32_t r) {
    o.result = r;
    return o;
  };
  for (size_t i = 0; i < size; ++i) {
    uint8_t c = text[i];
    if (escaped) {
      escaped = false;
      if (c == '\n') {
        ++number;
        continue;
      }
      if (state == 3) continue;
      if (c == 0) return fail(-4);
      if (state == 0) {
        args.emplace_back();
        state = 1;
      }
      if (state == 2 && c == 'n') c = '\n';
      else if (state == 2 && c == 't') c = '\t';
      args.back() += static_cast<char>(c);
      continue;
    }
    if (c == '\n') {
      if (state == 2) return fail(-4);
      if (!args.empty()) {
        if (args[0] == "include") return fail(-4);
        o.lines.push_back({number, args});
        if (o.lines.size() == refuse) return fail(-1);
      }
      ++number;
      args.clear();
      state = 0;
      continue;
    }
    if (c == '\\') {
      escaped = true;
      continue;
    }
    switch (state) {
      case 3:
        break;
      case 2:
        if (c == '"') {
          state = 1;
        } else {
          if (c == 0) return fail(-4);
          args.back() += static_cast<char>(c);
        }
        break;
      case 0:
        if (IsBlank(c)) break;
        if (c == '#') {
          state = 3;
        } else if (c == '"') {
          args.emplace_back();
          state = 2;
        } else {
          if (c == 0) return fail(-4);
          args.emplace_back(1, static_cast<char>(c));
          state = 1;
        }
        break;
      case 1:
        if (IsBlank(c)) {
          state = 0;
        } else if (c == '#') {
          state = 3;
        } else if (c == '"') {
          state = 2;
        } else {
          if (c == 0) return fail(-4);
          args.back() += static_cast<char>(c);
        }
        break;
    }
  }
  if (escaped || state != 0 || !args.empty()) return fail(-4);
  return o;
}

struct Seen {
  std::vector<Line> lines;
  size_t refuse;
};

int32_t Handler(void* arg, const char* fileName, int32_t number, int32_t argc, char** argv) {
  auto* seen = static_cast<Seen*>(arg);
  Check(fileName == nullptr && argc >= 1 && argv[argc] == nullptr);
  Line line{number, {}};
  for (int32_t i = 0; i < argc; ++i) line.args.emplace_back(argv[i]);
  seen->lines.push_back(line);
  return seen->lines.size() == seen->refuse ? 0 : 1;
}

void Quiet(const char*, uint32_t, int32_t, int32_t, const char*, va_list) {}

// The stored keys, which enumeration must visit in strictly increasing
// byte order.
std::map<std::string, std::string> Store() {
  struct Walk {
    std::map<std::string, std::string> keys;
    std::string last;
    bool first = true;
  } walk;
  ConfigKeyEnumerate(
      [](void* arg, const char* key, const char* value) -> int32_t {
        auto* w = static_cast<Walk*>(arg);
        if (key[0] == '@' && (std::strcmp(key, "@serial") == 0 || std::strcmp(key, "@count") == 0 ||
                              std::strcmp(key, "@modified") == 0)) {
          return 1;
        }
        Check(w->first || w->last < key);
        w->first = false;
        w->last = key;
        if (key[0] != '@') w->keys[key] = value;
        return 1;
      },
      &walk, nullptr);
  return walk.keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  QVSetMessageHandler(Quiet);
  const size_t refuse = data[0] & 15;
  const bool asKeys = (data[0] & 0x80) != 0;
  const uint8_t* text = data + 1;
  const size_t length = size - 1;

  const Outcome expected = Model(text, length, refuse);
  Seen seen{{}, refuse};
  const int32_t result = ReadConfigFileFromBuffer(reinterpret_cast<const char*>(text),
                                                  static_cast<uint32_t>(length), Handler, &seen);
  Check(result == expected.result);
  Check(seen.lines == expected.lines);
  if (result == -4) Check(QVErrorCode() == QV_ERR_INVALID);

  if (asKeys) {
    ConfigKeyRemove(nullptr);
    ConfigKeyReplaceString("before", "1");
    const Outcome all = Model(text, length, 0);
    bool valid = all.result == 0;
    std::map<std::string, std::string> keys{{"before", "1"}};
    for (const Line& line : all.lines) {
      if (line.args.size() < 2) {
        valid = false;
        break;
      }
      std::string value = line.args[1];
      for (size_t i = 2; i < line.args.size(); ++i) value += " " + line.args[i];
      // Arguments are NUL-free, so the store's strings hold them whole.
      if (line.args[0][0] != '@') keys[line.args[0]] = value;
    }
    const uint64_t serial = ConfigKeyGetULong("@serial", 0);
    const int32_t loaded =
        LoadConfigurationKeys(reinterpret_cast<const char*>(text), static_cast<uint32_t>(length));
    Check(loaded == (valid ? 1 : 0));
    Check(ConfigKeyGetULong("@serial", 0) == serial + 1);
    if (!valid) keys = {{"before", "1"}};
    // '@' keys are stored by a load but never readable by name: left out.
    const std::map<std::string, std::string> stored = Store();
    Check(stored == keys);
    for (const auto& [key, value] : keys) {
      UByteArray out = {};
      Check(ConfigKeyGetString(key.c_str(), nullptr, &out) != nullptr);
      Check(std::string(reinterpret_cast<char*>(out.data), out.count) == value);
      ArrayFree(&out);
    }
    ConfigKeyRemove(nullptr);
  }
  return 0;
}
