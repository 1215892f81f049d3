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
#include "url/internal.h"

namespace qv {
namespace {

constexpr uint64_t kFingerprintStart = 0x8000000000000000ULL;  // Fingerprint of ""

// Removes trailing '&' bytes while the query holds more than its '?'; at
// the full level a query of just '?' then goes. Doing the '&' first keeps
// the form stable: "?&" and "?" normalise alike.
void NormalizeQuery(URL* dst, const URL* src, uint32_t level) {
  QV_ASSERT(ArrayLength(src->u_query) > 0 && ArrayLast(src->u_query) == '\0' &&
            (ArrayLength(src->u_query) == 1 || ArrayNth(src->u_query, 0) == '?'));
  ArrayCopy(&dst->u_query, &src->u_query);
  UByteArray& query = dst->u_query;
  uint32_t length = query.count - 1;
  while (length > 1 && query.data[length - 1] == '&') --length;
  if (level != 0 && length == 1) length = 0;
  query.data[length] = '\0';
  query.count = length + 1;
}

// Removes the output's last segment: back to just after the slash before
// its final one; "/" stays.
inline uint8_t* DropSegment(uint8_t* start, uint8_t* end) {
  if (end - start <= 1) return end;
  const void* slash = memrchr(start, '/', static_cast<size_t>(end - 1 - start));
  return static_cast<uint8_t*>(const_cast<void*>(slash)) + 1;
}

// One pass over the path: dot segments resolved and, at the full level,
// letters lowered and empty segments collapsed.
void NormalizePath(URL* dst, const URL* src, uint32_t level) {
  QV_ASSERT(ArrayLength(src->u_path) > 1 && ArrayNth(src->u_path, 0) == '/' &&
            ArrayLast(src->u_path) == '\0');
  UByteArray& path = dst->u_path;
  path.count = 0;
  uint8_t* const start = ArrayReserve(&path, src->u_path.count, QV_SOURCE, __LINE__);
  uint8_t* out = start;
  const uint8_t* in = src->u_path.data;
  const uint8_t* const end = in + src->u_path.count - 1;
  const uint8_t* lower = level != 0 ? latin1_tolower_ : nullptr;
  uint32_t state = 0;
  for (; in < end; ++in) {
    const uint8_t c = lower != nullptr ? lower[*in] : *in;
    switch (state) {
      case 0:  // inside a segment
        *out++ = c;
        if (c == '/') state = 1;
        break;
      case 1:  // just after a slash
        if (c == '/') {
          if (level == 0) *out++ = c;
        } else if (c == '.') {
          state = 2;
        } else {
          *out++ = c;
          state = 0;
        }
        break;
      case 2:  // a slash and one dot
        if (c == '/') {
          state = 1;
        } else if (c == '.') {
          state = 3;
        } else {
          *out++ = '.';
          *out++ = c;
          state = 0;
        }
        break;
      case 3:  // a slash and two dots
        if (c == '/') {
          out = DropSegment(start, out);
          state = 1;
        } else {
          *out++ = '.';
          *out++ = '.';
          *out++ = c;
          state = 0;
        }
        break;
      default:
        qvassert_("FALSE", QV_SOURCE, __LINE__);
    }
  }
  if (state == 3) out = DropSegment(start, out);
  *out = '\0';
  path.count = static_cast<uint32_t>(out + 1 - start);
}

bool IsDefaultDocument(const uint8_t* name, size_t n) {
  static constexpr const char* kDocuments[] = {"index.html", "index.htm", "index.asp",
                                               "default.htm", "default.asp"};
  for (const char* document : kDocuments) {
    if (std::strlen(document) == n && std::memcmp(name, document, n) == 0) return true;
  }
  return false;
}

// Drops default documents and, without a query, the final slash, until
// neither is left: "/a/index.html/" goes to "/a" in one normalisation.
void DropDefaultDocuments(URL* dst) {
  UByteArray& path = dst->u_path;
  const bool noQuery = dst->u_query.count == 1;
  for (;;) {
    const void* slash = memrchr(path.data, '/', path.count - 1);
    const uint8_t* filename = slash != nullptr ? static_cast<const uint8_t*>(slash) + 1 : nullptr;
    QV_ASSERT(filename != NULL);
    const uint32_t at = static_cast<uint32_t>(filename - path.data);
    const bool document = IsDefaultDocument(filename, path.count - 1 - at);
    if (document) {
      path.data[at] = '\0';
      path.count = at + 1;
    }
    if (!noQuery || ArrayLength(path) <= 2) return;
    if (document) {
      QV_ASSERT(ArrayNth(dst->u_path, ArrayLength(dst->u_path) - 2) == '/');
    } else if (path.data[path.count - 2] != '/') {
      return;
    }
    path.count--;
    path.data[path.count - 1] = '\0';
  }
}

void Normalize(URL* destination, const URL* source, uint32_t level) {
  if (!SchemeEntry(source->u_scheme).hierarchical) {
    URLCopy(destination, source);
    return;
  }
  destination->u_scheme = source->u_scheme;
  ArrayCopy(&destination->u_host, &source->u_host);
  destination->u_port = source->u_port;
  SetEmpty(&destination->u_user);
  SetEmpty(&destination->u_fragment);
  NormalizeQuery(destination, source, level);
  NormalizePath(destination, source, level);
  if (level != 0) DropDefaultDocuments(destination);
}

uint64_t SiteFingerprint(const URL* url) {
  const Scheme& scheme = SchemeEntry(url->u_scheme);
  uint64_t fingerprint = kFingerprintStart;
  if (url->u_scheme != URL_SCHEME_HTTP) {
    char prefix[16];
    std::memcpy(prefix, scheme.name, scheme.length);
    std::memcpy(prefix + scheme.length, "://", 3);
    fingerprint = FingerprintExtend(fingerprint, prefix, scheme.length + 3);
  }
  fingerprint = FingerprintExtend(fingerprint, url->u_host.data, TextLength(url->u_host));
  if (url->u_port != scheme.port) {
    char port[8];
    const char* end = WritePort(port, url->u_port);
    fingerprint = FingerprintExtend(fingerprint, port, static_cast<uint32_t>(end - port));
  }
  return fingerprint;
}

uint64_t UrlFingerprint(const URL* url) {
  uint64_t fingerprint = SiteFingerprint(url);
  fingerprint = FingerprintExtend(fingerprint, url->u_path.data, TextLength(url->u_path));
  if (TextLength(url->u_query) > 0) {
    fingerprint = FingerprintExtend(fingerprint, url->u_query.data, TextLength(url->u_query));
  }
  return fingerprint;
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

QV_API uint64_t URLHostFingerprint(const URL* url) { return qv::SiteFingerprint(url); }

QV_API uint64_t URLFingerprint(const URL* url, int32_t normalise) {
  if (normalise == 0) return qv::UrlFingerprint(url);
  URL* normal = URLAcquire();
  qv::Normalize(normal, url, 1);
  const uint64_t fingerprint = qv::UrlFingerprint(normal);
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
