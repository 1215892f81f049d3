/**
 * @defgroup qvlib_memory Memory
 * qvlib/memory.h - heap allocation that never fails, and anonymous mappings.
 *
 * Allocate_, Allocate0_, AllocateAligned_, Strdup_ and Strndup_ either
 * succeed or end the process with an out-of-memory report naming the caller's
 * source position (and, for requests above 8192 bytes, the process's memory
 * figures): callers never test their result for NULL. AllocateUnsafe_ is for
 * requests that may legitimately fail: it returns NULL with a pending error.
 *
 * Blocks come from the C heap: release them with UnAllocate_ or free().
 * Mappings are page-aligned, zero-filled and released with MemoryUnmap_.
 * All functions are thread-safe.
 *
 * @{
 */
#ifndef QVLIB_MEMORY_H
#define QVLIB_MEMORY_H

#include <qvlib/defs.h>

QV_BEGIN_DECLS

/** Resizes block (NULL: allocates) to size bytes, keeping the contents up to
 * the smaller size. Size 0 releases the block and gives NULL.
 * @param size the new size in bytes
 * @param block the block to resize, or NULL for a new one
 * @param file, line the caller's source position, named by the out-of-memory report
 * @return the block (it may have moved), or NULL for size 0; never NULL
 *         otherwise. */
QV_API void* Allocate_(uint64_t size, void* block, const char* file, uint32_t line);

/** As Allocate_, but a failure returns NULL with the pending error
 * "malloc failed: ..." and leaves the old block valid.
 * @param size the new size in bytes
 * @param block the block to resize, or NULL for a new one
 * @param file, line the caller's source position, named by the error
 * @return the block, or NULL (for size 0, or on failure with the error). */
QV_API void* AllocateUnsafe_(uint64_t size, void* block, const char* file, uint32_t line);

/** A new zero-filled block.
 * @param size the size in bytes
 * @param file, line the caller's source position, named by the out-of-memory report
 * @return the block. */
QV_API void* Allocate0_(uint64_t size, const char* file, uint32_t line);

/** A new block holding size bytes at a multiple of alignment (> 0). Use the
 * address stored in *aligned; release the returned one.
 * @param size the usable size in bytes
 * @param alignment the alignment in bytes, above 0
 * @param[out] aligned receives the aligned address inside the block
 * @param file, line the caller's source position, named by the out-of-memory report
 * @return the block to release. */
QV_API void* AllocateAligned_(uint64_t size, uint64_t alignment, void** aligned,
                              const char* file, uint32_t line);

/** A heap copy of a NUL-terminated text.
 * @param text the text to copy
 * @param file, line the caller's source position, named by the out-of-memory report
 * @return the copy. */
QV_API char* Strdup_(const char* text, const char* file, uint32_t line);

/** A heap copy of at most n characters of text, always NUL-terminated; text
 * is not read past its first NUL or its n-th character.
 * @param text the text to copy
 * @param n the most characters to copy
 * @param file, line the caller's source position, named by the out-of-memory report
 * @return the copy. */
QV_API char* Strndup_(const char* text, uint32_t n, const char* file, uint32_t line);

/** Releases a block; NULL does nothing.
 * @param block a block from this header's functions or malloc, or NULL */
QV_API void UnAllocate_(void* block);

/** Writes the process memory figures ("VmPeak=..., VmSize=..., ...", bytes)
 * into buffer, at most size - 1 characters; an empty text if unavailable.
 * @param[out] buffer receives the NUL-terminated text
 * @param size the buffer's size in bytes */
QV_API void QVDumpMemStats(char* buffer, uint32_t size);

/** New anonymous, zero-filled, page-aligned read-write memory; NULL with
 * errno -1 on failure, NULL with errno 0 for size 0.
 * @param size the size in bytes
 * @param file, line the caller's source position (not used here)
 * @return the mapping, or NULL. */
QV_API void* MemoryMap_(uint64_t size, const char* file, uint32_t line);

/** Releases a mapping (NULL or size 0: nothing to do). 1, or 0 with errno -1.
 * @param mapping the mapping from MemoryMap_ or MemoryRemap_
 * @param size its size in bytes
 * @param file, line the caller's source position (not used here)
 * @return 1, or 0 with errno -1 (the system's error in QVGetPlatformError). */
QV_API int32_t MemoryUnmap_(void* mapping, uint64_t size, const char* file, uint32_t line);

/** Moves the contents into a mapping of new_size bytes (NULL for 0); on
 * failure returns NULL and leaves the old mapping untouched.
 * @param mapping the mapping to move
 * @param old_size, new_size its present and its new size in bytes
 * @param file, line the caller's source position (not used here)
 * @return the new mapping, or NULL (errno 0 for new_size 0, else -1). */
QV_API void* MemoryRemap_(void* mapping, uint64_t old_size, uint64_t new_size,
                          const char* file, uint32_t line);

/** Allocate_() with the caller's source file and line. */
#define Allocate(size, block) Allocate_((size), (block), __FILE__, __LINE__)
/** AllocateUnsafe_() with the caller's source file and line. */
#define AllocateUnsafe(size, block) AllocateUnsafe_((size), (block), __FILE__, __LINE__)
/** Allocate0_() with the caller's source file and line. */
#define Allocate0(size) Allocate0_((size), __FILE__, __LINE__)
/** AllocateAligned_() with the caller's source file and line. */
#define AllocateAligned(size, alignment, aligned) \
  AllocateAligned_((size), (alignment), (aligned), __FILE__, __LINE__)
/** Strdup_() with the caller's source file and line. */
#define Strdup(text) Strdup_((text), __FILE__, __LINE__)
/** Strndup_() with the caller's source file and line. */
#define Strndup(text, n) Strndup_((text), (n), __FILE__, __LINE__)
/** UnAllocate_() under its usual name. */
#define UnAllocate(block) UnAllocate_((block))
/** MemoryMap_() with the caller's source file and line. */
#define MemoryMap(size) MemoryMap_((size), __FILE__, __LINE__)
/** MemoryUnmap_() with the caller's source file and line. */
#define MemoryUnmap(mapping, size) MemoryUnmap_((mapping), (size), __FILE__, __LINE__)
/** MemoryRemap_() with the caller's source file and line. */
#define MemoryRemap(mapping, old_size, new_size) \
  MemoryRemap_((mapping), (old_size), (new_size), __FILE__, __LINE__)

QV_END_DECLS

/** @} */

#endif /* QVLIB_MEMORY_H */
