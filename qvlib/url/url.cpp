// URL records: the scheme table, parsing with resolution against a base,
// printing, copying and the process-wide pool of records.
//
// Every component is written in one pass straight into the record's array:
// the worst-case size of the component (three output bytes for an escaped
// input byte) is reserved first, then bytes go through a raw pointer, so a
// reused record's storage is enough after the first few URLs and the steady
// state allocates nothing.
#define QV_SOURCE "qvlib/url"
#include "callsite.h"

#include <qvlib/array.h>
#include <qvlib/memory.h>
#include <qvlib/pool.h>
#include <qvlib/url.h>

#include <cstddef>
#include <cstring>

#include "base/internal.h"
#include "core/internal.h"
#include "url/internal.h"

namespace qv {

namespace {

// ---- byte classes -------------------------------------------------------------

enum UrlClass : uint8_t {
  kSafe = 1,        // copied unchanged into paths, queries and fragments
  kUnreserved = 2,  // an escape of one of these is decoded
  kUserCopy = 4,    // copied unchanged into the user information
  kSchemeStop = 8,  // ends the scheme run: ':' '/' '?' '#' NUL
  kPathStop = 16,   // ends a path: '?' '#' NUL
  kAuthorityStop = 32,  // ends an authority: '/' '?' '#' NUL
};

constexpr struct UrlTable {
  uint8_t classes[256];
  constexpr UrlTable() : classes{} {
    const char* unreserved = "-_.!~*'()";
    const char* safe = "-_.!~*'();/?:@&=+$,{}|\\^[]`";
    for (int c = '0'; c <= '9'; ++c) classes[c] = kSafe | kUnreserved;
    for (int c = 'a'; c <= 'z'; ++c) classes[c] = kSafe | kUnreserved;
    for (int c = 'A'; c <= 'Z'; ++c) classes[c] = kSafe | kUnreserved;
    for (const char* p = unreserved; *p != '\0'; ++p) classes[static_cast<uint8_t>(*p)] |= kUnreserved;
    for (const char* p = safe; *p != '\0'; ++p) classes[static_cast<uint8_t>(*p)] |= kSafe;
    for (int c = 0; c < 256; ++c) {
      if ((classes[c] & kSafe) != 0) classes[c] |= kUserCopy;
    }
    classes['%'] |= kUserCopy;
    // Some parsers read a backslash in an authority as '/', and so see a
    // different host in the same text: user information never holds one.
    classes['\\'] &= static_cast<uint8_t>(~kUserCopy);
    // The NUL ends every run.
    classes[0] |= kSchemeStop | kPathStop | kAuthorityStop;
    for (const char* p = ":/?#"; *p != '\0'; ++p) classes[static_cast<uint8_t>(*p)] |= kSchemeStop;
    for (const char* p = "?#"; *p != '\0'; ++p) classes[static_cast<uint8_t>(*p)] |= kPathStop;
    for (const char* p = "/?#"; *p != '\0'; ++p) classes[static_cast<uint8_t>(*p)] |= kAuthorityStop;
  }
} kUrl{};

inline bool Is(uint8_t c, uint8_t classes) { return (kUrl.classes[c] & classes) != 0; }

constexpr char kHexLower[] = "0123456789abcdef";

// Components whose worst case would not fit an array make the parse fail
// instead of stopping the process.
constexpr uint64_t kMaxComponent = ARRAY_MAX_SIZE - 16;

// Empties a component and makes room for bytes more and the NUL; NULL when
// that is beyond the arrays' reach.
uint8_t* Begin(UByteArray* text, uint64_t bytes) {
  text->count = 0;
  if (bytes >= kMaxComponent) return nullptr;
  return ArrayReserve(text, bytes + 1, QV_SOURCE, __LINE__);
}

// Terminates a component written up to end.
void End(UByteArray* text, uint8_t* end) {
  *end = '\0';
  text->count = static_cast<uint32_t>(end + 1 - text->data);
}

// Exact copy of a component (the count and the bytes).
void CopyText(UByteArray* destination, const UByteArray* source) {
  ArrayCopy(destination, source);
}

// ---- scheme -------------------------------------------------------------------

// The scheme named by length bytes at name, ignoring ASCII case.
bool MatchScheme(const char* name, size_t length, uint32_t* scheme) {
  for (uint32_t s = 0; s < SCHEME_NUM; ++s) {
    if (kSchemes[s].length != length) continue;
    uint32_t i = 0;
    while (i < length && AsciiLower(name[i]) == kSchemes[s].name[i]) ++i;
    if (i == length) {
      *scheme = s;
      return true;
    }
  }
  return false;
}

// ---- path segments --------------------------------------------------------------

// Validates and normalises n bytes at in as a path segment (also used for
// queries and fragments) into out, which has room for 3 * n bytes. Returns
// the end of the output, or NULL for an invalid byte or escape.
uint8_t* Segment(const uint8_t* in, size_t n, uint8_t* out) {
  const uint8_t* end = in + n;
  while (in < end) {
    const uint8_t c = *in;
    if (Is(c, kSafe)) {
      *out++ = c;
      ++in;
    } else if (c == '%') {
      if (end - in < 3) return nullptr;
      const int high = HexDigitValue(static_cast<char>(in[1]));
      const int low = HexDigitValue(static_cast<char>(in[2]));
      if (high < 0 || low < 0) return nullptr;
      const uint8_t value = static_cast<uint8_t>(high << 4 | low);
      if (value != 0 && Is(value, kUnreserved)) {
        *out++ = value;
      } else {
        *out++ = '%';
        *out++ = static_cast<uint8_t>(kHexLower[high]);
        *out++ = static_cast<uint8_t>(kHexLower[low]);
      }
      in += 3;
    } else if (c == ' ' || c >= 0x80) {
      *out++ = '%';
      *out++ = static_cast<uint8_t>(kHexLower[c >> 4]);
      *out++ = static_cast<uint8_t>(kHexLower[c & 15]);
      ++in;
    } else {
      return nullptr;
    }
  }
  return out;
}

// A component of n bytes at in through the segment rules, after prefix
// bytes of prefix (0 or 1 byte: the '#' of a fragment).
bool SetSegment(UByteArray* text, const uint8_t* in, size_t n, const char* prefix,
                size_t prefixLength) {
  uint8_t* out = Begin(text, uint64_t{3} * n + prefixLength);
  if (out == nullptr) return false;
  std::memcpy(out, prefix, prefixLength);
  out = Segment(in, n, out + prefixLength);
  if (out == nullptr) return false;
  End(text, out);
  return true;
}

// An absolute path of n bytes: "" gives "/"; otherwise it starts with '/'.
bool SetAbsolutePath(UByteArray* path, const uint8_t* in, size_t n) {
  if (n == 0) return SetSegment(path, reinterpret_cast<const uint8_t*>("/"), 1, "", 0);
  if (in[0] != '/') return false;
  return SetSegment(path, in, n, "", 0);
}

// ---- relative paths --------------------------------------------------------------
//
// The output's slashes are exactly the positions the resolution keeps on
// its stack (every '/' written is pushed, every cut pops the slashes it
// removes), so the stack is kept as the count of slashes and its top is
// found as the output's last '/'.

struct PathBuilder {
  uint8_t* start;
  uint8_t* end;
  uint32_t depth;  // slashes in [start, end)

  uint8_t* LastSlash() const {
    return static_cast<uint8_t*>(memrchr(start, '/', static_cast<size_t>(end - start)));
  }
  void Push() {
    *end++ = '/';
    ++depth;
  }
  // Pops the top slash and cuts the output back to it.
  void Pop() {
    end = LastSlash();
    --depth;
  }
  // Cuts the output just after the top slash, which stays.
  void CutAfterTop() { end = LastSlash() + 1; }
  void Clear() {
    end = start;
    depth = 0;
  }
};

bool IsDot(const uint8_t* s, size_t n) { return n == 1 && s[0] == '.'; }
bool IsDotDot(const uint8_t* s, size_t n) { return n == 2 && s[0] == '.' && s[1] == '.'; }

const uint8_t* NextSlash(const uint8_t* s, const uint8_t* end) {
  const void* slash = std::memchr(s, '/', static_cast<size_t>(end - s));
  return slash != nullptr ? static_cast<const uint8_t*>(slash) : end;
}

// Resolves the relative path r (n bytes, not starting with '/') against the
// base path b (a valid parsed path of bn bytes) into path.
bool ResolvePath(UByteArray* path, const uint8_t* r, size_t n, const uint8_t* b, size_t bn,
                 bool strict) {
  uint8_t* out = Begin(path, bn + uint64_t{3} * n + 2);
  if (out == nullptr) return false;
  PathBuilder o{out, out, 0};

  // The base's segments, its dot segments resolved.
  const uint8_t* bend = b + bn;
  for (const uint8_t* s = b + 1;;) {
    const uint8_t* e = NextSlash(s, bend);
    const bool last = e == bend;
    const size_t length = static_cast<size_t>(e - s);
    if (IsDot(s, length)) {
      if (last) o.Push();
    } else if (IsDotDot(s, length)) {
      if (o.depth == 0) return false;
      o.Pop();
      if (last) o.Push();
    } else {
      o.Push();
      std::memcpy(o.end, s, length);
      o.end += length;
    }
    if (last) break;
    s = e + 1;
  }

  // Without the base's last segment.
  if (o.depth > 0) {
    o.CutAfterTop();
  } else {
    QV_ASSERT(o.end == o.start);
    o.Push();
  }

  // The reference's first segment.
  const uint8_t* rend = r + n;
  const uint8_t* e = NextSlash(r, rend);
  const size_t length = static_cast<size_t>(e - r);
  const bool more = e != rend;
  if (IsDot(r, length)) {
    if (more) o.Pop();
  } else if (IsDotDot(r, length)) {
    if (o.depth >= 2) {
      o.Pop();
      o.CutAfterTop();
    } else if (strict) {
      return false;
    } else {
      o.Clear();
    }
    if (more && o.depth > 0) o.Pop();
  } else {
    o.end = Segment(r, length, o.end);
    if (o.end == nullptr) return false;
  }

  // The others, each with its slash.
  for (const uint8_t* s = e; s != rend;) {
    const uint8_t* segment = s + 1;
    const uint8_t* next = NextSlash(segment, rend);
    const size_t size = static_cast<size_t>(next - segment);
    if (IsDot(segment, size)) {
      // dropped
    } else if (IsDotDot(segment, size)) {
      if (o.depth > 0) {
        o.Pop();
      } else if (strict) {
        return false;
      } else {
        o.Clear();
      }
    } else {
      o.Push();
      o.end = Segment(segment, size, o.end);
      if (o.end == nullptr) return false;
    }
    s = next;
  }
  if (o.depth == 0) o.Push();
  End(path, o.end);
  return true;
}

// ---- authority ---------------------------------------------------------------------

// Checks the text between the brackets of an IPv6 literal (hexadecimal
// digits and colons only, already lower case): groups of one to four digits,
// eight of them, or fewer around one "::".
bool IsIpv6Literal(const uint8_t* s, size_t n) {
  size_t i = 0;
  uint32_t groups = 0;
  bool compressed = false;
  if (n >= 2 && s[0] == ':' && s[1] == ':') {
    compressed = true;
    i = 2;
  }
  while (i < n) {
    size_t digits = 0;
    while (i < n && s[i] != ':') ++i, ++digits;
    if (digits == 0 || digits > 4) return false;
    ++groups;
    if (i == n) break;
    ++i;  // the colon
    if (i == n) return false;  // a single colon at the end
    if (s[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
    }
  }
  return compressed ? groups <= 7 : groups == 8;
}

// The user information: bytes of the URL-safe set (but the backslash), '%'
// and ':' as they are, other bytes as "%xx"; a backslash fails.
bool SetUser(UByteArray* user, const uint8_t* in, size_t n) {
  uint8_t* out = Begin(user, uint64_t{3} * n);
  if (out == nullptr) return false;
  for (const uint8_t* end = in + n; in < end; ++in) {
    const uint8_t c = *in;
    if (Is(c, kUserCopy)) {
      *out++ = c;
    } else if (c == '\\') {
      return false;
    } else {
      *out++ = '%';
      *out++ = static_cast<uint8_t>(kHexLower[c >> 4]);
      *out++ = static_cast<uint8_t>(kHexLower[c & 15]);
    }
  }
  End(user, out);
  return true;
}

// Rewrites a host of exactly four decimal labels below 256 as "%d.%d.%d.%d"
// (dropping leading zeros); other hosts stay.
void CanonicalQuad(UByteArray* host) {
  const uint8_t* s = host->data;
  const uint32_t n = TextLength(*host);
  uint32_t values[4];
  uint32_t labels = 0;
  uint32_t i = 0;
  while (labels < 4) {
    uint32_t value = 0;
    const uint32_t first = i;
    while (i < n && IsAsciiDigit(static_cast<char>(s[i]))) {
      if (value < 256) value = value * 10 + (s[i] - '0');
      ++i;
    }
    if (i == first || value >= 256) return;
    values[labels++] = value;
    if (i == n) break;
    if (s[i] != '.') return;
    ++i;
  }
  if (labels != 4 || i != n) return;
  uint8_t* out = host->data;
  for (uint32_t k = 0; k < 4; ++k) {
    if (k > 0) *out++ = '.';
    const uint32_t v = values[k];
    if (v >= 100) *out++ = static_cast<uint8_t>('0' + v / 100);
    if (v >= 10) *out++ = static_cast<uint8_t>('0' + v / 10 % 10);
    *out++ = static_cast<uint8_t>('0' + v % 10);
  }
  End(host, out);
}

// The host and port of an authority after its user information: n bytes.
bool SetHostPort(URL* url, const uint8_t* in, size_t n, bool allow8bit) {
  uint8_t* out = Begin(&url->u_host, n);
  if (out == nullptr) return false;
  uint8_t* const start = out;
  size_t i = 0;
  if (n > 0 && in[0] == '[') {
    *out++ = '[';
    uint32_t colons = 0;
    for (i = 1; i < n && in[i] != ']'; ++i) {
      const char c = static_cast<char>(in[i]);
      if (c == ':') {
        if (++colons > 7) return false;
        *out++ = ':';
      } else if (HexDigitValue(c) >= 0) {
        *out++ = static_cast<uint8_t>(AsciiLower(c));
      } else {
        return false;
      }
    }
    if (i == n || i == 1) return false;  // unclosed, or "[]"
    if (!IsIpv6Literal(start + 1, static_cast<size_t>(out - start - 1))) return false;
    *out++ = ']';
    ++i;
    if (i < n && in[i] != ':') return false;
    End(&url->u_host, out);
  } else {
    size_t label = 0;  // bytes of the current label
    for (; i < n && in[i] != ':'; ++i) {
      const uint8_t c = in[i];
      if (IsAsciiLetter(static_cast<char>(c))) {
        *out++ = static_cast<uint8_t>(AsciiLower(static_cast<char>(c)));
      } else if (IsAsciiDigit(static_cast<char>(c)) || (c >= 0x80 && allow8bit)) {
        *out++ = c;
      } else if (c == '-' || c == '_') {
        if (label == 0) return false;
        *out++ = c;
      } else if (c == '.') {
        if (label == 0 || label > 255) return false;
        *out++ = '.';
        label = 0;
        continue;
      } else {
        return false;
      }
      ++label;
    }
    if (label > 255) return false;
    // A final dot goes before the numeric check, so that "1.2.3.04." and
    // "1.2.3.4" are the same host and print alike.
    if (out > start && out[-1] == '.') --out;
    End(&url->u_host, out);
    if (out > start && IsAsciiDigit(static_cast<char>(start[0]))) CanonicalQuad(&url->u_host);
  }
  if (url->u_host.count == 1 && url->u_scheme != URL_SCHEME_FILE) return false;

  // The port: digits after the colon, or the default.
  if (i + 1 >= n) {
    url->u_port = kSchemes[url->u_scheme].port;
    return true;
  }
  uint32_t port = 0;
  for (++i; i < n; ++i) {
    if (!IsAsciiDigit(static_cast<char>(in[i]))) return false;
    port = port * 10 + (in[i] - '0');
    if (port > 65535) return false;
  }
  if (port == 0) return false;
  url->u_port = static_cast<uint16_t>(port);
  return true;
}

bool ParseAuthority(URL* url, const uint8_t* in, size_t n, bool allow8bit) {
  const void* at = std::memchr(in, '@', n);
  if (at == nullptr) {
    SetEmpty(&url->u_user);
    return SetHostPort(url, in, n, allow8bit);
  }
  const size_t userLength = static_cast<size_t>(static_cast<const uint8_t*>(at) - in);
  if (!SetUser(&url->u_user, in, userLength)) return false;
  return SetHostPort(url, in + userLength + 1, n - userLength - 1, allow8bit);
}

// ---- the parse ------------------------------------------------------------------------

size_t RunUntil(const uint8_t* s, uint8_t stop) {
  size_t n = 0;
  while (!Is(s[n], stop)) ++n;
  return n;
}

bool Parse(const uint8_t* p, URL* url, const URL* base, bool allowQuery, bool strict,
           bool allow8bit) {
  if (base != nullptr && !IsHierarchical(base->u_scheme)) base = nullptr;
  SetEmpty(&url->u_fragment);

  // Scheme.
  const size_t run = RunUntil(p, kSchemeStop);
  const bool named = p[run] == ':';
  if (named) {
    uint32_t scheme;
    if (!MatchScheme(reinterpret_cast<const char*>(p), run, &scheme)) return false;
    if (scheme > URL_SCHEME_FILE) return false;
    url->u_scheme = scheme;
    p += run + 1;
  } else {
    // A relative reference needs a base with the shape of a parsed URL.
    if (base == nullptr || URLIsValid(base) == 0) return false;
    url->u_scheme = base->u_scheme;
  }

  // Authority.
  bool authority = false;
  if (p[0] == '/' && p[1] == '/') {
    const size_t n = RunUntil(p + 2, kAuthorityStop);
    if (!ParseAuthority(url, p + 2, n, allow8bit)) return false;
    p += 2 + n;
    authority = true;
  } else if (named) {
    return false;
  } else {
    // "\\host" and "/\host" name a host for parsers that take a backslash
    // for a slash; here they would be paths on the base's host.
    if ((p[0] == '/' || p[0] == '\\') && (p[1] == '/' || p[1] == '\\')) return false;
    CopyText(&url->u_host, &base->u_host);
    CopyText(&url->u_user, &base->u_user);
    url->u_port = base->u_port;
  }

  // Path.
  const size_t pathLength = RunUntil(p, kPathStop);
  if (named || authority || p[0] == '/') {
    if (!SetAbsolutePath(&url->u_path, p, pathLength)) return false;
  } else if (pathLength > 0) {
    if (!ResolvePath(&url->u_path, p, pathLength, base->u_path.data,
                     TextLength(base->u_path), strict)) {
      return false;
    }
  } else {
    CopyText(&url->u_path, &base->u_path);
  }
  const bool hadPath = pathLength > 0;
  p += pathLength;

  // Query.
  if (p[0] == '?') {
    if (!allowQuery) return false;
    size_t n = 0;
    while (p[n] != '#' && p[n] != '\0') ++n;
    if (!SetSegment(&url->u_query, p, n, "", 0)) return false;
    p += n;
  } else if (named || authority || hadPath) {
    SetEmpty(&url->u_query);
  } else {
    CopyText(&url->u_query, &base->u_query);
  }

  // Fragment: the rest; a second '#' is invalid.
  if (p[0] == '#') {
    const size_t n = std::strlen(reinterpret_cast<const char*>(p + 1));
    if (!SetSegment(&url->u_fragment, p + 1, n, "#", 1)) return false;
  }
  return true;
}

// ---- printing ---------------------------------------------------------------------------

uint64_t PrintSize(const URL* url) {
  const Scheme& scheme = SchemeEntry(url->u_scheme);
  uint64_t size = scheme.length + 3 + uint64_t{TextLength(url->u_host)} +
                  TextLength(url->u_path) + TextLength(url->u_query);
  if (TextLength(url->u_user) > 0) size += TextLength(url->u_user) + 1;
  if (url->u_port != scheme.port) size += 1 + PortDigits(url->u_port);
  return size;
}

char* Append(char* out, const UByteArray& text) {
  const uint32_t n = TextLength(text);
  if (n > 0) std::memcpy(out, text.data, n);
  return out + n;
}

// Writes the printed form and a NUL at out; returns the end (at the NUL).
char* Write(char* out, const URL* url) {
  const Scheme& scheme = SchemeEntry(url->u_scheme);
  std::memcpy(out, scheme.name, scheme.length);
  out += scheme.length;
  std::memcpy(out, "://", 3);
  out += 3;
  if (TextLength(url->u_user) > 0) {
    out = Append(out, url->u_user);
    *out++ = '@';
  }
  out = Append(out, url->u_host);
  if (url->u_port != scheme.port) out = WritePort(out, url->u_port);
  out = Append(out, url->u_path);
  out = Append(out, url->u_query);
  *out = '\0';
  return out;
}

// ---- the pool ------------------------------------------------------------------------------

void UrlItem(uint32_t operation, void* item, void*) {
  if (operation == POOL_ITEM_NEW) {
    URLInit(static_cast<URL*>(item));
  } else if (operation == POOL_ITEM_DISCARD) {
    URLFree(static_cast<URL*>(item));
  }
}

constinit Pool urlPool = POOL_INITIALIZER(UrlItem);

}  // namespace

// ---- shared with the normalisation ------------------------------------------------------

const Scheme& SchemeEntry(uint32_t scheme) {
  QV_ASSERT(scheme < SCHEME_NUM);
  return kSchemes[scheme];
}

void SetEmpty(UByteArray* text) {
  if (text->capacity == 0) ArrayGrowExact_(reinterpret_cast<Array*>(text), 4, 1, QV_SOURCE, __LINE__);
  text->data[0] = '\0';
  text->count = 1;
}

char* WritePort(char* out, uint32_t port) {
  *out++ = ':';
  const uint32_t digits = PortDigits(port);
  for (uint32_t k = digits; k > 0; --k) {
    out[k - 1] = static_cast<char>('0' + port % 10);
    port /= 10;
  }
  return out + digits;
}

}  // namespace qv

// ---- exported functions ------------------------------------------------------------------------

using qv::kSchemes;

QV_API const char* URLSchemeName(uint32_t scheme) { return qv::SchemeEntry(scheme).name; }

QV_API uint16_t URLSchemePort(uint32_t scheme) { return qv::SchemeEntry(scheme).port; }

QV_API int32_t URLParseScheme(const char* name, uint32_t* scheme) {
  return qv::MatchScheme(name, std::strlen(name), scheme) ? 1 : 0;
}

QV_API URL* URLNew(void) {
  URL* url = static_cast<URL*>(Allocate_(sizeof(URL), nullptr, QV_SOURCE, __LINE__));
  URLInit(url);
  return url;
}

QV_API int32_t URLInit(URL* url) {
  std::memset(url, 0, sizeof(*url));
  return 0;
}

QV_API void URLFree(URL* url) {
  ArrayFree(&url->u_host);
  ArrayFree(&url->u_user);
  ArrayFree(&url->u_path);
  ArrayFree(&url->u_query);
  ArrayFree(&url->u_fragment);
  URLInit(url);
}

QV_API void URLDelete(URL* url) {
  if (url == nullptr) return;
  URLFree(url);
  UnAllocate_(url);
}

QV_API URL* URLAcquire(void) {
  return static_cast<URL*>(
      PoolAcquire_(&qv::urlPool, sizeof(URL), QV_SOURCE, __LINE__, 0xFFFFFFFFu, 0xFFFFFFFFu));
}

QV_API void URLRelease(URL* url) {
  if (url == nullptr) return;
  PoolRelease_(&qv::urlPool, url, "(urlPool).t.count > 0", QV_SOURCE, __LINE__);
}

QV_API void URLPoolCompact(void) { PoolCompact_(&qv::urlPool, nullptr); }

QV_API uint32_t URLGetScheme(const URL* url) { return url->u_scheme; }

QV_API int32_t URLIsSimpleHTTP(const URL* url) {
  return url->u_scheme == URL_SCHEME_HTTP && qv::TextLength(url->u_user) == 0 ? 1 : 0;
}

QV_API int32_t URLParse3(const char* text, URL* url, const URL* base, int32_t allowQuery,
                         int32_t strict, int32_t allow8bit) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  if (base != url) return qv::Parse(p, url, base, allowQuery != 0, strict != 0, allow8bit != 0);
  // Resolving a record against itself: the base must survive the parse.
  URL copy;
  URLInit(&copy);
  URLCopy(&copy, base);
  const bool parsed = qv::Parse(p, url, &copy, allowQuery != 0, strict != 0, allow8bit != 0);
  URLFree(&copy);
  return parsed ? 1 : 0;
}

QV_API int32_t URLParse2(const char* text, URL* url, const URL* base, int32_t allowQuery,
                         int32_t strict) {
  return URLParse3(text, url, base, allowQuery, strict, 0);
}

QV_API int32_t URLParse(const char* text, URL* url, const URL* base, int32_t allowQuery) {
  return URLParse3(text, url, base, allowQuery, 1, 0);
}

QV_API int32_t URLParseAbsolutePath(const char* text, URL* url) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  const size_t n = std::strlen(text);
  if (std::memchr(p, '?', n) != nullptr || std::memchr(p, '#', n) != nullptr) return 0;
  return qv::SetAbsolutePath(&url->u_path, p, n) ? 1 : 0;
}

QV_API void URLCopy(URL* destination, const URL* source) {
  if (destination == source) return;
  destination->u_scheme = source->u_scheme;
  destination->u_port = source->u_port;
  qv::CopyText(&destination->u_host, &source->u_host);
  qv::CopyText(&destination->u_user, &source->u_user);
  qv::CopyText(&destination->u_path, &source->u_path);
  qv::CopyText(&destination->u_query, &source->u_query);
  qv::CopyText(&destination->u_fragment, &source->u_fragment);
}

QV_API uint32_t URLPrintSize(const URL* url) {
  const uint64_t size = qv::PrintSize(url);
  QV_ASSERT(size < ARRAY_MAX_SIZE);
  return static_cast<uint32_t>(size);
}

QV_API char* URLPrint(UByteArray* output, const URL* url) {
  const uint32_t size = URLPrintSize(url);
  output->count = 0;
  char* out = reinterpret_cast<char*>(qv::ArrayReserve(output, uint64_t{size} + 1, QV_SOURCE, __LINE__));
  output->count = size;
  const char* end = qv::Write(out, url);
  if (end != out + size) qvassert_("FALSE", QV_SOURCE, __LINE__);
  output->count = size + 1;
  return out;
}

QV_API uint32_t URLPrintBytes(char* buffer, const URL* url) {
  return static_cast<uint32_t>(qv::Write(buffer, url) - buffer);
}
