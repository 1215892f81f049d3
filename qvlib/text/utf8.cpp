// UTF-8 from and to UCS-2, UCS-4 and ISO-8859-1, and single characters
// read from and written to memory and streams.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/array.h>
#include <qvlib/encoding.h>
#include <qvlib/error.h>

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

// UTF-8 to fixed-width units through the kernel of the level in force.
// Each input byte gives at most one unit: length + 1 units, and room for
// the vector kernels' wide stores, suffice.
template <typename Unit, typename A>
int32_t FromUtf8(A* array, const char* text, uint32_t length,
                 Decoded<Unit> (*convert)(const uint8_t*, const uint8_t*, Unit*)) {
  if (text == nullptr) {
    QV_FAIL_INVALID();
    return 0;
  }
  Unit* out = ArrayReserve(array, uint64_t{length} + 1 + kTranscodeSlack, QV_SOURCE, __LINE__);
  const uint8_t* in = reinterpret_cast<const uint8_t*>(text);
  const Decoded<Unit> done = convert(in, in + length, out);
  *done.out = 0;
  SetEnd(array, done.out);
  if (!done.ok) QV_FAIL_INVALID();
  return done.ok ? 1 : 0;
}

// Fixed-width units to UTF-8, at most kBytes bytes each.
template <uint32_t kBytes, typename Unit>
int32_t ToUtf8(UByteArray* array, const Unit* in, uint32_t count,
               uint8_t* (*convert)(const Unit*, const Unit*, uint8_t*)) {
  if (in == nullptr) return 0;
  uint8_t* out =
      ArrayReserve(array, uint64_t{count} * kBytes + 1 + kTranscodeSlack, QV_SOURCE, __LINE__);
  out = convert(in, in + count, out);
  *out = 0;
  SetEnd(array, out);
  return 1;
}

}  // namespace
}  // namespace qv

extern "C" {

QV_API int32_t UCS2Encode(UCS2Array* array, const char* text, uint32_t length) {
  return qv::FromUtf8(array, text, length, qv::Transcoders().toUcs2);
}

QV_API int32_t UCS4Encode(UCS4Array* array, const char* text, uint32_t length) {
  return qv::FromUtf8(array, text, length, qv::Transcoders().toUcs4);
}

QV_API int32_t ISO88591Encode(UByteArray* array, const char* text, uint32_t length) {
  return qv::FromUtf8(array, text, length, qv::Transcoders().toLatin1);
}

QV_API int32_t UCS2Decode(UByteArray* array, const uint16_t* units, uint32_t count) {
  return qv::ToUtf8<3>(array, units, count, qv::Transcoders().fromUcs2);
}

QV_API int32_t UCS4Decode(UByteArray* array, const uint32_t* values, uint32_t count) {
  return qv::ToUtf8<4>(array, values, count, qv::Transcoders().fromUcs4);
}

QV_API int32_t ISO88591Decode(UByteArray* array, const uint8_t* bytes, uint32_t count) {
  return qv::ToUtf8<2>(array, bytes, count, qv::Transcoders().fromLatin1);
}

// ---- single characters ---------------------------------------------------------------------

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
