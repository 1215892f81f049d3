// zlib streams compressed or decompressed whole into byte arrays.
#define QV_SOURCE "qvlib/compress"
#include "callsite.h"

#include <qvlib/compress.h>
#include <qvlib/memory.h>
// next_in is read-only input.
#define ZLIB_CONST
#include <zlib.h>

#include "base/internal.h"
#include "core/internal.h"

struct Compress {
  int32_t level;      // 0 to 3, as given to CompressNew
  int32_t direction;  // non-zero while the stream is set up for compression
  z_stream stream;
  const uint8_t* dictionary;  // the caller's preset dictionary, or NULL
  uint32_t dictionaryLength;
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

// Offers all free room of the array (at least one byte) as zlib's output.
// False when the array is already as large as an array can be.
bool OfferRoom(z_stream* stream, UByteArray* array) {
  if (uint64_t{array->count} + 1 >= ARRAY_MAX_SIZE) return false;
  stream->next_out = ArrayReserve(array, 1, QV_SOURCE, __LINE__);
  stream->avail_out = array->capacity - array->count;
  return true;
}

bool CheckObject(const Compress* object, const void* data, uint32_t length, const UByteArray* array) {
  if (object != nullptr && array != nullptr && (data != nullptr || length == 0)) return true;
  QV_THROW(QV_ERR_INVALID, "Null argument");
  return false;
}

}  // namespace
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
  z_stream& stream = object->stream;
  stream.next_in = static_cast<const Bytef*>(data);
  stream.avail_in = length;
  if (object->direction != 0) {
    qv::EndDeflate(object);
    stream.next_in = static_cast<const Bytef*>(data);
    stream.avail_in = length;
    qv::StartInflate(object);
  } else {
    qv::Check(stream, inflateReset(&stream));
  }
  const uint32_t start = array->count;
  int32_t result = QV_INFLATE_INVALID;
  for (;;) {
    if (!qv::OfferRoom(&stream, array)) break;
    const int code = inflate(&stream, Z_SYNC_FLUSH);
    array->count = start + static_cast<uint32_t>(stream.total_out);
    if (code == Z_STREAM_END) return QV_INFLATE_OK;
    if (code == Z_OK) continue;
    if (code == Z_NEED_DICT) {
      if (object->dictionary == nullptr) break;
      // A dictionary other than the one the stream names is bad input, not
      // a stream failure.
      const int set = inflateSetDictionary(&stream, object->dictionary, object->dictionaryLength);
      if (set == Z_DATA_ERROR) break;
      qv::Check(stream, set);
      continue;
    }
    if (code == Z_DATA_ERROR) break;
    if (code == Z_BUF_ERROR) {
      result = QV_INFLATE_TRUNCATED;
      break;
    }
    qv::ZlibFailed(stream, code);
  }
  // What came out of a stream that failed is not the data: none of it stays.
  array->count = start;
  return result;
}

QV_API void CompressDelete(Compress* object) {
  if (object == nullptr) return;
  if (object->direction != 0) {
    qv::EndDeflate(object);
  } else {
    qv::EndInflate(object);
  }
  UnAllocate_(object);
}

}  // extern "C"
