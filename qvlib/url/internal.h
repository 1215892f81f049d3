// url/internal.h - what the URL parser and printer share with the
// normalisation and fingerprint code: the scheme table and the handling of
// NUL-terminated components.
#ifndef QVLIB_URL_INTERNAL_H
#define QVLIB_URL_INTERNAL_H

#include <qvlib/array.h>
#include <qvlib/assert.h>
#include <qvlib/url.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
inline const Scheme& SchemeEntry(uint32_t scheme) {
  if (scheme >= SCHEME_NUM) qvassert_("scheme < SCHEME_NUM", "qvlib/url", __LINE__);
  return kSchemes[scheme];
}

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
inline void SetEmpty(UByteArray* text) {
  if (text->capacity == 0) ArrayGrowExact_(reinterpret_cast<Array*>(text), 4, 1, __FILE__, __LINE__);
  text->data[0] = '\0';
  text->count = 1;
}

// The decimal digits of a port, 1 to 5.
inline uint32_t PortDigits(uint32_t port) {
  return port >= 10000 ? 5 : port >= 1000 ? 4 : port >= 100 ? 3 : port >= 10 ? 2 : 1;
}

// Writes ':' and the port's digits at out; returns the end.
char* WritePort(char* out, uint32_t port);

// ---- sixteen bytes at a time ----------------------------------------------------
//
// The hot loops look at sixteen bytes at once where SSE2 is there (every
// x86-64 machine); the scalar code after them handles the rest and stays
// the whole implementation elsewhere.

// Components are reserved with this many bytes of room beyond their worst
// case, so that a block of sixteen may always be stored whole.
inline constexpr uint32_t kBlockSlack = 16;

#if defined(__SSE2__)

// The sixteen bytes at in.
inline __m128i LoadBlock(const uint8_t* in) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
}

// The sixteen bytes at in, or the bytes left before end followed by zeros:
// never a read past end (for callers' texts).
inline __m128i LoadPadded(const uint8_t* in, const uint8_t* end) {
  if (end - in >= 16) return LoadBlock(in);
  alignas(16) uint8_t tail[16] = {};
  std::memcpy(tail, in, static_cast<size_t>(end - in));
  return _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
}

// The bytes of v moved down by n (0 to 16), zeros coming in at the top: a
// byte shift by a variable count, done on the two 64-bit lanes (counts of
// 64 bits or more give zero lanes).
inline __m128i ShiftDown(__m128i v, uint32_t n) {
  const long long bits = static_cast<long long>(n) * 8;
  const __m128i high = _mm_srli_si128(v, 8);
  return _mm_or_si128(_mm_or_si128(_mm_srl_epi64(v, _mm_cvtsi64_si128(bits)),
                                   _mm_sll_epi64(high, _mm_cvtsi64_si128(64 - bits))),
                      _mm_srl_epi64(high, _mm_cvtsi64_si128(bits - 64)));
}

// The same as LoadPadded for a text readable from begin: when sixteen bytes
// end at end, they are loaded and moved down, instead of a copy of the
// bytes left.
inline __m128i LoadWithin(const uint8_t* in, const uint8_t* begin, const uint8_t* end) {
  if (end - in >= 16) return LoadBlock(in);
  if (end - begin >= 16) return ShiftDown(LoadBlock(end - 16), static_cast<uint32_t>(16 - (end - in)));
  return LoadPadded(in, end);
}

inline uint32_t Mask(__m128i bytes) { return static_cast<uint32_t>(_mm_movemask_epi8(bytes)); }

inline __m128i Equal(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }

// Bytes from low to low + count - 1 (unsigned), as a mask of 0xFF bytes.
inline __m128i InRange(__m128i v, uint8_t low, uint8_t count) {
  const __m128i offset = _mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>(low)));
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  return _mm_cmplt_epi8(_mm_xor_si128(offset, flip),
                        _mm_set1_epi8(static_cast<char>(count ^ 0x80)));
}

// One bit per byte, set for the bytes of the URL-safe set: printable ASCII
// (0x21 to 0x7E) but '"', '#', '%', '<' and '>'; without '?' too when
// kNoQuestionMark.
template <bool kNoQuestionMark>
inline uint32_t SafeBits(__m128i v) {
  __m128i special = _mm_or_si128(_mm_or_si128(Equal(v, '"'), Equal(v, '#')),
                                 _mm_or_si128(Equal(v, '%'), _mm_or_si128(Equal(v, '<'), Equal(v, '>'))));
  if (kNoQuestionMark) special = _mm_or_si128(special, Equal(v, '?'));
  return Mask(_mm_andnot_si128(special, InRange(v, 0x21, 94)));
}

#endif  // __SSE2__

// Copies n bytes from a component's storage, which holds limit bytes from
// from (its capacity), to out, which has kBlockSlack bytes of room beyond
// them. Within the storage whole blocks are read even past the count (the
// bytes beyond are copied but not used), which is cheaper than a call for
// the short texts of URLs.
inline void CopyBytes(uint8_t* out, const uint8_t* from, size_t n, size_t limit) {
#if defined(__SSE2__)
  if (n <= limit && limit - n >= 16 - (n & 15)) {
    for (size_t i = 0; i < n; i += 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
    }
    return;
  }
#endif
  if (n > 0) std::memcpy(out, from, n);
  (void)limit;
}

// Copies the n <= 64 bytes of a component's storage, which holds limit
// bytes from from, to out, which has 64 bytes of room: sixty-four bytes at
// once where the storage has them, so that the varying lengths of the
// pieces of a URL cost no branches.
inline void CopyShort(uint8_t* out, const uint8_t* from, size_t n, size_t limit) {
#if defined(__SSE2__)
  if (limit >= 64) {
    // Four loads, then four stores: written as a loop, the compiler turns
    // it into a string move, which starts far slower.
    const __m128i a = LoadBlock(from);
    const __m128i b = LoadBlock(from + 16);
    const __m128i c = LoadBlock(from + 32);
    const __m128i d = LoadBlock(from + 48);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), d);
    return;
  }
#endif
  if (n > 0) std::memcpy(out, from, n);
}

}  // namespace qv

#endif  // QVLIB_URL_INTERNAL_H
