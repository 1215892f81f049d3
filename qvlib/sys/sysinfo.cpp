// Facts about the machine, read from the kernel's summaries under /proc.
#define QV_SOURCE "qvlib/qvsysteminfo"
#include "callsite.h"

#include <qvlib/array.h>
#include <qvlib/encoding.h>
#include <qvlib/error.h>
#include <qvlib/memory.h>
#include <qvlib/sysinfo.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "sys/internal.h"

namespace {

// The processor-usage sampler's state. Callers do not run getCpuUsage in
// two threads at once, so it needs no lock.
struct CpuSampler {
  uint64_t idle;
  uint64_t kernel;
  uint64_t user;
  uint32_t tick;
  bool sampled;
  double last;
};
constinit CpuSampler cpuSampler{};

// One sample: the busy share since the previous one, or -1.0.
double SampleCpu() {
  const uint32_t now = static_cast<uint32_t>(qv::os::MonotonicMilliseconds());
  // Unsigned arithmetic, so that the 49-day wrap of the tick is harmless.
  if (cpuSampler.sampled && now - cpuSampler.tick < 100u) return cpuSampler.last;
  cpuSampler.tick = now;
  cpuSampler.sampled = true;
  qv::os::ProcessorTimes times{};
  // A failed read leaves errno -1 and the platform error behind.
  if (qv::os::ReadProcessorTimes(&times) != 0) return -1.0;
  // The counters only grow; a step back (a processor gone offline) is
  // taken as no time passed rather than as a huge unsigned delta.
  const uint64_t idle = times.idle >= cpuSampler.idle ? times.idle - cpuSampler.idle : 0;
  const uint64_t kernel = times.kernel >= cpuSampler.kernel ? times.kernel - cpuSampler.kernel : 0;
  const uint64_t user = times.user >= cpuSampler.user ? times.user - cpuSampler.user : 0;
  cpuSampler.idle = times.idle;
  cpuSampler.kernel = times.kernel;
  cpuSampler.user = times.user;
  const uint64_t busy = kernel + user;
  if (busy == 0) return -1.0;
  const uint64_t working = idle <= busy ? busy - idle : 0;
  cpuSampler.last = static_cast<double>(working) * 100.0 / static_cast<double>(busy);
  return cpuSampler.last;
}

}  // namespace

QV_API int64_t AvailableMemory(void) {
  qv::os::MemoryFigures figures{};
  if (qv::os::ReadMemoryFigures(&figures) != 0) {
    QV_RETHROW("unexpected return code from GlobalMemoryStatusEx");
    return 0;
  }
  return figures.total > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                          : static_cast<int64_t>(figures.total);
}

QV_API int32_t getMemoryInfos(uint64_t* infos) {
  qv::os::MemoryFigures figures{};
  if (qv::os::ReadMemoryFigures(&figures) != 0) {
    QV_RETHROW("unexpected return code from GlobalMemoryStatusEx");
    return 1;
  }
  // Paging memory is what can be committed: physical memory and swap.
  infos[0] = (figures.total >> 10) + (figures.swapTotal >> 10);
  infos[1] = (figures.available >> 10) + (figures.swapFree >> 10);
  infos[2] = figures.total >> 10;
  infos[3] = figures.available >> 10;
  return 0;
}

QV_API uint32_t AvailableProcessors(void) {
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<uint32_t>(count) : 1u;
}

QV_API uint32_t PageSize(void) { return static_cast<uint32_t>(qv::os::PageSize()); }

QV_API uint32_t MappingGranularity(void) {
  // Mappings start at any page boundary here.
  const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<uint32_t>(size) : PageSize();
}

QV_API double getCpuUsage(uint32_t seconds) {
  if (seconds != 0) qv::os::Pause(seconds * 1000u);
  return SampleCpu();
}

// ---- the mounted file systems ------------------------------------------------------

namespace {

bool OneOf(const char* type, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (std::strcmp(type, name) == 0) return true;
  }
  return false;
}

bool IsRemote(const char* type) {
  return OneOf(type, {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ceph", "9p", "fuse.sshfs"}) ||
         std::strncmp(type, "fuse.sshfs", 10) == 0;
}

bool IsRam(const char* type) { return OneOf(type, {"tmpfs", "ramfs"}); }

// A new entry for a mount; its figures come from Update.
DeviceEntry* NewEntry(const qv::os::MountLine& mount) {
  auto* entry = static_cast<DeviceEntry*>(Allocate0(sizeof(DeviceEntry)));
  size_t length = std::strlen(mount.dir);
  const bool slash = length > 0 && mount.dir[length - 1] == '/';
  entry->mountDir = static_cast<char*>(Allocate(length + 2, nullptr));
  std::memcpy(entry->mountDir, mount.dir, length);
  if (!slash) entry->mountDir[length++] = '/';
  entry->mountDir[length] = '\0';
  entry->name = Strdup(mount.source);
  if (mount.readOnly) entry->flags |= QV_DEVICE_READ_ONLY;
  if (IsRemote(mount.type)) entry->flags |= QV_DEVICE_REMOTE;
  if (IsRam(mount.type)) entry->flags |= QV_DEVICE_RAMFS;
  if (std::strcmp(mount.dir, "/") != 0) entry->flags |= QV_DEVICE_MOUNTED_FOLDER;
  // The file system's own figures; one that cannot be asked is not ready.
  struct statvfs info{};
  if (qv::os::FileSystemStatus(entry->mountDir, &info) == 0) {
    entry->flags |= QV_DEVICE_READY;
    if ((info.f_flag & ST_RDONLY) != 0) entry->flags |= QV_DEVICE_READ_ONLY;
    if (mount.type[0] != '\0') entry->type = Strdup(mount.type);
    const uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    entry->totalSize = static_cast<uint64_t>(info.f_blocks) * unit >> 10;
    entry->freeSize = static_cast<uint64_t>(info.f_bavail) * unit >> 10;
  }
  return entry;
}

bool Listed(const qv::os::MountLine& mount, const char* filesystems) {
  // Pseudo file systems (proc, sysfs, cgroup...) need no device; of those
  // only RAM and network file systems hold files worth listing.
  if (IsRam(mount.type) || IsRemote(mount.type)) return true;
  return filesystems == nullptr || !qv::os::IsDevicelessType(filesystems, mount.type);
}

void DeleteEntry(DeviceEntry* entry) {
  UnAllocate(entry->mountDir);
  UnAllocate(entry->type);
  UnAllocate(entry->name);
  UnAllocate(entry);
}

uint16_t* Ucs2Copy(const char* text) {
  UCS2Array units{};
  // A text that is not valid UTF-8 keeps the units before the fault.
  UCS2Encode(&units, text, static_cast<uint32_t>(std::strlen(text)));
  if (units.count >= units.capacity) ArrayGrow(&units);
  units.data[units.count] = 0;
  return units.data;
}

int32_t HasFlag(const DeviceEntry* entry, uint32_t flag) {
  return entry != nullptr && (entry->flags & flag) != 0 ? 1 : 0;
}

}  // namespace

QV_API DeviceEntries* DeviceEntries_create(void) {
  char* table = qv::os::ReadKernelFile("/proc/self/mountinfo", nullptr);
  if (table == nullptr) {
    QV_RETHROW("unexpected attributes from GetLogicalDriveStringsW 1");
    return nullptr;
  }
  // Without the list of file-system types every mount is listed.
  char* filesystems = nullptr;
  {
    qv::os::ErrorPreserver preserve;
    filesystems = qv::os::ReadKernelFile("/proc/filesystems", nullptr);
  }
  // Lines are cut in place; every line may become an entry, the root one
  // first (the last mount on "/" is the one in sight).
  uint32_t lines = 1;
  for (const char* s = table; *s != '\0'; ++s) lines += *s == '\n';
  auto** entries = static_cast<DeviceEntry**>(Allocate0(sizeof(DeviceEntry*) * (lines + 1)));
  uint32_t count = 1;
  for (char* line = table; *line != '\0';) {
    char* end = std::strchr(line, '\n');
    char* next = end != nullptr ? end + 1 : line + std::strlen(line);
    if (end != nullptr) *end = '\0';
    qv::os::MountLine mount{};
    if (qv::os::ParseMountLine(line, &mount) && Listed(mount, filesystems)) {
      if (std::strcmp(mount.dir, "/") == 0) {
        if (entries[0] != nullptr) DeleteEntry(entries[0]);
        entries[0] = NewEntry(mount);
      } else {
        entries[count++] = NewEntry(mount);
      }
    }
    line = next;
  }
  std::free(filesystems);
  std::free(table);
  auto* result = static_cast<DeviceEntries*>(Allocate0(sizeof(DeviceEntries)));
  // No root mount in sight (a strange namespace): the others move up.
  uint32_t first = entries[0] != nullptr ? 0 : 1;
  result->count = count - first;
  result->entries = entries;
  if (first == 1) std::memmove(entries, entries + 1, sizeof(DeviceEntry*) * result->count);
  return result;
}

QV_API DeviceEntry* DeviceEntries_getDeviceEntryCopy(DeviceEntries* entries, uint32_t index) {
  if (entries == nullptr || index >= entries->count) return nullptr;
  const DeviceEntry* from = entries->entries[index];
  auto* copy = static_cast<DeviceEntry*>(Allocate0(sizeof(DeviceEntry)));
  copy->mountDir = Strdup(from->mountDir);
  copy->name = Strdup(from->name);
  copy->type = Strdup(from->type != nullptr ? from->type : "unknown");
  copy->totalSize = from->totalSize;
  copy->freeSize = from->freeSize;
  copy->flags = from->flags;
  return copy;
}

QV_API void DeviceEntries_delete(DeviceEntries* entries) {
  if (entries == nullptr) return;
  for (uint32_t i = 0; i < entries->count; ++i) DeleteEntry(entries->entries[i]);
  UnAllocate(entries->entries);
  UnAllocate(entries);
}

QV_API void DeviceEntry_delete(DeviceEntry* entry) { DeleteEntry(entry); }

QV_API uint16_t* DeviceEntry_getUCS2MountDir(DeviceEntry* entry) {
  return Ucs2Copy(entry->mountDir);
}
QV_API uint16_t* DeviceEntry_getUCS2Type(DeviceEntry* entry) { return Ucs2Copy(entry->type); }
QV_API uint16_t* DeviceEntry_getUCS2Name(DeviceEntry* entry) { return Ucs2Copy(entry->name); }

QV_API int32_t DeviceEntry_isRemote(DeviceEntry* entry) {
  return HasFlag(entry, QV_DEVICE_REMOTE);
}
QV_API int32_t DeviceEntry_isReadOnly(DeviceEntry* entry) {
  return HasFlag(entry, QV_DEVICE_READ_ONLY);
}
QV_API int32_t DeviceEntry_isRAMFS(DeviceEntry* entry) { return HasFlag(entry, QV_DEVICE_RAMFS); }
QV_API int32_t DeviceEntry_isReady(DeviceEntry* entry) { return HasFlag(entry, QV_DEVICE_READY); }
QV_API int32_t DeviceEntry_isMountedFolder(DeviceEntry* entry) {
  return HasFlag(entry, QV_DEVICE_MOUNTED_FOLDER);
}
