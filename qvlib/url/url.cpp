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
  kSafe = 1,        // copied unchanged into queries and fragments
  kPathCopy = 2,    // copied unchanged into paths: kSafe without '?'
  kUnreserved = 4,  // an escape of one of these is decoded
  kUserCopy = 8,    // copied unchanged into the user information
  kSchemeStop = 16,     // ends the scheme run: ':' '/' '?' '#' NUL
  kPathStop = 32,       // ends a path: '?' '#' NUL
  kAuthorityStop = 64,  // ends an authority: '/' '?' '#' NUL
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
      if ((classes[c] & kSafe) != 0) classes[c] |= kUserCopy | kPathCopy;
    }
    classes[static_cast<uint8_t>('?')] &= static_cast<uint8_t>(~kPathCopy);
    classes[static_cast<uint8_t>('%')] |= kUserCopy;
    // Some parsers read a backslash in an authority as '/', and so see a
    // different host in the same text: user information never holds one.
    classes[static_cast<uint8_t>('\\')] &= static_cast<uint8_t>(~kUserCopy);
    // The NUL ends every run.
    classes[0] |= kSchemeStop | kPathStop | kAuthorityStop;
    for (const char* p = ":/?#"; *p != '\0'; ++p) classes[static_cast<uint8_t>(*p)] |= kSchemeStop;
    for (const char* p = "?#"; *p != '\0'; ++p) classes[static_cast<uint8_t>(*p)] |= kPathStop;
    for (const char* p = "/?#"; *p != '\0'; ++p) classes[static_cast<uint8_t>(*p)] |= kAuthorityStop;
  }
} kUrl{};

inline bool Is(uint8_t c, uint8_t classes) { return (kUrl.classes[c] & classes) != 0; }

// The block code tests the URL-safe set as printable ASCII without five
// bytes; the table must say the same.
constexpr bool SafeSetIsPrintableAsciiButFive() {
  for (int c = 0; c < 256; ++c) {
    const bool printable = c >= 0x21 && c <= 0x7E && c != '"' && c != '#' && c != '%' &&
                           c != '<' && c != '>';
    if (((kUrl.classes[c] & kSafe) != 0) != printable) return false;
    if (((kUrl.classes[c] & kPathCopy) != 0) != (printable && c != '?')) return false;
  }
  return true;
}
static_assert(SafeSetIsPrintableAsciiButFive());

// Host bytes that need no further look: letters (mapped to lower case) and
// digits; 0 for every other byte.
constexpr struct HostTable {
  uint8_t map[256];
  constexpr HostTable() : map{} {
    for (int c = '0'; c <= '9'; ++c) map[c] = static_cast<uint8_t>(c);
    for (int c = 'a'; c <= 'z'; ++c) map[c] = static_cast<uint8_t>(c);
    for (int c = 'A'; c <= 'Z'; ++c) map[c] = static_cast<uint8_t>(c - 'A' + 'a');
  }
} kHost{};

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

// The scheme named by length bytes at name, ignoring ASCII case (the names
// are lower-case letters only, so setting bit 5 of a byte compares it
// exactly with a name's letter).
bool MatchScheme(const char* name, size_t length, uint32_t* scheme) {
  uint32_t candidate;
  switch (length) {
    case 3: candidate = URL_SCHEME_FTP; break;
    case 4: {
      const char c = static_cast<char>(name[0] | 0x20);
      candidate = c == 'h' ? URL_SCHEME_HTTP : c == 'f' ? URL_SCHEME_FILE : URL_SCHEME_NEWS;
      break;
    }
    case 5: candidate = URL_SCHEME_HTTPS; break;
    case 6: candidate = URL_SCHEME_MAILTO; break;
    default: return false;
  }
  const char* expected = kSchemes[candidate].name;
  for (size_t i = 0; i < length; ++i) {
    if ((name[i] | 0x20) != expected[i]) return false;
  }
  *scheme = candidate;
  return true;
}

// ---- path segments --------------------------------------------------------------

// Writes the escape at in ('%' and two hexadecimal digits) in its one form:
// the byte itself for a non-zero unreserved byte, else lower-case digits.
// false when the two digits are missing (a NUL among them stops the look).
inline bool Unescape(const uint8_t* in, uint8_t** out) {
  const int high = HexDigitValue(static_cast<char>(in[1]));
  if (high < 0) return false;
  const int low = HexDigitValue(static_cast<char>(in[2]));
  if (low < 0) return false;
  const uint8_t value = static_cast<uint8_t>(high << 4 | low);
  uint8_t* o = *out;
  if (value != 0 && Is(value, kUnreserved)) {
    *o++ = value;
  } else {
    *o++ = '%';
    *o++ = static_cast<uint8_t>(kHexLower[high]);
    *o++ = static_cast<uint8_t>(kHexLower[low]);
  }
  *out = o;
  return true;
}

inline uint8_t* Escape(uint8_t c, uint8_t* out) {
  out[0] = '%';
  out[1] = static_cast<uint8_t>(kHexLower[c >> 4]);
  out[2] = static_cast<uint8_t>(kHexLower[c & 15]);
  return out + 3;
}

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
      if (end - in < 3 || !Unescape(in, &out)) return nullptr;
      in += 3;
    } else if (c == ' ' || c >= 0x80) {
      out = Escape(c, out);
      ++in;
    } else {
      return nullptr;
    }
  }
  return out;
}

// The same over a NUL-terminated text readable from begin to end, from in
// up to the NUL or the first stop byte (kStop1, kStop2; NUL for none), with
// the bytes of the copy class (kSafe or kPathCopy) copied unchanged.
// Returns where the run stopped, or NULL for an invalid byte or escape;
// *out is advanced, and may have been written up to kBlockSlack bytes
// further.
template <uint8_t kCopy, char kStop1, char kStop2>
const uint8_t* SegmentRun(const uint8_t* in, const uint8_t* begin, const uint8_t* end,
                          uint8_t** out) {
  uint8_t* o = *out;
  for (;;) {
#if defined(__SSE2__)
    // Copy bytes sixteen at a time up to the first one that needs a look
    // (the zeros read past the end stop the run at the NUL).
    for (;;) {
      const __m128i block = LoadWithin(in, begin, end);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), block);
      const uint32_t safe = SafeBits<kCopy == kPathCopy>(block);
      if (safe != 0xFFFF) {
        const uint32_t n = static_cast<uint32_t>(__builtin_ctz(~safe));
        in += n;
        o += n;
        break;
      }
      in += 16;
      o += 16;
    }
#else
    (void)begin;
#endif
    const uint8_t c = *in;
#if !defined(__SSE2__)
    if (Is(c, kCopy)) {
      *o++ = c;
      ++in;
      continue;
    }
#endif
    // The blocks stop only at bytes outside the copy class, most often
    // the run's end.
    if (c == '\0' || c == static_cast<uint8_t>(kStop1) || c == static_cast<uint8_t>(kStop2)) break;
    if (c == '%') {
      if (!Unescape(in, &o)) return nullptr;
      in += 3;
    } else if (c == ' ' || c >= 0x80) {
      o = Escape(c, o);
      ++in;
    } else {
      return nullptr;
    }
  }
  *out = o;
  return in;
}

// A component from in up to a stop byte (see SegmentRun), after a prefix
// byte when it is not 0. remaining (the bytes from in up to the text's
// NUL) bounds the run; the text is readable from begin. Returns where the
// run stopped, or NULL.
template <uint8_t kCopy, char kStop1, char kStop2>
const uint8_t* SetRun(UByteArray* text, const uint8_t* in, size_t remaining, uint8_t prefix,
                      const uint8_t* begin) {
  uint8_t* out = Begin(text, uint64_t{3} * remaining + 1 + kBlockSlack);
  if (out == nullptr) return nullptr;
  if (prefix != 0) *out++ = prefix;
  const uint8_t* stop = SegmentRun<kCopy, kStop1, kStop2>(in, begin, in + remaining, &out);
  if (stop == nullptr) return nullptr;
  End(text, out);
  return stop;
}

// An absolute path from in up to '?', '#' or the NUL: empty gives "/";
// otherwise it starts with '/'. The text is readable from begin. Returns
// where it stopped, or NULL.
const uint8_t* SetAbsolutePath(UByteArray* path, const uint8_t* in, size_t remaining,
                               const uint8_t* begin) {
  if (Is(*in, kPathStop)) {
    uint8_t* out = Begin(path, 1);
    *out++ = '/';
    End(path, out);
    return in;
  }
  if (*in != '/') return nullptr;
  return SetRun<kPathCopy, '?', '#'>(path, in, remaining, 0, begin);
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
      out = Escape(c, out);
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
      const uint8_t mapped = kHost.map[c];
      if (mapped != 0) {
        *out++ = mapped;
      } else if (c >= 0x80 && allow8bit) {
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

// The authority from in up to '/', '?', '#' or the NUL. Returns where it
// ends, or NULL.
const uint8_t* ParseAuthority(URL* url, const uint8_t* in, bool allow8bit) {
  const uint8_t* end = in;
  const uint8_t* at = nullptr;
  for (; !Is(*end, kAuthorityStop); ++end) {
    if (*end == '@' && at == nullptr) at = end;
  }
  const uint8_t* host = in;
  if (at == nullptr) {
    SetEmpty(&url->u_user);
  } else {
    if (!SetUser(&url->u_user, in, static_cast<size_t>(at - in))) return nullptr;
    host = at + 1;
  }
  if (!SetHostPort(url, host, static_cast<size_t>(end - host), allow8bit)) return nullptr;
  return end;
}

// The common authority, a host name or dotted quad and perhaps a port, in
// one pass without looking for the end first. Anything else (user
// information, an IPv6 literal, 8-bit bytes, any byte or form that may be
// invalid) gives NULL, and ParseAuthority then decides, so both agree on
// every text this accepts. remaining bounds the host.
const uint8_t* ParseCommonAuthority(URL* url, const uint8_t* in, size_t remaining) {
  uint8_t* const start = Begin(&url->u_host, remaining + kBlockSlack);
  if (start == nullptr) return nullptr;
  uint8_t* out = start;
  const uint8_t* label = in;  // where the current label starts
  [[maybe_unused]] const uint8_t* const textEnd = in + remaining;
  uint8_t c = 0;
  bool done = false;
#if defined(__SSE2__)
  if (remaining >= 32) {
    // Most hosts end within two blocks: both are classified at once, so
    // that the host's length costs no loop exit.
    uint32_t accepted = 0, dotBits = 0, joinBits = 0;
    for (uint32_t i = 0; i < 32; i += 16) {
      const __m128i block = LoadBlock(in + i);
      const __m128i lowered =
          _mm_add_epi8(block, _mm_and_si128(InRange(block, 'A', 26), _mm_set1_epi8(0x20)));
      const __m128i dots = Equal(block, '.');
      const __m128i joins = _mm_or_si128(Equal(block, '-'), Equal(block, '_'));
      const __m128i alnum = _mm_or_si128(InRange(lowered, 'a', 26), InRange(block, '0', 10));
      accepted |= Mask(_mm_or_si128(_mm_or_si128(alnum, dots), joins)) << i;
      dotBits |= Mask(dots) << i;
      joinBits |= Mask(joins) << i;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), lowered);
    }
    if (accepted != 0xFFFFFFFFu) {
      const uint32_t n = static_cast<uint32_t>(__builtin_ctz(~accepted));
      const uint32_t within = (1u << n) - 1;
      dotBits &= within;
      // A dot or a join at the start of a label fails (see below); labels
      // this short cannot pass 255 bytes.
      if (((dotBits | (joinBits & within)) & (dotBits << 1 | 1u)) != 0) return nullptr;
      in += n;
      label = in;
      out += n;
      c = *in;
      done = true;
    }
  }
#endif
  while (!done) {
#if defined(__SSE2__)
    // Sixteen bytes at a time: letters (lowered), digits, dots, '-' and
    // '_', with the label rules checked on the bit masks.
    for (;;) {
      const __m128i block = LoadPadded(in, textEnd);
      const __m128i upper = InRange(block, 'A', 26);
      const __m128i lowered = _mm_add_epi8(block, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
      const __m128i dots = Equal(block, '.');
      const __m128i joins = _mm_or_si128(Equal(block, '-'), Equal(block, '_'));
      const __m128i alnum = _mm_or_si128(InRange(lowered, 'a', 26), InRange(block, '0', 10));
      const uint32_t accepted = Mask(_mm_or_si128(_mm_or_si128(alnum, dots), joins));
      const uint32_t n = accepted == 0xFFFF ? 16 : static_cast<uint32_t>(__builtin_ctz(~accepted));
      const uint32_t within = (1u << n) - 1;
      const uint32_t dotBits = Mask(dots) & within;
      // A dot or a join just after a dot, or at the start of a label, would
      // begin a label with it: empty labels and "-a" both fail.
      const uint32_t labelStarts = dotBits << 1 | (in == label ? 1u : 0u);
      if (((dotBits | (Mask(joins) & within)) & labelStarts) != 0) return nullptr;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lowered);
      if (dotBits != 0) {
        const uint32_t first = static_cast<uint32_t>(__builtin_ctz(dotBits));
        if (in + first - label > 255) return nullptr;
        label = in + (31 - __builtin_clz(dotBits)) + 1;
      }
      in += n;
      out += n;
      if (n < 16) break;
    }
#endif
    uint8_t mapped;
    while ((mapped = kHost.map[*in]) != 0) {
      *out++ = mapped;
      ++in;
    }
    c = *in;
    if (c == '.') {
      if (in == label || in - label > 255) return nullptr;
      *out++ = '.';
      label = ++in;
    } else if (c == '-' || c == '_') {
      if (in == label) return nullptr;
      *out++ = c;
      ++in;
    } else {
      break;
    }
  }
  if (in - label > 255) return nullptr;
  uint32_t port = kSchemes[url->u_scheme].port;
  if (c == ':') {
    ++in;
    if (IsAsciiDigit(static_cast<char>(*in))) {
      uint32_t value = 0;
      for (; IsAsciiDigit(static_cast<char>(*in)); ++in) {
        value = value * 10 + (*in - '0');
        if (value > 65535) return nullptr;
      }
      if (value == 0) return nullptr;
      port = value;
    }
    c = *in;
  }
  if (!Is(c, kAuthorityStop)) return nullptr;
  if (out > start && out[-1] == '.') --out;
  if (out == start) return nullptr;
  End(&url->u_host, out);
  if (IsAsciiDigit(static_cast<char>(start[0]))) CanonicalQuad(&url->u_host);
  url->u_port = static_cast<uint16_t>(port);
  SetEmpty(&url->u_user);
  return in;
}

bool Parse(const uint8_t* p, URL* url, const URL* base, bool allowQuery, bool strict,
           bool allow8bit) {
  if (base != nullptr && !IsHierarchical(base->u_scheme)) base = nullptr;
  // Each component reserves three bytes per byte left in the text (every
  // byte may become an escape), so that it is written in one pass.
  const uint8_t* const text = p;
  const uint8_t* const end = p + std::strlen(reinterpret_cast<const char*>(p));
  SetEmpty(&url->u_fragment);

  // Scheme. "http:" and "https:" in any case are read as one word (setting
  // bit 5 of a letter compares it exactly with a lower-case one).
  const uint8_t* run = p;
  uint32_t scheme = SCHEME_NUM;
  if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && end - p >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    // Both words are tested and the scheme picked without a branch: the
    // two come mixed, in no order a predictor could learn.
    const bool http = ((word | 0x20202020ULL) & 0xFFFFFFFFFFULL) == 0x3a70747468ULL;  // "http:"
    const bool https =
        ((word | 0x2020202020ULL) & 0xFFFFFFFFFFFFULL) == 0x3a7370747468ULL;  // "https:"
    static_assert(URL_SCHEME_HTTPS == URL_SCHEME_HTTP + 1);
    if (http | https) {
      scheme = URL_SCHEME_HTTP + static_cast<uint32_t>(https);
      run = p + 4 + static_cast<size_t>(https);
    }
  }
  if (scheme == SCHEME_NUM) {
    while (!Is(*run, kSchemeStop)) ++run;
  }
  const bool named = *run == ':';
  if (named) {
    if (scheme == SCHEME_NUM &&
        !MatchScheme(reinterpret_cast<const char*>(p), static_cast<size_t>(run - p), &scheme)) {
      return false;
    }
    if (scheme > URL_SCHEME_FILE) return false;
    url->u_scheme = scheme;
    p = run + 1;
  } else {
    // A relative reference needs a base with the shape of a parsed URL.
    if (base == nullptr || URLIsValid(base) == 0) return false;
    url->u_scheme = base->u_scheme;
  }

  // Authority.
  bool authority = false;
  if (p[0] == '/' && p[1] == '/') {
    const uint8_t* const start = p + 2;
    p = ParseCommonAuthority(url, start, static_cast<size_t>(end - start));
    if (p == nullptr) p = ParseAuthority(url, start, allow8bit);
    if (p == nullptr) return false;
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
  const uint8_t* const pathStart = p;
  if (named || authority || p[0] == '/') {
    p = SetAbsolutePath(&url->u_path, p, static_cast<size_t>(end - p), text);
    if (p == nullptr) return false;
  } else if (!Is(p[0], kPathStop)) {
    const uint8_t* stop = p;
    while (!Is(*stop, kPathStop)) ++stop;
    if (!ResolvePath(&url->u_path, p, static_cast<size_t>(stop - p), base->u_path.data,
                     TextLength(base->u_path), strict)) {
      return false;
    }
    p = stop;
  } else {
    CopyText(&url->u_path, &base->u_path);
  }
  const bool hadPath = p != pathStart;

  // Query.
  if (p[0] == '?') {
    if (!allowQuery) return false;
    p = SetRun<kSafe, '#', '#'>(&url->u_query, p, static_cast<size_t>(end - p), 0, text);
    if (p == nullptr) return false;
  } else if (named || authority || hadPath) {
    SetEmpty(&url->u_query);
  } else {
    CopyText(&url->u_query, &base->u_query);
  }

  // Fragment: the rest; a second '#' is invalid.
  if (p[0] == '#') {
    p = SetRun<kSafe, '\0', '\0'>(&url->u_fragment, p + 1, static_cast<size_t>(end - p), '#',
                                   text);
    if (p == nullptr) return false;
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
  return qv::SetAbsolutePath(&url->u_path, p, n, p) != nullptr ? 1 : 0;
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
