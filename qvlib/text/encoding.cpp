// Base64, quoted-printable, the UTF-8 conversions, the single-character
// readers and writers, and the diagnostic printers.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/array.h>
#include <qvlib/encoding.h>
#include <qvlib/error.h>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/internal.h"
#include "base/internal.h"
#include "text/internal.h"

namespace qv {
namespace {

// ---- output space -------------------------------------------------------------

template <typename A, typename T>
void SetEnd(A* array, T* end) {
  // The count becomes the number of elements from data to end, so end must point into the array's
  // own storage. Anything stored past end, such as a terminator, is not counted.
  array->count = static_cast<uint32_t>(end - array->data);
}

// ---- UTF-8 ---------------------------------------------------------------------

// Bytes in memory, [p, end).
struct MemorySource {
  const uint8_t* p;
  const uint8_t* end;
  // Returns the byte at p and moves past it. Once p reaches end, it returns kUtf8End without
  // moving.
  int32_t Next() { return p < end ? *p++ : kUtf8End; }
  // Steps back one byte whatever value is passed, so it must only follow a Next that consumed a
  // byte.
  void Back(int32_t) { --p; }
  void Unread(const uint8_t*, uint32_t) {}  // memory never fails
};

// A C library stream: end of file is the end, a read error a stream error.
struct FileSource {
  FILE* stream;
  int32_t Next() {
    const int c = getc(stream);
    // getc's EOF is split using ferror: a read error returns kUtf8StreamError, and a plain end of
    // file returns kUtf8End.
    if (c == EOF) return ferror(stream) ? kUtf8StreamError : kUtf8End;
    return c;
  }
  // Pushes the byte back with ungetc, so the next getc returns it again.
  void Back(int32_t byte) { ungetc(byte, stream); }
  // A stream takes back one byte at most, and its error stays set anyway.
  void Unread(const uint8_t*, uint32_t) {}
};

// Decodes the sequence at p (below end) and moves p past what it consumed.
template <bool kFourBytes>
inline int32_t DecodeSequence(const uint8_t*& p, const uint8_t* end) {
  MemorySource in{p, end};
  const int32_t c = DecodeUtf8<kFourBytes>(in);
  p = in.p;
  return c;
}


// UTF-8 to fixed-width units: Unit is the output type, kFourBytes admits
// 4-byte sequences, kMax is the largest value the target holds. Each input
// byte gives at most one unit, so an output of length + 1 units suffices,
// and the ASCII path may store 16 units wherever 16 input bytes remain.
template <typename Unit, bool kFourBytes, uint32_t kMax, typename A>
int32_t FromUtf8(A* array, const char* text, uint32_t length) {
  // Null text fails as invalid and returns 0 before the array is reserved or changed.
  if (text == nullptr) {
    QV_FAIL_INVALID();
    return 0;
  }
  // Each input byte gives at most one unit, plus one unit for the terminating zero.
  Unit* out = ArrayReserve(array, uint64_t{length} + 1, QV_SOURCE, __LINE__);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* const end = p + length;
  int32_t ok = 1;
  const __m128i zero = _mm_setzero_si128();
  while (p < end) {
    uint32_t lead = *p;
    if (lead < 0x80) {
      // With fewer than 16 bytes left, the 16-byte load would read past end, so a single ASCII
      // byte is copied directly.
      if (end - p < 16) {
        *out++ = static_cast<Unit>(lead);
        ++p;
        continue;
      }
      // An ASCII run, 16 bytes at a time.
      for (;;) {
        // The 16-unit stores fit the reservation: out never runs ahead of p, and at least 16 input
        // bytes remain.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const uint32_t high = static_cast<uint32_t>(_mm_movemask_epi8(v));
        // Widen all 16 bytes; only the ASCII prefix is counted.
        if constexpr (sizeof(Unit) == 1) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
        } else if constexpr (sizeof(Unit) == 2) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(v, zero));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(v, zero));
        } else {
          const __m128i lo = _mm_unpacklo_epi8(v, zero);
          const __m128i hi = _mm_unpackhi_epi8(v, zero);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(lo, zero));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(lo, zero));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpacklo_epi16(hi, zero));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm_unpackhi_epi16(hi, zero));
        }
        // ascii is the length of the ASCII prefix. If bytes 0 to 4 are ASCII and byte 5 is not,
        // the lowest set bit of high is bit 5, so 5 units are kept and p stops at byte 5. Units
        // stored beyond the prefix are overwritten later.
        const uint32_t ascii = high == 0 ? 16 : static_cast<uint32_t>(__builtin_ctz(high));
        p += ascii;
        out += ascii;
        if (ascii != 16 || end - p < 16) break;
      }
      continue;
    }
    // Runs of two-byte characters (Greek, Cyrillic, Hebrew, Arabic...) four
    // at a time: eight bytes that are four well-formed pairs.
    if constexpr (sizeof(Unit) == 2) {
      // This path exists only for UCS-2, where every two-byte character fits, so no kMax test is
      // needed.
      while (lead >= 0xC2 && lead < 0xE0 && end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        constexpr uint64_t kLanes = 0x8000800080008000ULL;
        // In each little-endian 16-bit lane, the low byte is a lead and the high byte is its
        // continuation. The first test checks for 110xxxxx followed by 10xxxxxx. The second adds
        // 0x7FFF to the lead's bits 1 to 4, which carries into bit 15 only when those bits are not
        // all zero. This rejects the leads 0xC0 and 0xC1.
        const bool pairs = (w & 0xC0E0C0E0C0E0C0E0ULL) == 0x80C080C080C080C0ULL &&
                           (((w & 0x001E001E001E001EULL) + 0x7FFF7FFF7FFF7FFFULL) & kLanes) == kLanes;
        if (!pairs) break;
        const __m128i v = _mm_cvtsi64_si128(static_cast<long long>(w));
        // Each lane becomes the lead's low five bits placed above the continuation's low six bits.
        // For example, D0 96 gives 0x10 << 6 | 0x16 = 0x416.
        const __m128i high = _mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0x1F)), 6);
        const __m128i low = _mm_and_si128(_mm_srli_epi16(v, 8), _mm_set1_epi16(0x3F));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_or_si128(high, low));
        out += 4;
        p += 8;
        if (p == end) break;
        lead = *p;
      }
      if (p == end) break;
      // An ASCII byte goes back to the ASCII path. Any other lead falls through to the checks
      // below.
      if (lead < 0x80) continue;
    }
    // The well-formed two- and three-byte sequences inline; everything else
    // (and every error) through the general decoder.
    if (lead >= 0xC2 && lead < 0xE0 && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
      // Starting the lead at 0xC2 excludes the overlong forms, so c lies in 0x80..0x7FF. The kMax
      // test fails only for ISO-8859-1: C3 A9 gives 0xE9 and is stored, while D0 96 gives 0x416
      // and goes to the general decoder.
      const uint32_t c = (lead & 0x1F) << 6 | (p[1] & 0x3F);
      if (c <= kMax) {
        *out++ = static_cast<Unit>(c);
        p += 2;
        continue;
      }
    } else if ((lead & 0xF0) == 0xE0 && end - p >= 3 && (p[1] & 0xC0) == 0x80 &&
               (p[2] & 0xC0) == 0x80) {
      const uint32_t c = (lead & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
      // Requiring c to be at least 0x800 rejects overlong three-byte forms. A sequence that fails
      // here, or that exceeds kMax, goes to the general decoder.
      if (c >= 0x800 && c <= kMax) {
        *out++ = static_cast<Unit>(c);
        p += 3;
        continue;
      }
    }
    // Four-byte, truncated and malformed sequences land here. A negative result, or one above
    // kMax, ends the conversion, and the units already stored stay in the array.
    const int32_t c = DecodeSequence<kFourBytes>(p, end);
    if (c < 0 || static_cast<uint32_t>(c) > kMax) {
      ok = 0;
      break;
    }
    *out++ = static_cast<Unit>(c);
  }
  *out = 0;
  // The zero just stored lies at end, so the count excludes it.
  SetEnd(array, out);
  // A failure keeps the partial output and is reported both through QV_FAIL_INVALID and by
  // returning 0.
  if (!ok) QV_FAIL_INVALID();
  return ok;
}

// True when none of 8 units needs more than one UTF-8 byte.
inline bool AsciiUnits(const uint16_t* units) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units));
  // Masking with 0xFF80 leaves zero exactly in the units below 0x80, and all 16 compare bytes must
  // match.
  const __m128i high = _mm_and_si128(v, _mm_set1_epi16(static_cast<int16_t>(0xFF80)));
  return _mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) == 0xFFFF;
}

// ---- Base64 ----------------------------------------------------------------------

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of each 12-bit value, so that a group of 3 bytes takes
// two look-ups.
struct PairTable {
  char pair[4096][2];
};
// Entry i holds the characters of i >> 6 and i & 63, so one look-up covers 12 bits.
constexpr PairTable MakePairTable() {
  PairTable t{};
  for (int i = 0; i < 4096; ++i) {
    t.pair[i][0] = kAlphabet[i >> 6];
    t.pair[i][1] = kAlphabet[i & 63];
  }
  return t;
}
constexpr PairTable kPairs = MakePairTable();

// The 6-bit value of each byte, 0xFF outside the alphabet.
struct DecodeTable {
  uint8_t value[256];
};
constexpr DecodeTable MakeDecodeTable() {
  DecodeTable t{};
  // 0xFF marks a foreign byte, and no value from 0 to 63 has bit 7 set.
  for (int i = 0; i < 256; ++i) t.value[i] = 0xFF;
  for (int i = 0; i < 64; ++i) t.value[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr DecodeTable kDecode = MakeDecodeTable();

// Kernels. An encoder takes n bytes and encodes their whole 3-byte groups,
// 4 characters each, returning the bytes consumed. A decoder takes n
// characters and decodes the leading run of whole 4-character groups made
// only of alphabet characters, returning the characters consumed; it may
// store up to 32 bytes past the end of its output.
using EncodeKernel = size_t (*)(const uint8_t* in, size_t n, uint8_t* out);
using DecodeKernel = size_t (*)(const uint8_t* in, size_t n, uint8_t* out);

// "Man" gives v = 0x4D616E and the output "TWFu". The n % 3 trailing bytes are left to the caller.
size_t EncodeScalar(const uint8_t* in, size_t n, uint8_t* out) {
  const size_t groups = n / 3;
  for (size_t g = 0; g < groups; ++g, in += 3, out += 4) {
    const uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    std::memcpy(out, kPairs.pair[v >> 12], 2);
    std::memcpy(out + 2, kPairs.pair[v & 0xFFF], 2);
  }
  return groups * 3;
}

// The loop stops at the first group holding a byte that maps to 0xFF, or when fewer than 4
// characters remain. The count returned is a multiple of 4.
size_t DecodeScalar(const uint8_t* in, size_t n, uint8_t* out) {
  size_t i = 0;
  for (; n - i >= 4; i += 4, out += 3) {
    const uint32_t a = kDecode.value[in[i]], b = kDecode.value[in[i + 1]];
    const uint32_t c = kDecode.value[in[i + 2]], d = kDecode.value[in[i + 3]];
    if ((a | b | c | d) & 0x80) break;
    const uint32_t v = a << 18 | b << 12 | c << 6 | d;
    out[0] = static_cast<uint8_t>(v >> 16);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v);
  }
  return i;
}

// The vector kernels follow the well-known pshufb formulation: bytes are
// split into 6-bit fields with multiplies, and characters are validated and
// translated through nibble-indexed look-up tables.

__attribute__((target("ssse3"))) inline __m128i EncodeLanes128(__m128i in) {
  in = _mm_shuffle_epi8(in, _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  const __m128i t0 = _mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00));
  const __m128i t1 = _mm_mulhi_epu16(t0, _mm_set1_epi32(0x04000040));
  const __m128i t2 = _mm_and_si128(in, _mm_set1_epi32(0x003f03f0));
  const __m128i t3 = _mm_mullo_epi16(t2, _mm_set1_epi32(0x01000010));
  const __m128i indices = _mm_or_si128(t1, t3);
  // Values 0..25 select entry 13, 26..51 entry 0, 52..61 entries 1..10, 62 entry 11 and 63 entry
  // 12.
  __m128i shift = _mm_subs_epu8(indices, _mm_set1_epi8(51));
  const __m128i less = _mm_cmpgt_epi8(_mm_set1_epi8(26), indices);
  shift = _mm_or_si128(shift, _mm_and_si128(less, _mm_set1_epi8(13)));
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62,
                                        '/' - 63, 'A', 0, 0);
  // Offset plus value is the character: 27 gives 'a' - 26 + 27 = 'b'.
  return _mm_add_epi8(_mm_shuffle_epi8(offsets, shift), indices);
}

__attribute__((target("ssse3"))) size_t EncodeSsse3(const uint8_t* in, size_t n, uint8_t* out) {
  // The load reads 16 bytes, so 12 to 15 remaining bytes go to the scalar kernel. Each step writes
  // exactly 16 characters.
  size_t i = 0;
  // Each step reads 16 bytes and uses 12.
  for (; n - i >= 16; i += 12, out += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), EncodeLanes128(v));
  }
  return i + EncodeScalar(in + i, n - i, out);
}

__attribute__((target("avx2"))) size_t EncodeAvx2(const uint8_t* in, size_t n, uint8_t* out) {
  size_t i = 0;
  const __m256i shuffle = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,
                                           1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets = _mm256_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0, 'a' - 26, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63,
      'A', 0, 0);
  // Each step reads 28 bytes (two 16-byte loads 12 apart) and uses 24.
  for (; n - i >= 28; i += 24, out += 32) {
    // The two lanes start 12 bytes apart, and each is encoded within its own 128 bits.
    __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12)), 1);
    v = _mm256_shuffle_epi8(v, shuffle);
    const __m256i t0 = _mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00));
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    const __m256i indices = _mm256_or_si256(t1, t3);
    __m256i shift = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
    const __m256i less = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices);
    shift = _mm256_or_si256(shift, _mm256_and_si256(less, _mm256_set1_epi8(13)));
    const __m256i chars = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, shift), indices);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  // The compiler does not clear the upper halves for a target attribute;
  // left dirty, they slow down every later non-VEX SSE instruction.
  _mm256_zeroupper();
  // Fewer than 28 bytes remain here, and out already points past the characters written.
  return i + EncodeSsse3(in + i, n - i, out);
}

// Validates 16 characters and turns them into 6-bit values; false when one
// is outside the alphabet.
__attribute__((target("ssse3"))) inline bool DecodeLanes128(__m128i& v) {
  const __m128i lutLo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                      0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m128i lutHi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                      0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m128i lutRoll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i mask2F = _mm_set1_epi8(0x2F);
  // The 0x2F mask clears bit 7, so pshufb never zeroes a look-up, and it keeps the nibble in index
  // bits 0 to 3.
  const __m128i hiNibbles = _mm_and_si128(_mm_srli_epi32(v, 4), mask2F);
  const __m128i loNibbles = _mm_and_si128(v, mask2F);
  const __m128i hi = _mm_shuffle_epi8(lutHi, hiNibbles);
  const __m128i lo = _mm_shuffle_epi8(lutLo, loNibbles);
  // If any character fails, v is left unchanged and the caller falls back.
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128())) != 0xFFFF)
    return false;
  // eq2F is -1 for '/', which moves its lutRoll index down by one.
  const __m128i eq2F = _mm_cmpeq_epi8(v, mask2F);
  const __m128i roll = _mm_shuffle_epi8(lutRoll, _mm_add_epi8(eq2F, hiNibbles));
  v = _mm_add_epi8(v, roll);
  return true;
}

__attribute__((target("ssse3"))) size_t DecodeSsse3(const uint8_t* in, size_t n, uint8_t* out) {
  size_t i = 0;
  // Each step stores 16 bytes but advances 12. The 4 zero bytes past the output are overwritten
  // later.
  for (; n - i >= 16; i += 16, out += 12) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    if (!DecodeLanes128(v)) break;
    // The multiply-adds join the 6-bit values into one 24-bit value per lane, and the shuffle
    // takes its three bytes most significant first.
    const __m128i merged = _mm_maddubs_epi16(v, _mm_set1_epi32(0x01400140));
    __m128i bytes = _mm_madd_epi16(merged, _mm_set1_epi32(0x00011000));
    bytes = _mm_shuffle_epi8(bytes,
                             _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
  }
  // The scalar kernel pins down the exact group where validation failed.
  return i + DecodeScalar(in + i, n - i, out);
}

__attribute__((target("avx2"))) size_t DecodeAvx2(const uint8_t* in, size_t n, uint8_t* out) {
  const __m256i lutLo = _mm256_setr_epi8(
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B,
      0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B,
      0x1B, 0x1A);
  const __m256i lutHi = _mm256_setr_epi8(
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
      0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
      0x10, 0x10);
  const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0,
                                           0, 0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0,
                                           0, 0);
  const __m256i mask2F = _mm256_set1_epi8(0x2F);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  size_t i = 0;
  for (; n - i >= 32; i += 32, out += 24) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(v, 4), mask2F);
    const __m256i loNibbles = _mm256_and_si256(v, mask2F);
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    // Any foreign character stops the loop before the store.
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i eq2F = _mm256_cmpeq_epi8(v, mask2F);
    v = _mm256_add_epi8(v, _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(eq2F, hiNibbles)));
    const __m256i merged = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    __m256i bytes = _mm256_madd_epi16(merged, _mm256_set1_epi32(0x00011000));
    bytes = _mm256_shuffle_epi8(bytes, order);
    // The -1 indices select the zero dword 7, so 8 zero bytes follow the 24 data bytes.
    bytes = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
  }
  _mm256_zeroupper();
  return i + DecodeSsse3(in + i, n - i, out);
}

struct Base64Kernels {
  EncodeKernel encode;
  DecodeKernel decode;
};
// Indexed by Base64Level's scalar, SSSE3 and AVX2 values, in that order.
constexpr Base64Kernels kKernels[] = {
    {EncodeScalar, DecodeScalar}, {EncodeSsse3, DecodeSsse3}, {EncodeAvx2, DecodeAvx2}};

// The level in use; -1 until the processor has been asked.
constinit std::atomic<int> base64Level{-1};

int DetectLevel() {
  // __builtin_cpu_init makes the queries valid even before static constructors run.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return static_cast<int>(Base64Level::kAvx2);
  if (__builtin_cpu_supports("ssse3")) return static_cast<int>(Base64Level::kSsse3);
  return static_cast<int>(Base64Level::kScalar);
}

// Threads racing on -1 each detect and store the result.
const Base64Kernels& Kernels() {
  int level = base64Level.load(std::memory_order_relaxed);
  if (level < 0) {
    level = DetectLevel();
    base64Level.store(level, std::memory_order_relaxed);
  }
  return kKernels[level];
}

// Stores the last 1 or 2 bytes of the input as 2 or 3 characters and '='
// padding.
uint8_t* EncodeTail(const uint8_t* in, size_t n, uint8_t* out) {
  // Nothing is written for an empty tail. One byte 0x4D gives "TQ==".
  if (n == 0) return out;
  const uint32_t v = uint32_t{in[0]} << 16 | (n == 2 ? uint32_t{in[1]} << 8 : 0);
  *out++ = static_cast<uint8_t>(kAlphabet[v >> 18]);
  *out++ = static_cast<uint8_t>(kAlphabet[v >> 12 & 63]);
  *out++ = n == 2 ? static_cast<uint8_t>(kAlphabet[v >> 6 & 63]) : '=';
  *out++ = '=';
  return out;
}

// Input bytes per output line of 76 characters.
constexpr size_t kLineBytes = 57;

// ---- quoted-printable -------------------------------------------------------------

constexpr char kHexDigits[] = "0123456789ABCDEF";

// ---- stream output -----------------------------------------------------------------

// Collects bytes for one fwrite at a time.
class StreamBuffer {
 public:
  explicit StreamBuffer(FILE* stream) : stream_(stream) {}
  // Flushing in the destructor writes out what remains when the buffer leaves scope.
  ~StreamBuffer() { Flush(); }
  StreamBuffer(const StreamBuffer&) = delete;
  StreamBuffer& operator=(const StreamBuffer&) = delete;

  // Room for at least 4 more bytes.
  uint8_t* Room() {
    // The buffer flushes once fewer than 4 bytes are free, that is, when used_ is 1021 or more.
    if (used_ > sizeof(buffer_) - 4) Flush();
    return buffer_ + used_;
  }
  // The caller must write at most 4 bytes from Room() before calling this.
  void Advance(uint8_t* end) { used_ = static_cast<size_t>(end - buffer_); }
  void Put(uint8_t byte) { *Room() = byte, ++used_; }
  void Flush() {
    // With a null stream the bytes are discarded, and used_ is reset in either case.
    if (used_ != 0 && stream_ != nullptr) std::fwrite(buffer_, 1, used_, stream_);
    used_ = 0;
  }

 private:
  FILE* stream_;
  size_t used_ = 0;
  uint8_t buffer_[1024];
};

}  // namespace

// Queries the processor on every call, without changing the level in use.
Base64Level Base64BestLevel() { return static_cast<Base64Level>(DetectLevel()); }

Base64Level Base64SetLevel(Base64Level level) {
  // Kernels() detects the level first if none is stored.
  const Base64Level previous = static_cast<Base64Level>(&Kernels() - kKernels);
  // A request above the processor's best level is lowered to that level.
  const int chosen = std::min(static_cast<int>(level), DetectLevel());
  base64Level.store(chosen, std::memory_order_relaxed);
  return previous;
}

}  // namespace qv

extern "C" {

// ---- Base64 ---------------------------------------------------------------------------

QV_API void Base64Encode(UByteArray* array, const void* data, uint32_t length,
                         int32_t lineBreaks) {
  // Null data is encoded as empty input, and nothing is written.
  if (data == nullptr) length = 0;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  // 10 bytes give 16 characters. With line breaks, each started 76-character line adds 2, so 18 in
  // total.
  const uint64_t chars = (uint64_t{length} + 2) / 3 * 4;
  const uint64_t total = lineBreaks ? chars + (chars + 75) / 76 * 2 : chars;
  uint8_t* out = qv::ArrayReserve(array, total, QV_SOURCE, __LINE__);
  const qv::EncodeKernel encode = qv::Kernels().encode;
  if (!lineBreaks) {
    const size_t used = encode(in, length, out);
    // The kernel reports bytes consumed, so the characters written are used / 3 * 4.
    out = qv::EncodeTail(in + used, length - used, out + used / 3 * 4);
  } else {
    for (size_t done = 0; done < length;) {
      // 57 is a multiple of 3, so padding can appear only on the last line. Every line ends with
      // CRLF.
      const size_t line = std::min<size_t>(qv::kLineBytes, length - done);
      const size_t used = encode(in + done, line, out);
      out = qv::EncodeTail(in + done + used, line - used, out + used / 3 * 4);
      *out++ = '\r';
      *out++ = '\n';
      done += line;
    }
  }
  qv::SetEnd(array, out);
}

QV_API void Base64Decode(UByteArray* array, const char* text, uint32_t length) {
  // Null text leaves the array untouched.
  if (text == nullptr) return;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(text);
  // Three bytes for every four characters, and room for the kernels' wide
  // stores.
  uint8_t* out =
      qv::ArrayReserve(array, uint64_t{length} / 4 * 3 + 2 + 32, QV_SOURCE, __LINE__);
  const qv::DecodeKernel decode = qv::Kernels().decode;
  uint32_t quad = 0;
  int pending = 0;
  size_t i = 0;
  while (i < length) {
    if (pending == 0) {
      // The kernel decodes clean whole groups, and its slack stores are overwritten later.
      const size_t used = decode(in + i, length - i, out);
      out += used / 4 * 3;
      i += used;
      if (i == length) break;
    }
    // A group with a foreign byte: one character at a time up to the end
    // of the next whole group, then back to the kernel.
    while (i < length) {
      // Foreign bytes, such as '=', CR and LF, are skipped.
      const uint32_t v = qv::kDecode.value[in[i++]];
      if (v & 0x80) continue;
      quad = quad << 6 | v;
      // Four values make 3 bytes, then control returns to the kernel.
      if (++pending == 4) {
        *out++ = static_cast<uint8_t>(quad >> 16);
        *out++ = static_cast<uint8_t>(quad >> 8);
        *out++ = static_cast<uint8_t>(quad);
        pending = 0;
        quad = 0;
        break;
      }
    }
  }
  // Two leftover values give one byte and three give two. A single value is dropped.
  if (pending == 2) {
    *out++ = static_cast<uint8_t>(quad >> 4);
  } else if (pending == 3) {
    *out++ = static_cast<uint8_t>(quad >> 10);
    *out++ = static_cast<uint8_t>(quad >> 2);
  }
  qv::SetEnd(array, out);
}

// ---- quoted-printable ------------------------------------------------------------------

QV_API void QPEncode(UByteArray* array, const void* data, uint32_t length, int32_t lineBreaks) {
  // Null data is encoded as empty input. With line breaks, that still appends the final CRLF.
  if (data == nullptr) length = 0;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  // column counts the characters on the current output line and carries across chunks.
  uint32_t column = 0;
  // At most 9 characters a byte (soft break, "=0A", soft break), reserved a
  // chunk at a time so that long inputs do not reserve nine times their size.
  constexpr uint32_t kChunk = 4096;
  for (uint32_t done = 0; done < length;) {
    const uint32_t chunk = std::min(kChunk, length - done);
    // Each chunk reserves its worst case, and the count is set after the chunk, before the next
    // reservation.
    uint8_t* out = qv::ArrayReserve(array, uint64_t{chunk} * 9, QV_SOURCE, __LINE__);
    for (uint32_t i = done; i < done + chunk; ++i) {
      const uint8_t c = in[i];
      // Printable ASCII other than '=', space included, is copied unchanged.
      if (c >= 0x20 && c <= 0x7E && c != '=') {
        // A soft break once 75 characters are on the line keeps each line, with its closing '=',
        // at 76 characters.
        if (lineBreaks && column >= 75) {
          out = static_cast<uint8_t*>(std::memcpy(out, "=\r\n", 3)) + 3;
          column = 0;
        }
        *out++ = c;
        ++column;
        continue;
      }
      // Every other byte becomes '=' followed by two uppercase hex digits: '=' gives "=3D" and a
      // tab gives "=09". An escape starting at column 73 would leave no room for a later '=', so
      // the break comes first.
      if (lineBreaks && column >= 73) {
        out = static_cast<uint8_t*>(std::memcpy(out, "=\r\n", 3)) + 3;
        column = 0;
      }
      *out++ = '=';
      *out++ = static_cast<uint8_t>(qv::kHexDigits[c >> 4]);
      *out++ = static_cast<uint8_t>(qv::kHexDigits[c & 15]);
      column += 3;
      // A line feed, escaped as "=0A", also ends the output line with a soft break. A carriage
      // return is escaped without one.
      if (lineBreaks && c == '\n') {
        out = static_cast<uint8_t*>(std::memcpy(out, "=\r\n", 3)) + 3;
        column = 0;
      }
    }
    qv::SetEnd(array, out);
    done += chunk;
  }
  // With line breaks, the output always ends in CRLF, even for empty input.
  if (lineBreaks) {
    uint8_t* out = qv::ArrayReserve(array, 2, QV_SOURCE, __LINE__);
    out[0] = '\r';
    out[1] = '\n';
    qv::SetEnd(array, out + 2);
  }
}

QV_API void QPDecode(UByteArray* array, const char* text, uint32_t length) {
  if (text == nullptr) return;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(text);
  // Escapes shrink three characters to one, and no byte grows, so length bytes are enough.
  uint8_t* out = qv::ArrayReserve(array, length, QV_SOURCE, __LINE__);
  bool softBreak = false;
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t c = in[i];
    // Printable ASCII other than '=', and tab, are copied, and they also end a pending soft break.
    if ((c >= 0x20 && c <= 0x7E && c != '=') || c == '\t') {
      *out++ = c;
      softBreak = false;
    } else if (c == '=') {
      // An escape needs two more characters, the first above space: "=41" yields 'A'. If
      // HexDigitValue rejects either character with a negative value, the pair is consumed without
      // output.
      if (length - i > 2 && in[i + 1] > 0x20) {
        const int hi = qv::HexDigitValue(static_cast<char>(in[i + 1]));
        const int lo = qv::HexDigitValue(static_cast<char>(in[i + 2]));
        if (hi >= 0 && lo >= 0) *out++ = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
      } else {
        // '=' at the end, before one last character, or before a space or control byte, marks a
        // soft break.
        softBreak = true;
      }
    } else if (c == '\r' || c == '\n') {
      // After a soft break, CR is dropped, and LF is dropped and ends the soft break, so "=\r\n"
      // disappears. Elsewhere CR and LF are copied. Other control bytes and bytes from 0x7F are
      // dropped.
      if (!softBreak) {
        *out++ = c;
      } else if (c == '\n') {
        softBreak = false;
      }
    }
  }
  qv::SetEnd(array, out);
}

// ---- UTF-8 conversions -------------------------------------------------------------------

QV_API int32_t UCS2Encode(UCS2Array* array, const char* text, uint32_t length) {
  // Units hold up to 0xFFFF, and four-byte sequences are not admitted.
  return qv::FromUtf8<uint16_t, false, 0xFFFF>(array, text, length);
}

QV_API int32_t UCS4Encode(UCS4Array* array, const char* text, uint32_t length) {
  // Four-byte sequences are admitted, with values up to 0x1FFFFF.
  return qv::FromUtf8<uint32_t, true, 0x1FFFFF>(array, text, length);
}

QV_API int32_t ISO88591Encode(UByteArray* array, const char* text, uint32_t length) {
  // Only characters up to 0xFF are accepted, one byte each.
  return qv::FromUtf8<uint8_t, false, 0xFF>(array, text, length);
}

QV_API int32_t UCS2Decode(UByteArray* array, const uint16_t* units, uint32_t count) {
  // Null input returns 0 without touching the array.
  if (units == nullptr) return 0;
  // A unit takes at most 3 UTF-8 bytes, plus one for the terminator.
  uint8_t* out = qv::ArrayReserve(array, uint64_t{count} * 3 + 1, QV_SOURCE, __LINE__);
  for (uint32_t i = 0; i < count;) {
    const uint32_t unit = units[i];
    if (unit < 0x80) {
      // An ASCII run, 8 units at a time.
      while (count - i >= 8 && qv::AsciiUnits(units + i)) {
        // AsciiUnits has shown all 8 units are below 0x80, so unsigned saturating packing keeps
        // each value exactly.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(v, v));
        out += 8;
        i += 8;
      }
      while (i < count && units[i] < 0x80) *out++ = static_cast<uint8_t>(units[i++]);
      continue;
    }
    // Units below 0x800 take two bytes: 0x416 gives D0 96. Every unit from 0x800, surrogate halves
    // included, takes three bytes on its own.
    if (unit < 0x800) {
      out[0] = static_cast<uint8_t>(0xC0 | unit >> 6);
      out[1] = static_cast<uint8_t>(0x80 | (unit & 0x3F));
      out += 2;
    } else {
      out[0] = static_cast<uint8_t>(0xE0 | unit >> 12);
      out[1] = static_cast<uint8_t>(0x80 | (unit >> 6 & 0x3F));
      out[2] = static_cast<uint8_t>(0x80 | (unit & 0x3F));
      out += 3;
    }
    ++i;
  }
  *out = 0;
  qv::SetEnd(array, out);
  // Every unit is accepted, so this path always reports success.
  return 1;
}

QV_API int32_t UCS4Decode(UByteArray* array, const uint32_t* values, uint32_t count) {
  if (values == nullptr) return 0;
  uint8_t* out = qv::ArrayReserve(array, uint64_t{count} * 4 + 1, QV_SOURCE, __LINE__);
  for (uint32_t i = 0; i < count; ++i) {
    // Values from 0x200000 are skipped without output and without failure.
    if (values[i] < 0x200000) out = qv::EncodeUtf8(out, values[i]);
  }
  *out = 0;
  qv::SetEnd(array, out);
  return 1;
}

QV_API int32_t ISO88591Decode(UByteArray* array, const uint8_t* bytes, uint32_t count) {
  if (bytes == nullptr) return 0;
  // Bytes from 0x80 take two UTF-8 bytes, so two per byte plus the terminator suffice.
  uint8_t* out = qv::ArrayReserve(array, uint64_t{count} * 2 + 1, QV_SOURCE, __LINE__);
  for (uint32_t i = 0; i < count;) {
    if (count - i >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
      // When all 16 bytes are below 0x80 they are copied unchanged. Otherwise one byte is
      // converted and the 16-byte test resumes at the next byte.
      if (_mm_movemask_epi8(v) == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
        out += 16;
        i += 16;
        continue;
      }
    }
    out = qv::EncodeUtf8(out, bytes[i++]);
  }
  *out = 0;
  qv::SetEnd(array, out);
  return 1;
}

// ---- single characters ---------------------------------------------------------------------

QV_API int32_t ReadUTF8(const uint8_t** position, const uint8_t* end) {
  // At or past end, returns kUtf8End and leaves *position unchanged. Otherwise *position moves
  // past the decoded sequence.
  if (*position >= end) return qv::kUtf8End;
  return qv::DecodeSequence<false>(*position, end);
}

QV_API int32_t FileReadUTF8(FILE* stream) {
  // End of file gives kUtf8End and a read error gives kUtf8StreamError.
  qv::FileSource in{stream};
  return qv::DecodeUtf8<false>(in);
}

QV_API uint8_t* WriteUTF8(uint8_t* destination, uint16_t unit) {
  return qv::EncodeUtf8(destination, unit);
}

QV_API uint8_t* UCS4WriteUTF8(uint8_t* destination, uint32_t value) {
  // Values from 0x200000 write nothing and return destination unchanged.
  return value < 0x200000 ? qv::EncodeUtf8(destination, value) : destination;
}

QV_API int32_t FileWriteUTF8(FILE* stream, uint16_t unit) {
  // Three bytes hold the UTF-8 form of any 16-bit unit.
  uint8_t bytes[3];
  const uint8_t* end = qv::EncodeUtf8(bytes, unit);
  for (const uint8_t* p = bytes; p < end; ++p) {
    // Returns 0 at the first failed putc; bytes already put stay written.
    if (putc(*p, stream) == EOF) return 0;
  }
  return 1;
}

// ---- diagnostic printing ----------------------------------------------------------------------

QV_API void FilePrintBinary(FILE* stream, uint64_t value, uint32_t bits) {
  qv::StreamBuffer out(stream);
  for (uint32_t i = 0; i < bits; ++i) {
    // Bits print least significant first. A dot comes before bits 9, 17, 25 and so on, so 16 bits
    // print as 9 digits, a dot and 7 digits.
    if (i > 8 && (i - 1) % 8 == 0) out.Put('.');
    // The i < 64 test comes first, so value is never shifted by 64 or more, and higher positions
    // print '0'.
    out.Put(i < 64 && (value >> i & 1) ? '1' : '0');
  }
}

QV_API void PrintBinary(uint64_t value, uint32_t bits) { FilePrintBinary(stdout, value, bits); }

QV_API void FilePrintBytes(FILE* stream, const void* bytes, uint32_t count) {
  // Null bytes or a zero count write nothing.
  if (bytes != nullptr && count != 0) std::fwrite(bytes, 1, count, stream);
}

QV_API void PrintBytes(const void* bytes, uint32_t count) { FilePrintBytes(stdout, bytes, count); }

QV_API void FilePrintChars(FILE* stream, const char* text, uint32_t length) {
  if (text == nullptr) return;
  qv::StreamBuffer out(stream);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* const end = p + length;
  while (p < end) {
    // Printing stops silently at the first sequence the decoder rejects. Characters above 0xFF
    // print as '?'.
    const int32_t c = qv::DecodeSequence<false>(p, end);
    if (c < 0) break;
    out.Put(c <= 0xFF ? static_cast<uint8_t>(c) : '?');
  }
}

QV_API void PrintChars(const char* text, uint32_t length) { FilePrintChars(stdout, text, length); }

QV_API void FilePrintString(FILE* stream, const UByteArray* string) {
  // A null string or null data prints nothing, and the count bounds what is printed.
  if (string == nullptr || string->data == nullptr) return;
  FilePrintChars(stream, reinterpret_cast<const char*>(string->data), string->count);
}

QV_API void PrintString(const UByteArray* string) { FilePrintString(stdout, string); }

QV_API void FilePrintUCS2Chars(FILE* stream, const uint16_t* units, uint32_t count) {
  if (units == nullptr) return;
  qv::StreamBuffer out(stream);
  // Units from 256 up print as '?', and the rest print as their single byte.
  for (uint32_t i = 0; i < count; ++i) out.Put(units[i] < 256 ? static_cast<uint8_t>(units[i]) : '?');
}

QV_API void PrintUCS2Chars(const uint16_t* units, uint32_t count) {
  FilePrintUCS2Chars(stdout, units, count);
}

QV_API void FilePrintUCS2CharsAsUTF8(FILE* stream, const uint16_t* units, uint32_t count) {
  if (units == nullptr) return;
  qv::StreamBuffer out(stream);
  // Room() leaves at least 4 bytes, enough for any 16-bit unit's UTF-8 form, and Advance records
  // where EncodeUtf8 stopped.
  for (uint32_t i = 0; i < count; ++i) out.Advance(qv::EncodeUtf8(out.Room(), units[i]));
}

QV_API void PrintUCS2CharsAsUTF8(const uint16_t* units, uint32_t count) {
  FilePrintUCS2CharsAsUTF8(stdout, units, count);
}

}  // extern "C"
