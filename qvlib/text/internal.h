// text/internal.h - what the encodings and character tables offer the other
// subsystems: the UTF-8 decoder and encoder that the channel readers and
// writers share, and, for tests and benchmarks, the selection of the vector
// kernels of the transcoders and of Base64.
#ifndef QVLIB_TEXT_INTERNAL_H
#define QVLIB_TEXT_INTERNAL_H

#include <cstdint>


namespace qv {

// ---- UTF-8 ------------------------------------------------------------------

// Statuses of a UTF-8 byte source and of the decoder.
inline constexpr int32_t kUtf8End = -1;
inline constexpr int32_t kUtf8StreamError = -2;
inline constexpr int32_t kUtf8Invalid = -4;

// One UTF-8 character from a byte source, the same for every reader. A
// source has Next(), which takes the next byte (0-255) or gives a negative
// status (kUtf8End at the end of its input); Back(byte), which returns the byte
// that Next just took; and Unread(bytes, n), which returns the n bytes of
// a sequence that a failure of the source interrupted, where it can. An
// invalid lead byte is consumed; a sequence stops before a byte that does
// not continue it (that byte is given back); a sequence cut by the end is
// consumed to the end and is invalid; any other status of the source is
// passed on. With kFourBytes a lead 11110xxx starts a 4-byte sequence;
// otherwise it is invalid like every other lead from 0xF0.
template <bool kFourBytes, typename Source>
inline int32_t DecodeUtf8(Source& in) {
  const int32_t lead = in.Next();
  if (lead < 0x80) return lead;  // a character, or the source's status
  uint8_t taken[4] = {static_cast<uint8_t>(lead)};
  uint32_t need, value, minimum;
  if ((lead & 0xE0) == 0xC0) {
    need = 1, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    need = 2, value = lead & 0x0F, minimum = 0x800;
  } else if (kFourBytes && (lead & 0xF8) == 0xF0) {
    need = 3, value = lead & 0x07, minimum = 0x10000;
  } else {
    return kUtf8Invalid;
  }
  for (uint32_t i = 0; i < need; ++i) {
    const int32_t c = in.Next();
    if (c == kUtf8End) return kUtf8Invalid;
    if (c < 0) {
      in.Unread(taken, i + 1);
      return c;
    }
    if ((c & 0xC0) != 0x80) {
      in.Back(c);
      return kUtf8Invalid;
    }
    taken[i + 1] = static_cast<uint8_t>(c);
    value = value << 6 | (c & 0x3F);
  }
  return value < minimum ? kUtf8Invalid : static_cast<int32_t>(value);
}

// Stores the UTF-8 form of a value below 0x200000 (1 to 4 bytes).
inline uint8_t* EncodeUtf8(uint8_t* out, uint32_t c) {
  if (c < 0x80) {
    *out++ = static_cast<uint8_t>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<uint8_t>(0xC0 | c >> 6);
    *out++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<uint8_t>(0xE0 | c >> 12);
    *out++ = static_cast<uint8_t>(0x80 | (c >> 6 & 0x3F));
    *out++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<uint8_t>(0xF0 | c >> 18);
    *out++ = static_cast<uint8_t>(0x80 | (c >> 12 & 0x3F));
    *out++ = static_cast<uint8_t>(0x80 | (c >> 6 & 0x3F));
    *out++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
  }
  return out;
}

// ---- transcoders -------------------------------------------------------------

// Instruction-set levels of the conversions between UTF-8 and UCS-2, UCS-4
// and ISO-8859-1 (UCS2Encode, UCS4Encode, ISO88591Encode and the matching
// decoders).
enum class TranscodeLevel { kScalar = 0, kSse41 = 1, kAvx2 = 2 };

// The best level this processor runs.
TranscodeLevel TranscodeBestLevel();

// Makes the conversions use the given level (at most the best one; a higher
// request is lowered) and returns the level in force before. Process-wide;
// meant for tests and benchmarks, not for concurrent use.
TranscodeLevel TranscodeSetLevel(TranscodeLevel level);

// ---- base64 -------------------------------------------------------------------

// Instruction-set levels of the Base64 kernels.
enum class Base64Level { kScalar = 0, kSsse3 = 1, kAvx2 = 2 };

// The best level this processor runs.
Base64Level Base64BestLevel();

// Makes Base64Encode and Base64Decode use the given level (at most the best
// one; a higher request is lowered) and returns the level in force before.
// Process-wide; meant for tests and benchmarks, not for concurrent use.
Base64Level Base64SetLevel(Base64Level level);

}  // namespace qv

#endif  // QVLIB_TEXT_INTERNAL_H
