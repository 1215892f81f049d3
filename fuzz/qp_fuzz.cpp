// Quoted-printable: decoding any bytes stays in bounds and never grows the
// text; encoding then decoding gives the input back, and encoded lines stay
// within 76 characters.
#include <qvlib/qvlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"

namespace {

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const uint32_t n = static_cast<uint32_t>(size);

  UByteArray decoded = {};
  QPDecode(&decoded, reinterpret_cast<const char*>(data), n);
  Check(decoded.count <= n);
  ArrayFree(&decoded);

  for (int lines = 0; lines <= 1; ++lines) {
    UByteArray encoded = {};
    QPEncode(&encoded, data, n, lines);
    if (lines) {
      uint32_t width = 0;
      for (uint32_t i = 0; i < encoded.count; ++i) {
        if (encoded.data[i] == '\r') {
          Check(i + 1 < encoded.count && encoded.data[i + 1] == '\n');
          Check(width <= 76);
          width = 0;
          ++i;
        } else {
          ++width;
        }
      }
      Check(width == 0);
    }
    UByteArray back = {};
    QPDecode(&back, reinterpret_cast<const char*>(encoded.data), encoded.count);
    const uint32_t expected = n + (lines ? 2 : 0);
    Check(back.count == expected && (n == 0 || std::memcmp(back.data, data, n) == 0));
    if (lines) Check(back.data[n] == '\r' && back.data[n + 1] == '\n');
    ArrayFree(&encoded);
    ArrayFree(&back);
  }
  return 0;
}
