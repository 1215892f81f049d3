// Variable expansion on arbitrary text, checked against a plain model: the
// same output, result and error message. Keys whose values hold references
// (to themselves, to each other) must come out as they are, never expanded
// again.
//
// Input: definitions "name=value" separated by LF, up to the first 0xFF
// byte; the rest is the text to expand.
#include <qvlib/qvlib.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "fuzz_support.h"

namespace {

bool IsNameByte(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == ':' || c == '[' || c == ']' || c == '@';
}

struct Expansion {
  int32_t result = 1;
  std::string output;
  std::string message;
};

// Special keys are read through the store itself (their values change with
// it); the plain keys come from the definitions.
bool Find(const std::map<std::string, std::string>& keys, const std::string& name,
          std::string* value) {
  if (!name.empty() && name[0] == '@') {
    UByteArray out = {};
    const bool found = ConfigKeyGetString(name.c_str(), nullptr, &out) != nullptr;
    if (found) value->assign(reinterpret_cast<char*>(out.data), out.count);
    ArrayFree(&out);
    return found;
  }
  auto it = keys.find(name);
  if (it == keys.end()) return false;
  *value = it->second;
  return true;
}

Expansion Model(const std::map<std::string, std::string>& keys, const std::string& t) {
  Expansion e;
  const size_t n = t.size();
  size_t i = 0;
  while (i < n) {
    if (t[i] == '\\' && i + 3 <= n && t[i + 1] == '$' && t[i + 2] == '{') {
      e.output += "${";
      i += 3;
      continue;
    }
    if (t[i] == '$' && i + 1 < n && t[i + 1] == '{') {
      size_t j = i + 2;
      while (j < n && IsNameByte(static_cast<uint8_t>(t[j]))) ++j;
      if (j == n || t[j] != '}') {
        e.result = 0;
        e.message = "variable expansion error at character " + std::to_string(j);
        return e;
      }
      const std::string name = t.substr(i + 2, j - i - 2);
      std::string value;
      if (!Find(keys, name, &value)) {
        e.result = 0;
        e.message = "undefined variable " + name;
        return e;
      }
      e.output += value;
      i = j + 1;
      continue;
    }
    e.output += t[i++];
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\xff');
  const std::string definitions = input.substr(0, split);
  const std::string text = split == std::string::npos ? input : input.substr(split + 1);

  ConfigKeyRemove(nullptr);
  std::map<std::string, std::string> keys;
  size_t start = 0;
  while (start < definitions.size()) {
    size_t end = definitions.find('\n', start);
    if (end == std::string::npos) end = definitions.size();
    const std::string line = definitions.substr(start, end - start);
    start = end + 1;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    // The store holds C strings: a NUL ends a key or value there.
    const std::string name = line.substr(0, equals).c_str();
    const std::string value = line.substr(equals + 1).c_str();
    if (ConfigKeyReplaceString(name.c_str(), value.c_str()) == 1) keys[name] = value;
  }

  const Expansion expected = Model(keys, text);
  UByteArray out = {};
  UByteArrayPrintf(&out, "<");  // expansion appends
  QVErrorClear();
  const int32_t result =
      ConfigKeyExpandVariables(text.data(), static_cast<uint32_t>(text.size()), &out);
  Check(result == expected.result);
  Check(out.data != nullptr && out.data[out.count] == 0);
  Check(std::string(reinterpret_cast<char*>(out.data), out.count) == "<" + expected.output);
  if (result == 0) {
    Check(QVErrorCode() == QV_ERR_INVALID);
    // Error texts are cut at 1023 characters.
    Check(std::string(QVErrorMessage()) == expected.message.substr(0, 1023));
  }
  ArrayFree(&out);
  ConfigKeyRemove(nullptr);
  return 0;
}
