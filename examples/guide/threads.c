/*
 * Threads and locks: four threads add to one counter under a Mutex, and the
 * main thread joins them.
 */
#include <qvlib/qvlib.h>

#include <stdio.h>

static Mutex lock = MUTEX_INITIALIZER; /* created on first use */
static uint64_t counter;

static uintptr_t work(void* arg) {
  uintptr_t rounds = (uintptr_t)arg;
  for (uintptr_t i = 0; i < rounds; ++i) {
    MutexLock(&lock);
    counter++;
    MutexUnlock(&lock);
  }
  return rounds;
}

int main(int argc, char** argv) {
  (void)argc;
  QVLibInit(argv[0]);

  Thread threads[4];
  for (int i = 0; i < 4; ++i) threads[i] = ThreadCreate(work, (void*)(uintptr_t)10000, 0);
  uintptr_t done = 0;
  for (int i = 0; i < 4; ++i) done += ThreadJoin(threads[i]);

  printf("%llu increments\n", (unsigned long long)counter);
  return counter == 40000 && done == 40000 ? 0 : 1;
}
