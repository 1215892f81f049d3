// url/internal.h - what the URL parser and printer share with the
// normalisation and fingerprint code: the scheme table and the handling of
// NUL-terminated components.
#ifndef QVLIB_URL_INTERNAL_H
#define QVLIB_URL_INTERNAL_H

#include <qvlib/array.h>
#include <qvlib/url.h>

#include <cstddef>
#include <cstdint>

namespace qv {

// ---- schemes ------------------------------------------------------------------

struct Scheme {
  const char* name;
  uint32_t length;
  uint16_t port;          // default port
  uint32_t hierarchical;  // has an authority and a path
};

inline constexpr Scheme kSchemes[SCHEME_NUM] = {
    {"http", 4, 80, 1}, {"https", 5, 443, 1}, {"ftp", 3, 21, 1},
    {"file", 4, 0, 1},  {"mailto", 6, 0, 0},  {"news", 4, 119, 0},
};

// The entry of a scheme number; a number beyond the table fails the
// assertion "scheme < SCHEME_NUM".
const Scheme& SchemeEntry(uint32_t scheme);

inline bool IsHierarchical(uint32_t scheme) {
  return scheme < SCHEME_NUM && kSchemes[scheme].hierarchical != 0;
}

// ---- components ------------------------------------------------------------------
//
// A component's count includes its NUL; a count of 0 (an array never
// filled) reads as the empty text.

inline uint32_t TextLength(const UByteArray& text) { return text.count > 0 ? text.count - 1 : 0; }

inline bool EndsWithNul(const UByteArray& text) {
  return text.count > 0 && text.data[text.count - 1] == '\0';
}

// Makes text the empty component: just the NUL.
void SetEmpty(UByteArray* text);

// The decimal digits of a port, 1 to 5.
inline uint32_t PortDigits(uint32_t port) {
  return port >= 10000 ? 5 : port >= 1000 ? 4 : port >= 100 ? 3 : port >= 10 ? 2 : 1;
}

// Writes ':' and the port's digits at out; returns the end.
char* WritePort(char* out, uint32_t port);

}  // namespace qv

#endif  // QVLIB_URL_INTERNAL_H
