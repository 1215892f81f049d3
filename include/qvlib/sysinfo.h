/*
 * qvlib/sysinfo.h - facts about the machine: installed memory, processors,
 * page size, memory statistics and the share of processor time spent busy.
 *
 * Failures set errno to -1 and add a context to the pending error.
 */
#ifndef QVLIB_SYSINFO_H
#define QVLIB_SYSINFO_H

#include <qvlib/defs.h>

QV_BEGIN_DECLS

/* Installed physical memory in bytes (not the amount free); 0 on failure. */
QV_API int64_t AvailableMemory(void);

/* Number of processors online. */
QV_API uint32_t AvailableProcessors(void);

/* The page size in bytes, read from the system once. */
QV_API uint32_t PageSize(void);

/* The granularity of memory mappings in bytes (the page size). */
QV_API uint32_t MappingGranularity(void);

/* Stores four figures in KiB into infos: total and available paging memory
 * (physical memory plus swap), total and available physical memory. 0 on
 * success; 1 on failure, infos untouched. */
QV_API int32_t getMemoryInfos(uint64_t* infos);

/* Sleeps seconds, then returns the busy share of processor time in percent
 * since the previous sample (the first sample of a process: since the
 * system started), or -1.0 when it cannot be measured. Samples are at
 * least 100 ms apart; a call within 100 ms of the last sample returns its
 * result again. Not to be called from two threads at once. */
QV_API double getCpuUsage(uint32_t seconds);

QV_END_DECLS

#endif /* QVLIB_SYSINFO_H */
