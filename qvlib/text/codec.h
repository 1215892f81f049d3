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

}  // namespace qv

#endif  // QVLIB_TEXT_CODEC_H
