// Inflating arbitrary bytes: the result is one of the three statuses and
// agrees, status and bytes, with zlib's own inflate driven directly, both
// with the fast engine and with zlib alone; a failure leaves the array as
// it was; what inflates deflates and inflates back to itself through the
// same object.
//
// Input: byte 0 says whether the preset dictionary below is set (bit 0);
// the rest is the stream.
#define ZLIB_CONST
#include <qvlib/qvlib.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/internal.h"
#include "fuzz_support.h"

namespace {

// The dictionary of the seed streams that use one.
constexpr char kDictionary[] =
    "the library stream compress of and buffer zlib array dictionary a data "
    "0123456789 The Library Stream Compress Of And Buffer Zlib Array Dictionary";

// zlib's inflate with the statuses of CompressInflate: 0 at the stream's
// end, -1 when the input ends first, -4 for bad data or dictionary.
int32_t Reference(const uint8_t* data, size_t size, bool dictionary, std::vector<uint8_t>* out) {
  z_stream stream{};
  Check(inflateInit(&stream) == Z_OK);
  stream.next_in = data;
  stream.avail_in = static_cast<uInt>(size);
  uint8_t chunk[1 << 16];
  int32_t result = 1;
  while (result == 1) {
    stream.next_out = chunk;
    stream.avail_out = sizeof(chunk);
    int code = inflate(&stream, Z_SYNC_FLUSH);
    out->insert(out->end(), chunk, chunk + (sizeof(chunk) - stream.avail_out));
    if (code == Z_NEED_DICT) {
      if (!dictionary || inflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(kDictionary),
                                              sizeof(kDictionary) - 1) != Z_OK) {
        result = -4;
      }
    } else if (code == Z_STREAM_END) {
      result = 0;
    } else if (code == Z_BUF_ERROR) {
      result = -1;
    } else if (code != Z_OK) {
      result = -4;
    }
  }
  inflateEnd(&stream);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = (QVLibInit("inflate_fuzz"), true);
  (void)started;
  if (size < 1 || size > (1u << 16)) return 0;
  const bool dictionary = data[0] & 1;
  // An exact copy, so that a read past the stream is caught.
  std::vector<uint8_t> stream(data + 1, data + size);
  const uint32_t length = static_cast<uint32_t>(stream.size());

  std::vector<uint8_t> expected;
  const int32_t reference = Reference(stream.data(), stream.size(), dictionary, &expected);
  for (bool fast : {false, true}) {
    qv::SetInflateAccelerated(fast);
    Compress* object = CompressNew(data[0] >> 1 & 3, data[0] & 8);
    if (dictionary) CompressSetDictionary(object, kDictionary, sizeof(kDictionary) - 1);
    UByteArray out = {};
    ArrayAppend(&out, static_cast<uint8_t>(0xA5));
    const int32_t result = CompressInflate(object, stream.data(), length, &out);
    Check(QVErrorCode() == 0);
    Check(result == reference);
    Check(out.count >= 1 && out.data[0] == 0xA5);
    if (result != 0) {
      Check(out.count == 1);
    } else {
      Check(out.count - 1 == expected.size() &&
            (expected.empty() || std::memcmp(out.data + 1, expected.data(), expected.size()) == 0));
      // Back and forth through the same object.
      UByteArray packed = {};
      Check(CompressDeflate(object, out.data + 1, out.count - 1, &packed) == 1);
      UByteArray again = {};
      Check(CompressInflate(object, packed.data, packed.count, &again) == 0);
      Check(again.count == out.count - 1 &&
            (again.count == 0 || std::memcmp(again.data, out.data + 1, again.count) == 0));
      ArrayFree(&packed);
      ArrayFree(&again);
    }
    ArrayFree(&out);
    CompressDelete(object);
  }
  qv::SetInflateAccelerated(true);
  return 0;
}
