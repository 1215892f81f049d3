// Diagnostic printers: bits, bytes and texts to streams.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/array.h>
#include <qvlib/encoding.h>

#include <cstdio>

#include "text/codec.h"

namespace qv {
namespace {

// Collects bytes for one fwrite at a time.
class StreamBuffer {
 public:
  explicit StreamBuffer(FILE* stream) : stream_(stream) {}
  ~StreamBuffer() { Flush(); }
  StreamBuffer(const StreamBuffer&) = delete;
  StreamBuffer& operator=(const StreamBuffer&) = delete;

  // Room for at least 4 more bytes.
  uint8_t* Room() {
    // Flushes once fewer than 4 bytes are free, so a caller may write up to 4 bytes at the
    // returned pointer with no bounds check. For example, used_ at 1021 exceeds 1020 and empties
    // the buffer first.
    if (used_ > sizeof(buffer_) - 4) Flush();
    return buffer_ + used_;
  }
  // Takes the end pointer returned by a writer into Room(); no Put or Flush may come between the
  // two calls.
  void Advance(uint8_t* end) { used_ = static_cast<size_t>(end - buffer_); }
  void Put(uint8_t byte) { *Room() = byte, ++used_; }
  void Flush() {
    // With a null stream the bytes are dropped; the fwrite result is not checked.
    if (used_ != 0 && stream_ != nullptr) std::fwrite(buffer_, 1, used_, stream_);
    used_ = 0;
  }

 private:
  FILE* stream_;
  size_t used_ = 0;
  uint8_t buffer_[1024];
};

}  // namespace
}  // namespace qv

extern "C" {

QV_API void FilePrintBinary(FILE* stream, uint64_t value, uint32_t bits) {
  qv::StreamBuffer out(stream);
  for (uint32_t i = 0; i < bits; ++i) {
    // Bits are printed least significant first; dots fall before bits 9, 17, 25 and so on. The
    // first group holds nine digits, the later ones eight.
    if (i > 8 && (i - 1) % 8 == 0) out.Put('.');
    // Positions from 64 print '0' without shifting, because a shift by 64 or more is undefined.
    out.Put(i < 64 && (value >> i & 1) ? '1' : '0');
  }
}

QV_API void PrintBinary(uint64_t value, uint32_t bits) { FilePrintBinary(stdout, value, bits); }

QV_API void FilePrintBytes(FILE* stream, const void* bytes, uint32_t count) {
  // Goes straight to the stream, unbuffered.
  if (bytes != nullptr && count != 0) std::fwrite(bytes, 1, count, stream);
}

QV_API void PrintBytes(const void* bytes, uint32_t count) { FilePrintBytes(stdout, bytes, count); }

QV_API void FilePrintChars(FILE* stream, const char* text, uint32_t length) {
  if (text == nullptr) return;
  qv::StreamBuffer out(stream);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* const end = p + length;
  while (p < end) {
    const int32_t c = qv::DecodeSequence<false>(p, end);
    // The first negative result ends the output; the text after it is not printed.
    if (c < 0) break;
    // Characters up to 0xFF go out as a single byte; higher ones become '?'.
    out.Put(c <= 0xFF ? static_cast<uint8_t>(c) : '?');
  }
}

QV_API void PrintChars(const char* text, uint32_t length) { FilePrintChars(stdout, text, length); }

QV_API void FilePrintString(FILE* stream, const UByteArray* string) {
  if (string == nullptr || string->data == nullptr) return;
  FilePrintChars(stream, reinterpret_cast<const char*>(string->data), string->count);
}

QV_API void PrintString(const UByteArray* string) { FilePrintString(stdout, string); }

QV_API void FilePrintUCS2Chars(FILE* stream, const uint16_t* units, uint32_t count) {
  if (units == nullptr) return;
  qv::StreamBuffer out(stream);
  for (uint32_t i = 0; i < count; ++i) out.Put(units[i] < 256 ? static_cast<uint8_t>(units[i]) : '?');
}

QV_API void PrintUCS2Chars(const uint16_t* units, uint32_t count) {
  FilePrintUCS2Chars(stdout, units, count);
}

QV_API void FilePrintUCS2CharsAsUTF8(FILE* stream, const uint16_t* units, uint32_t count) {
  if (units == nullptr) return;
  qv::StreamBuffer out(stream);
  // Each unit is encoded on its own into 1 to 3 bytes, which fits the 4 bytes Room() promises;
  // units of a pair are not combined.
  for (uint32_t i = 0; i < count; ++i) out.Advance(qv::EncodeUtf8(out.Room(), units[i]));
}

QV_API void PrintUCS2CharsAsUTF8(const uint16_t* units, uint32_t count) {
  FilePrintUCS2CharsAsUTF8(stdout, units, count);
}

}  // extern "C"
