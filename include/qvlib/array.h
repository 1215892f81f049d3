/**
 * @defgroup qvlib_array Arrays
 * qvlib/array.h - growable arrays of fixed-size elements.
 *
 * The library's one container. An array is a value record kept in the
 * caller's storage: a data pointer, the number of elements in use (count)
 * and the number allocated (capacity). An all-zero record is a valid empty
 * array, so static and stack records need no initialiser call. The element
 * size is not stored: every function that allocates takes it, and the caller
 * passes the same size for one array all its life. The typed call-site
 * macros below pass it from the record's own element type.
 *
 *   Array      heap storage, 32-bit count and capacity (at most 2^31 - 2
 *              elements)
 *   BigArray   heap storage, 64-bit count and capacity
 *   VMArray    the BigArray layout over anonymous memory mappings
 *              (page-backed, zero-filled, never in the heap)
 *   AnonArray  a raw mapped block sized from a bit count and a granularity;
 *              the caller holds only the data pointer
 *
 * Typed arrays are declared with QV_ARRAY(type) / QV_BIG_ARRAY(type), which
 * have the layout of Array / BigArray, e.g.
 *
 *   typedef QV_ARRAY(struct Slot) SlotArray;
 *   SlotArray slots = {0};
 *   ArrayAppend(&slots, slot);
 *   ... ArrayNth(slots, i).id ... ArrayLength(slots) ...
 *   ArrayFree(&slots);
 *
 * Errors: growth never fails towards the caller. An exhausted heap ends the
 * process with the out-of-memory report naming the caller's source position;
 * a failed mapping logs "memory map failed: ..." (VMArray, exits) or "array
 * malloc failed: ..." (AnonArray, aborts). Asking for more than the maximum
 * capacity, or copying between arrays of different element sizes, fails an
 * assertion.
 *
 * Arrays carry no lock: one thread at a time, or under the owner's lock.
 *
 * @{
 */
#ifndef QVLIB_ARRAY_H
#define QVLIB_ARRAY_H

#include <qvlib/defs.h>

QV_BEGIN_DECLS

/* ---- records ------------------------------------------------------------- */

/** A typed array with 32-bit count and capacity (the layout of Array). */
#define QV_ARRAY(type)                                                  \
  struct {                                                              \
    type* data;        /* the elements, NULL while capacity is 0 */     \
    uint32_t count;    /* elements in use, [0, count) initialised */    \
    uint32_t capacity; /* elements allocated */                         \
  }

/** A typed array with 64-bit count and capacity (the layout of BigArray). */
#define QV_BIG_ARRAY(type)                                              \
  struct {                                                              \
    type* data;        /* the elements, NULL while capacity is 0 */     \
    uint64_t count;    /* elements in use */                            \
    uint64_t capacity; /* elements allocated */                         \
  }

/** An array with 32-bit count and capacity, for untyped use. */
typedef struct Array {
  void* data;        /**< the elements (heap), NULL while capacity is 0 */
  uint32_t count;    /**< elements in use; count <= capacity */
  uint32_t capacity; /**< elements allocated */
} Array;

/** An array with 64-bit count and capacity, for untyped use. */
typedef struct BigArray {
  void* data;        /**< the elements (heap), NULL while capacity is 0 */
  uint64_t count;    /**< elements in use; count <= capacity */
  uint64_t capacity; /**< elements allocated */
} BigArray;

/** An array over anonymous memory mappings (the BigArray layout). */
typedef struct VMArray {
  void* data;        /**< the elements (anonymous mapping), or NULL */
  uint64_t count;    /**< elements in use; count <= capacity */
  uint64_t capacity; /**< elements mapped */
} VMArray;

/** A byte array; as text it is NUL-terminated after its count bytes. */
typedef QV_ARRAY(uint8_t) UByteArray;
/** A byte array with 64-bit count and capacity. */
typedef QV_BIG_ARRAY(uint8_t) UByteBigArray;

/** Largest capacities (each array stays at most one element below). */
#define ARRAY_MAX_SIZE 0x7fffffffULL
#define BIGARRAY_MAX_SIZE 0x7fffffffffffffffULL /**< the largest BigArray capacity + 1 */
#define VMARRAY_MAX_SIZE 0xffffffffffffffffULL  /**< the largest VMArray capacity + 1 */

#if defined(__cplusplus)
static_assert(sizeof(Array) == 16 && sizeof(BigArray) == 24 && sizeof(VMArray) == 24,
              "array records are part of the ABI");
#else
_Static_assert(sizeof(Array) == 16 && sizeof(BigArray) == 24 && sizeof(VMArray) == 24,
               "array records are part of the ABI");
#endif

/* ---- Array ----------------------------------------------------------------- */

/** Empties the record without releasing anything (data NULL, count and
 * capacity 0).
 * @param array the array record */
QV_API void ArrayInit_(Array* array);

/** Releases the data, if any, and empties the record.
 * @param array the array record */
QV_API void ArrayFree_(Array* array);

/** The growth policy: the capacity to grow to from capacity so that at least
 * needed elements fit, below maximum. An empty array starts at 4; then x4
 * below 1024, x2 below 16 Mi, x1.5 below 128 Mi, x1.2 above, never past
 * maximum - 1. Fails the assertion "newCapacity != capacity" when capacity
 * is already maximum - 1 and more is needed. Thread-safe.
 * @param capacity the present capacity in elements
 * @param needed the least capacity wanted
 * @param maximum the array kind's maximum (ARRAY_MAX_SIZE, ...)
 * @return the new capacity. */
QV_API uint64_t ArrayNextSize(uint64_t capacity, uint64_t needed, uint64_t maximum);

/** Grows the capacity by at least one element (ArrayNextSize), keeping the
 * contents; the count is unchanged. Returns the new data pointer.
 * @param array the array record
 * @param elementSize the size of one element in bytes
 * @param file, line the caller's source position, named by the out-of-memory report
 * @return the new data pointer. */
QV_API void* ArrayGrow_(Array* array, uint64_t elementSize, const char* file, uint32_t line);

/** Grows the capacity to exactly n elements if it is below n (n must be at
 * most 0x7ffffffe: assertion "eltCount < UINT_MAX_VALUE / 2").
 * @param array the array record
 * @param n the capacity wanted, in elements
 * @param elementSize the size of one element in bytes
 * @param file, line the caller's source position, named by the out-of-memory report */
QV_API void ArrayGrowExact_(Array* array, uint32_t n, uint64_t elementSize, const char* file,
                            uint32_t line);

/** Shrinks the capacity to exactly n elements, keeping the contents, when
 * the capacity is above n and the count at most n; n = 0 releases the data.
 * Otherwise does nothing.
 * @param array the array record
 * @param n the capacity wanted, in elements
 * @param elementSize the size of one element in bytes
 * @param file, line the caller's source position */
QV_API void ArrayShrink_(Array* array, uint32_t n, uint64_t elementSize, const char* file,
                         uint32_t line);

/** Makes destination a copy of source's elements (same element size:
 * assertion "aSize == bSize"). The destination's old contents are dropped;
 * its capacity grows if needed and is kept when it already suffices.
 * @param destination the array that becomes the copy
 * @param destinationSize, sourceSize the element sizes of the two arrays
 * @param source the array to copy
 * @param file, line the caller's source position, named by the out-of-memory report */
QV_API void ArrayCopy_(Array* destination, uint64_t destinationSize, const Array* source,
                       uint64_t sourceSize, const char* file, uint32_t line);

/* ---- BigArray --------------------------------------------------------------- */

/** @{ */
/** As the Array functions, with 64-bit counts and the maximum
 * 0x7fffffffffffffff (BigArrayGrowExact_: n below it, assertion
 * "eltCount < ULONG_MAX_VALUE / 2"). */
QV_API void BigArrayInit_(BigArray* array);
QV_API void BigArrayFree_(BigArray* array);
QV_API uint64_t BigArrayNextSize(uint64_t capacity, uint64_t needed, uint64_t maximum);
QV_API void* BigArrayGrow_(BigArray* array, uint64_t elementSize, const char* file,
                           uint32_t line);
QV_API void BigArrayGrowExact_(BigArray* array, uint64_t n, uint64_t elementSize,
                               const char* file, uint32_t line);
QV_API void BigArrayShrink_(BigArray* array, uint64_t n, uint64_t elementSize,
                            const char* file, uint32_t line);
QV_API void BigArrayCopy_(BigArray* destination, uint64_t destinationSize,
                          const BigArray* source, uint64_t sourceSize, const char* file,
                          uint32_t line);
/** @} */

/* ---- VMArray ---------------------------------------------------------------- */

/** Empties the record without releasing anything.
 * @param array the array record */
QV_API void VMArrayInit_(VMArray* array);

/** Unmaps the data, if any, and empties the record. An unmapping failure
 * leaves errno -1 (the platform error) and nothing else.
 * @param array the array record
 * @param elementSize the size of one element in bytes */
QV_API void VMArrayFree_(VMArray* array, uint64_t elementSize);

/** Grows the mapping by at least one element (ArrayNextSize, maximum
 * 2^64 - 1); the pages move, nothing is copied, new elements read as zero.
 * A failed mapping logs "memory map failed: ptr=%p size=%lu" at level 4 with
 * the pending error (the process exits). Returns the new data pointer.
 * @param array the array record
 * @param elementSize the size of one element in bytes
 * @param file, line the caller's source position, named by the log line
 * @return the new data pointer. */
QV_API void* VMArrayGrow_(VMArray* array, uint64_t elementSize, const char* file,
                          uint32_t line);

/** As ArrayCopy_, over mappings; a failed mapping logs as VMArrayGrow_.
 * @param destination the array that becomes the copy
 * @param destinationSize, sourceSize the element sizes of the two arrays
 * @param source the array to copy
 * @param file, line the caller's source position */
QV_API void VMArrayCopy_(VMArray* destination, uint64_t destinationSize,
                         const VMArray* source, uint64_t sourceSize, const char* file,
                         uint32_t line);

/* ---- AnonArray -------------------------------------------------------------- */

/** Resizes an anonymous array (data NULL: a new one) to hold count elements
 * of bitsPerElement bits, rounded up to a multiple of granularity bytes
 * (not 0). The usable size in bytes is stored through usableSize when it is
 * not NULL. The contents are kept up to the smaller size; new bytes read as
 * zero. A usable size of 0 returns NULL and leaves the old block in place.
 * A failed mapping logs "array malloc failed: ptr=%p size=%lu" at level 5
 * with the pending error (the process aborts).
 * @param granularity the size is rounded up to a multiple of it (bytes, not 0)
 * @param data the array to resize, or NULL for a new one
 * @param bitsPerElement, count the element width in bits and the elements wanted
 * @param[out] usableSize receives the usable size in bytes, or NULL
 * @param file, line the caller's source position
 * @return the array (it may have moved), or NULL for a usable size of 0. */
QV_API void* AnonArrayGrow_(uint64_t granularity, void* data, uint64_t bitsPerElement,
                            uint32_t count, uint64_t* usableSize, const char* file,
                            uint32_t line);

/** Releases an anonymous array (NULL does nothing). A failed unmapping logs
 * "array free failed: base=%p" at level 5 with the pending error.
 * @param data the array, or NULL
 * @param file, line the caller's source position */
QV_API void AnonArrayFree_(void* data, const char* file, uint32_t line);

/* ---- VMap (not provided on this platform) ---------------------------------- */

/** Always NULL; raises nothing. */
QV_API void* VMapAlloc(uint64_t size);
/** Always NULL; raises nothing; data is left alone. */
QV_API void* VMapRealloc(void* data, uint64_t size);
/** Does nothing. */
QV_API void VMapFree(void* data);

/* ---- header-level helpers ---------------------------------------------------
 *
 * These take the record itself (not its address), like the accessors of a
 * struct, and evaluate it more than once: pass a plain expression. */

/** The number of elements in use. */
#define ArrayLength(a) ((a).count)
/** Element i (an lvalue); i must be below ArrayLength(a). */
#define ArrayNth(a, i) ((a).data[(i)])
/** The last element (an lvalue); the array must not be empty. */
#define ArrayLast(a) ((a).data[(a).count - 1])

/* ---- call-site macros for typed arrays ---------------------------------------
 *
 * a is the address of a QV_ARRAY / QV_BIG_ARRAY / VMArray-layout record with
 * a typed data pointer; the element size comes from that type. */

/** ArrayInit_() on a typed array record a. */
#define ArrayInit(a) ArrayInit_((Array*)(a))
/** ArrayFree_() on a typed array record a. */
#define ArrayFree(a) ArrayFree_((Array*)(a))
/** ArrayGrow_() with the element size from the record's type
 * and the caller's source file and line. */
#define ArrayGrow(a) ArrayGrow_((Array*)(a), sizeof(*(a)->data), __FILE__, __LINE__)
/** ArrayGrowExact_() with the element size from the record's type
 * and the caller's source file and line. */
#define ArrayGrowExact(a, n) \
  ArrayGrowExact_((Array*)(a), (n), sizeof(*(a)->data), __FILE__, __LINE__)
/** ArrayShrink_() with the element size from the record's type
 * and the caller's source file and line. */
#define ArrayShrink(a, n) ArrayShrink_((Array*)(a), (n), sizeof(*(a)->data), __FILE__, __LINE__)
/** ArrayCopy_() with the element size from the record's type
 * and the caller's source file and line. */
#define ArrayCopy(destination, source)                                              \
  ArrayCopy_((Array*)(destination), sizeof(*(destination)->data), (const Array*)(source), \
             sizeof(*(source)->data), __FILE__, __LINE__)

/** Appends one element: grows when full, stores value at index count and
 * counts it. value is evaluated after a growth, so it may read the array. */
#define ArrayAppend(a, value)                                     \
  do {                                                            \
    if ((a)->count == (a)->capacity) ArrayGrow(a);                \
    (a)->data[(a)->count] = (value);                              \
    (a)->count++;                                                 \
  } while (0)

/** BigArrayInit_() on a typed array record a. */
#define BigArrayInit(a) BigArrayInit_((BigArray*)(a))
/** BigArrayFree_() on a typed array record a. */
#define BigArrayFree(a) BigArrayFree_((BigArray*)(a))
/** BigArrayGrow_() with the element size from the record's type
 * and the caller's source file and line. */
#define BigArrayGrow(a) BigArrayGrow_((BigArray*)(a), sizeof(*(a)->data), __FILE__, __LINE__)
/** BigArrayGrowExact_() with the element size from the record's type
 * and the caller's source file and line. */
#define BigArrayGrowExact(a, n) \
  BigArrayGrowExact_((BigArray*)(a), (n), sizeof(*(a)->data), __FILE__, __LINE__)
/** BigArrayShrink_() with the element size from the record's type
 * and the caller's source file and line. */
#define BigArrayShrink(a, n) \
  BigArrayShrink_((BigArray*)(a), (n), sizeof(*(a)->data), __FILE__, __LINE__)
/** BigArrayCopy_() with the element size from the record's type
 * and the caller's source file and line. */
#define BigArrayCopy(destination, source)                                      \
  BigArrayCopy_((BigArray*)(destination), sizeof(*(destination)->data),         \
                (const BigArray*)(source), sizeof(*(source)->data), __FILE__, __LINE__)
/** As ArrayAppend, for a BigArray-layout record. */
#define BigArrayAppend(a, value)                                  \
  do {                                                            \
    if ((a)->count == (a)->capacity) BigArrayGrow(a);             \
    (a)->data[(a)->count] = (value);                              \
    (a)->count++;                                                 \
  } while (0)

/** VMArrayInit_() on a typed array record a. */
#define VMArrayInit(a) VMArrayInit_((VMArray*)(a))
/** VMArrayFree_() with the element size from the record's type. */
#define VMArrayFree(a) VMArrayFree_((VMArray*)(a), sizeof(*(a)->data))
/** VMArrayGrow_() with the element size from the record's type
 * and the caller's source file and line. */
#define VMArrayGrow(a) VMArrayGrow_((VMArray*)(a), sizeof(*(a)->data), __FILE__, __LINE__)
/** VMArrayCopy_() with the element size from the record's type
 * and the caller's source file and line. */
#define VMArrayCopy(destination, source)                                     \
  VMArrayCopy_((VMArray*)(destination), sizeof(*(destination)->data),         \
               (const VMArray*)(source), sizeof(*(source)->data), __FILE__, __LINE__)
/** As ArrayAppend, for a VMArray-layout record. */
#define VMArrayAppend(a, value)                                   \
  do {                                                            \
    if ((a)->count == (a)->capacity) VMArrayGrow(a);              \
    (a)->data[(a)->count] = (value);                              \
    (a)->count++;                                                 \
  } while (0)

/** AnonArrayGrow_() with the caller's source file and line. */
#define AnonArrayGrow(granularity, data, bitsPerElement, count, usableSize)          \
  AnonArrayGrow_((granularity), (data), (bitsPerElement), (count), (usableSize), __FILE__, \
                 __LINE__)
/** AnonArrayFree_() with the caller's source file and line. */
#define AnonArrayFree(data) AnonArrayFree_((data), __FILE__, __LINE__)

QV_END_DECLS

/** @} */

#endif /* QVLIB_ARRAY_H */
