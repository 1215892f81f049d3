/**
 * @defgroup qvlib_qvfile File handles
 * qvlib/qvfile.h - files by handle, read and written at explicit offsets.
 *
 * A QVFILE handle is a file descriptor carried in a pointer-sized integer;
 * QVFILE_INVALID (-1) is never a valid handle. Handles are not inherited
 * by child processes. The caller owns a handle from QVFileOpen to
 * QVFileClose; once it is given to QVFileGetIntHandle or FileOpenShared,
 * closing that descriptor or stream closes it.
 *
 * Reads and writes name their own offsets and are issued in pieces of at
 * most 1 MiB; they are synchronous. A read returns fewer bytes than asked
 * only at the end of the file; a write returns the whole length or fails.
 * Asynchronous I/O records (QVFileAsyncIO) are started by the caller; the
 * library only waits for them and releases them.
 *
 * Errors: functions with a 32-bit result give 1 or 0; counts are -1 on
 * failure; QVFileOpen gives QVFILE_INVALID. A failing system call leaves
 * errno -1 with the system's error pending (QVGetPlatformError); a
 * malformed UTF-8 path gives errno EINVAL. Misuse (noted below) stops
 * the process through an assertion. No state is shared
 * between calls: every function is thread-safe.
 *
 * @{
 */
#ifndef QVLIB_QVFILE_H
#define QVLIB_QVFILE_H

#include <stdio.h>

#include <qvlib/defs.h>

QV_BEGIN_DECLS

/* ---- records ------------------------------------------------------------------ */

/** A file handle: a file descriptor in a pointer-sized integer. */
typedef intptr_t QVFILE;

/** The failure value of QVFileOpen. */
#define QVFILE_INVALID ((QVFILE)-1)

/* Open flags (only the low 8 bits count). */
#define QVFILE_READ 1        /**< read access */
#define QVFILE_WRITE 2       /**< write access */
#define QVFILE_TRUNCATE 4    /**< with write access, an existing file is emptied */
#define QVFILE_DIRECT 8      /**< no system caching, writes go through to the disk;
                                buffers, offsets and lengths must then be
                                aligned as the file system requires */
#define QVFILE_SEQUENTIAL 16 /**< sequential access hint (unless 32 is set) */
#define QVFILE_RANDOM 32     /**< random access hint */
#define QVFILE_EXISTING 64   /**< never create the file */
#define QVFILE_OVERLAPPED 128 /**< accepted; operations stay synchronous */

/** The completion state of an asynchronous operation. */
typedef struct QVFileOverlapped {
  uint64_t status;      /**< 0 once completed successfully, else the error (errno value) */
  uint64_t transferred; /**< bytes transferred */
  uint32_t offsetLow;   /**< file offset, low and high halves */
  uint32_t offsetHigh;  /**< (the high half) */
  int64_t event;        /**< an eventfd made readable when the operation completes */
} QVFileOverlapped;

/** An asynchronous I/O record: a block from Allocate, released by
 * QVFileDeleteAsyncIO (which closes the event). */
typedef struct QVFileAsyncIO {
  QVFILE handle;         /**< the file the operation runs on */
  void* context;         /**< the caller's */
  QVFileOverlapped overlapped; /**< the operation's offset and completion state */
} QVFileAsyncIO;

/* ---- opening and closing --------------------------------------------------------- */

/** Opens or creates the file at a UTF-8 path. Without read or write access
 * the handle only answers queries (size). Creation:
 *   no write access: a missing file fails;
 *   write: a missing file is created (0666 minus umask), unless
 *     QVFILE_EXISTING is set; with QVFILE_TRUNCATE an existing one is
 *     emptied.
 * The handle, or QVFILE_INVALID.
 * @param path the file's UTF-8 path
 * @param flags QVFILE_READ, QVFILE_WRITE and the other QVFILE_* flags
 * @return the handle, or QVFILE_INVALID. */
QV_API QVFILE QVFileOpen(const char* path, uint32_t flags);

/** The descriptor behind a handle (QVFILE_INVALID fails the assertion
 * "fd != QVFILE_INVALID"). Closing the descriptor closes the handle.
 * @param fd the file handle
 * @return the descriptor. */
QV_API int32_t QVFileGetIntHandle(QVFILE fd);

/** @{ */
/** Closes the handle / flushes its data to the disk: 1, or 0. */
QV_API int32_t QVFileClose(QVFILE handle);
QV_API int32_t QVFileSync(QVFILE handle);
/** @} */

/** A stream over a QVFileOpen handle: read-only for modes starting 'r',
 * else read-write creating a missing file - never truncating it; modes
 * starting 'a' write at the end of the file. NULL on failure.
 * @param path the file's UTF-8 path
 * @param mode an fopen mode
 * @return the stream, or NULL. */
QV_API FILE* FileOpenShared(const char* path, const char* mode);

/* ---- data ------------------------------------------------------------------------ */

/** Reads length bytes at offset into buffer: the count read (less than
 * length only at the end of the file; 0 at once for length 0), or -1.
 * paio must be NULL (assertion "paio == NULL").
 * @param handle the file handle
 * @param offset the file offset in bytes
 * @param[out] buffer, length where the bytes go and how many to read
 * @param paio NULL
 * @return the count read, or -1. */
QV_API int32_t QVFileReadData(QVFILE handle, uint64_t offset, void* buffer, uint32_t length,
                              QVFileAsyncIO* paio);

/** Writes length bytes of data at offset: length, or -1 (also when the
 * file system took only part of them). paio must be NULL.
 * @param handle the file handle
 * @param offset the file offset in bytes
 * @param data, length the bytes to write
 * @param paio NULL
 * @return length, or -1. */
QV_API int32_t QVFileWriteData(QVFILE handle, uint64_t offset, const void* data,
                               uint32_t length, QVFileAsyncIO* paio);

/* ---- size and position ----------------------------------------------------------- */

/** Sets the file's size: cut, or grown (with fill, by written zeros, then
 * flushed). 1, or 0.
 * @param handle the file handle
 * @param size the new size in bytes
 * @param fill non-zero to write zeros into the added part
 * @return 1, or 0. */
QV_API int32_t QVFileSetSize(QVFILE handle, uint64_t size, int32_t fill);

/** Moves the file position to an absolute position below 2^63 (assertion
 * "hi >= 0"): 1, or 0.
 * @param handle the file handle
 * @param position the absolute position in bytes
 * @return 1, or 0. */
QV_API int32_t QVFileSeek(QVFILE handle, uint64_t position);

/** The file's size into *size: 1, or 0 (*size untouched).
 * @param handle the file handle
 * @param[out] size receives the size in bytes
 * @return 1, or 0. */
QV_API int32_t QVFileGetSize(QVFILE handle, uint64_t* size);

/* ---- asynchronous records ------------------------------------------------------- */

/** Waits without limit until one of count operations completes: its index
 * (the lowest among those completed) with its byte count in *bytes; -1
 * with errno -1 for a count of 0 or above 64 or a failed wait (nothing
 * stored), or for an operation that failed (*bytes = 0xFFFFFFFF).
 * @param records, count the operations' records and how many there are
 * @param[out] bytes receives the completed operation's byte count
 * @return the index of a completed operation, or -1. */
QV_API int32_t QVFileWaitAsyncIO(QVFileAsyncIO** records, uint32_t count, uint32_t* bytes);

/** Closes the record's event and frees the record (the operation must be
 * over).
 * @param record the record */
QV_API void QVFileDeleteAsyncIO(QVFileAsyncIO* record);

QV_END_DECLS

/** @} */

#endif /* QVLIB_QVFILE_H */
