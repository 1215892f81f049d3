/**
 * @defgroup qvlib_file Files and shared memory
 * qvlib/file.h - files, mappings, shared memory and inter-process mutexes.
 *
 * The library's layer over the system's files and memory mappings:
 *  - paths are UTF-8 text. Only 1- to 3-byte sequences are accepted (code
 *    points up to U+FFFF, surrogate values included; an encoded surrogate
 *    pair names the character it stands for, and a lone U+DC80..U+DCFF the
 *    raw byte 0x80..0xFF). A malformed path - a 4-byte sequence, a stray
 *    continuation byte, a cut or overlong sequence - fails with errno
 *    EINVAL before anything is touched, and raises nothing;
 *  - files open as descriptors or FILE streams that child processes do
 *    not inherit;
 *  - whole files or segments of them map into memory; views outlive the
 *    descriptor and stay valid until FileUnmap;
 *  - named shared-memory segments and inter-process mutexes (the records
 *    SharedMemory and SharedMutex) live while some process has them open:
 *    the first opener of a name after the last user went away (or died)
 *    starts afresh with zeroed memory or a free mutex;
 *  - page-level controls (touch, pin, protect), whole-file operations
 *    (set the size, rename with backup, copy, remove, test access),
 *    temporary and generated names, and a writer of C array declarations.
 *
 * Errors: functions with a 32-bit success result give 1 or 0, pointer
 * results NULL on failure. A failing system call leaves errno -1 with the
 * system's error pending (QVGetPlatformError); failures of the C library's
 * own calls (open, fopen, unlink, rmdir, access) leave their errno. Only
 * the shared names, the shared records and a few stubs raise errors; they
 * say so below.
 *
 * Nothing here keeps process-wide state besides the table of mapped views
 * (locked) and the cached page size; every function is thread-safe, but one
 * SharedMemory or SharedMutex record must not be released while another
 * thread uses it.
 *
 * @{
 */
#ifndef QVLIB_FILE_H
#define QVLIB_FILE_H

#include <stdio.h>

#include <qvlib/defs.h>
#include <qvlib/array.h>

QV_BEGIN_DECLS

/* ---- records ------------------------------------------------------------------ */

/** The name of a shared object: "/PelvoraShared" + kind ("Memory" or "Lock")
 * + "_" + token. */
typedef struct SharedName {
  UByteArray name;      /**< the object's name, NUL-terminated (NUL not counted) */
  uint32_t tokenOffset; /**< where the token starts in name, just after the "_" */
} SharedName;

/** A mapped shared-memory segment (heap record, from SharedMemoryMap to
 * SharedMemoryUnmap). */
typedef struct SharedMemory {
  void* view;       /**< the mapped bytes, NULL once unmapped */
  uint64_t size;    /**< bytes mapped, as requested */
  int32_t create;   /**< the create flag given to SharedMemoryMap */
  int32_t readOnly; /**< this process's view is read-only */
  int64_t handle;   /**< descriptor of the named object, -1 once closed */
  SharedName name;  /**< the object's name */
} SharedMemory;

/** An inter-process mutex (heap record, from SharedMutexNew to
 * SharedMutexDelete). */
typedef struct SharedMutex {
  int32_t create; /**< the create flag given to SharedMutexNew */
  int64_t handle; /**< descriptor of the named object, -1 once closed */
  SharedName name; /**< the object's name */
  void* lock;     /**< the process-shared mutex inside the mapped object */
} SharedMutex;

/** The 36 characters of temporary names (note: r before q). */
#define QV_TEMPORARY_NAME_ALPHABET "0123456789abcdefghijklmnoprqstuvwxyz"

/* ---- descriptors and streams ---------------------------------------------------- */

/** Allows (inherit non-zero) or forbids child processes to inherit a
 * descriptor. -1 or a descriptor that is not open: 0 with nothing raised;
 * a refused change: 0, errno -1, context "error disabling handle
 * inheritance". */
QV_API int32_t FDSetInheritance(int32_t descriptor, int32_t inherit);

/** Opens directory/name (directory may be NULL): read-only, or read-write
 * creating a missing file with owner read and write permission. pattern: 0
 * none, 1 sequential, 2 random (a hint). The descriptor, or -1 with errno. */
QV_API int32_t FileOpen(const char* directory, const char* name, int32_t readOnly,
                        int32_t pattern);

/** Opens with the caller's open(2) flags and mode plus the pattern hint;
 * never inherited. The descriptor, or -1 with errno. */
QV_API int32_t FileOpenFlags(const char* directory, const char* name, int32_t flags,
                             int32_t mode, int32_t pattern);

/** Opens a stream with an fopen mode ("r", "w+", "ab", ...); never
 * inherited. NULL with errno on failure. */
QV_API FILE* FileFOpen(const char* directory, const char* name, const char* mode);

/** The position of a stream into *position: 1, or 0 with errno. */
QV_API int32_t FileGetPos(FILE* stream, uint64_t* position);

/** Not supported: raises (2, 6) "not supported" and returns 0. */
QV_API int32_t FileSetReadSize(int32_t descriptor, uint64_t size);

/* ---- mappings ------------------------------------------------------------------- */

/** @{ */
/** Maps a whole existing file, read-only or read-write (writes reach the
 * file). *size gets its size; *empty (may be NULL) gets 1 for an empty
 * file, which is not mapped: NULL with errno 0. A missing file gives NULL
 * with errno ENOENT; other failures NULL with errno -1 or the open's errno.
 * Release the view with FileUnmap. The view follows the file: should
 * another process cut the file short, touching the view past the new end
 * raises SIGBUS, so map only files that nobody rewrites in place. */
QV_API void* FileMap(const char* directory, const char* name, int32_t readOnly, uint64_t* size,
                     int32_t* empty, int32_t pattern);
QV_API void* FileMapRead(const char* directory, const char* name, uint64_t* size,
                         int32_t* empty);
QV_API void* FileMapReadWrite(const char* directory, const char* name, uint64_t* size,
                              int32_t* empty);
/** @} */

/** @{ */
/** The same with UCS-2 paths: units and their counts (directory may be
 * NULL). A NUL unit makes the path malformed (EINVAL). */
QV_API void* FileMapUCS2(const uint16_t* directory, uint32_t directoryLength,
                         const uint16_t* name, uint32_t nameLength, int32_t readOnly,
                         uint64_t* size, int32_t* empty, int32_t pattern);
QV_API void* FileMapReadUCS2(const uint16_t* directory, uint32_t directoryLength,
                             const uint16_t* name, uint32_t nameLength, uint64_t* size,
                             int32_t* empty);
QV_API void* FileMapReadWriteUCS2(const uint16_t* directory, uint32_t directoryLength,
                                  const uint16_t* name, uint32_t nameLength, uint64_t* size,
                                  int32_t* empty);
/** @} */

/** Maps the whole file behind an open descriptor (left open, its position
 * at the end of the file). Results as FileMap. */
QV_API void* FileMapFD(int32_t descriptor, int32_t readOnly, uint64_t* size, int32_t* empty);

/** Maps size bytes of an open file from offset (a multiple of the page
 * size). NULL with errno -1 on failure. */
QV_API void* FileMapSegment(int32_t descriptor, int32_t readOnly, uint64_t offset, uint64_t size);

/** Unmaps a view made by the functions above: 1, or 0 with errno -1 (EINVAL
 * for an address that is not such a view). */
QV_API int32_t FileUnmap(void* view);

/** Writes the first size bytes of a view back to the file and waits for
 * them: 1 (at once for size 0), or 0 with errno -1. */
QV_API int32_t FileMapSync(void* view, uint64_t size);

/* ---- shared memory ------------------------------------------------------------------ */

/** Creates or opens the segment named by token and maps size bytes of it
 * from offset (a multiple of the page size), read-only or read-write. A
 * segment in use by some process is opened whatever create says (it must
 * hold offset + size bytes, else EINVAL); otherwise a zeroed segment of
 * offset + size bytes is made. A NULL token (create set) gets a generated
 * one. Raises (2, 0) "invalid token (illegal character %c)" for a token
 * with '/', '\\', ':', '*' or '?', and "missing segment name" for a NULL
 * token without create; system failures give errno -1. NULL on failure. */
QV_API SharedMemory* SharedMemoryMap(const char* token, int32_t create, int32_t readOnly,
                                     uint64_t offset, uint64_t size);
/** A new segment of size bytes with a generated token. */
QV_API SharedMemory* SharedMemoryNew(uint64_t size);
/** @{ */
/** Maps an existing segment read-only / read-write. */
QV_API SharedMemory* SharedMemoryMapRead(const char* token, uint64_t size);
QV_API SharedMemory* SharedMemoryMapWrite(const char* token, uint64_t size);
/** @} */

/** The read-only flag of the record. */
QV_API int32_t SharedMemoryIsReadOnly(const SharedMemory* memory);
/** Makes this process's view read-only (writes then fault): 1, or 0. A NULL
 * record raises (2, 0) "NULL shared memory block". */
QV_API int32_t SharedMemorySetReadOnly(SharedMemory* memory);
/** Hands out the view and its size: 1; 0 with (2, 0) "NULL shared memory
 * block" or "invalid shared memory block" raised. */
QV_API int32_t SharedMemoryGetBuffer(SharedMemory* memory, void** data, uint64_t* size);
/** The token of the record's name (the one given, or the generated one);
 * valid until the record is released. */
QV_API const char* SharedMemoryGetName(const SharedMemory* memory);
/** Unmaps, closes and frees the record (not NULL): 1, or 0 with errno -1
 * when a step failed (the others are still done). */
QV_API int32_t SharedMemoryUnmap(SharedMemory* memory);
/** No effect: a segment goes away with its last user. */
QV_API void SharedMemoryRemove(const char* token);

/* ---- inter-process mutexes ------------------------------------------------------------- */

/** Creates or opens the mutex named by token (NULL with create set: a
 * generated one). With create set and a mutex of that name in use by some
 * process: NULL with context "the Mutex already exists" added to the
 * pending error (system error EEXIST). Token errors as SharedMemoryMap. The
 * mutex is recursive for the thread that holds it. */
QV_API SharedMutex* SharedMutexNew(const char* token, int32_t create);
/** Waits without limit: 1. 0 with errno -1 on failure, or when the previous
 * holder died holding it - the caller then holds it all the same. */
QV_API int32_t SharedMutexAcquire(SharedMutex* mutex);
/** Waits at most milliseconds (-1: no limit): 1; a time-out gives 0 with
 * errno 0; other results as SharedMutexAcquire. */
QV_API int32_t SharedMutexTimedAcquire(SharedMutex* mutex, int32_t milliseconds);
/** Releases; a failure logs "mutex operation failed" at level 4 (the process
 * ends). */
QV_API void SharedMutexRelease(SharedMutex* mutex);
/** Closes and frees the record (not NULL): 1, or 0 with errno -1. */
QV_API int32_t SharedMutexDelete(SharedMutex* mutex);
/** The token of the record's name. */
QV_API const char* SharedMutexGetName(const SharedMutex* mutex);
/** No effect: a mutex goes away with its last user. */
QV_API void SharedMutexRemove(const char* token);

/* ---- names ------------------------------------------------------------------------ */

/** Appends 6 random characters of the temporary alphabet and a NUL to the
 * text in buffer (room for 7 more bytes needed); returns buffer. */
QV_API char* CreateTemporaryFileName(char* buffer);

/** Appends prefix (may be NULL), 26 characters of the temporary alphabet
 * (the microsecond clock and a random number, interleaved) and suffix (may
 * be NULL) to the array, keeping a NUL after them (not counted). No
 * existence check is made. */
QV_API void MakeTemporaryFileName(UByteArray* array, const char* prefix, const char* suffix);

/* ---- memory pages ------------------------------------------------------------------ */

/** Not provided: size 0 gives NULL with errno 0; any other size raises
 * (0, ENOSYS) "huge pages not implemented on this OS" and gives NULL. */
QV_API void* MemoryHugePagesAlloc(uint64_t size);
/** No effect; 0. */
QV_API int32_t MemoryHugePagesFree(void* address, uint64_t size);
/** Reads one byte of every page of the range; 1. */
QV_API int32_t MemoryLoad(const void* address, uint64_t size);
/** @{ */
/** Pins / unpins the pages of the range in memory: 1, or 0 with errno -1. */
QV_API int32_t MemoryLock(const void* address, uint64_t size);
QV_API int32_t MemoryUnlock(const void* address, uint64_t size);
/** @} */
/** Makes the pages of the range read-only (readOnly non-zero) or
 * read-write: 1 (at once for size 0), or 0 with errno -1. */
QV_API int32_t MemoryProtect(void* address, uint64_t size, int32_t readOnly);
/** Removes all access to the pages of the range: 1 (at once for size 0), or
 * 0 with errno -1. */
QV_API int32_t MemoryDisable(void* address, uint64_t size);
/** No effect. */
QV_API void MemoryPrefetch(const void* address, uint64_t size);
/** No effect; 1. */
QV_API int32_t MemoryAdvise(void* address, uint64_t size, int32_t advice);

/* ---- whole files ------------------------------------------------------------------- */

/** Sets the size of the file at path: cut, or grown (with fill, by written
 * zeros, then flushed to disk). 1, or 0 with errno -1 (or the open's
 * errno). Sizes of 2^63 and more fail. The last argument is ignored. */
QV_API int32_t FileTruncate(const char* path, uint64_t size, int32_t fill, int32_t unused);
/** The same on an open descriptor. */
QV_API int32_t FileTruncateFD(int32_t descriptor, uint64_t size, int32_t fill, int32_t unused);

/** Renames source to target. With a backup path, the existing target becomes
 * the backup (replacing an existing one; a missing target needs none) once
 * the source has replaced it; until then the target stays in place. A
 * failed rename leaves the target and the old backup as they were (where
 * the file system cannot link, the target is moved to the backup first and
 * moved back after a failure). Whatever the result, the call never makes
 * the backup a second name of the target's file: renaming a file onto
 * itself with a backup makes the backup a copy. Moves across file systems copy (to a
 * temporary name beside the target, so that a failed copy never replaces
 * it) and remove the source. Moves are made durable before the call
 * returns. 1, or 0 with errno -1 and context "backup creation failed" or
 * "source renaming failed". */
QV_API int32_t FileRename(const char* source, const char* target, const char* backup);

/** Copies source over target; with a backup path, the existing target
 * becomes the backup as FileRename makes it. The copy is written under a
 * temporary name beside the target and renamed over it only once complete,
 * with the source's permissions and modification time: a failed copy
 * leaves the target and the old backup as they were. 1, or 0 with errno
 * -1. */
QV_API int32_t FileCopy(const char* source, const char* target, const char* backup);

/** @{ */
/** unlink, rmdir and access (mode 0 exists, 2 write, 4 read, 6 both): 1, or
 * 0 with the C library's errno. */
QV_API int32_t FileRemove(const char* path);
QV_API int32_t DirectoryRemove(const char* path);
QV_API int32_t FileHasAccess(const char* path, int32_t mode);
/** @} */

/** Writes count elements of elementSize bytes (1, 2, 4 or 8) at data as
 *   static UByte name[count] = { \\n1, 2, 3 };\\n
 * (UShort, UInt with "U", ULong with "UL" for the wider sizes), breaking
 * the line after an element once more than 70 characters of elements
 * stand on it; count 0 writes only the opening line. The stream is flushed
 * at the end. 1, or 0 when a write or the flush failed. Another element
 * size logs ": invalid element size in FileWriteCArray (size=%u)" at level
 * 5 (the process aborts). */
QV_API int32_t FileWriteCArray(FILE* stream, const void* data, uint32_t elementSize,
                               uint32_t count, const char* name);

QV_END_DECLS

/** @} */

#endif /* QVLIB_FILE_H */
