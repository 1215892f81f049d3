// The poller: a lasting readiness set on the kernel's epoll, with the
// bytes that channels hold counted as readiness, and a wake-up.
//
// Registrations live in a table indexed by descriptor. The kernel carries
// each one's descriptor and a generation number, bumped at each removal,
// so that readiness the kernel handed out before a removal (or before the
// number was reused for another descriptor) is recognised and dropped.
// One event counter, the doorbell, is in the kernel set too: it is rung
// while a wake-up or a channel found holding bytes when it was armed waits
// to be taken, and quietened under the lock once none does.
#define QV_SOURCE "qvlib/qvpoll"
#include "callsite.h"

#include <qvlib/memory.h>
#include <qvlib/mutex.h>
#include <qvlib/poller.h>

#include <openssl/ssl.h>
#include <sys/epoll.h>

#include <cstring>
#include <new>

#include "net/internal.h"

namespace qv {

bool ChannelInputPending(const Channel* channel) {
  if (channel->readPosition < channel->readCount) return true;
  const auto* ssl = static_cast<const SSL*>(channel->ssl);
  if (ssl == nullptr) return false;
  if (SSL_pending(ssl) > 0) return true;
  // Without read-ahead the SSL library reads one record at a time and
  // decrypts it at once, so undecrypted bytes it holds are the start of a
  // record whose rest the socket will show. With read-ahead it may hold
  // whole records the socket no longer shows; it cannot tell them from a
  // part of one, so a part counts too and a read may wait for the rest.
  return SSL_get_read_ahead(ssl) && SSL_has_pending(ssl);
}

namespace {

constexpr uint32_t kEventBits = POLLER_READ | POLLER_WRITE | POLLER_ONESHOT;

// The kernel's tag of the doorbell; registrations' tags never reach it
// (their descriptor half is at most INT32_MAX).
constexpr uint64_t kDoorbell = UINT64_MAX;

// The most kernel events one system call takes in.
constexpr int kBatch = 512;

struct Registration {
  void* pointer;
  Channel* channel;     // null for a bare descriptor
  uint32_t generation;  // bumped at each removal
  uint32_t events;      // as registered, POLLER_ONESHOT included
  bool used;
  bool armed;           // one-shot: not reported since it was armed
  bool recheck;         // on the list of level-triggered channels to look at
  uint64_t stamp;       // the wait that reported it last
  uint32_t slot;        // its place in that wait's results
};

// A registration as the kernel and the candidate lists name it.
uint64_t Tag(int descriptor, uint32_t generation) {
  return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(descriptor);
}

class TagList {
 public:
  void Push(uint64_t tag) {
    if (count_ == capacity_) {
      capacity_ = capacity_ == 0 ? 16 : capacity_ * 2;
      tags_ = static_cast<uint64_t*>(
          Allocate_(capacity_ * sizeof(uint64_t), tags_, QV_SOURCE, __LINE__));
    }
    tags_[count_++] = tag;
  }
  uint32_t Count() const { return count_; }
  uint64_t At(uint32_t i) const { return tags_[i]; }
  void Clear() { count_ = 0; }
  void Free() {
    UnAllocate_(tags_);
    *this = TagList();
  }

 private:
  uint64_t* tags_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
};

uint32_t KernelEvents(uint32_t events) {
  uint32_t kernel = 0;
  if (events & POLLER_READ) kernel |= EPOLLIN | EPOLLRDHUP;
  if (events & POLLER_WRITE) kernel |= EPOLLOUT;
  if (events & POLLER_ONESHOT) kernel |= EPOLLONESHOT;
  return kernel;
}

uint32_t ReadyEvents(uint32_t kernel, uint32_t events) {
  uint32_t ready = 0;
  if ((kernel & EPOLLIN) && (events & POLLER_READ)) ready |= POLLER_READ;
  if ((kernel & EPOLLOUT) && (events & POLLER_WRITE)) ready |= POLLER_WRITE;
  if (kernel & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) ready |= POLLER_HANGUP;
  return ready;
}

// A wait's results so far.
struct Results {
  PollerEvent* events;
  uint32_t capacity;
  uint32_t count;
  uint64_t stamp;
  bool Full() const { return count == capacity; }
};

}  // namespace
}  // namespace qv

struct Poller {
  int set;       // the kernel's readiness set
  int doorbell;  // event counter in the set, readable while rung
  Mutex lock;    // guards everything below
  qv::Registration* table;
  uint32_t tableSize;
  qv::TagList armedReady;  // channels that held bytes when armed
  qv::TagList recheck;     // level-triggered channels the last waits reported
  qv::TagList spare;       // recheck's other buffer
  uint64_t wakes;          // PollerWake calls not yet taken by a wait
  bool rung;
  uint64_t stamp;  // counts the waits
};

namespace qv {
namespace {

bool ValidEvents(uint32_t events) { return (events & ~kEventBits) == 0; }

// The registration a tag names, or null for one removed since.
Registration* Named(Poller* poller, uint64_t tag) {
  auto descriptor = static_cast<uint32_t>(tag);
  if (descriptor >= poller->tableSize) return nullptr;
  Registration* entry = &poller->table[descriptor];
  if (!entry->used || entry->generation != static_cast<uint32_t>(tag >> 32)) return nullptr;
  return entry;
}

// The registration of a descriptor, or null with "not registered" raised
// in the named function.
Registration* Registered(Poller* poller, uint64_t descriptor, const char* function) {
  if (descriptor < poller->tableSize && poller->table[descriptor].used) {
    return &poller->table[descriptor];
  }
  QV_THROW_IN(function, QV_ERR_INVALID, "descriptor %lld is not registered",
              static_cast<long long>(descriptor));
  return nullptr;
}

void GrowTable(Poller* poller, uint32_t descriptor) {
  if (descriptor < poller->tableSize) return;
  uint32_t size = poller->tableSize == 0 ? 64 : poller->tableSize;
  while (size <= descriptor) size = size > UINT32_MAX / 2 ? UINT32_MAX : size * 2;
  poller->table = static_cast<Registration*>(
      Allocate_(static_cast<uint64_t>(size) * sizeof(Registration), poller->table, QV_SOURCE,
                __LINE__));
  std::memset(poller->table + poller->tableSize, 0,
              static_cast<size_t>(size - poller->tableSize) * sizeof(Registration));
  poller->tableSize = size;
}

// Makes the doorbell readable: true, or false with errno set.
bool Ring(Poller* poller) {
  if (poller->rung) return true;
  const uint64_t one = 1;
  if (os::Write(poller->doorbell, &one, sizeof(one)) != sizeof(one)) return false;
  poller->rung = true;
  return true;
}

// Silences the doorbell once nothing it announced is left to take, so that
// waits sleep again.
void Quieten(Poller* poller) {
  if (!poller->rung || poller->wakes > 0 || poller->armedReady.Count() > 0) return;
  os::ErrorPreserver preserve;
  uint64_t value = 0;
  os::Read(poller->doorbell, &value, sizeof(value));
  poller->rung = false;
}

bool TakeWake(Poller* poller) {
  if (poller->wakes == 0) return false;
  --poller->wakes;
  return true;
}

// Adds a ready registration to the results, once per wait.
void Report(Poller* poller, Registration* entry, uint64_t tag, uint32_t ready,
            Results* results) {
  if (entry->events & POLLER_ONESHOT) {
    entry->armed = false;
  } else if (entry->channel != nullptr && (entry->events & POLLER_READ) && !entry->recheck) {
    // The caller is about to read it and may leave bytes in its buffer.
    entry->recheck = true;
    poller->recheck.Push(tag);
  }
  if (entry->stamp == results->stamp) {
    results->events[entry->slot].events |= ready;
    return;
  }
  entry->stamp = results->stamp;
  entry->slot = results->count;
  results->events[results->count++] = PollerEvent{entry->pointer, ready, 0};
}

// Whether a registration is a channel that is armed for reading and holds
// bytes.
bool HoldsInput(const Registration* entry) {
  if (entry->channel == nullptr || !(entry->events & POLLER_READ)) return false;
  if ((entry->events & POLLER_ONESHOT) && !entry->armed) return false;
  return ChannelInputPending(entry->channel);
}

// Reports the channels of a candidate list that hold bytes; those that do
// not fit stay on the list.
void TakeArmedReady(Poller* poller, Results* results) {
  TagList& list = poller->armedReady;
  TagList left;
  for (uint32_t i = 0; i < list.Count(); ++i) {
    uint64_t tag = list.At(i);
    Registration* entry = Named(poller, tag);
    if (entry == nullptr || !HoldsInput(entry)) continue;
    if (results->Full()) {
      left.Push(tag);
      continue;
    }
    Report(poller, entry, tag, POLLER_READ, results);
  }
  list.Free();
  list = left;
}

void TakeRecheck(Poller* poller, Results* results) {
  TagList checking = poller->recheck;
  poller->recheck = poller->spare;
  for (uint32_t i = 0; i < checking.Count(); ++i) {
    uint64_t tag = checking.At(i);
    Registration* entry = Named(poller, tag);
    if (entry == nullptr || !entry->recheck) continue;
    if (results->Full()) {
      poller->recheck.Push(tag);
      continue;
    }
    entry->recheck = false;
    if (HoldsInput(entry)) Report(poller, entry, tag, POLLER_READ, results);
  }
  checking.Clear();
  poller->spare = checking;
}

// Takes in one kernel event; true for the doorbell.
bool TakeKernelEvent(Poller* poller, const epoll_event& event, Results* results) {
  if (event.data.u64 == kDoorbell) return true;
  Registration* entry = Named(poller, event.data.u64);
  if (entry == nullptr) return false;
  if ((entry->events & POLLER_ONESHOT) && !entry->armed) return false;
  uint32_t ready = ReadyEvents(event.events, entry->events);
  if (ready != 0) Report(poller, entry, event.data.u64, ready, results);
  return false;
}

int64_t Remaining(uint64_t start, int32_t timeoutMs) {
  if (timeoutMs < 0) return -1;
  int64_t left = timeoutMs - static_cast<int64_t>(os::MonotonicMilliseconds() - start);
  return left < 0 ? 0 : left;
}

// Registers descriptor for the caller's public function: 1/0.
int32_t Add(Poller* poller, uint64_t descriptor, Channel* channel, uint32_t events,
            void* pointer, const char* function) {
  if (poller == nullptr || !ValidEvents(events)) {
    QV_FAIL_INVALID();
    return 0;
  }
  int fd = -1;
  if (!HandleDescriptor(descriptor, &fd)) {
    QV_FAIL_SYSTEM(EBADF);
    return 0;
  }
  MutexLock(&poller->lock);
  int32_t result = 0;
  GrowTable(poller, static_cast<uint32_t>(fd));
  Registration* entry = &poller->table[fd];
  bool holds = channel != nullptr && (events & POLLER_READ) && ChannelInputPending(channel);
  if (entry->used) {
    QV_THROW_IN(function, QV_ERR_INVALID, "descriptor %d is already registered", fd);
  } else if (holds && !Ring(poller)) {
    QV_FAIL_ERRNO();
  } else {
    uint64_t tag = Tag(fd, entry->generation);
    epoll_event event{};
    event.events = KernelEvents(events);
    event.data.u64 = tag;
    if (os::ControlEventSet(poller->set, EPOLL_CTL_ADD, fd, &event) != 0) {
      QV_FAIL_ERRNO();
    } else {
      uint32_t generation = entry->generation;
      *entry = Registration{pointer, channel, generation, events, true, true, false, 0, 0};
      if (holds) poller->armedReady.Push(tag);
      result = 1;
    }
  }
  MutexUnlock(&poller->lock);
  return result;
}

}  // namespace
}  // namespace qv

extern "C" {

QV_API Poller* PollerNew(void) {
  int set = qv::os::NewEventSet();
  if (set < 0) {
    QV_FAIL_ERRNO();
    return nullptr;
  }
  int doorbell = qv::os::NewEventCounter();
  if (doorbell < 0) {
    QV_FAIL_ERRNO();
    qv::os::CloseQuietly(set);
    return nullptr;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = qv::kDoorbell;
  if (qv::os::ControlEventSet(set, EPOLL_CTL_ADD, doorbell, &event) != 0) {
    QV_FAIL_ERRNO();
    qv::os::CloseQuietly(doorbell);
    qv::os::CloseQuietly(set);
    return nullptr;
  }
  auto* poller = new (Allocate0_(sizeof(Poller), QV_SOURCE, __LINE__)) Poller();
  poller->set = set;
  poller->doorbell = doorbell;
  poller->lock = MUTEX_INITIALIZER;
  return poller;
}

QV_API int32_t PollerDelete(Poller* poller) {
  if (poller == nullptr) return 1;
  int32_t result = 1;
  for (int descriptor : {poller->doorbell, poller->set}) {
    if (qv::os::Close(descriptor) != 0 && result == 1) {
      QV_FAIL_ERRNO();
      result = 0;
    }
  }
  qv::os::ErrorPreserver preserve;
  MutexDestroy(&poller->lock);
  UnAllocate_(poller->table);
  poller->armedReady.Free();
  poller->recheck.Free();
  poller->spare.Free();
  UnAllocate_(poller);
  return result;
}

QV_API int32_t PollerAddChannel(Poller* poller, Channel* channel, uint32_t events,
                                void* pointer) {
  if (channel == nullptr) {
    QV_FAIL_INVALID();
    return 0;
  }
  if (channel->isVirtual || !qv::HasHandle(channel)) {
    QV_THROW(QV_ERR_INVALID, "channel is not connected");
    return 0;
  }
  return qv::Add(poller, channel->handle, channel, events, pointer, "PollerAddChannel");
}

QV_API int32_t PollerAddFD(Poller* poller, uint64_t descriptor, uint32_t events, void* pointer) {
  return qv::Add(poller, descriptor, nullptr, events, pointer, "PollerAddFD");
}

QV_API int32_t PollerModify(Poller* poller, uint64_t descriptor, uint32_t events) {
  if (poller == nullptr || !qv::ValidEvents(events)) {
    QV_FAIL_INVALID();
    return 0;
  }
  MutexLock(&poller->lock);
  int32_t result = 0;
  qv::Registration* entry = qv::Registered(poller, descriptor, "PollerModify");
  if (entry != nullptr) {
    int fd = static_cast<int>(descriptor);
    bool holds = entry->channel != nullptr && (events & POLLER_READ) &&
                 qv::ChannelInputPending(entry->channel);
    uint64_t tag = qv::Tag(fd, entry->generation);
    epoll_event event{};
    event.events = qv::KernelEvents(events);
    event.data.u64 = tag;
    if (holds && !qv::Ring(poller)) {
      QV_FAIL_ERRNO();
    } else if (qv::os::ControlEventSet(poller->set, EPOLL_CTL_MOD, fd, &event) != 0) {
      QV_FAIL_ERRNO();
    } else {
      entry->events = events;
      entry->armed = true;
      if (holds) poller->armedReady.Push(tag);
      result = 1;
    }
  }
  MutexUnlock(&poller->lock);
  return result;
}

QV_API int32_t PollerRemove(Poller* poller, uint64_t descriptor) {
  if (poller == nullptr) {
    QV_FAIL_INVALID();
    return 0;
  }
  MutexLock(&poller->lock);
  int32_t result = 0;
  qv::Registration* entry = qv::Registered(poller, descriptor, "PollerRemove");
  if (entry != nullptr) {
    int fd = static_cast<int>(descriptor);
    // A descriptor closed already has left the kernel's set with its last
    // reference (EBADF; ENOENT once its number names another file).
    if (qv::os::ControlEventSet(poller->set, EPOLL_CTL_DEL, fd, nullptr) != 0 &&
        errno != EBADF && errno != ENOENT) {
      QV_FAIL_ERRNO();
    } else {
      entry->used = false;
      entry->recheck = false;
      ++entry->generation;
      result = 1;
    }
  }
  MutexUnlock(&poller->lock);
  return result;
}

QV_API int32_t PollerWait(Poller* poller, PollerEvent* events, uint32_t capacity,
                          int32_t timeoutMs) {
  if (poller == nullptr || events == nullptr || capacity == 0) {
    QV_FAIL_INVALID();
    return -1;
  }
  uint64_t start = qv::os::MonotonicMilliseconds();
  qv::Results results{events, capacity, 0, 0};
  MutexLock(&poller->lock);
  results.stamp = ++poller->stamp;
  qv::TakeArmedReady(poller, &results);
  qv::TakeRecheck(poller, &results);
  bool woken = qv::TakeWake(poller);
  qv::Quieten(poller);
  MutexUnlock(&poller->lock);
  epoll_event batch[qv::kBatch];
  for (;;) {
    bool done = results.count > 0 || woken;
    int64_t wait = done ? 0 : qv::Remaining(start, timeoutMs);
    uint32_t room = results.capacity - results.count;
    int n = 0;
    if (room > 0) {
      n = qv::os::WaitEventSet(poller->set, batch,
                               room < qv::kBatch ? static_cast<int>(room) : qv::kBatch, wait);
      if (n < 0) {
        // What was taken in already (one-shot registrations disarmed by
        // it among them) must reach the caller.
        if (done) return static_cast<int32_t>(results.count);
        QV_FAIL_ERRNO();
        return -1;
      }
    }
    MutexLock(&poller->lock);
    bool doorbell = false;
    for (int i = 0; i < n; ++i) doorbell |= qv::TakeKernelEvent(poller, batch[i], &results);
    if (doorbell) {
      // One wake per wait: the others are for other waits.
      if (!woken) woken = qv::TakeWake(poller);
      qv::TakeArmedReady(poller, &results);
    }
    qv::Quieten(poller);
    MutexUnlock(&poller->lock);
    if (results.count > 0 || woken || wait == 0) return static_cast<int32_t>(results.count);
  }
}

QV_API int32_t PollerWake(Poller* poller) {
  if (poller == nullptr) {
    QV_FAIL_INVALID();
    return 0;
  }
  MutexLock(&poller->lock);
  int32_t result = 0;
  if (!qv::Ring(poller)) {
    QV_FAIL_ERRNO();
  } else {
    ++poller->wakes;
    result = 1;
  }
  MutexUnlock(&poller->lock);
  return result;
}

}  // extern "C"
