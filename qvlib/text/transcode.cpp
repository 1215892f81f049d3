// The conversions between UTF-8 and UCS-2, UCS-4 and ISO-8859-1 at three
// instruction-set levels: scalar, SSE4.1 and AVX2, chosen at run time.
//
// The scalar kernels are the reference. The vector ones take the input in
// blocks and convert a block at once when it is plain enough, and otherwise
// hand it to the scalar step, character by character; a block is only ever
// converted whole after it has been checked whole, so the vector kernels stop
// at exactly the same place as the scalar ones, with the same output.
//
// From UTF-8, the input is cut into windows of 16 bytes (32 with AVX2), one
// after the other; a character belongs to the window where it starts, and
// its bytes in the next window are carried over as already converted. A
// window's bytes are classified into ASCII, continuation and 2-, 3- and
// 4-byte lead bytes; the continuation bytes that the leads call for (up to
// 3 bytes past the window) are compared with those there are, and overlong
// forms are looked for. A valid window is decoded at every position as if
// a character started there, and the values at the lead positions are
// gathered with a shuffle looked up by the 8-bit mask of each group of 8
// positions. Any fault, and a 4-byte lead where the target has no room for
// it, sends the window to the scalar step, which stops at the fault.
//
// To UTF-8, every unit is laid out as a 32-bit lane [lead, c12, c6, c0]
// (its lead byte and its continuation bytes for bits 17-12, 11-6 and 5-0),
// and the bytes a character needs are gathered with a shuffle looked up by
// the 2-bit lengths of four lanes.
//
// ISO-8859-1 text takes the vector path in blocks of ASCII only.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "text/codec.h"

namespace qv {
namespace {

// ---- tables ---------------------------------------------------------------------

// Gathers the 16-bit lanes of a mask of 8 to the front; count is the number
// of lanes kept.
struct LaneGather {
  alignas(16) uint8_t pattern[256][16];
  uint8_t count[256];
};
constexpr LaneGather MakeLaneGather() {
  LaneGather t{};
  for (int m = 0; m < 256; ++m) {
    int n = 0;
    for (int lane = 0; lane < 8; ++lane) {
      if (m >> lane & 1) {
        t.pattern[m][2 * n] = static_cast<uint8_t>(2 * lane);
        t.pattern[m][2 * n + 1] = static_cast<uint8_t>(2 * lane + 1);
        ++n;
      }
    }
    for (int i = 2 * n; i < 16; ++i) t.pattern[m][i] = 0x80;
    t.count[m] = static_cast<uint8_t>(n);
  }
  return t;
}
constexpr LaneGather kLaneGather = MakeLaneGather();

// Gathers the UTF-8 bytes of four 32-bit lanes [lead, c12, c6, c0]. The
// index holds the length of lane k less one in bits 2k and 2k+1; a
// character of n bytes takes its lead and its last n - 1 bytes.
struct ByteGather {
  alignas(16) uint8_t pattern[256][16];
  uint8_t count[256];
};
constexpr ByteGather MakeByteGather() {
  ByteGather t{};
  for (int m = 0; m < 256; ++m) {
    int n = 0;
    for (int lane = 0; lane < 4; ++lane) {
      const int extra = m >> (2 * lane) & 3;
      t.pattern[m][n++] = static_cast<uint8_t>(4 * lane);
      for (int i = 4 - extra; i < 4; ++i) t.pattern[m][n++] = static_cast<uint8_t>(4 * lane + i);
    }
    t.count[m] = static_cast<uint8_t>(n);
    for (int i = n; i < 16; ++i) t.pattern[m][i] = 0x80;
  }
  return t;
}
constexpr ByteGather kByteGather = MakeByteGather();

// Bits 0-3 moved to bits 0, 2, 4 and 6.
constexpr uint8_t kSpread[16] = {0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15,
                                 0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55};

// ---- scalar ---------------------------------------------------------------------

// Converts the character at p (below end) into one unit; false, with
// nothing stored, when it is invalid or above kMax. The well-formed two- and
// three-byte sequences are decoded here, everything else (and every error)
// by the general decoder.
template <typename Unit, bool kFourBytes, uint32_t kMax>
[[gnu::always_inline]] inline bool Step(const uint8_t*& p, const uint8_t* end, Unit*& out) {
  const uint32_t lead = *p;
  if (lead < 0x80) {
    *out++ = static_cast<Unit>(lead);
    ++p;
    return true;
  }
  if (lead >= 0xC2 && lead < 0xE0 && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
    const uint32_t c = (lead & 0x1F) << 6 | (p[1] & 0x3F);
    if (c <= kMax) {
      *out++ = static_cast<Unit>(c);
      p += 2;
      return true;
    }
  } else if ((lead & 0xF0) == 0xE0 && end - p >= 3 && (p[1] & 0xC0) == 0x80 &&
             (p[2] & 0xC0) == 0x80) {
    const uint32_t c = (lead & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    if (c >= 0x800 && c <= kMax) {
      *out++ = static_cast<Unit>(c);
      p += 3;
      return true;
    }
  }
  const int32_t c = DecodeSequence<kFourBytes>(p, end);
  if (c < 0 || static_cast<uint32_t>(c) > kMax) return false;
  *out++ = static_cast<Unit>(c);
  return true;
}

// The scalar steps from p up to stop (or a little past it, to the end of
// the character there) or the first fault.
template <typename Unit, bool kFourBytes, uint32_t kMax>
[[gnu::always_inline]] inline bool Steps(const uint8_t*& p, const uint8_t* stop, const uint8_t* end,
                                         Unit*& out) {
  while (p < stop) {
    if (!Step<Unit, kFourBytes, kMax>(p, end, out)) return false;
  }
  return true;
}

template <typename Unit, bool kFourBytes, uint32_t kMax>
Decoded<Unit> FromUtf8Scalar(const uint8_t* p, const uint8_t* end, Unit* out) {
  const bool ok = Steps<Unit, kFourBytes, kMax>(p, end, end, out);
  return {out, ok};
}

template <typename Unit>
uint8_t* ToUtf8Scalar(const Unit* in, const Unit* end, uint8_t* out) {
  for (; in < end; ++in) {
    if (sizeof(Unit) < 4 || *in < 0x200000) out = EncodeUtf8(out, *in);
  }
  return out;
}

// ---- SSE4.1 -----------------------------------------------------------------------

#define QV_SSE41 gnu::always_inline, gnu::target("sse4.1")
#define QV_AVX2 gnu::target("avx2")

// What a window (16 bytes, 32 with AVX2) holds, when it can be converted at
// once.
struct Window {
  uint32_t leads;  // bit i: a character starts at byte i
  uint32_t carry;  // bit i: byte i of the next window continues a character of this one
  bool four;       // a 4-byte sequence starts in it
};

// The bytes of a window that continue a character of the window before.
inline uint32_t CarriedBytes(uint32_t carry) {
  return (carry & 1) + (carry >> 1 & 1) + (carry >> 2 & 1);
}

// Checks the window at q whose bytes are b0 (b1, b2: the same one and two
// bytes further on), whose bytes in carry continue a character of the
// window before (and have been checked there). False for any fault, and
// for a 4-byte lead unless kFourBytes. Windows with 4-byte leads are rare,
// and checked apart.
template <bool kFourBytes>
[[QV_SSE41]] inline bool Classify(const uint8_t* q, __m128i b0, __m128i b1, __m128i b2,
                                  uint32_t carry, Window& w) {
  const uint32_t high = static_cast<uint32_t>(_mm_movemask_epi8(b0));
  // As signed bytes: continuation bytes are -128..-65, 2-byte leads
  // -64..-33, 3-byte leads -32..-17, 4-byte leads -16..-9, the rest -8..-1.
  const __m128i contLimit = _mm_set1_epi8(-64);
  const uint32_t cont0 = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(contLimit, b0)));
  const uint32_t fromE0 =
      static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(b0, _mm_set1_epi8(-33)))) & high;
  const uint32_t fromF0 =
      static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(b0, _mm_set1_epi8(-17)))) & high;
  // Leads C0 and C1, and E0 before a byte below A0.
  __m128i overlong =
      _mm_or_si128(_mm_cmpeq_epi8(_mm_and_si128(b0, _mm_set1_epi8(-2)), _mm_set1_epi8(-64)),
                   _mm_and_si128(_mm_cmpeq_epi8(b0, _mm_set1_epi8(-32)),
                                 _mm_cmpgt_epi8(_mm_set1_epi8(-96), b1)));
  const uint32_t lead2 = high & ~cont0 & ~fromE0;
  uint32_t need, cont;
  if (fromF0 == 0) {
    // Bytes 0-17: the continuation bytes called for and those present.
    need = (lead2 | fromE0) << 1 | fromE0 << 2;
    cont = cont0 | static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(contLimit, b2))) << 2;
  } else if constexpr (kFourBytes) {
    const uint32_t fromF8 =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(b0, _mm_set1_epi8(-9)))) & high;
    if (fromF8 != 0) return false;
    // Bytes 0-18.
    const __m128i b3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 3));
    need = (lead2 | fromE0) << 1 | fromE0 << 2 | fromF0 << 3;
    cont = cont0 | static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(contLimit, b3))) << 3;
    // And F0 before a byte below 90.
    overlong = _mm_or_si128(overlong, _mm_and_si128(_mm_cmpeq_epi8(b0, _mm_set1_epi8(-16)),
                                                    _mm_cmpgt_epi8(_mm_set1_epi8(-112), b1)));
  } else {
    (void)q;
    return false;
  }
  if ((((cont ^ (need | carry)) & 0xFFFF) | (need & ~cont & 0x70000)) != 0) return false;
  if (_mm_movemask_epi8(overlong) != 0) return false;
  w = {~cont0 & 0xFFFF, need >> 16, fromF0 != 0};
  return true;
}

// The low 16 bits of the value of a character starting at each of 8
// positions, from the widened bytes at the position and the three after
// it; with kFourBytes also bits 16-20 in high.
template <bool kFourBytes>
[[QV_SSE41]] inline __m128i DecodeLanes128(__m128i w0, __m128i w1, __m128i w2, __m128i w3,
                                           __m128i* high) {
  const __m128i low6 = _mm_set1_epi16(0x3F);
  const __m128i two = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(w0, _mm_set1_epi16(0x1F)), 6),
                                   _mm_and_si128(w1, low6));
  const __m128i three =
      _mm_or_si128(_mm_or_si128(_mm_slli_epi16(w0, 12), _mm_slli_epi16(_mm_and_si128(w1, low6), 6)),
                   _mm_and_si128(w2, low6));
  __m128i v = _mm_blendv_epi8(w0, two, _mm_cmpgt_epi16(w0, _mm_set1_epi16(0xBF)));
  v = _mm_blendv_epi8(v, three, _mm_cmpgt_epi16(w0, _mm_set1_epi16(0xDF)));
  if constexpr (kFourBytes) {
    const __m128i four = _mm_cmpgt_epi16(w0, _mm_set1_epi16(0xEF));
    const __m128i low = _mm_or_si128(
        _mm_or_si128(_mm_slli_epi16(w1, 12), _mm_slli_epi16(_mm_and_si128(w2, low6), 6)),
        _mm_and_si128(w3, low6));
    v = _mm_blendv_epi8(v, low, four);
    *high =
        _mm_and_si128(four, _mm_or_si128(_mm_slli_epi16(_mm_and_si128(w0, _mm_set1_epi16(7)), 2),
                                         _mm_and_si128(_mm_srli_epi16(w1, 4), _mm_set1_epi16(3))));
  } else {
    (void)w3;
    (void)high;
  }
  return v;
}

// Gathers the values at the lead positions of 8 lanes (low 16 bits in
// low, the bits above in high when four) and stores them as units.
template <typename Unit>
[[QV_SSE41]] inline Unit* StoreLeads128(Unit* out, __m128i low, __m128i high, bool four,
                                        uint32_t leads) {
  const __m128i pattern =
      _mm_load_si128(reinterpret_cast<const __m128i*>(kLaneGather.pattern[leads]));
  const __m128i v = _mm_shuffle_epi8(low, pattern);
  if constexpr (sizeof(Unit) == 2) {
    (void)high;
    (void)four;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  } else if (!four) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_cvtepu16_epi32(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_cvtepu16_epi32(_mm_srli_si128(v, 8)));
  } else {
    const __m128i h = _mm_shuffle_epi8(high, pattern);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(v, h));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(v, h));
  }
  return out + kLaneGather.count[leads];
}

// Stores 16 ASCII bytes as units.
template <typename Unit>
[[QV_SSE41]] inline void StoreAscii128(Unit* out, __m128i v) {
  if constexpr (sizeof(Unit) == 1) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  } else if constexpr (sizeof(Unit) == 2) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_cvtepu8_epi16(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_cvtepu8_epi16(_mm_srli_si128(v, 8)));
  } else {
    for (int i = 0; i < 4; ++i) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_cvtepu8_epi32(v));
      v = _mm_srli_si128(v, 4);
    }
  }
}

// Windows follow each other 16 bytes apart; a character that starts in one
// is converted there, and the bytes of it in the next are carried over as
// already converted. Each window's bytes are loaded without waiting for the
// window before, so that the windows overlap in the processor.
template <typename Unit, bool kFourBytes, uint32_t kMax>
[[gnu::target("sse4.1")]] Decoded<Unit> FromUtf8Sse41(const uint8_t* p, const uint8_t* end,
                                                      Unit* out) {
  constexpr ptrdiff_t kAhead = kFourBytes ? 3 : 2;
  uint32_t carry = 0;
  while (end - p >= 16 + kAhead) {
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (_mm_movemask_epi8(b0) == 0) {
      StoreAscii128(out, b0);
      p += 16;
      out += 16;
      continue;
    }
    if constexpr (kMax >= 0xFFFF) {
      const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
      const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
      Window w;
      if (Classify<kFourBytes>(p, b0, b1, b2, carry, w)) {
        // Without a 4-byte lead, the bytes three further on do not matter.
        const __m128i b3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + kAhead));
        __m128i highLo = _mm_setzero_si128(), highHi = _mm_setzero_si128();
        const __m128i lo =
            DecodeLanes128<kFourBytes>(_mm_cvtepu8_epi16(b0), _mm_cvtepu8_epi16(b1),
                                       _mm_cvtepu8_epi16(b2), _mm_cvtepu8_epi16(b3), &highLo);
        const __m128i hi = DecodeLanes128<kFourBytes>(
            _mm_cvtepu8_epi16(_mm_srli_si128(b0, 8)), _mm_cvtepu8_epi16(_mm_srli_si128(b1, 8)),
            _mm_cvtepu8_epi16(_mm_srli_si128(b2, 8)), _mm_cvtepu8_epi16(_mm_srli_si128(b3, 8)),
            &highHi);
        out = StoreLeads128(out, lo, highLo, w.four, w.leads & 0xFF);
        out = StoreLeads128(out, hi, highHi, w.four, w.leads >> 8);
        carry = w.carry;
        p += 16;
        continue;
      }
    }
    // The window's characters one at a time, from the first that starts in it.
    const uint8_t* const stop = p + 16;
    p += CarriedBytes(carry);
    carry = 0;
    if (!Steps<Unit, kFourBytes, kMax>(p, stop, end, out)) return {out, false};
  }
  p += CarriedBytes(carry);
  const bool ok = Steps<Unit, kFourBytes, kMax>(p, end, end, out);
  return {out, ok};
}

// The UTF-8 bytes of 4 characters laid out as 32-bit lanes [lead, c12, c6,
// c0], with their lengths less one in the 2-bit fields of index.
[[QV_SSE41]] inline uint8_t* StoreBytes128(uint8_t* out, __m128i lanes, uint32_t index) {
  const __m128i pattern =
      _mm_load_si128(reinterpret_cast<const __m128i*>(kByteGather.pattern[index]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(lanes, pattern));
  return out + kByteGather.count[index];
}

// The UTF-8 form of 8 units below 0x10000.
[[QV_SSE41]] inline uint8_t* Ucs2Block128(uint8_t* out, __m128i u) {
  const __m128i below80 = _mm_cmpeq_epi16(
      _mm_and_si128(u, _mm_set1_epi16(static_cast<int16_t>(0xFF80))), _mm_setzero_si128());
  const __m128i below800 = _mm_cmpeq_epi16(
      _mm_and_si128(u, _mm_set1_epi16(static_cast<int16_t>(0xF800))), _mm_setzero_si128());
  const __m128i u6 = _mm_srli_epi16(u, 6);
  __m128i lead = _mm_blendv_epi8(_mm_or_si128(_mm_srli_epi16(u, 12), _mm_set1_epi16(0xE0)),
                                 _mm_or_si128(u6, _mm_set1_epi16(0xC0)), below800);
  lead = _mm_blendv_epi8(lead, u, below80);
  const __m128i low6 = _mm_set1_epi16(0x3F);
  const __m128i cont =
      _mm_or_si128(_mm_or_si128(_mm_and_si128(u6, low6), _mm_slli_epi16(_mm_and_si128(u, low6), 8)),
                   _mm_set1_epi16(static_cast<int16_t>(0x8080)));
  // Lengths less one: bit 0 is "from 0x80 but below 0x800", bit 1 "from 0x800".
  const uint32_t from80 = ~static_cast<uint32_t>(_mm_movemask_epi8(below80)) & 0x5555;
  const uint32_t from800 = ~static_cast<uint32_t>(_mm_movemask_epi8(below800)) & 0x5555;
  const uint32_t index = (from80 ^ from800) | from800 << 1;
  out = StoreBytes128(out, _mm_unpacklo_epi16(lead, cont), index & 0xFF);
  return StoreBytes128(out, _mm_unpackhi_epi16(lead, cont), index >> 8);
}

// The 2-bit lengths less one of four 32-bit lanes from their 1-bit masks.
inline uint32_t LengthIndex(uint32_t odd, uint32_t from800) {
  return kSpread[odd & 15] | kSpread[from800 & 15] << 1;
}

// The UTF-8 form of 4 values below 0x200000.
[[QV_SSE41]] inline uint8_t* Ucs4Block128(uint8_t* out, __m128i v) {
  const __m128i from80 = _mm_cmpgt_epi32(v, _mm_set1_epi32(0x7F));
  const __m128i from800 = _mm_cmpgt_epi32(v, _mm_set1_epi32(0x7FF));
  const __m128i from10000 = _mm_cmpgt_epi32(v, _mm_set1_epi32(0xFFFF));
  __m128i lead =
      _mm_blendv_epi8(v, _mm_or_si128(_mm_srli_epi32(v, 6), _mm_set1_epi32(0xC0)), from80);
  lead = _mm_blendv_epi8(lead, _mm_or_si128(_mm_srli_epi32(v, 12), _mm_set1_epi32(0xE0)), from800);
  lead =
      _mm_blendv_epi8(lead, _mm_or_si128(_mm_srli_epi32(v, 18), _mm_set1_epi32(0xF0)), from10000);
  const __m128i cont =
      _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 4), _mm_set1_epi32(0x3F00)),
                                _mm_and_si128(_mm_slli_epi32(v, 10), _mm_set1_epi32(0x3F0000))),
                   _mm_and_si128(_mm_slli_epi32(v, 24), _mm_set1_epi32(0x3F000000)));
  const __m128i lanes =
      _mm_or_si128(_mm_or_si128(lead, cont), _mm_set1_epi32(static_cast<int>(0x80808000)));
  const uint32_t odd = static_cast<uint32_t>(
      _mm_movemask_ps(_mm_castsi128_ps(_mm_xor_si128(_mm_xor_si128(from80, from800), from10000))));
  const uint32_t from800Bits = static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(from800)));
  return StoreBytes128(out, lanes, LengthIndex(odd, from800Bits));
}

[[gnu::target("sse4.1")]] uint8_t* FromUcs2Sse41(const uint16_t* in, const uint16_t* end,
                                                 uint8_t* out) {
  for (; end - in >= 8; in += 8) {
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    if (_mm_testz_si128(u, _mm_set1_epi16(static_cast<int16_t>(0xFF80)))) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(u, u));
      out += 8;
    } else {
      out = Ucs2Block128(out, u);
    }
  }
  return ToUtf8Scalar(in, end, out);
}

[[gnu::target("sse4.1")]] uint8_t* FromUcs4Sse41(const uint32_t* in, const uint32_t* end,
                                                 uint8_t* out) {
  for (; end - in >= 8; in += 8) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4));
    const __m128i any = _mm_or_si128(v0, v1);
    if (_mm_testz_si128(any, _mm_set1_epi32(static_cast<int>(0xFFFF0000)))) {
      const __m128i u = _mm_packus_epi32(v0, v1);
      if (_mm_testz_si128(u, _mm_set1_epi16(static_cast<int16_t>(0xFF80)))) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(u, u));
        out += 8;
      } else {
        out = Ucs2Block128(out, u);
      }
    } else if (_mm_testz_si128(any, _mm_set1_epi32(static_cast<int>(0xFFE00000)))) {
      out = Ucs4Block128(out, v0);
      out = Ucs4Block128(out, v1);
    } else {
      out = ToUtf8Scalar(in, in + 8, out);
    }
  }
  return ToUtf8Scalar(in, end, out);
}

[[gnu::target("sse4.1")]] uint8_t* FromLatin1Sse41(const uint8_t* in, const uint8_t* end,
                                                   uint8_t* out) {
  while (end - in >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    if (_mm_movemask_epi8(v) == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
      in += 16;
      out += 16;
      continue;
    }
    for (const uint8_t* stop = in + 16; in < stop; ++in) out = EncodeUtf8(out, *in);
  }
  return ToUtf8Scalar(in, end, out);
}

// ---- AVX2 ---------------------------------------------------------------------------

// Stores 32 ASCII bytes as units.
template <typename Unit>
[[gnu::always_inline, QV_AVX2]] inline void StoreAscii256(Unit* out, __m256i v) {
  const __m128i lo = _mm256_castsi256_si128(v);
  const __m128i hi = _mm256_extracti128_si256(v, 1);
  if constexpr (sizeof(Unit) == 1) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
  } else if constexpr (sizeof(Unit) == 2) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepu8_epi16(lo));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), _mm256_cvtepu8_epi16(hi));
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepu8_epi32(lo));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8),
                        _mm256_cvtepu8_epi32(_mm_srli_si128(lo, 8)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), _mm256_cvtepu8_epi32(hi));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 24),
                        _mm256_cvtepu8_epi32(_mm_srli_si128(hi, 8)));
  }
}

// The constants of the AVX2 decoder's loop. Made opaque, they stay in
// registers or on the stack; otherwise the compiler rebuilds each from a
// general register at every use, which takes two operations on the one port
// that also does every shuffle.
struct Avx2Constants {
  __m256i minus64, minus33, minus17, minus2, minus32, minus96;  // bytes
  __m256i low5, low6, aboveBF, aboveDF;                         // 16-bit lanes
};

[[gnu::always_inline, QV_AVX2]] inline __m256i Opaque(__m256i v) {
  asm("" : "+x"(v));
  return v;
}

[[gnu::always_inline, QV_AVX2]] inline Avx2Constants MakeAvx2Constants() {
  return {Opaque(_mm256_set1_epi8(-64)),   Opaque(_mm256_set1_epi8(-33)),
          Opaque(_mm256_set1_epi8(-17)),   Opaque(_mm256_set1_epi8(-2)),
          Opaque(_mm256_set1_epi8(-32)),   Opaque(_mm256_set1_epi8(-96)),
          Opaque(_mm256_set1_epi16(0x1F)), Opaque(_mm256_set1_epi16(0x3F)),
          Opaque(_mm256_set1_epi16(0xBF)), Opaque(_mm256_set1_epi16(0xDF))};
}

// Converts 16 checked bytes at q (b0 to b2: the bytes at q, q + 1 and
// q + 2), whose lead bytes are in leads16; four when one may be a 4-byte
// lead.
template <typename Unit, bool kFourBytes>
[[gnu::always_inline, QV_AVX2]] inline Unit* Convert16(Unit* out, const uint8_t* q, __m128i b0,
                                                       __m128i b1, __m128i b2, uint32_t leads16,
                                                       bool four, const Avx2Constants& k) {
  const __m256i w0 = _mm256_cvtepu8_epi16(b0);
  const __m256i w1 = _mm256_cvtepu8_epi16(b1);
  const __m256i w2 = _mm256_cvtepu8_epi16(b2);
  const __m256i low6 = k.low6;
  const __m256i two = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(w0, k.low5), 6),
                                      _mm256_and_si256(w1, low6));
  const __m256i three = _mm256_or_si256(
      _mm256_or_si256(_mm256_slli_epi16(w0, 12), _mm256_slli_epi16(_mm256_and_si256(w1, low6), 6)),
      _mm256_and_si256(w2, low6));
  __m256i values = _mm256_blendv_epi8(w0, two, _mm256_cmpgt_epi16(w0, k.aboveBF));
  values = _mm256_blendv_epi8(values, three, _mm256_cmpgt_epi16(w0, k.aboveDF));
  __m256i high = _mm256_setzero_si256();
  if constexpr (kFourBytes) {
    if (four) {
      const __m256i w3 =
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 3)));
      const __m256i four = _mm256_cmpgt_epi16(w0, _mm256_set1_epi16(0xEF));
      const __m256i low =
          _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(w1, 12),
                                          _mm256_slli_epi16(_mm256_and_si256(w2, low6), 6)),
                          _mm256_and_si256(w3, low6));
      values = _mm256_blendv_epi8(values, low, four);
      high = _mm256_and_si256(
          four, _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(w0, _mm256_set1_epi16(7)), 2),
                                _mm256_and_si256(_mm256_srli_epi16(w1, 4), _mm256_set1_epi16(3))));
    }
  } else {
    (void)q;
  }
  for (int half = 0; half < 2; ++half) {
    const uint32_t leads = half == 0 ? leads16 & 0xFF : leads16 >> 8;
    const __m128i v =
        half == 0 ? _mm256_castsi256_si128(values) : _mm256_extracti128_si256(values, 1);
    const __m128i pattern =
        _mm_load_si128(reinterpret_cast<const __m128i*>(kLaneGather.pattern[leads]));
    const __m128i gathered = _mm_shuffle_epi8(v, pattern);
    if constexpr (sizeof(Unit) == 2) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), gathered);
    } else if (!four) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepu16_epi32(gathered));
    } else {
      const __m128i h = _mm_shuffle_epi8(
          half == 0 ? _mm256_castsi256_si128(high) : _mm256_extracti128_si256(high, 1), pattern);
      _mm256_storeu_si256(
          reinterpret_cast<__m256i*>(out),
          _mm256_set_m128i(_mm_unpackhi_epi16(gathered, h), _mm_unpacklo_epi16(gathered, h)));
    }
    out += kLaneGather.count[leads];
  }
  return out;
}

// As Classify, for a window of 32 bytes: bit i of leads and of carry
// stands for byte i.
template <bool kFourBytes>
[[gnu::always_inline, QV_AVX2]] inline bool Classify256(const uint8_t* q, __m256i b0, __m256i b1,
                                                        __m256i b2, uint32_t carry, Window& w,
                                                        const Avx2Constants& k) {
  const auto high = static_cast<uint32_t>(_mm256_movemask_epi8(b0));
  const __m256i contLimit = k.minus64;
  const auto cont0 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(contLimit, b0)));
  const uint32_t fromE0 =
      static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(b0, k.minus33))) & high;
  const uint32_t fromF0 =
      static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(b0, k.minus17))) & high;
  __m256i overlong = _mm256_or_si256(
      _mm256_cmpeq_epi8(_mm256_and_si256(b0, k.minus2), k.minus64),
      _mm256_and_si256(_mm256_cmpeq_epi8(b0, k.minus32), _mm256_cmpgt_epi8(k.minus96, b1)));
  const uint64_t lead2 = high & ~cont0 & ~fromE0;
  uint64_t need, cont;
  if (fromF0 == 0) {
    // Bytes 0-33: the continuation bytes called for and those present.
    need = (lead2 | fromE0) << 1 | uint64_t{fromE0} << 2;
    cont = cont0 |
           uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(contLimit, b2)))}
               << 2;
  } else if constexpr (kFourBytes) {
    const uint32_t fromF8 =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(b0, _mm256_set1_epi8(-9)))) &
        high;
    if (fromF8 != 0) return false;
    // Bytes 0-34.
    const __m256i b3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 3));
    need = (lead2 | fromE0) << 1 | uint64_t{fromE0} << 2 | uint64_t{fromF0} << 3;
    cont = cont0 |
           uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(contLimit, b3)))}
               << 3;
    overlong =
        _mm256_or_si256(overlong, _mm256_and_si256(_mm256_cmpeq_epi8(b0, _mm256_set1_epi8(-16)),
                                                   _mm256_cmpgt_epi8(_mm256_set1_epi8(-112), b1)));
  } else {
    (void)q;
    return false;
  }
  if ((((cont ^ (need | carry)) & 0xFFFFFFFF) | (need & ~cont & 0x700000000)) != 0) return false;
  if (_mm256_movemask_epi8(overlong) != 0) return false;
  w = {~cont0, static_cast<uint32_t>(need >> 32), fromF0 != 0};
  return true;
}

// As FromUtf8Sse41, with windows of 32 bytes.
template <typename Unit, bool kFourBytes, uint32_t kMax>
[[QV_AVX2]] Decoded<Unit> FromUtf8Avx2(const uint8_t* p, const uint8_t* end, Unit* out) {
  constexpr ptrdiff_t kAhead = kFourBytes ? 3 : 2;
  const Avx2Constants k = MakeAvx2Constants();
  uint32_t carry = 0;
  while (end - p >= 32 + kAhead) {
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    if (_mm256_movemask_epi8(b0) == 0) {
      StoreAscii256(out, b0);
      p += 32;
      out += 32;
      continue;
    }
    if constexpr (kMax >= 0xFFFF) {
      const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
      const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
      Window w;
      if (Classify256<kFourBytes>(p, b0, b1, b2, carry, w, k)) {
        out = Convert16<Unit, kFourBytes>(out, p, _mm256_castsi256_si128(b0),
                                          _mm256_castsi256_si128(b1), _mm256_castsi256_si128(b2),
                                          w.leads & 0xFFFF, w.four, k);
        out = Convert16<Unit, kFourBytes>(
            out, p + 16, _mm256_extracti128_si256(b0, 1), _mm256_extracti128_si256(b1, 1),
            _mm256_extracti128_si256(b2, 1), w.leads >> 16, w.four, k);
        carry = w.carry;
        p += 32;
        continue;
      }
    }
    // The window's characters one at a time, from the first that starts in it.
    const uint8_t* const stop = p + 32;
    p += CarriedBytes(carry);
    carry = 0;
    if (!Steps<Unit, kFourBytes, kMax>(p, stop, end, out)) {
      _mm256_zeroupper();
      return {out, false};
    }
  }
  // The compiler does not clear the upper halves for a target attribute;
  // left dirty, they slow down every later non-VEX SSE instruction.
  _mm256_zeroupper();
  p += CarriedBytes(carry);
  const bool ok = Steps<Unit, kFourBytes, kMax>(p, end, end, out);
  return {out, ok};
}

// The UTF-8 form of 16 units below 0x10000.
[[gnu::always_inline, QV_AVX2]] inline uint8_t* Ucs2Block256(uint8_t* out, __m256i u) {
  const __m256i below80 = _mm256_cmpeq_epi16(
      _mm256_and_si256(u, _mm256_set1_epi16(static_cast<int16_t>(0xFF80))), _mm256_setzero_si256());
  const __m256i below800 = _mm256_cmpeq_epi16(
      _mm256_and_si256(u, _mm256_set1_epi16(static_cast<int16_t>(0xF800))), _mm256_setzero_si256());
  const __m256i u6 = _mm256_srli_epi16(u, 6);
  __m256i lead =
      _mm256_blendv_epi8(_mm256_or_si256(_mm256_srli_epi16(u, 12), _mm256_set1_epi16(0xE0)),
                         _mm256_or_si256(u6, _mm256_set1_epi16(0xC0)), below800);
  lead = _mm256_blendv_epi8(lead, u, below80);
  const __m256i low6 = _mm256_set1_epi16(0x3F);
  const __m256i cont = _mm256_or_si256(
      _mm256_or_si256(_mm256_and_si256(u6, low6), _mm256_slli_epi16(_mm256_and_si256(u, low6), 8)),
      _mm256_set1_epi16(static_cast<int16_t>(0x8080)));
  const uint32_t from80 = ~static_cast<uint32_t>(_mm256_movemask_epi8(below80)) & 0x55555555;
  const uint32_t from800 = ~static_cast<uint32_t>(_mm256_movemask_epi8(below800)) & 0x55555555;
  const uint32_t index = (from80 ^ from800) | from800 << 1;
  // Per 128-bit half: units 0-3 and 8-11, then 4-7 and 12-15.
  const __m256i first = _mm256_unpacklo_epi16(lead, cont);
  const __m256i second = _mm256_unpackhi_epi16(lead, cont);
  out = StoreBytes128(out, _mm256_castsi256_si128(first), index & 0xFF);
  out = StoreBytes128(out, _mm256_castsi256_si128(second), index >> 8 & 0xFF);
  out = StoreBytes128(out, _mm256_extracti128_si256(first, 1), index >> 16 & 0xFF);
  return StoreBytes128(out, _mm256_extracti128_si256(second, 1), index >> 24);
}

// The constants of the UCS-4 encoder's rare path, kept opaque for the
// reason given at Avx2Constants.
struct Ucs4Constants {
  __m256i above7F, above7FF, aboveFFFF, lead2, lead3, lead4, bits12, bits6, bits0, marks;
};

[[gnu::always_inline, QV_AVX2]] inline Ucs4Constants MakeUcs4Constants() {
  return {Opaque(_mm256_set1_epi32(0x7F)),
          Opaque(_mm256_set1_epi32(0x7FF)),
          Opaque(_mm256_set1_epi32(0xFFFF)),
          Opaque(_mm256_set1_epi32(0xC0)),
          Opaque(_mm256_set1_epi32(0xE0)),
          Opaque(_mm256_set1_epi32(0xF0)),
          Opaque(_mm256_set1_epi32(0x3F00)),
          Opaque(_mm256_set1_epi32(0x3F0000)),
          Opaque(_mm256_set1_epi32(0x3F000000)),
          Opaque(_mm256_set1_epi32(static_cast<int>(0x80808000)))};
}

// The UTF-8 form of 8 values below 0x200000.
[[gnu::always_inline, QV_AVX2]] inline uint8_t* Ucs4Block256(uint8_t* out, __m256i v,
                                                             const Ucs4Constants& k) {
  const __m256i from80 = _mm256_cmpgt_epi32(v, k.above7F);
  const __m256i from800 = _mm256_cmpgt_epi32(v, k.above7FF);
  const __m256i from10000 = _mm256_cmpgt_epi32(v, k.aboveFFFF);
  __m256i lead = _mm256_blendv_epi8(v, _mm256_or_si256(_mm256_srli_epi32(v, 6), k.lead2), from80);
  lead = _mm256_blendv_epi8(lead, _mm256_or_si256(_mm256_srli_epi32(v, 12), k.lead3), from800);
  lead = _mm256_blendv_epi8(lead, _mm256_or_si256(_mm256_srli_epi32(v, 18), k.lead4), from10000);
  const __m256i cont =
      _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(v, 4), k.bits12),
                                      _mm256_and_si256(_mm256_slli_epi32(v, 10), k.bits6)),
                      _mm256_and_si256(_mm256_slli_epi32(v, 24), k.bits0));
  const __m256i lanes = _mm256_or_si256(_mm256_or_si256(lead, cont), k.marks);
  const uint32_t odd = static_cast<uint32_t>(_mm256_movemask_ps(
      _mm256_castsi256_ps(_mm256_xor_si256(_mm256_xor_si256(from80, from800), from10000))));
  const uint32_t from800Bits =
      static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(from800)));
  out = StoreBytes128(out, _mm256_castsi256_si128(lanes), LengthIndex(odd, from800Bits));
  return StoreBytes128(out, _mm256_extracti128_si256(lanes, 1),
                       LengthIndex(odd >> 4, from800Bits >> 4));
}

[[QV_AVX2]] uint8_t* FromUcs2Avx2(const uint16_t* in, const uint16_t* end, uint8_t* out) {
  const __m256i notAscii = _mm256_set1_epi16(static_cast<int16_t>(0xFF80));
  while (end - in >= 32) {
    const __m256i u0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i u1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 16));
    if (_mm256_testz_si256(_mm256_or_si256(u0, u1), notAscii)) {
      // Packing works within 128-bit halves: put the quarters back in order.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                          _mm256_permute4x64_epi64(_mm256_packus_epi16(u0, u1), 0xD8));
      out += 32;
    } else {
      out = Ucs2Block256(out, u0);
      out = Ucs2Block256(out, u1);
    }
    in += 32;
  }
  for (; end - in >= 16; in += 16) {
    const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    if (_mm256_testz_si256(u, _mm256_set1_epi16(static_cast<int16_t>(0xFF80)))) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                       _mm_packus_epi16(_mm256_castsi256_si128(u), _mm256_extracti128_si256(u, 1)));
      out += 16;
    } else {
      out = Ucs2Block256(out, u);
    }
  }
  _mm256_zeroupper();
  return ToUtf8Scalar(in, end, out);
}

[[QV_AVX2]] uint8_t* FromUcs4Avx2(const uint32_t* in, const uint32_t* end, uint8_t* out) {
  const Ucs4Constants k = MakeUcs4Constants();
  // ASCII 32 values at a time: packing works within 128-bit halves, which
  // leaves the groups of 4 bytes in the order 0 4 1 5 2 6 3 7.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  while (end - in >= 16) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 8));
    const __m256i any = _mm256_or_si256(v0, v1);
    if (_mm256_testz_si256(any, _mm256_set1_epi32(static_cast<int>(0xFFFF0000)))) {
      // Packing works within 128-bit halves: put the quarters back in order.
      const __m256i u = _mm256_permute4x64_epi64(_mm256_packus_epi32(v0, v1), 0xD8);
      if (!_mm256_testz_si256(u, _mm256_set1_epi16(static_cast<int16_t>(0xFF80)))) {
        out = Ucs2Block256(out, u);
        in += 16;
        continue;
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                       _mm_packus_epi16(_mm256_castsi256_si128(u), _mm256_extracti128_si256(u, 1)));
      out += 16;
      in += 16;
      // Where there is ASCII, there is often more.
      while (end - in >= 32) {
        const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
        const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 8));
        const __m256i a2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 16));
        const __m256i a3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 24));
        const __m256i all = _mm256_or_si256(_mm256_or_si256(a0, a1), _mm256_or_si256(a2, a3));
        if (!_mm256_testz_si256(all, _mm256_set1_epi32(static_cast<int>(0xFFFFFF80)))) break;
        const __m256i bytes =
            _mm256_packus_epi16(_mm256_packus_epi32(a0, a1), _mm256_packus_epi32(a2, a3));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                            _mm256_permutevar8x32_epi32(bytes, order));
        out += 32;
        in += 32;
      }
      continue;
    }
    if (_mm256_testz_si256(any, _mm256_set1_epi32(static_cast<int>(0xFFE00000)))) {
      out = Ucs4Block256(out, v0, k);
      out = Ucs4Block256(out, v1, k);
    } else {
      out = ToUtf8Scalar(in, in + 16, out);
    }
    in += 16;
  }
  _mm256_zeroupper();
  return ToUtf8Scalar(in, end, out);
}

[[QV_AVX2]] uint8_t* FromLatin1Avx2(const uint8_t* in, const uint8_t* end, uint8_t* out) {
  while (end - in >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    if (_mm256_movemask_epi8(v) == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
      in += 32;
      out += 32;
      continue;
    }
    for (const uint8_t* stop = in + 32; in < stop; ++in) out = EncodeUtf8(out, *in);
  }
  _mm256_zeroupper();
  return ToUtf8Scalar(in, end, out);
}

#undef QV_SSE41
#undef QV_AVX2

// ---- selection ------------------------------------------------------------------------

constexpr TranscodeKernels kLevels[] = {
    {FromUtf8Scalar<uint16_t, false, 0xFFFF>, FromUtf8Scalar<uint32_t, true, 0x1FFFFF>,
     FromUtf8Scalar<uint8_t, false, 0xFF>, ToUtf8Scalar<uint16_t>, ToUtf8Scalar<uint32_t>,
     ToUtf8Scalar<uint8_t>},
    {FromUtf8Sse41<uint16_t, false, 0xFFFF>, FromUtf8Sse41<uint32_t, true, 0x1FFFFF>,
     FromUtf8Sse41<uint8_t, false, 0xFF>, FromUcs2Sse41, FromUcs4Sse41, FromLatin1Sse41},
    {FromUtf8Avx2<uint16_t, false, 0xFFFF>, FromUtf8Avx2<uint32_t, true, 0x1FFFFF>,
     FromUtf8Avx2<uint8_t, false, 0xFF>, FromUcs2Avx2, FromUcs4Avx2, FromLatin1Avx2},
};

// The level in use; -1 until the processor has been asked.
constinit std::atomic<int> transcodeLevel{-1};

int DetectLevel() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return static_cast<int>(TranscodeLevel::kAvx2);
  if (__builtin_cpu_supports("sse4.1")) return static_cast<int>(TranscodeLevel::kSse41);
  return static_cast<int>(TranscodeLevel::kScalar);
}

int Level() {
  int level = transcodeLevel.load(std::memory_order_relaxed);
  if (level < 0) {
    level = DetectLevel();
    transcodeLevel.store(level, std::memory_order_relaxed);
  }
  return level;
}

}  // namespace

const TranscodeKernels& Transcoders() { return kLevels[Level()]; }

TranscodeLevel TranscodeBestLevel() { return static_cast<TranscodeLevel>(DetectLevel()); }

TranscodeLevel TranscodeSetLevel(TranscodeLevel level) {
  const auto previous = static_cast<TranscodeLevel>(Level());
  transcodeLevel.store(std::min(static_cast<int>(level), DetectLevel()), std::memory_order_relaxed);
  return previous;
}

}  // namespace qv
