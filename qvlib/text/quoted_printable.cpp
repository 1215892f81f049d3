// Quoted-printable encoding and decoding.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/array.h>
#include <qvlib/encoding.h>

#include <algorithm>
#include <cstring>

#include "core/internal.h"
#include "base/internal.h"
#include "text/codec.h"

namespace qv {
namespace {

// Upper-case digits, indexed by a 4-bit nibble.
constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace
}  // namespace qv

extern "C" {

QV_API void QPEncode(UByteArray* array, const void* data, uint32_t length, int32_t lineBreaks) {
  // Null data counts as empty; with lineBreaks the output is then just the final CRLF.
  if (data == nullptr) length = 0;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  uint32_t column = 0;
  // At most 9 characters a byte (soft break, "=0A", soft break), reserved a
  // chunk at a time so that long inputs do not reserve nine times their size.
  constexpr uint32_t kChunk = 4096;
  for (uint32_t done = 0; done < length;) {
    const uint32_t chunk = std::min(kChunk, length - done);
    uint8_t* out = qv::ArrayReserve(array, uint64_t{chunk} * 9, QV_SOURCE, __LINE__);
    for (uint32_t i = done; i < done + chunk; ++i) {
      const uint8_t c = in[i];
      // Printable ASCII other than '=' is copied as is and takes one column; space stays literal,
      // while tab, CR and LF are escaped.
      if (c >= 0x20 && c <= 0x7E && c != '=') {
        // The break comes before the 76th column, so a line holds at most 75 characters plus the
        // '=' of the soft break.
        if (lineBreaks && column >= 75) {
          out = static_cast<uint8_t*>(std::memcpy(out, "=\r\n", 3)) + 3;
          column = 0;
        }
        *out++ = c;
        ++column;
        continue;
      }
      // An escape takes 3 columns, so it breaks from column 73 on. For example, 0xE9 becomes
      // "=E9".
      if (lineBreaks && column >= 73) {
        out = static_cast<uint8_t*>(std::memcpy(out, "=\r\n", 3)) + 3;
        column = 0;
      }
      *out++ = '=';
      *out++ = static_cast<uint8_t>(qv::kHexDigits[c >> 4]);
      *out++ = static_cast<uint8_t>(qv::kHexDigits[c & 15]);
      column += 3;
      // After an escaped LF ("=0A") the line is ended with a soft break, so encoded lines follow
      // the input's lines.
      if (lineBreaks && c == '\n') {
        out = static_cast<uint8_t*>(std::memcpy(out, "=\r\n", 3)) + 3;
        column = 0;
      }
    }
    // Commits this chunk before the next ArrayReserve, which may move the buffer.
    qv::SetEnd(array, out);
    done += chunk;
  }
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
  // The output is never longer than the input, so reserving length bytes is enough.
  uint8_t* out = qv::ArrayReserve(array, length, QV_SOURCE, __LINE__);
  bool softBreak = false;
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t c = in[i];
    if ((c >= 0x20 && c <= 0x7E && c != '=') || c == '\t') {
      *out++ = c;
      softBreak = false;
    } else if (c == '=') {
      // A hex escape needs two more bytes, and the first must be above space. "=41" gives 'A'.
      // When either digit is invalid, all three bytes are dropped.
      if (length - i > 2 && in[i + 1] > 0x20) {
        const int hi = qv::HexDigitValue(static_cast<char>(in[i + 1]));
        const int lo = qv::HexDigitValue(static_cast<char>(in[i + 2]));
        if (hi >= 0 && lo >= 0) *out++ = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
      } else {
        // A trailing '=', or '=' before space or a line end, starts a soft break. The following CR
        // and LF bytes are dropped, up to and including the first LF.
        softBreak = true;
      }
    } else if (c == '\r' || c == '\n') {
      // Other control bytes and bytes from 0x7F fall through every branch and are dropped.
      if (!softBreak) {
        *out++ = c;
      } else if (c == '\n') {
        softBreak = false;
      }
    }
  }
  qv::SetEnd(array, out);
}

}  // extern "C"
