// The library's process-wide locks across fork(): taken by the forking
// thread before the fork, released in the parent and freed in the child.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>

#include "core/internal.h"

namespace qv {
namespace {

constinit std::atomic<const ForkLockHandlers*> participants[kForkLockRanks] = {};

constexpr int kUnregistered = 0;
constexpr int kRegistering = 1;
constexpr int kRegistered = 2;
constexpr int kRefused = 3;
constinit std::atomic<int> registration{kUnregistered};

// The ranks whose locks the forking thread took. The C library runs the
// handlers of one fork at a time, so only the forking thread uses it.
constinit uint32_t heldRanks = 0;

void BeforeFork() {
  uint32_t held = 0;
  for (uint32_t rank = 0; rank < kForkLockRanks; ++rank) {
    const ForkLockHandlers* handlers = participants[rank].load(std::memory_order_acquire);
    if (handlers == nullptr) continue;
    handlers->acquire();
    held |= 1u << rank;
  }
  heldRanks = held;
}

// The locks go in the reverse order of their taking.
const ForkLockHandlers* HeldBelow(uint32_t* rank) {
  while (*rank > 0) {
    --*rank;
    if (heldRanks & (1u << *rank)) return participants[*rank].load(std::memory_order_relaxed);
  }
  return nullptr;
}

void AfterForkParent() {
  uint32_t rank = kForkLockRanks;
  while (const ForkLockHandlers* handlers = HeldBelow(&rank)) handlers->releaseParent();
}

void AfterForkChild() {
  uint32_t rank = kForkLockRanks;
  while (const ForkLockHandlers* handlers = HeldBelow(&rank)) handlers->resetChild();
}

bool RegisterHandlers() {
  int state = registration.load(std::memory_order_acquire);
  if (state == kRegistered) return true;
  if (state == kRefused) return false;
  int expected = kUnregistered;
  if (registration.compare_exchange_strong(expected, kRegistering, std::memory_order_acq_rel)) {
    const bool registered = pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild) == 0;
    registration.store(registered ? kRegistered : kRefused, std::memory_order_release);
    return registered;
  }
  while ((state = registration.load(std::memory_order_acquire)) == kRegistering) sched_yield();
  return state == kRegistered;
}

}  // namespace

bool HoldAcrossFork(ForkLockRank rank, const ForkLockHandlers* handlers) {
  if (participants[rank].load(std::memory_order_acquire) != nullptr) return RegisterHandlers();
  const ForkLockHandlers* none = nullptr;
  const bool added =
      participants[rank].compare_exchange_strong(none, handlers, std::memory_order_acq_rel);
  const bool registered = RegisterHandlers();
  // A fork already past its prepare step did not take this lock, so the
  // caller must not take it before that fork is over. The C library holds
  // its handler list's lock from the prepare step to the end of the fork;
  // adding an empty entry waits for that (and costs one entry per lock).
  if (added && registered) pthread_atfork(nullptr, nullptr, nullptr);
  return registered;
}

}  // namespace qv
