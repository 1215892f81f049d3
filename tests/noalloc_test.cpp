// Steady-state raising and messaging allocate nothing: malloc, calloc and
// realloc are wrapped here and counted.
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>

#include <atomic>
#include <cstdio>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_SANITIZED 1
#endif

#ifndef QV_SANITIZED
extern "C" {
// These are glibc's internal entry points, so the replacements below can forward without calling
// themselves.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}
// The counter is thread_local, so allocations made by other threads, such as the test runner's, do
// not disturb a count taken inside the test thread.
static thread_local long allocations = 0;
// This replaces malloc for the whole program; free is not wrapped because releases are not
// counted.
extern "C" void* malloc(size_t size) {
  ++allocations;
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size) {
  ++allocations;
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t size) {
  ++allocations;
  return __libc_realloc(p, size);
}
#endif

namespace {

TEST(NoAllocation, RaisingAfterTheFirstError) {
#ifdef QV_SANITIZED
  GTEST_SKIP() << "the sanitizers own malloc";
#else
  QVLibInit("noalloc");
  // A fresh thread makes its first-error allocations inside this test, not inherit them from
  // earlier ones.
  std::thread([] {
    auto raise = [] {
      QVErrorThrow(QV_ERR_INVALID, "cannot open %s", "/etc/x");
      QVErrorRethrow("loading %d", 1);
      QVErrorRethrow("starting %I64d", 2LL);
      return QVErrorMessage();
    };
    raise();  // the thread's first error makes its context and record
    QVErrorSave();
    raise();
    QVErrorRestore();  // the record raised meanwhile goes to the free list
    // The snapshot is taken after the warm-up; 1000 rounds of raise, save, restore, an errno-based
    // message and clear must add nothing.
    long before = allocations;
    for (int i = 0; i < 1000; ++i) {
      raise();
      QVErrorSave();
      raise();
      QVErrorRestore();
      // A message read while only errno is set is covered too.
      errno = ENOENT;
      QVErrorMessage();
      QVErrorClear();
    }
    EXPECT_EQ(allocations, before);
  }).join();
#endif
}

TEST(NoAllocation, MessagesToAStream) {
#ifdef QV_SANITIZED
  GTEST_SKIP() << "the sanitizers own malloc";
#else
  QVLibInit("noalloc");
  FILE* null = fopen("/dev/null", "w");
  // Both streams go to /dev/null, so the formatting and writing run without visible output.
  QVSetMessageStream(0, null);
  QVSetMessageStream(1, null);
  QVMessage(2, "warm-up %d", 1);  // stream buffer, time-zone data
  QVMessage(3, "warm-up %d", 1);
  // The thread's first error is raised outside the measured loop.
  QVErrorThrow(QV_ERR_TIMEOUT, "first error of the thread");
  long before = allocations;
  for (int i = 0; i < 100; ++i) {
    // The measured formats include %I64d, a string and, below, %p.
    QVMessage(0, "request %d from %s took %I64d us", i, "10.0.0.1", 1234LL);
    QVErrorThrow(QV_ERR_TIMEOUT, "timeout");
    QVMessageError(3, "failed %p", nullptr);
  }
  EXPECT_EQ(allocations, before);
  QVSetMessageStream(0, nullptr);
  QVSetMessageStream(1, nullptr);
  fclose(null);
#endif
}

}  // namespace
