// zlib streams compressed or decompressed whole into byte arrays.
//
// zlib compresses, and is the reference for decompressing. Where the build
// has ISA-L's igzip, valid streams are inflated by it instead (about three
// times as fast, the same bytes); whenever it does not finish a stream
// cleanly, zlib inflates the input again from the start, so that every
// failure is zlib's own verdict.
#define QV_SOURCE "qvlib/compress"
#include "callsite.h"

#include <qvlib/compress.h>
#include <qvlib/memory.h>
// next_in is read-only input.
#define ZLIB_CONST
#include <zlib.h>

#include <atomic>

#if defined(QVLIB_HAVE_ISAL)
#include <isa-l/igzip_lib.h>
#endif

#include "base/internal.h"
#include "core/internal.h"
#include "crypto/internal.h"

#if !defined(QVLIB_HAVE_ISAL)
struct inflate_state;
#endif

struct Compress {
  int32_t level;      // 0 to 3, as given to CompressNew
  int32_t direction;  // non-zero while the stream is set up for compression
  z_stream stream;
  const uint8_t* dictionary;  // the caller's preset dictionary, or NULL
  uint32_t dictionaryLength;
  inflate_state* fast;  // igzip's state, made at the first inflate
};

namespace qv {
namespace {

// The zlib level of each of the object's levels.
constexpr int kZlibLevels[] = {Z_DEFAULT_COMPRESSION, 1, 1, 9};

[[noreturn]] void ZlibFailed(const z_stream& stream, int code) {
  QV_LOG(QV_LEVEL_FATAL, "zlib error %d : %s", code,
         stream.msg != nullptr ? stream.msg : "(no msg)");
  __builtin_unreachable();
}

void Check(const z_stream& stream, int code) {
  if (code != Z_OK) ZlibFailed(stream, code);
}

void StartDeflate(Compress* object) {
  Check(object->stream, deflateInit(&object->stream, kZlibLevels[object->level]));
  object->direction = 1;
}

void StartInflate(Compress* object) {
  Check(object->stream, inflateInit(&object->stream));
  object->direction = 0;
}

// Ending a compression stream that never finished is normal here (an
// object switched direction or deleted mid-way): zlib reports it as a data
// error.
void EndDeflate(Compress* object) {
  const int code = deflateEnd(&object->stream);
  if (code != Z_OK && code != Z_DATA_ERROR) ZlibFailed(object->stream, code);
}

void EndInflate(Compress* object) { Check(object->stream, inflateEnd(&object->stream)); }

// Offers all free room of the array (at least one byte) as the output of
// an inflate engine's stream. False when the array is already as large as
// an array can be.
template <typename Stream>
bool OfferRoom(Stream* stream, UByteArray* array) {
  if (uint64_t{array->count} + 1 >= ARRAY_MAX_SIZE) return false;
  stream->next_out = ArrayReserve(array, 1, QV_SOURCE, __LINE__);
  stream->avail_out = array->capacity - array->count;
  return true;
}

constinit std::atomic<bool> accelerated{true};

// ---- zlib's inflate ---------------------------------------------------------

// One stream from data into the array with zlib (the stream set up for
// decompression); the array's count is left to the caller on failure.
int32_t InflateWithZlib(Compress* object, const void* data, uint32_t length, UByteArray* array) {
  z_stream& stream = object->stream;
  Check(stream, inflateReset(&stream));
  stream.next_in = static_cast<const Bytef*>(data);
  stream.avail_in = length;
  const uint32_t start = array->count;
  for (;;) {
    if (!OfferRoom(&stream, array)) return QV_INFLATE_INVALID;
    const int code = inflate(&stream, Z_SYNC_FLUSH);
    array->count = start + static_cast<uint32_t>(stream.total_out);
    if (code == Z_STREAM_END) return QV_INFLATE_OK;
    if (code == Z_OK) continue;
    if (code == Z_NEED_DICT) {
      if (object->dictionary == nullptr) return QV_INFLATE_INVALID;
      // A dictionary other than the one the stream names is bad input, not
      // a stream failure.
      const int set = inflateSetDictionary(&stream, object->dictionary, object->dictionaryLength);
      if (set == Z_DATA_ERROR) return QV_INFLATE_INVALID;
      Check(stream, set);
      continue;
    }
    if (code == Z_DATA_ERROR) return QV_INFLATE_INVALID;
    if (code == Z_BUF_ERROR) return QV_INFLATE_TRUNCATED;
    ZlibFailed(stream, code);
  }
}

// ---- igzip's inflate ----------------------------------------------------------

#if defined(QVLIB_HAVE_ISAL)

// The length of a well-formed zlib header at data whose dictionary (if it
// names one) is the object's, or 0 for anything zlib has to judge.
uint32_t PlainHeader(const Compress* object, const uint8_t* data, uint32_t length) {
  if (length < 2) return 0;
  const uint32_t cmf = data[0], flags = data[1];
  if ((cmf << 8 | flags) % 31 != 0 || (cmf & 0x0F) != Z_DEFLATED || (cmf >> 4) > 7) return 0;
  if ((flags & 0x20) == 0) return 2;
  if (length < 6 || object->dictionary == nullptr) return 0;
  const uint32_t named =
      static_cast<uint32_t>(data[2]) << 24 | data[3] << 16 | data[4] << 8 | data[5];
  const uint32_t ours = static_cast<uint32_t>(
      adler32(adler32(0, nullptr, 0), object->dictionary, object->dictionaryLength));
  return named == ours ? 6 : 0;
}

// One stream with igzip: true when it came out whole, its checksum
// verified; false (count to be reset by the caller) otherwise.
bool InflateFast(Compress* object, const uint8_t* data, uint32_t length, UByteArray* array) {
  const uint32_t header = PlainHeader(object, data, length);
  if (header == 0) return false;
  if (object->fast == nullptr) {
    object->fast =
        static_cast<inflate_state*>(Allocate_(sizeof(inflate_state), nullptr, QV_SOURCE, __LINE__));
  }
  inflate_state& state = *object->fast;
  isal_inflate_init(&state);
  state.crc_flag = ISAL_ZLIB_NO_HDR_VER;
  if (header == 6 && isal_inflate_set_dict(&state, const_cast<uint8_t*>(object->dictionary),
                                           object->dictionaryLength) != ISAL_DECOMP_OK) {
    return false;
  }
  state.next_in = const_cast<uint8_t*>(data + header);
  state.avail_in = length - header;
  const uint32_t start = array->count;
  for (;;) {
    if (!OfferRoom(&state, array)) return false;
    const int code = isal_inflate(&state);
    array->count = start + state.total_out;
    if (code != ISAL_DECOMP_OK) return false;
    if (state.block_state == ISAL_BLOCK_FINISH) return true;
    if (state.avail_out != 0) return false;  // stuck short of the end
  }
}

#endif

bool CheckObject(const Compress* object, const void* data, uint32_t length,
                 const UByteArray* array) {
  if (object != nullptr && array != nullptr && (data != nullptr || length == 0)) return true;
  QV_THROW(QV_ERR_INVALID, "Null argument");
  return false;
}

}  // namespace

bool SetInflateAccelerated(bool on) {
#if defined(QVLIB_HAVE_ISAL)
  accelerated.store(on, std::memory_order_relaxed);
  return true;
#else
  (void)on;
  return false;
#endif
}

}  // namespace qv

extern "C" {

QV_API Compress* CompressNew(int32_t level, int32_t compress) {
  if (level < 0 || level > 3) qvassert_("FALSE", QV_SOURCE, __LINE__);
  auto* object = static_cast<Compress*>(Allocate0_(sizeof(Compress), QV_SOURCE, __LINE__));
  object->level = level;
  if (compress != 0) {
    qv::StartDeflate(object);
  } else {
    qv::StartInflate(object);
  }
  return object;
}

QV_API void CompressSetDictionary(Compress* object, const void* dictionary, uint32_t length) {
  if (object == nullptr) {
    QV_THROW(QV_ERR_INVALID, "Null argument");
    return;
  }
  const bool none = dictionary == nullptr || length == 0;
  object->dictionary = none ? nullptr : static_cast<const uint8_t*>(dictionary);
  object->dictionaryLength = none ? 0 : length;
}

QV_API int32_t CompressDeflate(Compress* object, const void* data, uint32_t length,
                               UByteArray* array) {
  if (!qv::CheckObject(object, data, length, array)) return 0;
  z_stream& stream = object->stream;
  if (object->direction != 0) {
    qv::Check(stream, deflateReset(&stream));
  } else {
    qv::EndInflate(object);
    qv::StartDeflate(object);
  }
  if (object->dictionary != nullptr) {
    qv::Check(stream, deflateSetDictionary(&stream, object->dictionary, object->dictionaryLength));
  }
  stream.next_in = static_cast<const Bytef*>(data);
  stream.avail_in = length;
  const uint32_t start = array->count;
  for (;;) {
    // A compressed stream is at most a few bytes per 16 KiB longer than its
    // input: only a caller's array already near its limit can run out here,
    // and that fails the arrays' own assertion.
    stream.next_out = qv::ArrayReserve(array, 1, QV_SOURCE, __LINE__);
    stream.avail_out = array->capacity - array->count;
    const int code = deflate(&stream, Z_FINISH);
    array->count = start + static_cast<uint32_t>(stream.total_out);
    if (code == Z_STREAM_END) return 1;
    if (code != Z_OK) qv::ZlibFailed(stream, code);
  }
}

QV_API int32_t CompressInflate(Compress* object, const void* data, uint32_t length,
                               UByteArray* array) {
  if (!qv::CheckObject(object, data, length, array)) return QV_INFLATE_INVALID;
  if (object->direction != 0) {
    qv::EndDeflate(object);
    qv::StartInflate(object);
  }
  const uint32_t start = array->count;
#if defined(QVLIB_HAVE_ISAL)
  if (qv::accelerated.load(std::memory_order_relaxed)) {
    if (qv::InflateFast(object, static_cast<const uint8_t*>(data), length, array)) {
      return QV_INFLATE_OK;
    }
    array->count = start;
  }
#endif
  const int32_t result = qv::InflateWithZlib(object, data, length, array);
  // What came out of a stream that failed is not the data: none of it stays.
  if (result != QV_INFLATE_OK) array->count = start;
  return result;
}

QV_API void CompressDelete(Compress* object) {
  if (object == nullptr) return;
  if (object->direction != 0) {
    qv::EndDeflate(object);
  } else {
    qv::EndInflate(object);
  }
  UnAllocate_(object->fast);
  UnAllocate_(object);
}

}  // extern "C"
