// The library's process-wide locks across fork(): taken by the forking
// thread before the fork, released in the parent and freed in the child.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>

#include "core/internal.h"
#include "os/os.h"

namespace qv {
namespace {

constinit std::atomic<const ForkLockHandlers*> participants[kForkLockRanks] = {};

constexpr int kUnregistered = 0;
constexpr int kRegistering = 1;
constexpr int kRegistered = 2;
constexpr int kRefused = 3;
constinit std::atomic<int> registration{kUnregistered};

// Held by the forking thread from the start of its prepare step to the end
// of the fork, so forks of several threads go through the handlers one at a
// time (the C library runs the handlers of concurrent forks side by side).
constinit os::StaticLock forkGate;

// How far the prepare step of the fork in progress has come: the ranks below
// it have been looked at. 0 when no fork is in progress.
constinit std::atomic<uint32_t> forkCursor{0};

// The ranks whose locks the forking thread took; only the holder of
// forkGate uses it.
constinit uint32_t heldRanks = 0;

void BeforeFork() {
  forkGate.Lock();
  uint32_t held = 0;
  for (uint32_t rank = 0; rank < kForkLockRanks; ++rank) {
    // The cursor moves before the rank is looked at; a lock that joins
    // meanwhile sees it and waits for the fork (HoldAcrossFork).
    forkCursor.store(rank + 1, std::memory_order_seq_cst);
    const ForkLockHandlers* handlers = participants[rank].load(std::memory_order_seq_cst);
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
  forkCursor.store(0, std::memory_order_seq_cst);
  forkGate.Unlock();
}

void AfterForkChild() {
  uint32_t rank = kForkLockRanks;
  while (const ForkLockHandlers* handlers = HeldBelow(&rank)) handlers->resetChild();
  forkCursor.store(0, std::memory_order_relaxed);
  forkGate.ResetInChild();
}

}  // namespace

bool RegisterForkHandlers() {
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

bool HoldAcrossFork(ForkLockRank rank, const ForkLockHandlers* handlers) {
  if (participants[rank].load(std::memory_order_seq_cst) == nullptr) {
    const ForkLockHandlers* none = nullptr;
    participants[rank].compare_exchange_strong(none, handlers, std::memory_order_seq_cst);
  }
  const bool registered = RegisterForkHandlers();
  // A fork whose prepare step is past this rank may have looked at it before
  // the lock joined, and then did not take it: the lock must stay free until
  // that fork is over, or its child would inherit it taken. Either the fork
  // saw the lock, or this load sees the fork's cursor (both are sequentially
  // consistent); waiting on the gate lasts exactly until the fork's end.
  if (forkCursor.load(std::memory_order_seq_cst) > rank) {
    forkGate.Lock();
    forkGate.Unlock();
  }
  return registered;
}

}  // namespace qv
