// URL parsing on arbitrary bytes, alone and against a base, with the
// properties every parsed record must have:
//  - it passes URLIsValid, and its host holds only host bytes (no escape,
//    separator or backslash can end up there);
//  - printing has the computed size, and parsing the printed form gives the
//    same record (without the fragment) and prints the same text again;
//  - the flags only widen what parses: a strict parse also parses leniently,
//    a parse without 8-bit hosts also parses with them, to the same record;
//  - a long fragment appended changes nothing but the fragment;
//  - normal forms are valid, stable under a second normalisation and under
//    printing and parsing, and the fingerprints are those of the canonical
//    texts built here from the fields.
//
// Input: one flag byte (1 queries allowed, 2 strict, 4 8-bit hosts, 8 a
// base), then, with a base, the base text up to the first line feed, then
// the text (up to its first NUL, as a C caller would pass it).
#include <qvlib/qvlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"

namespace {

std::string Text(const UByteArray& a) {
  Check(a.count > 0 && a.data[a.count - 1] == 0);
  return std::string(reinterpret_cast<const char*>(a.data), a.count - 1);
}

bool Same(const URL& a, const URL& b, bool withFragment) {
  return a.u_scheme == b.u_scheme && a.u_port == b.u_port && Text(a.u_host) == Text(b.u_host) &&
         Text(a.u_user) == Text(b.u_user) && Text(a.u_path) == Text(b.u_path) &&
         Text(a.u_query) == Text(b.u_query) &&
         (!withFragment || Text(a.u_fragment) == Text(b.u_fragment));
}

std::string Print(const URL& u) {
  UByteArray out{};
  std::string s = URLPrint(&out, &u);
  Check(out.count == s.size() + 1);
  ArrayFree(&out);
  return s;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Path, query and fragment bytes: the URL-safe set or lower-case escapes.
void CheckComponent(const std::string& s) {
  static const char* safe = "-_.!~*'();/?:@&=+$,{}|\\^[]`";
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      Check(i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2]));
      i += 2;
      continue;
    }
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    Check(c != 0 && c < 0x80 && (alnum || std::strchr(safe, c) != nullptr));
  }
}

void CheckHost(const std::string& host, uint32_t scheme, bool allow8bit) {
  if (host.empty()) {
    Check(scheme == URL_SCHEME_FILE);
    return;
  }
  if (host[0] == '[') {
    Check(host.size() > 2 && host.back() == ']');
    for (size_t i = 1; i + 1 < host.size(); ++i) Check(IsHex(host[i]) || host[i] == ':');
    return;
  }
  Check(host.back() != '.' && host.front() != '.' && host.find("..") == std::string::npos);
  for (unsigned char c : host) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_';
    Check(plain || (allow8bit && c >= 0x80));
  }
}

// [scheme "://" unless http] host [":" port unless default]
std::string SiteText(const URL& u) {
  std::string s;
  if (u.u_scheme != URL_SCHEME_HTTP) {
    s = URLSchemeName(u.u_scheme);
    s += "://";
  }
  s += Text(u.u_host);
  if (u.u_port != URLSchemePort(u.u_scheme)) {
    s += ':';
    s += std::to_string(u.u_port);
  }
  return s;
}

uint64_t Fp(const std::string& s) { return Fingerprint(s.data(), static_cast<uint32_t>(s.size())); }

void CheckNormalForms(const URL& u) {
  URL normal, again, reparsed;
  URLInit(&normal);
  URLInit(&again);
  URLInit(&reparsed);
  for (uint32_t level = 0; level <= 1; ++level) {
    URLNormalize2(&normal, &u, level);
    Check(URLIsValid(&normal) == 1);
    Check(Text(normal.u_user).empty() && Text(normal.u_fragment).empty());
    Check(Text(normal.u_host) == Text(u.u_host) && normal.u_port == u.u_port);
    const std::string path = Text(normal.u_path);
    Check(!path.empty() && path[0] == '/');
    Check(path.find("/./") == std::string::npos && path.find("/../") == std::string::npos);
    if (level == 1) {
      Check(path.find("//") == std::string::npos);
      Check(Text(normal.u_query) != "?");
      if (Text(normal.u_query).empty()) Check(path == "/" || path.back() != '/');
    }
    URLNormalize2(&again, &normal, level);
    Check(Same(again, normal, true));
    const std::string printed = Print(normal);
    Check(URLParse3(printed.c_str(), &reparsed, nullptr, 1, 1, 1) == 1);
    Check(Same(reparsed, normal, true));
  }
  // normal holds the full form.
  Check(URLFingerprint(&u, 1) == URLFingerprint(&normal, 0));
  Check(URLFingerprint(&normal, 1) == URLFingerprint(&normal, 0));
  URLFree(&normal);
  URLFree(&again);
  URLFree(&reparsed);
}

void CheckParsed(const URL& u, bool allow8bit) {
  Check(URLIsValid(&u) == 1);
  Check(u.u_scheme <= URL_SCHEME_FILE);
  CheckHost(Text(u.u_host), u.u_scheme, allow8bit);
  const std::string path = Text(u.u_path);
  Check(!path.empty() && path[0] == '/');
  CheckComponent(path);
  CheckComponent(Text(u.u_query));
  const std::string fragment = Text(u.u_fragment);
  Check(fragment.empty() || fragment[0] == '#');
  CheckComponent(fragment.empty() ? fragment : fragment.substr(1));
  const std::string user = Text(u.u_user);
  Check(user.find_first_of("@/?#\\") == std::string::npos);

  // Printing: size, bytes, and the same record once parsed again.
  const std::string printed = Print(u);
  Check(URLPrintSize(&u) == printed.size());
  std::string buffer(printed.size() + 1, 'x');
  Check(URLPrintBytes(buffer.data(), &u) == printed.size() && buffer.c_str() == printed);
  URL again;
  URLInit(&again);
  Check(URLParse3(printed.c_str(), &again, nullptr, 1, 1, allow8bit) == 1);
  Check(Same(again, u, false) && Text(again.u_fragment).empty());
  Check(Print(again) == printed);
  URLCopy(&again, &u);
  Check(Same(again, u, true));
  URLFree(&again);

  // Fingerprints of the canonical texts.
  const std::string site = SiteText(u);
  Check(URLHostFingerprint(&u) == Fp(site));
  const std::string query = Text(u.u_query);
  Check(URLFingerprint(&u, 0) == Fp(site + path + query));
  CheckNormalForms(u);
  (void)URLTopDomainHash(&u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const uint8_t flags = data[0];
  const int32_t allowQuery = flags & 1;
  const int32_t strict = (flags >> 1) & 1;
  const int32_t allow8bit = (flags >> 2) & 1;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string baseText;
  if (flags & 8) {
    const size_t newline = rest.find('\n');
    baseText = rest.substr(0, newline);
    rest = newline == std::string::npos ? "" : rest.substr(newline + 1);
    baseText = baseText.c_str();
    if (baseText.empty()) baseText = "http://u@h:8080/a/b/c?q#f";
  }
  const std::string text = rest.c_str();

  URL base, url, other;
  URLInit(&base);
  URLInit(&url);
  URLInit(&other);
  const URL* basePointer = nullptr;
  if (flags & 8) {
    if (URLParse3(baseText.c_str(), &base, nullptr, 1, 1, 1) == 1) {
      CheckParsed(base, true);
      basePointer = &base;
    }
  }

  const int32_t ok = URLParse3(text.c_str(), &url, basePointer, allowQuery, strict, allow8bit);
  // A relative reference keeps the base's host, which may hold 8-bit bytes.
  if (ok) CheckParsed(url, allow8bit != 0 || basePointer != nullptr);

  // The flags only widen what parses.
  if (ok && strict) {
    Check(URLParse3(text.c_str(), &other, basePointer, allowQuery, 0, allow8bit) == 1);
    Check(Same(other, url, true));
  }
  if (ok && !allow8bit) {
    Check(URLParse3(text.c_str(), &other, basePointer, allowQuery, strict, 1) == 1);
    Check(Same(other, url, true));
  }
  if (ok && !allowQuery) {
    Check(URLParse3(text.c_str(), &other, basePointer, 1, strict, allow8bit) == 1);
    Check(Same(other, url, true));
  }
  // A long fragment (which takes the whole-block routes) changes nothing
  // else: not whether the text parses, nor any field or normal form.
  if (text.find('#') == std::string::npos) {
    const std::string tail(48, 'f');
    const std::string longer = text + "#" + tail;
    const int32_t tailed = URLParse3(longer.c_str(), &other, basePointer, allowQuery, strict, allow8bit);
    Check(tailed == ok);
    if (ok) {
      Check(Same(other, url, false) && Text(other.u_fragment) == "#" + tail);
      Check(URLFingerprint(&other, 1) == URLFingerprint(&url, 1));
    }
  }
  // The same parse into a record that is its own base.
  if (basePointer != nullptr) {
    URLCopy(&other, &base);
    const int32_t self = URLParse3(text.c_str(), &other, &other, allowQuery, strict, allow8bit);
    Check(self == ok);
    if (ok) Check(Same(other, url, true));
  }

  URL path;
  URLInit(&path);
  if (URLParseAbsolutePath(text.c_str(), &path) == 1) {
    Check(Text(path.u_path)[0] == '/');
    CheckComponent(Text(path.u_path));
  }
  URLFree(&path);
  URLFree(&base);
  URLFree(&url);
  URLFree(&other);
  return 0;
}
