// UTF-8 from and to UCS-2, UCS-4 and ISO-8859-1, and single characters
// read from and written to memory and streams.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/array.h>
#include <qvlib/encoding.h>
#include <qvlib/error.h>

#include <immintrin.h>

#include <cstdio>
#include <cstring>

#include "base/internal.h"
#include "text/codec.h"

namespace qv {
namespace {

// A C library stream: end of file is the end, a read error a stream error.
struct FileSource {
  FILE* stream;
  int32_t Next() {
    const int c = getc(stream);
    if (c == EOF) return ferror(stream) ? kUtf8StreamError : kUtf8End;
    return c;
  }
  void Back(int32_t byte) { ungetc(byte, stream); }
  // A stream takes back one byte at most, and its error stays set anyway.
  void Unread(const uint8_t*, uint32_t) {}
};

// UTF-8 to fixed-width units: Unit is the output type, kFourBytes admits
// 4-byte sequences, kMax is the largest value the target holds. Each input
// byte gives at most one unit, so an output of length + 1 units suffices,
// and the ASCII path may store 16 units wherever 16 input bytes remain.
template <typename Unit, bool kFourBytes, uint32_t kMax, typename A>
int32_t FromUtf8(A* array, const char* text, uint32_t length) {
  if (text == nullptr) {
    QV_FAIL_INVALID();
    return 0;
  }
  Unit* out = ArrayReserve(array, uint64_t{length} + 1, QV_SOURCE, __LINE__);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* const end = p + length;
  int32_t ok = 1;
  const __m128i zero = _mm_setzero_si128();
  while (p < end) {
    uint32_t lead = *p;
    if (lead < 0x80) {
      if (end - p < 16) {
        *out++ = static_cast<Unit>(lead);
        ++p;
        continue;
      }
      // An ASCII run, 16 bytes at a time.
      for (;;) {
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
      while (lead >= 0xC2 && lead < 0xE0 && end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        constexpr uint64_t kLanes = 0x8000800080008000ULL;
        const bool pairs = (w & 0xC0E0C0E0C0E0C0E0ULL) == 0x80C080C080C080C0ULL &&
                           (((w & 0x001E001E001E001EULL) + 0x7FFF7FFF7FFF7FFFULL) & kLanes) == kLanes;
        if (!pairs) break;
        const __m128i v = _mm_cvtsi64_si128(static_cast<long long>(w));
        const __m128i high = _mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0x1F)), 6);
        const __m128i low = _mm_and_si128(_mm_srli_epi16(v, 8), _mm_set1_epi16(0x3F));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_or_si128(high, low));
        out += 4;
        p += 8;
        if (p == end) break;
        lead = *p;
      }
      if (p == end) break;
      if (lead < 0x80) continue;
    }
    // The well-formed two- and three-byte sequences inline; everything else
    // (and every error) through the general decoder.
    if (lead >= 0xC2 && lead < 0xE0 && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
      const uint32_t c = (lead & 0x1F) << 6 | (p[1] & 0x3F);
      if (c <= kMax) {
        *out++ = static_cast<Unit>(c);
        p += 2;
        continue;
      }
    } else if ((lead & 0xF0) == 0xE0 && end - p >= 3 && (p[1] & 0xC0) == 0x80 &&
               (p[2] & 0xC0) == 0x80) {
      const uint32_t c = (lead & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
      if (c >= 0x800 && c <= kMax) {
        *out++ = static_cast<Unit>(c);
        p += 3;
        continue;
      }
    }
    const int32_t c = DecodeSequence<kFourBytes>(p, end);
    if (c < 0 || static_cast<uint32_t>(c) > kMax) {
      ok = 0;
      break;
    }
    *out++ = static_cast<Unit>(c);
  }
  *out = 0;
  SetEnd(array, out);
  if (!ok) QV_FAIL_INVALID();
  return ok;
}

// True when none of 8 units needs more than one UTF-8 byte.
inline bool AsciiUnits(const uint16_t* units) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units));
  const __m128i high = _mm_and_si128(v, _mm_set1_epi16(static_cast<int16_t>(0xFF80)));
  return _mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) == 0xFFFF;
}

}  // namespace
}  // namespace qv

extern "C" {

QV_API int32_t UCS2Encode(UCS2Array* array, const char* text, uint32_t length) {
  return qv::FromUtf8<uint16_t, false, 0xFFFF>(array, text, length);
}

QV_API int32_t UCS4Encode(UCS4Array* array, const char* text, uint32_t length) {
  return qv::FromUtf8<uint32_t, true, 0x1FFFFF>(array, text, length);
}

QV_API int32_t ISO88591Encode(UByteArray* array, const char* text, uint32_t length) {
  return qv::FromUtf8<uint8_t, false, 0xFF>(array, text, length);
}

QV_API int32_t UCS2Decode(UByteArray* array, const uint16_t* units, uint32_t count) {
  if (units == nullptr) return 0;
  uint8_t* out = qv::ArrayReserve(array, uint64_t{count} * 3 + 1, QV_SOURCE, __LINE__);
  for (uint32_t i = 0; i < count;) {
    const uint32_t unit = units[i];
    if (unit < 0x80) {
      // An ASCII run, 8 units at a time.
      while (count - i >= 8 && qv::AsciiUnits(units + i)) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(v, v));
        out += 8;
        i += 8;
      }
      while (i < count && units[i] < 0x80) *out++ = static_cast<uint8_t>(units[i++]);
      continue;
    }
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
  return 1;
}

QV_API int32_t UCS4Decode(UByteArray* array, const uint32_t* values, uint32_t count) {
  if (values == nullptr) return 0;
  uint8_t* out = qv::ArrayReserve(array, uint64_t{count} * 4 + 1, QV_SOURCE, __LINE__);
  for (uint32_t i = 0; i < count; ++i) {
    if (values[i] < 0x200000) out = qv::EncodeUtf8(out, values[i]);
  }
  *out = 0;
  qv::SetEnd(array, out);
  return 1;
}

QV_API int32_t ISO88591Decode(UByteArray* array, const uint8_t* bytes, uint32_t count) {
  if (bytes == nullptr) return 0;
  uint8_t* out = qv::ArrayReserve(array, uint64_t{count} * 2 + 1, QV_SOURCE, __LINE__);
  for (uint32_t i = 0; i < count;) {
    if (count - i >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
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

QV_API int32_t ReadUTF8(const uint8_t** position, const uint8_t* end) {
  if (*position >= end) return qv::kUtf8End;
  return qv::DecodeSequence<false>(*position, end);
}

QV_API int32_t FileReadUTF8(FILE* stream) {
  qv::FileSource in{stream};
  return qv::DecodeUtf8<false>(in);
}

QV_API uint8_t* WriteUTF8(uint8_t* destination, uint16_t unit) {
  return qv::EncodeUtf8(destination, unit);
}

QV_API uint8_t* UCS4WriteUTF8(uint8_t* destination, uint32_t value) {
  return value < 0x200000 ? qv::EncodeUtf8(destination, value) : destination;
}

QV_API int32_t FileWriteUTF8(FILE* stream, uint16_t unit) {
  uint8_t bytes[3];
  const uint8_t* end = qv::EncodeUtf8(bytes, unit);
  for (const uint8_t* p = bytes; p < end; ++p) {
    if (putc(*p, stream) == EOF) return 0;
  }
  return 1;
}

}  // extern "C"
