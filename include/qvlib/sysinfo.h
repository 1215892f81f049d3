/**
 * @defgroup qvlib_sysinfo System information
 * qvlib/sysinfo.h - facts about the machine: installed memory, processors,
 * page size, memory statistics and the share of processor time spent busy.
 *
 * Failures set errno to -1 and add a context to the pending error.
 *
 * @{
 */
#ifndef QVLIB_SYSINFO_H
#define QVLIB_SYSINFO_H

#include <qvlib/defs.h>

QV_BEGIN_DECLS

/** Installed physical memory in bytes (not the amount free); 0 on failure. */
QV_API int64_t AvailableMemory(void);

/** Number of processors online. */
QV_API uint32_t AvailableProcessors(void);

/** The page size in bytes, read from the system once. */
QV_API uint32_t PageSize(void);

/** The granularity of memory mappings in bytes (the page size). */
QV_API uint32_t MappingGranularity(void);

/** Stores four figures in KiB into infos: total and available paging memory
 * (physical memory plus swap), total and available physical memory. 0 on
 * success; 1 on failure, infos untouched. */
QV_API int32_t getMemoryInfos(uint64_t* infos);

/** Sleeps seconds, then returns the busy share of processor time in percent
 * since the previous sample (the first sample of a process: since the
 * system started), or -1.0 when it cannot be measured. Samples are at
 * least 100 ms apart; a call within 100 ms of the last sample returns its
 * result again. Not to be called from two threads at once. */
QV_API double getCpuUsage(uint32_t seconds);

/* ---- the mounted file systems ------------------------------------------- */

/** Flags of a DeviceEntry. */
#define QV_DEVICE_READ_ONLY 1u
#define QV_DEVICE_REMOTE 2u         /**< a network file system */
#define QV_DEVICE_RAMFS 4u          /**< a file system in memory */
#define QV_DEVICE_MOUNTED_FOLDER 8u /**< mounted anywhere but the root */
#define QV_DEVICE_READY 16u         /**< the file system answered for its figures */

/** One mounted file system; the record owns its texts. */
typedef struct DeviceEntry {
  char* mountDir;     /**< where it is mounted, ending with '/' */
  char* type;         /**< file-system type; NULL when not ready ("unknown" in copies) */
  char* name;         /**< what is mounted (the device, share or pseudo name) */
  uint64_t totalSize; /**< KiB; 0 when not ready */
  uint64_t freeSize;  /**< KiB available to the caller; 0 when not ready */
  uint32_t flags;     /**< QV_DEVICE_* */
} DeviceEntry;

/** A snapshot of the mounted file systems: the root first, then the other
 * mount points in the kernel's order. Pseudo file systems are left out;
 * RAM and network file systems are listed. */
typedef struct DeviceEntries {
  uint32_t count;        /**< the number of entries */
  DeviceEntry** entries; /**< count entries, each its own allocation */
} DeviceEntries;

/** The inventory, or NULL with the pending error when the mount table
 * cannot be read. Release it with DeviceEntries_delete. */
QV_API DeviceEntries* DeviceEntries_create(void);
/** A deep copy of entry index, or NULL for a NULL collection or an index at
 * or above the count. Release it with DeviceEntry_delete. */
QV_API DeviceEntry* DeviceEntries_getDeviceEntryCopy(DeviceEntries* entries, uint32_t index);
/** Releases the collection and its entries; NULL does nothing. */
QV_API void DeviceEntries_delete(DeviceEntries* entries);
/** Releases an entry (not NULL). */
QV_API void DeviceEntry_delete(DeviceEntry* entry);

/** @{ */
/** The field as a new NUL-terminated UCS-2 text (release with UnAllocate_);
 * the field must exist. */
QV_API uint16_t* DeviceEntry_getUCS2MountDir(DeviceEntry* entry);
QV_API uint16_t* DeviceEntry_getUCS2Type(DeviceEntry* entry);
QV_API uint16_t* DeviceEntry_getUCS2Name(DeviceEntry* entry);
/** @} */

/** @{ */
/** Flag tests: 1 or 0; 0 for NULL. */
QV_API int32_t DeviceEntry_isRemote(DeviceEntry* entry);
QV_API int32_t DeviceEntry_isReadOnly(DeviceEntry* entry);
QV_API int32_t DeviceEntry_isRAMFS(DeviceEntry* entry);
QV_API int32_t DeviceEntry_isReady(DeviceEntry* entry);
QV_API int32_t DeviceEntry_isMountedFolder(DeviceEntry* entry);
/** @} */

QV_END_DECLS

/** @} */

#endif /* QVLIB_SYSINFO_H */
