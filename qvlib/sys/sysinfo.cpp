// Facts about the machine, read from the kernel's summaries under /proc.
#define QV_SOURCE "qvlib/qvsysteminfo"
#include "callsite.h"

#include <qvlib/error.h>
#include <qvlib/sysinfo.h>

#include <unistd.h>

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
