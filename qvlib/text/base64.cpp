// Base64: the scalar, SSSE3 and AVX2 kernels and the encoder and decoder
// that run them.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/array.h>
#include <qvlib/encoding.h>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/internal.h"
#include "text/codec.h"

namespace qv {
namespace {

// The 64 characters in value order: a character's position is its 6-bit value, and both tables
// below are computed from this string at compile time.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of each 12-bit value, so that a group of 3 bytes takes
// two look-ups.
struct PairTable {
  char pair[4096][2];
};
// Entry i holds the character for its upper six bits (i >> 6) and the character for its lower six
// bits (i & 63). For example, entry 0x4D6 (1238) gives kAlphabet[19] and kAlphabet[22], which is
// "TW".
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
  // Every byte first gets 0xFF, then the 64 alphabet bytes overwrite their entries with 0..63. No
  // valid value has bit 7 set, so the decoders reject a byte by testing bit 7 alone.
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

// Each 3-byte group becomes a 24-bit value split into two 12-bit halves, with one pair look-up
// each. For "Man" (0x4D 0x61 0x6E), v is 0x4D616E, the halves are 0x4D6 and 0x16E, and the output
// is "TWFu". The n % 3 trailing bytes are left to the caller, and an n below 3 returns 0.
size_t EncodeScalar(const uint8_t* in, size_t n, uint8_t* out) {
  const size_t groups = n / 3;
  for (size_t g = 0; g < groups; ++g, in += 3, out += 4) {
    const uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    std::memcpy(out, kPairs.pair[v >> 12], 2);
    std::memcpy(out + 2, kPairs.pair[v & 0xFFF], 2);
  }
  return groups * 3;
}

// Decoding "TWFu" gives the values 19, 22, 5 and 46, so v is 0x4D616E. The loop stops at the first
// group that holds a foreign byte, or when fewer than 4 characters remain. The count returned is
// therefore a multiple of 4, and it marks where the caller must take over.
size_t DecodeScalar(const uint8_t* in, size_t n, uint8_t* out) {
  size_t i = 0;
  for (; n - i >= 4; i += 4, out += 3) {
    const uint32_t a = kDecode.value[in[i]], b = kDecode.value[in[i + 1]];
    const uint32_t c = kDecode.value[in[i + 2]], d = kDecode.value[in[i + 3]];
    // Bit 7 of the OR is set exactly when one of the four look-ups gave 0xFF. In that case the
    // group is neither written nor counted.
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
  // After the shuffle, the two mask-and-multiply pairs leave one 6-bit value per byte, 0 to 63, in
  // output order. The 16 values come from the first 12 input bytes.
  const __m128i t0 = _mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00));
  const __m128i t1 = _mm_mulhi_epu16(t0, _mm_set1_epi32(0x04000040));
  const __m128i t2 = _mm_and_si128(in, _mm_set1_epi32(0x003f03f0));
  const __m128i t3 = _mm_mullo_epi16(t2, _mm_set1_epi32(0x01000010));
  const __m128i indices = _mm_or_si128(t1, t3);
  // The shift selects an offsets entry for each value. Subtracting 51 with unsigned saturation
  // gives 0 for 0..51 and 1..12 for 52..63, and the OR adds 13 for values below 26. So 0..25 use
  // entry 13 ('A'), 26..51 use entry 0, 52..61 use entries 1..10, 62 uses entry 11 and 63 uses
  // entry 12.
  __m128i shift = _mm_subs_epu8(indices, _mm_set1_epi8(51));
  const __m128i less = _mm_cmpgt_epi8(_mm_set1_epi8(26), indices);
  shift = _mm_or_si128(shift, _mm_and_si128(less, _mm_set1_epi8(13)));
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62,
                                        '/' - 63, 'A', 0, 0);
  // Adding the value to its offset gives the character. For example, 0 becomes 'A', 27 becomes 'a'
  // - 26 + 27 = 'b', and 62 becomes '+'.
  return _mm_add_epi8(_mm_shuffle_epi8(offsets, shift), indices);
}

__attribute__((target("ssse3"))) size_t EncodeSsse3(const uint8_t* in, size_t n, uint8_t* out) {
  // The loop needs 16 bytes though it uses 12, because the load reads all 16. With 12 to 15 bytes
  // left, the scalar kernel takes every group. Each step writes exactly 16 characters, so encoding
  // never stores past its output.
  size_t i = 0;
  // Each step reads 16 bytes and uses 12.
  for (; n - i >= 16; i += 12, out += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), EncodeLanes128(v));
  }
  // The vector steps consume a multiple of 12 bytes, so the scalar kernel resumes on a group
  // boundary.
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
    // The lower 128-bit lane gets bytes i..i+15 and the upper lane gets bytes i+12..i+27, so each
    // lane starts on a group and is handled like EncodeLanes128. The shuffles work within each
    // 128-bit lane, which is why shuffle and offsets repeat their 16 entries.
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
  // Fewer than 28 bytes remain at this point, and out already points past the characters written.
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
  // _mm_srli_epi32 shifts whole 32-bit lanes, so each byte also receives bits from its neighbour.
  // The 0x2F mask clears bit 7, so pshufb never zeroes a look-up, and it keeps the nibble in bits
  // 0 to 3, the only bits pshufb reads as an index.
  const __m128i hiNibbles = _mm_and_si128(_mm_srli_epi32(v, 4), mask2F);
  const __m128i loNibbles = _mm_and_si128(v, mask2F);
  const __m128i hi = _mm_shuffle_epi8(lutHi, hiNibbles);
  const __m128i lo = _mm_shuffle_epi8(lutLo, loNibbles);
  // A character passes only when its two look-ups share no set bit. If any lane has a common bit,
  // the mask differs from 0xFFFF and v is returned unchanged, so the caller can fall back.
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128())) != 0xFFFF)
    return false;
  // eq2F is -1 in lanes holding '/', so those lanes read lutRoll at their high nibble minus one.
  // Adding the entry turns each character into its 6-bit value.
  const __m128i eq2F = _mm_cmpeq_epi8(v, mask2F);
  const __m128i roll = _mm_shuffle_epi8(lutRoll, _mm_add_epi8(eq2F, hiNibbles));
  v = _mm_add_epi8(v, roll);
  return true;
}

__attribute__((target("ssse3"))) size_t DecodeSsse3(const uint8_t* in, size_t n, uint8_t* out) {
  size_t i = 0;
  // Each step decodes four whole groups into 12 bytes but stores 16. The last 4 bytes are zero,
  // and the next step or the scalar kernel overwrites them; this is part of the slack the caller
  // must reserve.
  for (; n - i >= 16; i += 16, out += 12) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    if (!DecodeLanes128(v)) break;
    // The first multiply-add joins each pair of 6-bit values as a * 64 + b. The second joins each
    // pair of those as hi * 4096 + lo, giving one 24-bit value per 32-bit lane. The shuffle then
    // takes each lane's three value bytes, most significant first, and its -1 entries zero the
    // last four bytes.
    const __m128i merged = _mm_maddubs_epi16(v, _mm_set1_epi32(0x01400140));
    __m128i bytes = _mm_madd_epi16(merged, _mm_set1_epi32(0x00011000));
    bytes = _mm_shuffle_epi8(bytes,
                             _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
  }
  // A block rejected by DecodeLanes128 also goes to the scalar kernel. The scalar kernel decodes
  // its clean leading groups and stops at the group that holds the foreign byte.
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
    // _mm256_testz_si256 returns 1 only when lo & hi is zero in every bit. Otherwise one of the 32
    // characters is foreign, and the loop stops before storing. The block is then left to
    // DecodeSsse3 and the scalar kernel, which find the failing group.
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i eq2F = _mm256_cmpeq_epi8(v, mask2F);
    v = _mm256_add_epi8(v, _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(eq2F, hiNibbles)));
    const __m256i merged = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    __m256i bytes = _mm256_madd_epi16(merged, _mm256_set1_epi32(0x00011000));
    bytes = _mm256_shuffle_epi8(bytes, order);
    // Each 128-bit lane now holds 12 bytes followed by 4 zero bytes. The permute packs dwords 0-2
    // and 4-6 into 24 contiguous bytes. The -1 indices count only by their low three bits, so they
    // select dword 7, which is zero, and 8 zero bytes land past the 24 bytes written.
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
// The table is indexed by the level number, so the scalar, SSSE3 and AVX2 values of Base64Level
// must be 0, 1 and 2, in that order.
constexpr Base64Kernels kKernels[] = {
    {EncodeScalar, DecodeScalar}, {EncodeSsse3, DecodeSsse3}, {EncodeAvx2, DecodeAvx2}};

// The level in use; -1 until the processor has been asked.
constinit std::atomic<int> base64Level{-1};

// __builtin_cpu_init makes the __builtin_cpu_supports queries valid even before static
// constructors have run. The highest supported level is returned.
int DetectLevel() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return static_cast<int>(Base64Level::kAvx2);
  if (__builtin_cpu_supports("ssse3")) return static_cast<int>(Base64Level::kSsse3);
  return static_cast<int>(Base64Level::kScalar);
}

// Detection runs on first use. Two threads that both see -1 each run detection and store its
// result. Relaxed ordering is used because the int only indexes a constant table.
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
  // A tail of zero bytes, left when the input length is a multiple of 3, writes nothing. For the
  // single byte "M" (0x4D), v is 0x4D0000, which gives the values 19 and 16 and the output "TQ==".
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

}  // namespace

// Queries the processor on every call and leaves the level in use unchanged.
Base64Level Base64BestLevel() { return static_cast<Base64Level>(DetectLevel()); }

Base64Level Base64SetLevel(Base64Level level) {
  // Kernels() runs detection first if no level has been stored. The previous level is recovered as
  // the entry's position in kKernels.
  const Base64Level previous = static_cast<Base64Level>(&Kernels() - kKernels);
  // A request above what the processor supports is lowered to the best level. For example, kAvx2
  // on a machine with only SSSE3 stores kSsse3.
  const int chosen = std::min(static_cast<int>(level), DetectLevel());
  base64Level.store(chosen, std::memory_order_relaxed);
  return previous;
}

}  // namespace qv

extern "C" {

QV_API void Base64Encode(UByteArray* array, const void* data, uint32_t length,
                         int32_t lineBreaks) {
  // Null data is encoded as empty input: nothing is written, not even a line break, but the count
  // is still set through SetEnd.
  if (data == nullptr) length = 0;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  // Every started 3-byte group takes 4 characters, so 10 bytes give (10 + 2) / 3 * 4 = 16. With
  // line breaks, each started 76-character line adds 2 for CRLF, so 16 characters need 18.
  const uint64_t chars = (uint64_t{length} + 2) / 3 * 4;
  const uint64_t total = lineBreaks ? chars + (chars + 75) / 76 * 2 : chars;
  uint8_t* out = qv::ArrayReserve(array, total, QV_SOURCE, __LINE__);
  const qv::EncodeKernel encode = qv::Kernels().encode;
  if (!lineBreaks) {
    const size_t used = encode(in, length, out);
    // The kernel returns the bytes it consumed, not the characters it wrote, so the tail starts
    // used / 3 * 4 characters further on.
    out = qv::EncodeTail(in + used, length - used, out + used / 3 * 4);
  } else {
    for (size_t done = 0; done < length;) {
      // Lines take 57 bytes, a multiple of 3, so only the last line can leave 1 or 2 bytes for
      // EncodeTail. Every line, including the last, ends with CRLF.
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
  // Null text leaves the array untouched, including its count.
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
      // The kernel decodes the longest run of clean whole groups starting at i. Its stores past
      // out are overwritten by later output.
      const size_t used = decode(in + i, length - i, out);
      out += used / 4 * 3;
      i += used;
      if (i == length) break;
    }
    // A group with a foreign byte: one character at a time up to the end
    // of the next whole group, then back to the kernel.
    while (i < length) {
      // Bytes outside the alphabet, such as '=', spaces, CR and LF, are skipped one at a time.
      // Each alphabet character shifts 6 bits into quad.
      const uint32_t v = qv::kDecode.value[in[i++]];
      if (v & 0x80) continue;
      quad = quad << 6 | v;
      // After four values, quad holds 24 bits and is written as 3 bytes. Breaking back to the
      // outer loop hands the rest of the text to the kernel again.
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
  // Leftover values form a final partial group. Two values give 12 bits and one byte: "TQ=="
  // leaves 19 and 16, so quad is 1232 and quad >> 4 is 0x4D. Three values give two bytes. A single
  // leftover value has too few bits for a byte and is dropped.
  if (pending == 2) {
    *out++ = static_cast<uint8_t>(quad >> 4);
  } else if (pending == 3) {
    *out++ = static_cast<uint8_t>(quad >> 10);
    *out++ = static_cast<uint8_t>(quad >> 2);
  }
  // The count covers only the bytes written, not the kernels' slack.
  qv::SetEnd(array, out);
}

}  // extern "C"
