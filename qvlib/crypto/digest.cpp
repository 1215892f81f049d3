// MD5 digest objects over OpenSSL's EVP interface, and the 48-bit linear
// congruential generators with their entropy gathering.
#define QV_SOURCE "qvlib/digest/qvdigest"
#include "callsite.h"

#include <qvlib/digest.h>
#include <qvlib/identity.h>
#include <qvlib/memory.h>

#include <openssl/evp.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/internal.h"

extern char** environ;

struct QVDigest {
  EVP_MD_CTX* context;  // the running MD5 computation
  uint8_t digest[16];   // zero until QVDigestCompute
  bool computed;        // finished: no more input until a reset
};

static_assert(sizeof(QVRand) == 14, "QVRand is seven 16-bit words");
static_assert(offsetof(QVRand, a) == 6 && offsetof(QVRand, c) == 12, "QVRand layout");

namespace qv {
namespace {

constexpr uint64_t kMultiplier = 0x5DEECE66DULL;
constexpr uint64_t kIncrement = 11;
constexpr uint64_t kMask48 = (1ULL << 48) - 1;

// Fetched once: an explicit fetch spares OpenSSL 3 a method lookup on every
// initialisation. The method stays for the process's lifetime.
constinit std::atomic<EVP_MD*> md5Method{nullptr};

const EVP_MD* Md5() {
  EVP_MD* method = md5Method.load(std::memory_order_acquire);
  if (method != nullptr) return method;
  EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (fetched == nullptr) return nullptr;
  if (!md5Method.compare_exchange_strong(method, fetched, std::memory_order_acq_rel)) {
    EVP_MD_free(fetched);  // another thread installed its own first
    return method;
  }
  return fetched;
}

EVP_MD_CTX* NewContext() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) OutOfMemory(nullptr, sizeof(void*), QV_SOURCE, __LINE__);
  return context;
}

bool StartMd5(EVP_MD_CTX* context) {
  const EVP_MD* md5 = Md5();
  return md5 != nullptr && EVP_DigestInit_ex2(context, md5, nullptr) == 1;
}

bool CheckDigest(const QVDigest* digest) {
  if (digest != nullptr) return true;
  QV_THROW(QV_ERR_INVALID, "Null argument");
  return false;
}

// ---- generator state ------------------------------------------------------

uint64_t StateValue(const QVRand* state) {
  return (static_cast<uint64_t>(state->x[0]) << 32) |
         (static_cast<uint64_t>(state->x[1]) << 16) | state->x[2];
}

void SetState(QVRand* state, uint16_t w0, uint16_t w1, uint16_t w2) {
  state->x[0] = w0;
  state->x[1] = w1;
  state->x[2] = w2;
  state->a[0] = 0x0005;
  state->a[1] = 0xDEEC;
  state->a[2] = 0xE66D;
  state->c = static_cast<uint16_t>(kIncrement);
}

uint32_t Step(QVRand* state) {
  uint64_t x = (kMultiplier * StateValue(state) + kIncrement) & kMask48;
  state->x[0] = static_cast<uint16_t>(x >> 32);
  state->x[1] = static_cast<uint16_t>(x >> 16);
  state->x[2] = static_cast<uint16_t>(x);
  return static_cast<uint32_t>(x >> 16);
}

void SeedFromValue(QVRand* state, uint64_t seed) {
  auto swapped = [seed](int shift) {
    return static_cast<uint16_t>(((seed >> (shift + 8)) & 0xFF) | (((seed >> shift) & 0xFF) << 8));
  };
  SetState(state, swapped(48), swapped(32), swapped(16));
}

// An MD5 computation fed piece by piece. Should this system's OpenSSL refuse
// MD5, seeding still has to work: the pieces then go through FNV-1a instead.
class SeedHash {
 public:
  SeedHash() : context_(NewContext()), md5_(StartMd5(context_)) {}
  ~SeedHash() { EVP_MD_CTX_free(context_); }
  SeedHash(const SeedHash&) = delete;
  SeedHash& operator=(const SeedHash&) = delete;

  void Add(const void* data, size_t length) {
    if (md5_ && EVP_DigestUpdate(context_, data, length) == 1) return;
    md5_ = false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) fnv_ = (fnv_ ^ bytes[i]) * 0x100000001B3ULL;
  }

  // The first six bytes of the digest, as X words (d0 + 256 d1, ...).
  void Seed(QVRand* state) {
    uint8_t d[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
    if (!md5_ || EVP_DigestFinal_ex(context_, d, &length) != 1) {
      for (int i = 0; i < 8; ++i) d[i] = static_cast<uint8_t>(fnv_ >> (8 * i));
    }
    SetState(state, static_cast<uint16_t>(d[0] | d[1] << 8), static_cast<uint16_t>(d[2] | d[3] << 8),
             static_cast<uint16_t>(d[4] | d[5] << 8));
  }

 private:
  EVP_MD_CTX* context_;
  bool md5_;
  uint64_t fnv_ = 0xCBF29CE484222325ULL;
};

int32_t AddToSeedHash(void* context, const void* data, uint32_t length) {
  static_cast<SeedHash*>(context)->Add(data, length);
  return 1;
}

void SeedFromEntropy(QVRand* state) {
  SeedHash hash;
  QVRandEntropyGet(AddToSeedHash, &hash);
  hash.Seed(state);
}

// ---- the process-wide generator -------------------------------------------

struct SharedGenerator {
  QVRand state;
  bool seeded;
  uint32_t forkSeen;  // value of forkCount when pid was last checked
  pid_t pid;          // the process that last drew from state
};

constinit os::StaticLock sharedLock;
constinit SharedGenerator shared{};
constinit std::atomic<uint32_t> forkCount{0};
constinit bool forkHandlersInstalled = false;

// The lock is held across fork so that the child inherits a consistent
// state. The child cannot release a recursive mutex taken by its parent's
// thread (the owner's thread id changed), so it starts with a fresh one.
constexpr ForkLockHandlers kSharedFork = {
    [] { sharedLock.Lock(); },
    [] { sharedLock.Unlock(); },
    [] {
      sharedLock.ResetInChild();
      forkCount.fetch_add(1, std::memory_order_relaxed);
    },
};

// Takes sharedLock; from the first time on it is held across every fork.
class SharedLockGuard {
 public:
  SharedLockGuard() {
    const bool held = HoldAcrossFork(kForkRandom, &kSharedFork);
    sharedLock.Lock();
    forkHandlersInstalled = held;
  }
  ~SharedLockGuard() { sharedLock.Unlock(); }
  SharedLockGuard(const SharedLockGuard&) = delete;
  SharedLockGuard& operator=(const SharedLockGuard&) = delete;
};

// Under sharedLock: the state now belongs to this process.
void MarkSeeded() {
  shared.seeded = true;
  shared.pid = getpid();
  shared.forkSeen = forkCount.load(std::memory_order_relaxed);
}

// Under sharedLock: a forked child would otherwise replay its parent's
// sequence, so at its first draw it folds its process id, the time and the
// inherited state into a new state.
void MixAfterFork() {
  uint32_t forks = forkCount.load(std::memory_order_relaxed);
  if (forkHandlersInstalled && forks == shared.forkSeen) return;
  shared.forkSeen = forks;
  pid_t pid = getpid();
  if (pid == shared.pid) return;
  shared.pid = pid;
  SeedHash hash;
  hash.Add(&shared.state.x, sizeof(shared.state.x));
  uint64_t pid64 = static_cast<uint64_t>(pid);
  hash.Add(&pid64, sizeof(pid64));
  uint64_t now = os::NowMicroseconds1601();
  hash.Add(&now, sizeof(now));
  hash.Seed(&shared.state);
}

// Takes the shared lock and hands out the process-wide state, seeded and
// owned by this process.
class SharedState {
 public:
  SharedState() {
    if (!shared.seeded) {
      SeedFromEntropy(&shared.state);
      MarkSeeded();
    } else {
      MixAfterFork();
    }
  }
  QVRand* get() { return &shared.state; }

 private:
  SharedLockGuard guard_;
};

double Uniform(QVRand* state) {
  return (state != nullptr ? Step(state) : QVRandUInt(nullptr)) * 0x1p-32;
}

// A uniform draw in (0, 1): a draw of exactly 0 would make the Zipf
// candidate infinite, so it is drawn again.
double UniformNonZero(QVRand* state) {
  for (;;) {
    double u = Uniform(state);
    if (u > 0) return u;
  }
}

}  // namespace
}  // namespace qv

extern "C" {

// ---- digests ----------------------------------------------------------------

QV_API QVDigest* QVDigestNew(void) {
  auto* digest = static_cast<QVDigest*>(Allocate0_(sizeof(QVDigest), QV_SOURCE, __LINE__));
  digest->context = qv::NewContext();
  if (!qv::StartMd5(digest->context)) {
    EVP_MD_CTX_free(digest->context);
    UnAllocate_(digest);
    QV_THROW(QV_ERR_SSL, "MD5 is not available");
    return nullptr;
  }
  return digest;
}

QV_API int32_t QVDigestReset(QVDigest* digest) {
  if (!qv::CheckDigest(digest)) return 0;
  if (!qv::StartMd5(digest->context)) {
    QV_THROW(QV_ERR_SSL, "MD5 is not available");
    return 0;
  }
  std::memset(digest->digest, 0, sizeof(digest->digest));
  digest->computed = false;
  return 0;
}

QV_API void QVDigestUpdate(QVDigest* digest, const void* data, uint32_t length) {
  if (!qv::CheckDigest(digest) || length == 0) return;
  if (data == nullptr) {
    QV_THROW(QV_ERR_INVALID, "Null argument");
    return;
  }
  if (digest->computed) {
    QV_THROW(QV_ERR_INVALID, "digest already computed");
    return;
  }
  EVP_DigestUpdate(digest->context, data, length);
}

QV_API void QVDigestCompute(QVDigest* digest) {
  if (!qv::CheckDigest(digest) || digest->computed) return;
  uint8_t result[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest->context, result, &length) != 1 || length != 16) {
    QV_THROW(QV_ERR_SSL, "MD5 computation failed");
    return;
  }
  std::memcpy(digest->digest, result, 16);
  digest->computed = true;
}

QV_API uint8_t QVDigestGet(const QVDigest* digest, int32_t i) {
  QV_ASSERT(0 <= i && i <= 15);
  if (!qv::CheckDigest(digest)) return 0;
  return digest->digest[i];
}

QV_API QVDigest* QVDigestClone(const QVDigest* digest) {
  if (!qv::CheckDigest(digest)) return nullptr;
  auto* clone = static_cast<QVDigest*>(Allocate_(sizeof(QVDigest), nullptr, QV_SOURCE, __LINE__));
  *clone = *digest;
  clone->context = qv::NewContext();
  if (EVP_MD_CTX_copy_ex(clone->context, digest->context) != 1) {
    EVP_MD_CTX_free(clone->context);
    UnAllocate_(clone);
    QV_THROW(QV_ERR_SSL, "MD5 state could not be copied");
    return nullptr;
  }
  return clone;
}

QV_API uint64_t QVDigestGetMemorySize(const QVDigest* digest) {
  return digest != nullptr ? sizeof(QVDigest) : 0;
}

QV_API void QVDigestDelete(QVDigest* digest) {
  if (digest == nullptr) return;
  EVP_MD_CTX_free(digest->context);
  UnAllocate_(digest);
}

// ---- random numbers ---------------------------------------------------------

QV_API void QVRandInit(QVRand* state, uint64_t seed) {
  if (state != nullptr) {
    qv::SeedFromValue(state, seed);
    return;
  }
  qv::SharedLockGuard guard;
  qv::SeedFromValue(&qv::shared.state, seed);
  qv::MarkSeeded();
}

QV_API void QVRandInitRand(QVRand* state) {
  if (state != nullptr) {
    qv::SeedFromEntropy(state);
    return;
  }
  qv::SharedLockGuard guard;
  qv::SeedFromEntropy(&qv::shared.state);
  qv::MarkSeeded();
}

QV_API uint32_t QVRandUInt(QVRand* state) {
  if (state != nullptr) return qv::Step(state);
  qv::SharedState shared;
  return qv::Step(shared.get());
}

QV_API int32_t QVRandInt(QVRand* state) { return static_cast<int32_t>(QVRandUInt(state)); }

QV_API uint64_t QVRandULong(QVRand* state) {
  if (state != nullptr) {
    uint64_t low = qv::Step(state);
    return low | static_cast<uint64_t>(qv::Step(state)) << 32;
  }
  qv::SharedState shared;
  uint64_t low = qv::Step(shared.get());
  return low | static_cast<uint64_t>(qv::Step(shared.get())) << 32;
}

QV_API int64_t QVRandLong(QVRand* state) { return static_cast<int64_t>(QVRandULong(state)); }

QV_API int64_t QVRandZipf(QVRand* state, double s) {
  if (!(s > 1.0)) {
    QV_THROW(QV_ERR_INVALID, "Invalid Zipf exponent %g", s);
    return 0;
  }
  // Devroye's rejection method.
  const double b = std::pow(2.0, s - 1.0);
  // Beyond s = 1025 the weight of every k > 1 is below 2^-1024: the draw is
  // 1, and the test below would only compare infinities.
  if (std::isinf(b)) return 1;
  for (;;) {
    double u = qv::UniformNonZero(state);
    double x = std::floor(std::pow(u, -1.0 / (s - 1.0)));
    // With s close to 1 the candidate can pass 2^63 - 1: it is kept at the
    // largest value that fits, which the test below still accepts.
    bool saturated = !(x < 0x1p63);
    if (saturated) x = 0x1p63;
    double t = std::pow(1.0 + 1.0 / x, s - 1.0);
    double v = qv::Uniform(state);
    if (v * x * (t - 1.0) / (b - 1.0) <= t / b) {
      return saturated ? INT64_MAX : static_cast<int64_t>(x);
    }
  }
}

QV_API int32_t QVRandEntropyGet(QVRandEntropyCallback callback, void* context) {
  if (callback == nullptr) {
    QV_THROW(QV_ERR_INVALID, "Null argument");
    return 0;
  }
  auto text = [&](const char* value) {
    return callback(context, value, static_cast<uint32_t>(std::strlen(value) + 1));
  };
  uint64_t microseconds = qv::os::NowMicroseconds1601();
  callback(context, &microseconds, sizeof(microseconds));
  int64_t seconds = static_cast<int64_t>(std::time(nullptr));
  callback(context, &seconds, sizeof(seconds));
  uint64_t pid = static_cast<uint64_t>(getpid());
  callback(context, &pid, sizeof(pid));
  uint64_t thread = qv::os::ThreadId();
  callback(context, &thread, sizeof(thread));
  // Two 15-bit draws, the width the run-time library guarantees.
  uint32_t randomBits = static_cast<uint32_t>(std::rand() & 0x7FFF) << 15;
  randomBits |= static_cast<uint32_t>(std::rand() & 0x7FFF);
  callback(context, &randomBits, sizeof(randomBits));
  void* stackAddress = &stackAddress;
  callback(context, &stackAddress, sizeof(stackAddress));
  if (const char* system = KernelVersionString(); system != nullptr) text(system);
  text(QVVersionString());
  text(QVArchitecture());
  text(QVProgramName());
  text(HostName());
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) text(*entry);
  microseconds = qv::os::NowMicroseconds1601();
  return callback(context, &microseconds, sizeof(microseconds));
}

}  // extern "C"
