// text/codec.h - what the encoding sources share among themselves.
#ifndef QVLIB_TEXT_CODEC_H
#define QVLIB_TEXT_CODEC_H

#include <cstdint>

#include "text/internal.h"

namespace qv {

// Sets an array's count to end, the first element past its output.
template <typename A, typename T>
inline void SetEnd(A* array, T* end) {
  array->count = static_cast<uint32_t>(end - array->data);
}

// Bytes in memory, [p, end).
struct MemorySource {
  const uint8_t* p;
  const uint8_t* end;
  int32_t Next() { return p < end ? *p++ : kUtf8End; }
  void Back(int32_t) { --p; }
  void Unread(const uint8_t*, uint32_t) {}  // memory never fails
};

// Decodes the sequence at p (below end) and moves p past what it consumed.
template <bool kFourBytes>
inline int32_t DecodeSequence(const uint8_t*& p, const uint8_t* end) {
  MemorySource in{p, end};
  const int32_t c = DecodeUtf8<kFourBytes>(in);
  p = in.p;
  return c;
}

// ---- transcoders ---------------------------------------------------------------

// What a conversion from UTF-8 reached: the end of its output, and false
// when an invalid sequence or a character beyond the target stopped it.
template <typename Unit>
struct Decoded {
  Unit* out;
  bool ok;
};

// The conversions between UTF-8 and fixed-width units at one instruction-set
// level. The to* kernels convert the characters of [in, end) until its end
// or the first one that is invalid or beyond the target (UCS-2 0xFFFF,
// UCS-4 0x1FFFFF with 4-byte sequences, ISO-8859-1 0xFF), storing one unit
// each; the from* kernels store the UTF-8 form of every element (UCS-4
// values from 0x200000 are skipped). Every level gives the same results;
// the vector ones may store up to kTranscodeSlack elements past their
// output.
struct TranscodeKernels {
  Decoded<uint16_t> (*toUcs2)(const uint8_t* in, const uint8_t* end, uint16_t* out);
  Decoded<uint32_t> (*toUcs4)(const uint8_t* in, const uint8_t* end, uint32_t* out);
  Decoded<uint8_t> (*toLatin1)(const uint8_t* in, const uint8_t* end, uint8_t* out);
  uint8_t* (*fromUcs2)(const uint16_t* in, const uint16_t* end, uint8_t* out);
  uint8_t* (*fromUcs4)(const uint32_t* in, const uint32_t* end, uint8_t* out);
  uint8_t* (*fromLatin1)(const uint8_t* in, const uint8_t* end, uint8_t* out);
};

inline constexpr uint32_t kTranscodeSlack = 64;

// The kernels of the level in force.
const TranscodeKernels& Transcoders();

}  // namespace qv

#endif  // QVLIB_TEXT_CODEC_H
