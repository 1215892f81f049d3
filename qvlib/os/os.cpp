// Linux helpers shared by the families: last error, clocks, thread ids,
// page size.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "os/os.h"

namespace qv::os {

// Zero until Fail stores an error; being thread-local, each thread sees only its own failures.
constinit thread_local uint32_t lastError __attribute__((tls_model("initial-exec"))) = 0;

const char* ErrorText(int e, char* buffer, size_t size) {
  // The GNU form may return a static text instead of filling buffer, so only the returned pointer
  // is used.
  const char* text = strerror_r(e, buffer, size);  // GNU form
  return text != nullptr ? text : "";
}

namespace {

// 100-ns intervals are not needed: the offset between 1601-01-01 and
// 1970-01-01 is 11644473600 seconds.
constexpr uint64_t kEpoch1601Seconds = 11644473600ULL;

}  // namespace

uint64_t NowMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t NowMicroseconds1601() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The seconds are shifted before scaling: at tv_sec 0 the result is 11644473600 * 1000000 =
  // 11644473600000000 us.
  return (static_cast<uint64_t>(ts.tv_sec) + kEpoch1601Seconds) * 1000000u +
         static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t MonotonicMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

timespec MonotonicDeadline(uint64_t milliseconds) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  // Both nanosecond parts stay below one second, so one carry suffices: 900000000 plus 250 ms
  // gives 1150000000, stored as one more second and 150000000.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    deadline.tv_sec += 1;
  }
  return deadline;
}

uint64_t ThreadId() { return static_cast<uint64_t>(gettid()); }

uint64_t PageSize() {
  static constinit std::atomic<uint64_t> pageSize{0};
  uint64_t size = pageSize.load(std::memory_order_relaxed);
  // Threads racing here each call sysconf and store the same value, so relaxed order is enough; a
  // failing sysconf falls back to 4096.
  if (size == 0) {
    long s = sysconf(_SC_PAGESIZE);
    size = s > 0 ? static_cast<uint64_t>(s) : 4096u;
    pageSize.store(size, std::memory_order_relaxed);
  }
  return size;
}

}  // namespace qv::os
