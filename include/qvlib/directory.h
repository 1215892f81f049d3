/**
 * @defgroup qvlib_directory Directories and paths
 * qvlib/directory.h - directories, paths and their searches.
 *
 * Paths are UTF-8 text with the same rules as in <qvlib/file.h> (a
 * malformed path fails with errno EINVAL and touches nothing) unless a
 * function says UCS-2: 16-bit units with an explicit length. '/' and '\'
 * both separate path components on input; '/' is written.
 *
 *  - DirectoryCreate makes a directory, and its missing parents on request;
 *  - an enumeration walks a directory's entries ("." and ".." left out)
 *    through a callback that gets either full paths or bare names;
 *  - DirectoryRemoveFiles and DirectoryRemoveContents empty a directory;
 *    the removal never follows a symbolic link: a link is removed, never
 *    the tree it points to;
 *  - path tests, resolution against the current directory, and searches
 *    along ';'- or ':'-separated path lists.
 *
 * Nothing here keeps process-wide state; an enumeration record belongs to
 * one thread at a time.
 *
 * @{
 */
#ifndef QVLIB_DIRECTORY_H
#define QVLIB_DIRECTORY_H

#include <stdio.h>

#include <qvlib/defs.h>
#include <qvlib/array.h>

QV_BEGIN_DECLS

/** Called with each entry's name and the caller's argument; 0 stops the walk. */
typedef int32_t (*DirectoryCallback)(const char* name, void* argument);
/** As DirectoryCallback, with the name in UCS-2 (length in 16-bit units). */
typedef int32_t (*DirectoryCallbackUCS2)(const uint16_t* name, uint32_t length, void* argument);

/** An array of UCS-2 units (the layout of Array). */
typedef QV_ARRAY(uint16_t) DirectoryUnitArray;

/** An enumeration in progress (680 bytes; DirectoryEnumerateNew or the
 * caller's storage). Start, Next... and End; End follows every Start. */
typedef struct DirectoryEnumerateRecord {
  DirectoryCallback callback;         /**< UTF-8 callback, or NULL */
  DirectoryCallbackUCS2 callbackUCS2; /**< UCS-2 callback, or NULL */
  void* argument;                     /**< handed to the callback */
  int32_t savedErrno;                 /**< 0 while no error */
  uint32_t savedPlatformError;        /**< the system's error behind savedErrno -1 */
  DirectoryUnitArray path;            /**< prefix and current name, UCS-2 callers */
  UByteArray text;                    /**< prefix and current name as path bytes */
  uint32_t prefixLength;              /**< bytes (text) of the prefix, separator included */
  int32_t fullPath;                   /**< 1: the callback gets prefix + name */
  void* search;                       /**< the open directory stream, NULL when closed */
  int32_t firstEntry;                 /**< kept for layout; the stream starts at the first entry */
  uint32_t prefixUnits;               /**< units (path) of the prefix */
  uint8_t reserved[680 - 88];        /**< the rest of the record */
} DirectoryEnumerateRecord;

/** @{ */
/** 1 on success or when the directory already exists (whatever kind of
 * entry has that name); 0 with the system's error pending (errno left). An
 * empty directory is "."; a NULL one leaves the name alone. */
QV_API int32_t DirectoryCreate(const char* directory, const char* name, int32_t recursive);
QV_API int32_t DirectoryCreateUCS2(const uint16_t* directory, uint32_t directoryLength,
                                   const uint16_t* name, uint32_t nameLength, int32_t recursive);
/** @} */

/** A new enumeration record on the heap (allocation failure ends the process). */
QV_API DirectoryEnumerateRecord* DirectoryEnumerateNew(void);
/** Frees a record from DirectoryEnumerateNew (End it first); NULL does nothing. */
QV_API void DirectoryEnumerateFree(DirectoryEnumerateRecord* record);
/** 1 when the directory is open for the walk; 0 with the error saved
 * (ENOENT for a missing directory, EINVAL for a malformed path) for End. */
QV_API int32_t DirectoryEnumerateStart(DirectoryEnumerateRecord* record, const char* directory,
                                       DirectoryCallback callback, const uint16_t* directoryUCS2,
                                       uint32_t lengthUCS2, DirectoryCallbackUCS2 callbackUCS2,
                                       void* argument, int32_t fullPath);
/** Delivers the next entry: 1, or 0 at the end, on an error, or when the
 * callback returned 0. */
QV_API int32_t DirectoryEnumerateNext(DirectoryEnumerateRecord* record);
/** Releases the walk: 1, or 0 with errno set to the saved error. */
QV_API int32_t DirectoryEnumerateEnd(DirectoryEnumerateRecord* record);

/** @{ */
/** Whole walks: End's result (a callback stopping early is no failure). */
QV_API int32_t DirectoryEnumerate(const char* directory, DirectoryCallback callback,
                                  void* argument);
QV_API int32_t DirectoryEnumerateRelative(const char* directory, DirectoryCallback callback,
                                          void* argument);
QV_API int32_t DirectoryEnumerateUCS2(const uint16_t* directory, uint32_t length,
                                      DirectoryCallbackUCS2 callback, void* argument);
QV_API int32_t DirectoryEnumerateRelativeUCS2(const uint16_t* directory, uint32_t length,
                                              DirectoryCallbackUCS2 callback, void* argument);
/** @} */

/** @{ */
/** Deletes the regular files directly in directory / everything below it.
 * 1, or 0 with errno. Symbolic links are removed as links. */
QV_API int32_t DirectoryRemoveFiles(const char* directory);
QV_API int32_t DirectoryRemoveContents(const char* directory);
/** @} */

/** Appends $TMPDIR (else "/tmp") and '/' with a NUL after it (not counted). */
QV_API int32_t AppendTemporaryDirectory(UByteArray* array);

/** @{ */
/** 1 for a path starting with '/'. */
QV_API int32_t PathIsAbsolute(const char* path);
QV_API int32_t PathIsAbsoluteUCS2(const uint16_t* path, uint32_t length);
/** @} */
/** The array becomes path resolved against the current directory, "." and
 * ".." folded (at most 260 bytes), with a NUL after it. 1, or 0. */
QV_API int32_t PathMakeAbsolute(UByteArray* array, const char* path);
/** The same in units: an absolute path is copied (no NUL after it); a
 * relative one is resolved into at most 260 units with a NUL after them. */
QV_API int32_t PathMakeAbsoluteUCS2(DirectoryUnitArray* array, const uint16_t* path,
                                    uint32_t length);

/** @{ */
/** Calls callback(argument, element) for each non-empty element of the
 * ';'- or ':'-separated list, one trailing separator removed; a result of 0
 * stops the walk. */
QV_API void PathListEnumerate(const char* list, int32_t (*callback)(void* argument,
                                                                    const char* element),
                              void* argument);
QV_API const char* PathGetBinaryPathVariable(void);
QV_API const char* PathGetLibraryPathVariable(void);
/** @} */
/** Searches name along list, then the current directory: 1 with the found
 * path in array (NUL after it), else 0 with the array emptied. */
QV_API int32_t PathFindInList(const char* list, UByteArray* array, const char* name);
/** The same along $QVRESOURCEPATH; without it "can not get resource path" is
 * added to the pending error and the result is 0. */
QV_API int32_t PathFindInQVResources(UByteArray* array, const char* name);
/** Finds a program: an absolute name is taken as it is (1 if it exists);
 * else along $PATH, then beside the running program. The current directory
 * is searched only where $PATH names it (as "."), so that a program left
 * there is not run by mistake. 1 with the found path in array (NUL after
 * it); 0 when nothing is found, the array then emptied or holding the last
 * path tried (the absolute name, or the name beside the running program). */
QV_API int32_t PathFindExecutable(UByteArray* array, const char* name);

/** 1 when something (a dangling symbolic link too) has that path; 0 with
 * errno -1 otherwise. */
QV_API int32_t FileExists(const char* path);

/* ---- status queries -------------------------------------------------------------
 *
 * On what a path names (a symbolic link's target; a dangling link itself).
 * A path that cannot be examined leaves errno -1 with the system's error
 * pending. Times are milliseconds since 1970-01-01 UTC; the change time is
 * the modification time. Hidden means a name starting with '.'. */

#define FILE_ATTRIBUTE_FILE 1      /**< a regular file */
#define FILE_ATTRIBUTE_DIRECTORY 2 /**< a directory */
#define FILE_ATTRIBUTE_READONLY 4  /**< no write permission bit set */
#define FILE_ATTRIBUTE_LINK 16     /**< the path itself is a symbolic link */
#define FILE_ATTRIBUTE_HIDDEN 128  /**< the name starts with '.' */
#define FILE_ATTRIBUTE_INVALID 256 /**< the path could not be examined */

/** What FileGetAttributes reports about a path. */
typedef struct FileAttributes {
  uint64_t size;     /**< bytes */
  uint64_t modified; /**< last modification, ms since 1970-01-01 UTC */
  uint64_t changed;  /**< the modification time */
  uint64_t accessed; /**< last access, ms since 1970-01-01 UTC */
  uint32_t flags; /**< FILE_ATTRIBUTE_* */
} FileAttributes;

/** The size in bytes (errno 0), or all bits set. */
QV_API uint64_t FileSize(const char* path);
/** @{ */
/** 1 or 0 (errno 0 after a successful examination); 0 when it fails. */
QV_API int32_t FileIsDirectory(const char* path);
QV_API int32_t FileIsFile(const char* path);
QV_API int32_t FileIsReadOnly(const char* path);
/** @} */
/** Whether the name starts with '.'; 1 when the path cannot be examined. */
QV_API int32_t FileIsHidden(const char* path);
/** @{ */
/** On the entry itself (a link is not followed). */
QV_API int32_t FileIsLink(const char* path);
QV_API int32_t FileIsDevice(const char* path);
QV_API int32_t FileIsFifo(const char* path);
QV_API int32_t FileIsSocket(const char* path);
/** @} */
/** @{ */
/** The time (errno 0, *failed 0), or 0 with *failed 1; failed may be NULL. */
QV_API uint64_t FileLastModified(const char* path, int32_t* failed);
QV_API uint64_t FileLastChanged(const char* path, int32_t* failed);
QV_API uint64_t FileLastAccessed(const char* path, int32_t* failed);
/** @} */
/** Fills attributes: 1; or zeroes it with flags FILE_ATTRIBUTE_INVALID and
 * returns 0 with errno the system's error (ENOENT for a missing path). */
QV_API int32_t FileGetAttributes(const char* path, FileAttributes* attributes);

/* ---- lock files ---------------------------------------------------------------
 *
 * An advisory lock on a whole file, exclusive (write) or shared (read),
 * held by the open file: two acquisitions in one process conflict as they
 * would between processes, and the lock ends with its holder's process.
 * The holder of a write lock may publish a short text in the file. */

typedef uintptr_t FileLockMutex; /**< the layout of a Mutex (<qvlib/mutex.h>) */

/** A lock file held by this process. */
typedef struct FileLock {
  char path[260];      /**< the lock file's path, NUL-terminated */
  int32_t write;       /**< exclusive lock, file open for writing */
  int32_t descriptor;  /**< the open lock file */
  FileLockMutex lock;  /**< serialises this process's threads on the record */
} FileLock;

/** Opens directory/name (name alone for a NULL directory; a write lock
 * creates the file, owner read and write) and locks it. NULL with errno:
 * EINVAL for a path of 260 bytes or more or a malformed one, EBUSY for a
 * conflicting holder when wait is 0, the open's errno, else -1. */
QV_API FileLock* FileLockAcquire(const char* directory, const char* name, int32_t write,
                                 int32_t wait);
/** Replaces the file's content with text (write locks only; 0 otherwise). */
QV_API int32_t FileLockWrite(FileLock* lock, const char* text);
/** Appends the rest of the file, from the current position, to array (NUL
 * after it, not counted). 1, or 0 if a read fails. */
QV_API int32_t FileLockRead(FileLock* lock, UByteArray* array);
/** A stream on a duplicate of the lock's descriptor: "r..." from the start,
 * "w..." (write locks) on the emptied file, "a..." (write locks) at the
 * end; anything else fails with EINVAL. */
QV_API FILE* FileLockGetStream(FileLock* lock, const char* mode);
/** Unlocks, closes and frees; the file stays. 1, or 0 (errno -1) when the
 * unlock failed. */
QV_API int32_t FileLockRelease(FileLock* lock);

QV_END_DECLS

/** @} */

#endif /* QVLIB_DIRECTORY_H */
