// URL normal forms, fingerprints, the record check and top-domain hashes.
#define QV_SOURCE "qvlib/url"
#include "callsite.h"

#include <qvlib/address.h>
#include <qvlib/array.h>
#include <qvlib/hash.h>
#include <qvlib/unicode.h>
#include <qvlib/url.h>

#include <cstddef>
#include <cstring>

#include "base/internal.h"
#include "core/internal.h"
#include "url/internal.h"

namespace qv {
namespace {

// Components are given at least this much room, so that short ones are
// copied in one fixed step (see CopyShort).
constexpr uint32_t kShortRoom = 64 + kBlockSlack;

// Makes destination's component a copy of source's.
void CopyComponent(UByteArray* destination, const UByteArray* source) {
  destination->count = 0;
  const uint32_t n = source->count;
  uint8_t* out = ArrayReserve(destination, n < 64 ? kShortRoom : uint64_t{n} + kBlockSlack,
                              QV_SOURCE, __LINE__);
  if (n < 64) {
    CopyShort(out, source->data, n, source->capacity);
  } else {
    CopyBytes(out, source->data, n, source->capacity);
  }
  destination->count = n;
}


// Removes trailing '&' bytes while the query holds more than its '?'; at
// the full level a query of just '?' then goes. Doing the '&' first keeps
// the form stable: "?&" and "?" normalise alike.
void NormalizeQuery(URL* dst, const URL* src, uint32_t level) {
  // The check is computed without branches (whether a URL has a query
  // follows no pattern); the text is the condition's own.
  const UByteArray& source = src->u_query;
  const bool parsed =
      source.count > 0 &&
      (source.data[source.count - 1] | ((source.count > 1) * (source.data[0] ^ '?'))) == 0;
  if (!parsed) {
    qvassert_("ArrayLength(src->u_query) > 0 && ArrayLast(src->u_query) == '\\0' && "
              "(ArrayLength(src->u_query) == 1 || ArrayNth(src->u_query, 0) == '?')",
              QV_SOURCE, __LINE__);
  }
  CopyComponent(&dst->u_query, &src->u_query);
  UByteArray& query = dst->u_query;
  uint32_t length = query.count - 1;
  // The query starts with '?', so the look stops there without a test of
  // the length (whether a URL has a query follows no pattern); an empty
  // query looks at its NUL.
  while (query.data[length - (length != 0)] == '&') --length;
  length &= 0u - static_cast<uint32_t>(!((level != 0) & (length == 1)));
  query.data[length] = '\0';
  query.count = length + 1;
}

// Removes the output's last segment: back to just after the slash before
// its final one; "/" stays. (Segments are short: a plain loop beats a
// library search here.)
inline uint8_t* DropSegment(uint8_t* start, uint8_t* end) {
  if (end - start <= 1) return end;
  uint8_t* p = end - 1;
  while (p[-1] != '/') --p;
  return p;
}

// Resolves the dot segments of a path in place (from in, just after its
// first '/', to end; the output starts at start and never passes in) and,
// when kCollapse, drops its empty segments. The output always ends with '/'
// before a segment is added; each segment is copied as it is read and taken
// back when it turns out to be a dot segment or an empty one.
template <bool kCollapse>
uint8_t* NormalizeSegments(const uint8_t* in, const uint8_t* end, uint8_t* const start) {
  uint8_t* out = start + 1;
  for (;;) {
    uint8_t* const segment = out;
    while (in < end && *in != '/') *out++ = *in++;
    const size_t n = static_cast<size_t>(out - segment);
    const bool last = in == end;
    if (n <= 2 && (n == 0 || (segment[0] == '.' && (n == 1 || segment[1] == '.')))) {
      out = segment;
      if (n == 2) {
        out = DropSegment(start, out);
      } else if (n == 0 && !last && !kCollapse) {
        *out++ = '/';
      }
    } else if (!last) {
      *out++ = '/';
    }
    if (last) return out;
    ++in;
  }
}

// The same for a path of at most 64 bytes already at start, with slashes
// the bit mask of its '/' bytes: each segment's end is found in one step,
// and its bytes move only once an earlier segment has gone.
template <bool kCollapse>
uint8_t* NormalizeSegmentsMasked(uint8_t* const start, uint32_t n, uint64_t slashes) {
  uint8_t* out = start + 1;
  uint64_t rest = slashes & (slashes - 1);  // the slashes after the first
  uint32_t from = 1;
  for (;;) {
    const uint32_t stop = rest != 0 ? static_cast<uint32_t>(__builtin_ctzll(rest)) : n;
    rest &= rest - 1;
    const uint8_t* const segment = start + from;
    const uint32_t length = stop - from;
    const bool last = stop == n;
    if (length <= 2 && (length == 0 || (segment[0] == '.' && (length == 1 || segment[1] == '.')))) {
      if (length == 2) {
        out = DropSegment(start, out);
      } else if (length == 0 && !last && !kCollapse) {
        *out++ = '/';
      }
    } else {
      if (out != segment) std::memmove(out, segment, length);
      out += length;
      if (!last) *out++ = '/';
    }
    if (last) return out;
    from = stop + 1;
  }
}

// Copies the n bytes of a path (whose storage holds readable bytes from in)
// to out (which has kBlockSlack bytes of room beyond them), in lower case by
// the Latin-1 table when kFull. Stores the offset of the last '/' in
// *lastSlash, and tells whether a slash is followed by a dot or, when kFull,
// by another slash: only then do the segments need any work. *slashMask
// gets the bit mask of the slashes of a path of up to 64 bytes, or 0.
template <bool kFull>
bool CopyPath(const uint8_t* in, size_t n, size_t readable, uint8_t* out, size_t* lastSlash,
              uint64_t* slashMask) {
  *slashMask = 0;
  uint32_t work = 0;
  size_t last = 0;
#if defined(__SSE2__)
  if (n <= 64 && readable >= 64) {
    // Most paths: four blocks whatever the length, so that no loop exit
    // is left to guess; the bytes past the path are masked off.
    uint64_t slashes = 0, dots = 0, high = 0;
    for (uint32_t i = 0; i < 64; i += 16) {
      __m128i block = LoadBlock(in + i);
      high |= uint64_t{Mask(block)} << i;
      if (kFull) block = _mm_add_epi8(block, _mm_and_si128(InRange(block, 'A', 26), _mm_set1_epi8(0x20)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), block);
      slashes |= uint64_t{Mask(Equal(block, '/'))} << i;
      dots |= uint64_t{Mask(Equal(block, '.'))} << i;
    }
    const uint64_t valid = n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
    slashes &= valid;
    if (kFull && (high & valid) != 0) {
      // Bytes from 0x80: the table has the Latin-1 letters.
      for (size_t i = 0; i < n; ++i) out[i] = latin1_tolower_[in[i]];
    }
    const uint64_t next = (dots | (kFull ? slashes : 0)) & valid;
    *lastSlash = static_cast<size_t>(63 - __builtin_clzll(slashes | 1));
    *slashMask = slashes;
    return ((slashes << 1) & next) != 0;
  }
  if (readable >= ((n + 15) & ~size_t{15})) {
    // Whole blocks, the bytes past the path masked off.
    uint32_t carry = 0;  // the previous block ended with '/'
    for (size_t i = 0; i < n; i += 16) {
      __m128i block = LoadBlock(in + i);
      if (kFull) {
        if (Mask(block) != 0) {
          // Bytes from 0x80: the table has the Latin-1 letters.
          alignas(16) uint8_t bytes[16];
          for (int k = 0; k < 16; ++k) bytes[k] = latin1_tolower_[in[i + k]];
          block = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
        } else {
          const __m128i upper = InRange(block, 'A', 26);
          block = _mm_add_epi8(block, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
        }
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), block);
      const uint32_t valid = n - i >= 16 ? 0xFFFFu : (1u << (n - i)) - 1;
      const uint32_t slashes = Mask(Equal(block, '/')) & valid;
      const uint32_t next = (Mask(Equal(block, '.')) | (kFull ? slashes : 0)) & valid;
      work |= (slashes << 1 | carry) & next;
      // Without a branch: whether a block holds a slash is a coin toss.
      const size_t here = i + static_cast<size_t>(31 - __builtin_clz(slashes | 1));
      last = slashes != 0 ? here : last;
      carry = slashes >> 15;
    }
    *lastSlash = last;
    return work != 0;
  }
#endif
  (void)readable;
  bool slash = false;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = kFull ? latin1_tolower_[in[i]] : in[i];
    out[i] = c;
    if (slash && (c == '.' || (kFull && c == '/'))) work = 1;
    slash = c == '/';
    if (slash) last = i;
  }
  *lastSlash = last;
  return work != 0;
}

// Rebuilds the path: lowered at the full level, dot segments resolved
// (".." never climbs above the root), empty segments collapsed at the full
// level. Returns the offset of the path's last '/'.
uint32_t NormalizePath(URL* dst, const URL* src, uint32_t level) {
  QV_ASSERT(ArrayLength(src->u_path) > 1 && ArrayNth(src->u_path, 0) == '/' &&
            ArrayLast(src->u_path) == '\0');
  UByteArray& path = dst->u_path;
  path.count = 0;
  const uint32_t n = src->u_path.count - 1;
  uint8_t* const start =
      ArrayReserve(&path, uint64_t{n < 64 ? 64 : n} + 1 + kBlockSlack, QV_SOURCE, __LINE__);
  const uint8_t* in = src->u_path.data;
  uint8_t* out = start + n;
  size_t lastSlash;
  uint64_t slashes;
  const size_t readable = src->u_path.capacity;
  const bool work = level != 0 ? CopyPath<true>(in, n, readable, start, &lastSlash, &slashes)
                               : CopyPath<false>(in, n, readable, start, &lastSlash, &slashes);
  if (work) {
    if (slashes != 0) {
      out = level != 0 ? NormalizeSegmentsMasked<true>(start, n, slashes)
                       : NormalizeSegmentsMasked<false>(start, n, slashes);
    } else {
      out = level != 0 ? NormalizeSegments<true>(start + 1, start + n, start)
                       : NormalizeSegments<false>(start + 1, start + n, start);
    }
    uint8_t* slash = out - 1;
    while (*slash != '/') --slash;
    lastSlash = static_cast<size_t>(slash - start);
  }
  *out = '\0';
  path.count = static_cast<uint32_t>(out + 1 - start);
  return static_cast<uint32_t>(lastSlash);
}

constexpr const char* kDefaultDocuments[] = {"index.htm", "index.asp", "index.html", "default.htm",
                                             "default.asp"};
constexpr size_t kDocuments = sizeof(kDefaultDocuments) / sizeof(kDefaultDocuments[0]);

// The documents padded to sixteen bytes, each with the mask of its bytes
// and NUL.
struct DocumentPatterns {
  alignas(16) char text[kDocuments][16];
  uint32_t need[kDocuments];
  constexpr DocumentPatterns() : text{}, need{} {
    for (size_t d = 0; d < kDocuments; ++d) {
      size_t length = 0;
      for (; kDefaultDocuments[d][length] != '\0'; ++length) text[d][length] = kDefaultDocuments[d][length];
      need[d] = (1u << (length + 1)) - 1;
    }
  }
};
constexpr DocumentPatterns kDocumentPatterns{};

// Whether the file name at name (n bytes), in lower case or not, is a
// default document, a byte at a time.
__attribute__((noinline)) bool IsDefaultDocumentBytes(const uint8_t* name, size_t n) {
  for (const char* document : kDefaultDocuments) {
    if (n != std::strlen(document)) continue;
    size_t i = 0;
    while (i < n && AsciiLower(static_cast<char>(name[i])) == document[i]) ++i;
    if (i == n) return true;
  }
  return false;
}

// Whether the NUL-terminated file name at name (n bytes), in lower case or
// not, is a default document; readable says whether sixteen bytes may be
// read from name (a normalised path has that room).
inline bool IsDefaultDocument(const uint8_t* name, size_t n, bool readable) {
#if defined(__SSE2__)
  if (readable) {
    // Each document and its NUL compared at once, with no branch on the
    // name's length.
    __m128i block = LoadBlock(name);
    block = _mm_add_epi8(block, _mm_and_si128(InRange(block, 'A', 26), _mm_set1_epi8(0x20)));
    uint32_t found = 0;
    for (size_t d = 0; d < kDocuments; ++d) {
      const __m128i pattern = _mm_load_si128(reinterpret_cast<const __m128i*>(kDocumentPatterns.text[d]));
      const uint32_t need = kDocumentPatterns.need[d];
      found |= static_cast<uint32_t>((Mask(_mm_cmpeq_epi8(block, pattern)) & need) == need);
    }
    return found != 0;
  }
#endif
  return IsDefaultDocumentBytes(name, n);
}

// Drops default documents and, without a query, the final slash, until
// neither is left: "/a/index.html/" goes to "/a". The general rounds, from
// the path's last file name.
void DropDefaultDocumentsInRounds(UByteArray& path, bool noQuery) {
  for (;;) {
    // The last file name (the path starts with '/').
    const uint8_t* filename = path.data + path.count - 1;
    while (filename[-1] != '/') --filename;
    const uint32_t at = static_cast<uint32_t>(filename - path.data);
    const bool document = IsDefaultDocument(filename, path.count - 1 - at, path.capacity - at >= 16);
    if (document) {
      path.data[at] = '\0';
      path.count = at + 1;
    }
    if (!noQuery || ArrayLength(path) <= 2) return;
    if (!document && path.data[path.count - 2] != '/') return;
    path.count--;
    path.data[path.count - 1] = '\0';
  }
}

// The same, with the first round done without branches, since whether a
// URL names a default document, has a query or ends with '/' follows no
// pattern. lastSlash is the offset of the path's last '/'.
void DropDefaultDocuments(URL* dst, uint32_t lastSlash) {
  UByteArray& path = dst->u_path;
  const bool noQuery = dst->u_query.count == 1;
  const uint32_t at = lastSlash + 1;
  const bool document = IsDefaultDocument(path.data + at, path.count - 1 - at, path.capacity - at >= 16);
  // Selections by masks: written as conditions, the compiler branches.
  const uint32_t length = path.count - 1;
  uint32_t end = length - ((length - at) & (0u - static_cast<uint32_t>(document)));
  const bool strip = noQuery & (end > 1) & (path.data[end - 1] == '/');
  end -= static_cast<uint32_t>(strip);
  path.data[end] = '\0';
  path.count = end + 1;
  // A normalised path holds no "//", so after a strip it ends with a file
  // name: another round is needed only when that name is a document
  // too, and every document ends with ".htm", ".asp" or "html".
  uint32_t tail;
  std::memcpy(&tail, path.data + ((end - 4) & (0u - static_cast<uint32_t>(end >= 4))), sizeof(tail));
  const auto word = [](const char* text) {
    return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
  };
  const bool maybe = (tail == word(".htm")) | (tail == word(".asp")) | (tail == word("html"));
  if (strip & maybe) DropDefaultDocumentsInRounds(path, noQuery);
}

void Normalize(URL* destination, const URL* source, uint32_t level) {
  if (!SchemeEntry(source->u_scheme).hierarchical) {
    URLCopy(destination, source);
    return;
  }
  destination->u_scheme = source->u_scheme;
  CopyComponent(&destination->u_host, &source->u_host);
  destination->u_port = source->u_port;
  SetEmpty(&destination->u_user);
  SetEmpty(&destination->u_fragment);
  NormalizeQuery(destination, source, level);
  const uint32_t lastSlash = NormalizePath(destination, source, level);
  if (level != 0) DropDefaultDocuments(destination, lastSlash);
}

// The canonical texts are gathered in a buffer on the stack when they fit,
// so that one fingerprint call covers them; longer ones are fingerprinted
// piece by piece, which gives the same value.
constexpr size_t kGather = 512;

// The site text's scheme part, "scheme://" but nothing for http, padded to
// sixteen bytes so that it is copied whole.
struct SitePrefix {
  char text[16];
  uint32_t length;
};

constexpr SitePrefix MakeSitePrefix(uint32_t scheme) {
  SitePrefix prefix{};
  if (scheme == URL_SCHEME_HTTP) return prefix;
  const Scheme& entry = kSchemes[scheme];
  for (uint32_t i = 0; i < entry.length; ++i) prefix.text[i] = entry.name[i];
  for (uint32_t i = 0; i < 3; ++i) prefix.text[entry.length + i] = "://"[i];
  prefix.length = entry.length + 3;
  return prefix;
}

constexpr SitePrefix kSitePrefixes[SCHEME_NUM] = {
    MakeSitePrefix(0), MakeSitePrefix(1), MakeSitePrefix(2),
    MakeSitePrefix(3), MakeSitePrefix(4), MakeSitePrefix(5),
};
static_assert(SCHEME_NUM == 6);

// Writes the site text's port part, or nothing for the default: its length.
size_t PortPart(const URL* url, const Scheme& scheme, char* out) {
  if (url->u_port == scheme.port) return 0;
  return static_cast<size_t>(WritePort(out, url->u_port) - out);
}

// Writes the canonical text's pieces one after another from out, each
// with kCopy (which may write past a piece, into room that the next one
// overwrites); returns the end.
template <void (*kCopy)(uint8_t*, const uint8_t*, size_t, size_t)>
uint8_t* Gather(uint8_t* out, const URL* url, const SitePrefix& prefix, const char* port,
                size_t portLength, uint32_t host, uint32_t path, uint32_t query) {
  std::memcpy(out, prefix.text, sizeof(prefix.text));
  out += prefix.length;
  kCopy(out, url->u_host.data, host, url->u_host.capacity);
  out += host;
  std::memcpy(out, port, 8);
  out += portLength;
  kCopy(out, url->u_path.data, path, url->u_path.capacity);
  out += path;
  kCopy(out, url->u_query.data, query, url->u_query.capacity);
  return out + query;
}

uint64_t Gathered(const URL* url, bool withPath) {
  const Scheme& scheme = SchemeEntry(url->u_scheme);
  const SitePrefix& prefix = kSitePrefixes[url->u_scheme];
  const uint32_t host = TextLength(url->u_host);
  const uint32_t path = withPath ? TextLength(url->u_path) : 0;
  const uint32_t query = withPath ? TextLength(url->u_query) : 0;
  char port[8];
  const size_t portLength = PortPart(url, scheme, port);
  const uint64_t total = uint64_t{prefix.length} + host + portLength + path + query;
  if (total < kFingerprintWindow) {
    // The common case: the text at the end of a fingerprint window, every
    // piece copied whole into the room after it.
    alignas(16) uint8_t window[2 * kFingerprintWindow];
    std::memset(window, 0, kFingerprintWindow);
    uint8_t* out = window + kFingerprintWindow - total;
    out[-1] = 0x80;
    Gather<CopyShort>(out, url, prefix, port, portLength, host, path, query);
    return FingerprintWindow(window);
  }
  if (total <= kGather) {
    uint8_t buffer[kGather + kBlockSlack];
    const uint8_t* end = Gather<CopyBytes>(buffer, url, prefix, port, portLength, host, path, query);
    return Fingerprint(buffer, static_cast<uint32_t>(end - buffer));
  }
  uint64_t fingerprint = Fingerprint(prefix.text, prefix.length);
  fingerprint = FingerprintExtend(fingerprint, url->u_host.data, host);
  fingerprint = FingerprintExtend(fingerprint, port, static_cast<uint32_t>(portLength));
  fingerprint = FingerprintExtend(fingerprint, url->u_path.data, path);
  return FingerprintExtend(fingerprint, url->u_query.data, query);
}

// True when the host may be a numeric address: only the characters of
// dotted quads and bracketed IPv6 literals, and short enough for either.
bool MayBeNumeric(const uint8_t* host, size_t n) {
  if (n == 0 || n > 47) return false;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = host[i];
    const bool numeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                         (c >= 'A' && c <= 'F') || c == '.' || c == ':' || c == '[' || c == ']';
    if (!numeric) return false;
  }
  return true;
}

}  // namespace
}  // namespace qv

QV_API void URLNormalize2(URL* destination, const URL* source, uint32_t level) {
  if (destination != source) {
    qv::Normalize(destination, source, level);
    return;
  }
  // In place: normalise into a borrowed record and copy back.
  URL* scratch = URLAcquire();
  qv::Normalize(scratch, source, level);
  URLCopy(destination, scratch);
  URLRelease(scratch);
}

QV_API void URLNormalize(URL* destination, const URL* source) {
  URLNormalize2(destination, source, 1);
}

QV_API uint64_t URLHostFingerprint(const URL* url) { return qv::Gathered(url, false); }

QV_API uint64_t URLFingerprint(const URL* url, int32_t normalise) {
  if (normalise == 0) return qv::Gathered(url, true);
  URL* normal = URLAcquire();
  qv::Normalize(normal, url, 1);
  const uint64_t fingerprint = qv::Gathered(normal, true);
  URLRelease(normal);
  return fingerprint;
}

QV_API int32_t URLIsValid(const URL* url) {
  using qv::EndsWithNul;
  const uint32_t scheme = url->u_scheme;
  if (scheme >= SCHEME_NUM) return 0;
  if (!EndsWithNul(url->u_host)) return 0;
  if (url->u_host.count == 1 && scheme != URL_SCHEME_FILE) return 0;
  if (!EndsWithNul(url->u_user) || !EndsWithNul(url->u_path)) return 0;
  if (qv::kSchemes[scheme].hierarchical && url->u_path.data[0] != '/') return 0;
  const UByteArray& query = url->u_query;
  if (!EndsWithNul(query) || (query.count > 1 && query.data[0] != '?')) return 0;
  const UByteArray& fragment = url->u_fragment;
  if (!EndsWithNul(fragment) || (fragment.count > 1 && fragment.data[0] != '#')) return 0;
  return 1;
}

QV_API uint32_t URLTopDomainHash(const URL* url) {
  const UByteArray& host = url->u_host;
  if (host.count == 0) return Hash32(nullptr, 0);
  const uint8_t* text = host.data;
  const size_t n = strnlen(reinterpret_cast<const char*>(text), host.count);
  const uint8_t* start = text;
  const uint8_t* end = text + n;
  bool numeric = false;
  if (qv::MayBeNumeric(text, n)) {
    char copy[48];
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    IPAddr address{};
    numeric = IPAddrSetIP(&address, copy) != 0;
  }
  if (numeric) {
    // Up to the second dot.
    const void* first = std::memchr(text, '.', n);
    if (first != nullptr) {
      const uint8_t* after = static_cast<const uint8_t*>(first) + 1;
      const void* second = std::memchr(after, '.', static_cast<size_t>(end - after));
      if (second != nullptr) end = static_cast<const uint8_t*>(second);
    }
  } else {
    // After the second-to-last dot.
    const void* last = memrchr(text, '.', n);
    if (last != nullptr) {
      const void* before = memrchr(text, '.', static_cast<size_t>(static_cast<const uint8_t*>(last) - text));
      if (before != nullptr) start = static_cast<const uint8_t*>(before) + 1;
    }
  }
  return Hash32(start, static_cast<uint64_t>(end - start));
}
