// Growable arrays: the growth policy, heap arrays with 32- and 64-bit
// counts, arrays over anonymous mappings and raw anonymous blocks.
#define QV_SOURCE "qvlib/array"
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "callsite.h"

#include <qvlib/array.h>
#include <qvlib/assert.h>
#include <qvlib/error.h>
#include <qvlib/memory.h>

#include "core/internal.h"

namespace qv {
namespace {

// The largest element count of a heap Array; the growth policy never returns more than one below
// it.
constexpr uint64_t kArrayMax = ARRAY_MAX_SIZE;
constexpr uint64_t kBigArrayMax = BIGARRAY_MAX_SIZE;
// The largest element count of a VMArray, used as the policy's limit both when it grows and when
// it is copied into.
constexpr uint64_t kVMArrayMax = VMARRAY_MAX_SIZE;

// count × size in bytes; an overflowing product cannot be allocated and is
// reported as the largest request.
uint64_t ByteSize(uint64_t count, uint64_t size) {
  // A product past 64 bits becomes UINT64_MAX, which Resize and Remap then treat as a request that
  // cannot be met.
  uint64_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) return UINT64_MAX;
  return bytes;
}

// realloc that ends the process with the out-of-memory report on failure.
void* Resize(void* block, uint64_t bytes, const char* file, uint32_t line) {
  // Checking against PTRDIFF_MAX catches the UINT64_MAX that ByteSize returns on overflow before
  // realloc sees it.
  if (bytes > PTRDIFF_MAX) OutOfMemory(block, bytes, file, line);
  void* result = std::realloc(block, bytes);
  // A null result for zero bytes is allowed, since realloc may legitimately return null when asked
  // for nothing.
  if (result == nullptr && bytes != 0) OutOfMemory(block, bytes, file, line);
  return result;
}

template <typename Record, typename Count>
void Grow(Record* array, uint64_t size, uint64_t maximum, const char* file, uint32_t line) {
  // Asking for one more than the capacity makes the policy return its next step; for example,
  // capacity 0 gives 4 and capacity 16 gives 64.
  uint64_t capacity = ArrayNextSize(array->capacity, uint64_t{array->capacity} + 1, maximum);
  array->data = Resize(array->data, ByteSize(capacity, size), file, line);
  array->capacity = static_cast<Count>(capacity);
}

template <typename Record, typename Count>
void GrowExact(Record* array, Count n, uint64_t size, const char* file, uint32_t line) {
  // Only grows, and to exactly n elements rather than to the next step of the policy; a capacity
  // already at or above n is left as it is.
  if (array->capacity >= n) return;
  array->data = Resize(array->data, ByteSize(n, size), file, line);
  array->capacity = n;
}

template <typename Record, typename Count>
void Shrink(Record* array, Count n, uint64_t size, const char* file, uint32_t line) {
  // Nothing is done when the capacity is already at most n, or when n is below count, so no
  // element is ever cut off.
  if (array->capacity <= n || array->count > n) return;
  // A target of zero releases the block entirely, leaving the record as it was after Init.
  if (n == 0) {
    std::free(array->data);
    array->data = nullptr;
    array->capacity = 0;
    return;
  }
  array->data = Allocate_(ByteSize(n, size), array->data, file, line);
  array->capacity = n;
}

template <typename Record, typename Count>
void Copy(Record* destination, uint64_t a, const Record* source, uint64_t b, uint64_t maximum,
          const char* file, uint32_t line) {
  // Both records must have the same element size, because a single size is used for the byte count
  // of the copy.
  if (a != b) qvassert_("aSize == bSize", QV_SOURCE, __LINE__);
  if (destination == source) return;
  // Grows only when the destination cannot hold source->count; otherwise its existing storage is
  // reused and any extra capacity is kept.
  if (destination->capacity < source->count) {
    uint64_t capacity = ArrayNextSize(destination->capacity, source->count, maximum);
    // The old contents are discarded, so release before allocating: nothing
    // is copied twice and the peak footprint stays one block.
    std::free(destination->data);
    destination->data = nullptr;
    destination->capacity = 0;
    destination->count = 0;
    uint64_t bytes = ByteSize(capacity, a);
    if (bytes > PTRDIFF_MAX) OutOfMemory(nullptr, bytes, file, line);
    void* data = std::malloc(bytes);
    if (data == nullptr && bytes != 0) OutOfMemory(nullptr, bytes, file, line);
    destination->data = data;
    destination->capacity = static_cast<Count>(capacity);
  }
  // When the source is empty, memcpy is skipped, so a destination that still has no storage never
  // passes a null pointer to it.
  if (source->count != 0) {
    std::memcpy(destination->data, source->data, source->count * a);
  }
  // Set even for an empty source, which leaves the destination empty but with its storage kept.
  destination->count = source->count;
}

// The mapped storage of a VMArray moves to a mapping of newSize bytes; the
// kernel moves the pages, the contents up to the smaller size stay and new
// bytes read as zero.
void* Remap(void* mapping, uint64_t oldSize, uint64_t newSize, const char* file, uint32_t line) {
  // UINT64_MAX is ByteSize's overflow marker.
  if (newSize == UINT64_MAX) {
    // An overflowing request: no mapping can hold it.
    QV_FAIL_SYSTEM(ENOMEM);
  } else {
    void* moved = MemoryRemap_(mapping, oldSize, newSize, file, line);
    // A null result counts as success only when zero bytes were requested.
    if (moved != nullptr || newSize == 0) return moved;
  }
  QV_LOG_ERROR_AT(file, line, QV_LEVEL_FATAL, "memory map failed: ptr=%p size=%lu", mapping,
             static_cast<unsigned long>(static_cast<uint32_t>(newSize)));
  std::exit(1);  // level 4 does not return; this keeps the promise if a hook lies
}

// The mapping behind an AnonArray starts with its own size in bytes.
uint64_t* AnonBase(void* data) { return static_cast<uint64_t*>(data) - 1; }

}  // namespace
}  // namespace qv

// Callers' inline accessors and typed records read these layouts directly.
static_assert(sizeof(Array) == 16 && offsetof(Array, data) == 0 && offsetof(Array, count) == 8 &&
              offsetof(Array, capacity) == 12);
static_assert(sizeof(BigArray) == 24 && offsetof(BigArray, data) == 0 &&
              offsetof(BigArray, count) == 8 && offsetof(BigArray, capacity) == 16);
static_assert(sizeof(VMArray) == sizeof(BigArray) && offsetof(VMArray, count) == 8 &&
              offsetof(VMArray, capacity) == 16);
static_assert(sizeof(UByteArray) == sizeof(Array) && offsetof(UByteArray, count) == 8 &&
              offsetof(UByteArray, capacity) == 12);
static_assert(sizeof(UByteBigArray) == sizeof(BigArray) && offsetof(UByteBigArray, count) == 8 &&
              offsetof(UByteBigArray, capacity) == 16);

extern "C" {

// ---- Array -----------------------------------------------------------------

QV_API void ArrayInit_(Array* array) {
  array->data = nullptr;
  array->count = 0;
  array->capacity = 0;
}

QV_API void ArrayFree_(Array* array) {
  std::free(array->data);
  ArrayInit_(array);
}

QV_API uint64_t ArrayNextSize(uint64_t capacity, uint64_t needed, uint64_t maximum) {
  // An empty array starts at 4 elements; if that already covers needed, it is returned without
  // looping.
  uint64_t newCapacity = capacity != 0 ? capacity : 4;
  if (newCapacity >= needed) return newCapacity;
  for (;;) {
    // The maximum is checked before each step, so the assertion fails once the capacity reaches
    // maximum - 1 and needed is still larger.
    if (!(newCapacity <= maximum - 1)) {
      qvassert_("newCapacity <= maxSize - 1", QV_SOURCE, __LINE__);
    }
    // Growth is fourfold below 1024, double below 2^24, and 1.5 times below 2^27; for example,
    // capacity 2000 and needed 2001 give 4000.
    if (newCapacity < 1024) {
      newCapacity *= 4;
    } else if (newCapacity < 0x1000000) {
      newCapacity *= 2;
    } else if (newCapacity < 0x8000000) {
      newCapacity = newCapacity * 3 / 2;
    } else {
      // In double precision, as the policy has always been computed; the
      // comparison happens before the conversion, which would be undefined
      // for values past 2^64.
      double grown = static_cast<double>(newCapacity) * 1.2;
      // Once the 1.2 step would reach the maximum, the result is clamped to maximum - 1; the
      // assertion fails if the array was already there and cannot grow.
      if (grown >= static_cast<double>(maximum) || static_cast<uint64_t>(grown) >= maximum) {
        if (capacity == maximum - 1) {
          qvassert_("newCapacity != capacity", QV_SOURCE, __LINE__);
        }
        return maximum - 1;
      }
      newCapacity = static_cast<uint64_t>(grown);
    }
    if (newCapacity >= needed) return newCapacity;
  }
}

QV_API void* ArrayGrow_(Array* array, uint64_t elementSize, const char* file, uint32_t line) {
  // The 32-bit count is filled from the 64-bit result of the policy.
  qv::Grow<Array, uint32_t>(array, elementSize, qv::kArrayMax, file, line);
  return array->data;
}

QV_API void ArrayGrowExact_(Array* array, uint32_t n, uint64_t elementSize, const char* file,
                            uint32_t line) {
  // A request at or above the Array maximum fails the assertion before any storage is touched.
  if (!(n < qv::kArrayMax)) qvassert_("eltCount < UINT_MAX_VALUE / 2", QV_SOURCE, __LINE__);
  qv::GrowExact(array, n, elementSize, file, line);
}

QV_API void ArrayShrink_(Array* array, uint32_t n, uint64_t elementSize, const char* file,
                         uint32_t line) {
  qv::Shrink(array, n, elementSize, file, line);
}

QV_API void ArrayCopy_(Array* destination, uint64_t destinationSize, const Array* source,
                       uint64_t sourceSize, const char* file, uint32_t line) {
  qv::Copy<Array, uint32_t>(destination, destinationSize, source, sourceSize, qv::kArrayMax, file,
                            line);
}

// ---- BigArray --------------------------------------------------------------

QV_API void BigArrayInit_(BigArray* array) {
  array->data = nullptr;
  array->count = 0;
  array->capacity = 0;
}

QV_API void BigArrayFree_(BigArray* array) {
  std::free(array->data);
  BigArrayInit_(array);
}

QV_API uint64_t BigArrayNextSize(uint64_t capacity, uint64_t needed, uint64_t maximum) {
  // Shares the same policy as Array; only the maximum passed by callers differs.
  return ArrayNextSize(capacity, needed, maximum);
}

QV_API void* BigArrayGrow_(BigArray* array, uint64_t elementSize, const char* file, uint32_t line) {
  qv::Grow<BigArray, uint64_t>(array, elementSize, qv::kBigArrayMax, file, line);
  return array->data;
}

QV_API void BigArrayGrowExact_(BigArray* array, uint64_t n, uint64_t elementSize, const char* file,
                               uint32_t line) {
  // A request at or above the BigArray maximum fails the assertion before any storage is touched.
  if (!(n < qv::kBigArrayMax)) {
    qvassert_("eltCount < ULONG_MAX_VALUE / 2", QV_SOURCE, __LINE__);
  }
  qv::GrowExact(array, n, elementSize, file, line);
}

QV_API void BigArrayShrink_(BigArray* array, uint64_t n, uint64_t elementSize, const char* file,
                            uint32_t line) {
  qv::Shrink(array, n, elementSize, file, line);
}

QV_API void BigArrayCopy_(BigArray* destination, uint64_t destinationSize, const BigArray* source,
                          uint64_t sourceSize, const char* file, uint32_t line) {
  qv::Copy<BigArray, uint64_t>(destination, destinationSize, source, sourceSize, qv::kBigArrayMax,
                               file, line);
}

// ---- VMArray ---------------------------------------------------------------

QV_API void VMArrayInit_(VMArray* array) {
  array->data = nullptr;
  array->count = 0;
  array->capacity = 0;
}

QV_API void VMArrayFree_(VMArray* array, uint64_t elementSize) {
  // The mapping's byte size is worked out again from the capacity, since the record does not store
  // it.
  uint64_t bytes = qv::ByteSize(array->capacity, elementSize);
  // An array that has no mapping, or whose mapping is zero bytes, is only reset.
  if (array->data != nullptr && bytes != 0) {
    MemoryUnmap_(array->data, bytes, QV_SOURCE, __LINE__);
  }
  VMArrayInit_(array);
}

QV_API void* VMArrayGrow_(VMArray* array, uint64_t elementSize, const char* file, uint32_t line) {
  // As with heap arrays, the policy's next step, but limited by the VMArray maximum.
  uint64_t capacity = ArrayNextSize(array->capacity, array->capacity + 1, qv::kVMArrayMax);
  // Remap keeps the old contents up to the old size, and pages beyond it read as zero.
  array->data = qv::Remap(array->data, qv::ByteSize(array->capacity, elementSize),
                          qv::ByteSize(capacity, elementSize), file, line);
  array->capacity = capacity;
  return array->data;
}

QV_API void VMArrayCopy_(VMArray* destination, uint64_t destinationSize, const VMArray* source,
                         uint64_t sourceSize, const char* file, uint32_t line) {
  if (destinationSize != sourceSize) qvassert_("aSize == bSize", QV_SOURCE, __LINE__);
  if (destination == source) return;
  if (destination->capacity < source->count) {
    uint64_t capacity = ArrayNextSize(destination->capacity, source->count, qv::kVMArrayMax);
    // The old contents are not needed, so the mapping is released first and a new one is made from
    // nothing, which moves no pages.
    VMArrayFree_(destination, destinationSize);
    // A fresh mapping: the old contents are not wanted, so nothing moves.
    destination->data = qv::Remap(nullptr, 0, qv::ByteSize(capacity, destinationSize), file, line);
    destination->capacity = capacity;
  }
  if (source->count != 0) {
    // Copies count times element size bytes; the destination's capacity is at least source->count
    // at this point.
    std::memcpy(destination->data, source->data, source->count * destinationSize);
  }
  destination->count = source->count;
}

// ---- AnonArray -------------------------------------------------------------

QV_API void* AnonArrayGrow_(uint64_t granularity, void* data, uint64_t bitsPerElement,
                            uint32_t count, uint64_t* usableSize, const char* file, uint32_t line) {
  if (granularity == 0) qvassert_("granularity != 0", QV_SOURCE, __LINE__);
  uint64_t bytes = 0;
  uint64_t bits;
  uint64_t unitBits;
  // The requested bits and the bits per granule are both checked for overflow before the rounding.
  bool overflow = __builtin_mul_overflow(uint64_t{count}, bitsPerElement, &bits) ||
                  __builtin_mul_overflow(granularity, uint64_t{8}, &unitBits);
  if (!overflow) {
    // Whole granules; a partial one counts as a whole.
    uint64_t units = bits / unitBits + (bits % unitBits != 0 ? 1 : 0);
    // The check against UINT64_MAX - 8 leaves room for the 8-byte header that is added below.
    overflow = __builtin_mul_overflow(units, granularity, &bytes) || bytes > UINT64_MAX - 8;
  }
  if (overflow) {
    QV_FAIL_SYSTEM(ENOMEM);
    QV_LOG_ERROR_AT(file, line, QV_LEVEL_ABORT, "array malloc failed: ptr=%p size=%lu", data, ~0UL);
    std::abort();
  }
  // The caller learns the rounded usable size even when it is zero.
  if (usableSize != nullptr) *usableSize = bytes;
  // A zero-byte request returns null before the mapping is touched.
  if (bytes == 0) return nullptr;

  // The mapping starts 8 bytes before data, at the header, and the header's stored size is the old
  // size that is passed to the remap.
  uint64_t* base = data != nullptr ? qv::AnonBase(data) : nullptr;
  uint64_t oldSize = base != nullptr ? *base : 0;
  auto* grown = static_cast<uint64_t*>(MemoryRemap_(base, oldSize, bytes + 8, file, line));
  if (grown == nullptr) {
    QV_LOG_ERROR_AT(file, line, QV_LEVEL_ABORT, "array malloc failed: ptr=%p size=%lu", data,
               static_cast<unsigned long>(static_cast<uint32_t>(bytes)));
    std::abort();  // level 5 does not return; this keeps the promise if a hook lies
  }
  *grown = bytes + 8;
  // The header holds the mapping's full size, including itself, and the caller gets the address
  // just past it; the example above maps 12 bytes.
  return grown + 1;
}

QV_API void AnonArrayFree_(void* data, const char* file, uint32_t line) {
  if (data == nullptr) return;
  uint64_t* base = qv::AnonBase(data);
  // A header of zero marks a block with no mapping to release.
  if (*base == 0) return;
  // The whole mapping, from the header and of the size stored there, is unmapped; a result of 0 is
  // treated as failure.
  if (MemoryUnmap_(base, *base, file, line) == 0) {
    errno = -1;
    QV_LOG_ERROR_AT(file, line, QV_LEVEL_ABORT, "array free failed: base=%p", data);
    std::abort();
  }
}

// ---- VMap ------------------------------------------------------------------

QV_API void* VMapAlloc(uint64_t /*size*/) { return nullptr; }

QV_API void* VMapRealloc(void* /*data*/, uint64_t /*size*/) { return nullptr; }

QV_API void VMapFree(void* /*data*/) {}

}  // extern "C"
