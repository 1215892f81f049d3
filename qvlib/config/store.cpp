// The process-wide configuration key store: loading key files, typed reads,
// changes and merges, the change serial and the waits for changes, and the
// expansion of variable references.
#define QV_SOURCE "qvlib/config"
#include "callsite.h"

#include <qvlib/array.h>
#include <qvlib/config.h>
#include <qvlib/datetime.h>
#include <qvlib/error.h>
#include <qvlib/identity.h>
#include <qvlib/memory.h>
#include <qvlib/mutex.h>
#include <qvlib/strings.h>
#include <qvlib/thread.h>

#include <algorithm>
#include <cstring>

#include "base/internal.h"
#include "config/internal.h"
#include "sys/internal.h"

namespace qv::config {
namespace {

// One key and its value, heap texts owned by the store. An entry made in
// one piece holds its value in the key's block, right after the key padded
// with NULs to whole 8-byte words; a value set later has a block of its
// own. The padding lets keys be compared a word at a time, the first word
// (big-endian, so that integer order is byte order) kept here; the hash and
// length spare the look-ups a pass over the key.
struct Entry {
  char* key;
  char* value;
  uint64_t head;
  uint32_t hash;
  uint32_t keyLength;
};

typedef QV_ARRAY(Entry) EntryArray;

// A slot of the look-up index: the key's hash and its position + 1 in the
// settled entries (0: a free slot).
struct Slot {
  uint32_t hash;
  uint32_t position;
};

// ---- the store's state, all under configLock ----------------------------------

constinit Mutex configLock = MUTEX_INITIALIZER;
constinit Condition configChanged = CONDITION_INITIALIZER;

// [0, settledCount) holds every key once; loads and merges append after it
// and fold the new entries in at the end (Settle). The settled entries are
// in key order (unsigned byte order) while `ordered` is set; a bulk
// addition leaves them unordered, and the order is restored by one sort
// when something needs it (enumeration, prefix ranges), so that a load
// costs no sort and a series of loads costs one.
constinit EntryArray configEntries = {};
constinit uint32_t settledCount = 0;
constinit bool ordered = true;

// Open-addressing index over the settled entries, rebuilt on the first
// look-up after their positions changed: reads cost one probe instead of a
// binary search's chain of string comparisons.
constinit Slot* lookupIndex = nullptr;
constinit uint32_t lookupMask = 0;  // slots - 1; slots a power of two
constinit bool lookupValid = false;

constinit uint32_t waiterCount = 0;
constinit uint64_t changeSerial = 0;
constinit uint64_t modifiedTime = 0;  // microseconds since 1601; 0 before any change

class Locked {
 public:
  Locked() { MutexLock(&configLock); }
  ~Locked() { MutexUnlock(&configLock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

// ---- keys ----------------------------------------------------------------------------

uint32_t HashKey(const char* key, size_t length) {
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ length;
  const char* p = key;
  size_t n = length;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
  }
  uint64_t last = 0;
  std::memcpy(&last, p, n);
  h = (h ^ last) * 0x94D049BB133111EBULL;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  return static_cast<uint32_t>(h >> 32);
}

// Unsigned byte order, as a byte-wise string comparison gives.
int Compare(const char* a, size_t aLength, const char* b, size_t bLength) {
  const int r = std::memcmp(a, b, std::min(aLength, bLength));
  if (r != 0) return r;
  return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
}

bool StartsWith(const Entry& e, const char* prefix, size_t prefixLength) {
  return e.keyLength >= prefixLength && std::memcmp(e.key, prefix, prefixLength) == 0;
}

// Bytes of a key's block up to its value: the key, its NUL and the padding
// to whole words.
size_t PaddedKeySize(size_t keyLength) { return (keyLength + 8) & ~size_t{7}; }

uint64_t Word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return __builtin_bswap64(w);
}

// The order of keys, compared word by word over their padding. Keys hold no
// NUL, so the word holding the shorter key's NUL differs unless the keys are
// equal.
int CompareKeys(const Entry& a, const Entry& b) {
  if (a.head != b.head) return a.head < b.head ? -1 : 1;
  const size_t shorter = std::min(a.keyLength, b.keyLength);
  for (size_t k = 8; k <= shorter; k += 8) {
    const uint64_t x = Word(a.key + k), y = Word(b.key + k);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool Embedded(const Entry& e) { return e.value == e.key + PaddedKeySize(e.keyLength); }

// A new entry in one block; the caller writes valueLength bytes and a NUL
// at its value.
Entry MakeEntry(const char* key, size_t keyLength, uint32_t hash, size_t valueLength) {
  const size_t padded = PaddedKeySize(keyLength);
  auto* block = static_cast<char*>(Allocate(padded + valueLength + 1, nullptr));
  std::memcpy(block, key, keyLength);
  std::memset(block + keyLength, 0, padded - keyLength);
  return {block, block + padded, Word(block), hash, static_cast<uint32_t>(keyLength)};
}

Entry MakeEntry(const char* key, size_t keyLength, const char* value) {
  const size_t valueLength = std::strlen(value);
  Entry e = MakeEntry(key, keyLength, HashKey(key, keyLength), valueLength);
  std::memcpy(e.value, value, valueLength + 1);
  return e;
}

char* CopyText(const char* text, size_t length) {
  auto* copy = static_cast<char*>(Allocate(length + 1, nullptr));
  std::memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

void SetValue(Entry& e, const char* value) {
  if (!Embedded(e)) UnAllocate(e.value);
  e.value = CopyText(value, std::strlen(value));
}

void FreeEntry(Entry& e) {
  if (!Embedded(e)) UnAllocate(e.value);
  UnAllocate(e.key);
}

// ---- the look-up index ------------------------------------------------------------------

// Rebuilds the index over the settled entries, with room for at least
// room entries at half load.
void RebuildIndex(uint32_t room) {
  uint32_t slots = 16;
  while (slots < 2 * uint64_t{std::max(room, settledCount)}) slots *= 2;
  if (lookupIndex == nullptr || lookupMask + 1 != slots) {
    UnAllocate(lookupIndex);
    lookupIndex = static_cast<Slot*>(Allocate(uint64_t{slots} * sizeof(Slot), nullptr));
    lookupMask = slots - 1;
  }
  std::memset(lookupIndex, 0, uint64_t{slots} * sizeof(Slot));
  for (uint32_t i = 0; i < settledCount; ++i) {
    uint32_t s = configEntries.data[i].hash & lookupMask;
    while (lookupIndex[s].position != 0) s = (s + 1) & lookupMask;
    lookupIndex[s] = {configEntries.data[i].hash, i + 1};
  }
  lookupValid = true;
}

// The index slot of a key among the settled entries: its entry's, or the
// free slot where it would go. The index must be valid.
uint32_t Probe(const char* key, size_t length, uint32_t hash) {
  for (uint32_t s = hash & lookupMask;; s = (s + 1) & lookupMask) {
    const Slot slot = lookupIndex[s];
    if (slot.position == 0) return s;
    if (slot.hash != hash) continue;
    const Entry& e = configEntries.data[slot.position - 1];
    if (e.keyLength == length && std::memcmp(e.key, key, length) == 0) return s;
  }
}

// The position of key (whose hash is given) among the settled entries, or
// -1.
int64_t FindSettled(const char* key, size_t length, uint32_t hash) {
  if (settledCount == 0) return -1;
  if (!lookupValid) RebuildIndex(0);
  const uint32_t position = lookupIndex[Probe(key, length, hash)].position;
  return static_cast<int64_t>(position) - 1;
}

int64_t FindSettled(const char* key, size_t length) {
  return FindSettled(key, length, HashKey(key, length));
}

// First position whose key is not below text[0, length); the settled
// entries must be ordered.
uint32_t LowerBound(const char* text, size_t length) {
  uint32_t lo = 0, hi = settledCount;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const Entry& e = configEntries.data[mid];
    if (Compare(e.key, e.keyLength, text, length) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void EnsureOrdered() {
  if (ordered) return;
  // Settled keys are unique, so any sort gives the one order.
  std::sort(configEntries.data, configEntries.data + settledCount,
            [](const Entry& a, const Entry& b) { return CompareKeys(a, b) < 0; });
  ordered = true;
  lookupValid = false;
}

// ---- changing the entries -----------------------------------------------------------------

constexpr uint32_t kNotStored = UINT32_MAX;

// Folds the entries appended after the settled ones into them. Of several
// entries with one key the one appended last wins, over a stored one too.
// storedAt, when given, holds for each appended entry the position of the
// settled entry with its key, found when it was appended (kNotStored: none
// was found), which spares searching for it again.
void Settle(const uint32_t* storedAt = nullptr) {
  const uint32_t before = settledCount;
  const uint32_t total = configEntries.count;
  if (total == before) return;
  if (!lookupValid || uint64_t{total} * 2 > uint64_t{lookupMask} + 1) RebuildIndex(total);
  Entry* data = configEntries.data;
  uint32_t kept = before;
  for (uint32_t i = before; i < total; ++i) {
    Entry& e = data[i];
    const uint32_t at = storedAt != nullptr ? storedAt[i - before] : kNotStored;
    if (at != kNotStored) {
      FreeEntry(data[at]);
      data[at] = e;
      continue;
    }
    const uint32_t s = Probe(e.key, e.keyLength, e.hash);
    if (lookupIndex[s].position != 0) {
      Entry& stored = data[lookupIndex[s].position - 1];
      FreeEntry(stored);
      stored = e;  // same key, same hash: the slot stays right
      continue;
    }
    data[kept] = e;
    lookupIndex[s] = {e.hash, kept + 1};
    ++kept;
  }
  configEntries.count = settledCount = kept;
  const uint32_t added = kept - before;
  if (!ordered || added == 0) return;
  if (added > 4) {
    ordered = false;
    return;
  }
  // A few new keys (one ConfigKeySetString) go straight into place.
  Entry pending[4];
  std::copy(data + before, data + kept, pending);
  configEntries.count = settledCount = before;
  for (uint32_t k = 0; k < added; ++k) {
    const uint32_t at = LowerBound(pending[k].key, pending[k].keyLength);
    std::memmove(data + at + 1, data + at, (configEntries.count - at) * sizeof(Entry));
    data[at] = pending[k];
    settledCount = ++configEntries.count;
  }
  lookupValid = false;
}

// Takes the entry at pos out, keeping the order of the others.
void RemoveAt(uint32_t pos) {
  QV_ASSERT((pos) < ArrayLength(configEntries));
  FreeEntry(configEntries.data[pos]);
  std::memmove(configEntries.data + pos, configEntries.data + pos + 1,
               (configEntries.count - pos - 1) * sizeof(Entry));
  --configEntries.count;
  if (pos < settledCount) --settledCount;
  lookupValid = false;
}

// The positions [start, start + count) of the keys that start with
// prefix (NULL or "": every key).
void PrefixRange(const char* prefix, uint32_t* start, uint32_t* count) {
  if (prefix == nullptr || prefix[0] == 0) {
    EnsureOrdered();
    *start = 0;
    *count = settledCount;
    return;
  }
  EnsureOrdered();
  const size_t length = std::strlen(prefix);
  const uint32_t first = LowerBound(prefix, length);
  uint32_t last = first;
  while (last < settledCount && StartsWith(configEntries.data[last], prefix, length)) ++last;
  *start = first;
  *count = last - first;
}

void RemovePrefix(const char* prefix) {
  Settle();
  if (prefix == nullptr || prefix[0] == 0) {
    // Everything goes: no order needed to find it.
    for (uint32_t i = 0; i < configEntries.count; ++i) FreeEntry(configEntries.data[i]);
    configEntries.count = settledCount = 0;
    ordered = true;
    lookupValid = false;
    return;
  }
  uint32_t start, count;
  PrefixRange(prefix, &start, &count);
  if (count == 0) return;
  QV_ASSERT((start) < ArrayLength(configEntries));
  for (uint32_t i = start; i < start + count; ++i) FreeEntry(configEntries.data[i]);
  std::memmove(configEntries.data + start, configEntries.data + start + count,
               (configEntries.count - start - count) * sizeof(Entry));
  configEntries.count -= count;
  settledCount -= count;
  lookupValid = false;
}

// Drops the entries from position keep on (a failed load's).
void DropFrom(uint32_t keep) {
  for (uint32_t i = keep; i < configEntries.count; ++i) FreeEntry(configEntries.data[i]);
  configEntries.count = keep;
  if (settledCount > keep) {
    settledCount = keep;
    lookupValid = false;
  }
}

// Counts a change and wakes the waiters. A failed load passes its pending
// error through here untouched.
void NoticeChange() {
  os::ErrorPreserver keep;
  ++changeSerial;
  modifiedTime = Microseconds();
  if (waiterCount != 0) ConditionBroadcast(&configChanged);
}

void SetText(UByteArray* out, const char* text) {
  const size_t length = std::strlen(text);
  out->count = 0;
  uint8_t* p = ArrayReserve(out, length + 1, QV_SOURCE, __LINE__);
  std::memcpy(p, text, length + 1);
  out->count = static_cast<uint32_t>(length);
}

void AppendText(UByteArray* out, const char* text, size_t length) {
  uint8_t* p = ArrayReserve(out, length + 1, QV_SOURCE, __LINE__);
  std::memcpy(p, text, length);
  p[length] = 0;
  out->count += static_cast<uint32_t>(length);
}

// The last entry appended after the settled ones with this key, or -1.
int64_t FindAppended(const char* key, size_t length) {
  for (uint32_t i = configEntries.count; i > settledCount; --i) {
    const Entry& e = configEntries.data[i - 1];
    if (e.keyLength == length && std::memcmp(e.key, key, length) == 0) return i - 1;
  }
  return -1;
}

// Sets, replaces or deletes one key (value NULL). True if the store
// changed; *added when an entry was appended (the caller then settles).
bool ChangeStep(const char* key, const char* value, bool replace, UByteArray* oldValue,
                bool* added) {
  const size_t length = std::strlen(key);
  const int64_t found = FindSettled(key, length);
  if (found >= 0) {
    Entry& e = configEntries.data[found];
    if (oldValue != nullptr) SetText(oldValue, e.value);
    if (value == nullptr) {
      RemoveAt(static_cast<uint32_t>(found));
      return true;
    }
    if (!replace) return false;
    SetValue(e, value);
    return true;
  }
  if (key[0] == '@') return false;
  // Entries appended earlier in the same merge are not in the index yet: a
  // delete, an add-only change or a caller asking for the old value must
  // see them. A plain replacement needs no search: Settle keeps the last.
  int64_t appended = -1;
  if (configEntries.count > settledCount && (value == nullptr || !replace || oldValue != nullptr)) {
    appended = FindAppended(key, length);
  }
  if (oldValue != nullptr) SetText(oldValue, appended >= 0 ? configEntries.data[appended].value : "");
  if (appended >= 0) {
    if (value == nullptr) {
      // Every copy goes; none lies after the last one found.
      for (uint32_t i = static_cast<uint32_t>(appended) + 1; i > settledCount; --i) {
        const Entry& e = configEntries.data[i - 1];
        if (e.keyLength == length && std::memcmp(e.key, key, length) == 0) RemoveAt(i - 1);
      }
      return true;
    }
    if (!replace) return false;
  }
  if (value == nullptr) return false;
  ArrayAppend(&configEntries, MakeEntry(key, length, value));
  *added = true;
  return true;
}

// ---- look-ups -------------------------------------------------------------------------------

// Writes n in decimal at buffer (at least 21 bytes) and returns buffer.
const char* FormatDecimal(uint64_t n, char* buffer) {
  char digits[21];
  int k = 0;
  do {
    digits[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  for (int i = 0; i < k; ++i) buffer[i] = digits[k - 1 - i];
  buffer[k] = 0;
  return buffer;
}

bool Is(const char* key, size_t length, const char* name) {
  return length == std::strlen(name) && std::memcmp(key, name, length) == 0;
}

// The value of a special key, formatted into buffer (32 bytes) where it is
// a number, or NULL when the key is undefined.
const char* Special(const char* key, size_t length, char* buffer) {
  if (Is(key, length, "@serial")) return FormatDecimal(changeSerial, buffer);
  if (Is(key, length, "@count")) return FormatDecimal(configEntries.count, buffer);
  if (Is(key, length, "@modified")) return FormatDecimal(modifiedTime, buffer);
  if (Is(key, length, "@qvarch")) return QVArchitecture();
  if (Is(key, length, "@qvversion")) return QVVersionString();
  if (Is(key, length, "@qvbranch")) return QVVersionBranch();
  if (Is(key, length, "@qvmajor")) return FormatDecimal(QVVersionMajor(), buffer);
  if (Is(key, length, "@qvminor")) return FormatDecimal(QVVersionMinor(), buffer);
  if (Is(key, length, "@qvbuild")) return FormatDecimal(QVVersionBuild(), buffer);
  return nullptr;
}

// The value of a key (length bytes, no NUL needed), or NULL. Special keys
// are answered into buffer (32 bytes).
const char* Lookup(const char* key, size_t length, char* buffer) {
  if (length > 0 && key[0] == '@') return Special(key, length, buffer);
  const int64_t found = FindSettled(key, length);
  return found < 0 ? nullptr : configEntries.data[found].value;
}

// ---- key files --------------------------------------------------------------------------------

typedef QV_ARRAY(uint32_t) PositionArray;

// What a load of key lines notes about the settled entries, kept from load
// to load: blocks of these sizes made and freed for every load would make
// the allocator sort all the entry blocks that the load frees.
constinit PositionArray appendedStoredAt = {};  // per appended entry
constinit uint64_t* replacedBits = nullptr;     // one bit per settled entry
constinit size_t replacedWords = 0;
constinit UByteArray batchText = {};            // the batched lines' keys and values

// A line waiting in the batch: its key and value (each with a NUL) in
// batchText.
struct BatchLine {
  uint32_t text;
  uint32_t keyLength;
  uint32_t valueLength;
  uint32_t hash;
};

// Lines longer than this are not batched, so that batchText stays small.
constexpr size_t kMaxBatchedLine = 1024;

// What a load of key lines keeps from one line to the next.
class KeyLoad {
 public:
  KeyLoad() { appendedStoredAt.count = 0; }
  KeyLoad(const KeyLoad&) = delete;
  KeyLoad& operator=(const KeyLoad&) = delete;

  // Whether this load has appended a value for the settled entry at
  // position: a later line that brings the stored value back must then be
  // appended too, so that the last line still wins.
  bool Replaced(uint32_t position) const {
    return replacing_ && (replacedBits[position / 64] >> (position % 64) & 1) != 0;
  }
  void MarkReplaced(uint32_t position) {
    if (!replacing_) {
      // Settled positions stay put while the lines are read.
      const size_t words = (size_t{settledCount} + 63) / 64;
      if (words > replacedWords) {
        UnAllocate(replacedBits);
        replacedBits = static_cast<uint64_t*>(Allocate(words * sizeof(uint64_t), nullptr));
        replacedWords = words;
      }
      std::memset(replacedBits, 0, words * sizeof(uint64_t));
      replacing_ = true;
    }
    replacedBits[position / 64] |= uint64_t{1} << (position % 64);
  }

  // Notes where the key of the entry just appended is stored (kNotStored:
  // nowhere). A load of new keys only counts them.
  void Appended(uint32_t position) {
    if (!recording_) {
      if (position == kNotStored) {
        ++unrecorded_;
        return;
      }
      recording_ = true;
      for (; unrecorded_ > 0; --unrecorded_) ArrayAppend(&appendedStoredAt, kNotStored);
    }
    ArrayAppend(&appendedStoredAt, position);
  }
  // The positions for Settle, one per appended entry, or NULL when no key
  // was stored.
  const uint32_t* StoredAt() const { return recording_ ? appendedStoredAt.data : nullptr; }

  // Whether lines are still compared with the stored values. Comparing
  // pays only where values come back unchanged: once the lines compared
  // show that most do not, the rest of the load appends without it and
  // leaves the search to Settle, as a first load does.
  bool Comparing() const { return comparing_; }
  void Compared(bool same) {
    ++compared_;
    if (same) ++same_;
    if (compared_ >= kTrialLines && same_ * 2 < compared_) comparing_ = false;
  }

  // Lines to compare wait in a batch: a search reads an index slot, then
  // the entry it names, then that entry's key and value, each at a random
  // place; a batch starts those reads for all its lines, stage by stage, so
  // that they overlap instead of following one another.
  bool Batch(const char* key, size_t keyLength, uint32_t hash, int32_t argc, char** argv) {
    size_t valueLength = 0;
    for (int32_t i = 1; i < argc; ++i) valueLength += std::strlen(argv[i]) + (i > 1 ? 1 : 0);
    if (keyLength + valueLength + 2 > kMaxBatchedLine) return false;
    if (batchCount_ == 0) batchText.count = 0;
    __builtin_prefetch(&lookupIndex[hash & lookupMask]);
    const uint32_t at = batchText.count;
    char* p = reinterpret_cast<char*>(
        ArrayReserve(&batchText, keyLength + valueLength + 2, QV_SOURCE, __LINE__));
    std::memcpy(p, key, keyLength + 1);
    p += keyLength + 1;
    for (int32_t i = 1; i < argc; ++i) {
      if (i > 1) *p++ = ' ';
      const size_t n = std::strlen(argv[i]);
      std::memcpy(p, argv[i], n);
      p += n;
    }
    *p = 0;
    batchText.count += static_cast<uint32_t>(keyLength + valueLength + 2);
    batch_[batchCount_++] = {at, static_cast<uint32_t>(keyLength),
                             static_cast<uint32_t>(valueLength), hash};
    if (batchCount_ == kBatchLines) Flush();
    return true;
  }

  // Compares the batched lines, in their order, and appends those that
  // change their key.
  void Flush();

 private:
  static constexpr uint32_t kBatchLines = 16;
  BatchLine batch_[kBatchLines];
  uint32_t batchCount_ = 0;
  static constexpr uint32_t kTrialLines = 64;
  bool comparing_ = true;
  uint32_t compared_ = 0;  // lines compared with a stored value
  uint32_t same_ = 0;      // of which brought the stored value back
  bool replacing_ = false;   // replacedBits holds this load's marks
  bool recording_ = false;   // a stored key was seen: positions go to appendedStoredAt
  uint32_t unrecorded_ = 0;  // appended entries before the first stored key
};

// Whether a stored value is the value that the arguments of a key line
// make: the arguments joined by single spaces.
bool SameValue(const char* stored, int32_t argc, char** argv) {
  if (argc == 2) return std::strcmp(stored, argv[1]) == 0;
  const char* p = stored;
  for (int32_t i = 1; i < argc; ++i) {
    if (i > 1 && *p++ != ' ') return false;
    // strncmp stops at the stored value's end, which may come first.
    const size_t n = std::strlen(argv[i]);
    if (std::strncmp(p, argv[i], n) != 0) return false;
    p += n;
  }
  return *p == 0;
}

void KeyLoad::Flush() {
  if (batchCount_ == 0) return;
  const Entry* data = configEntries.data;
  for (uint32_t k = 0; k < batchCount_; ++k) {
    const Slot slot = lookupIndex[batch_[k].hash & lookupMask];
    if (slot.position != 0) __builtin_prefetch(&data[slot.position - 1]);
  }
  for (uint32_t k = 0; k < batchCount_; ++k) {
    const Slot slot = lookupIndex[batch_[k].hash & lookupMask];
    if (slot.position == 0) continue;
    __builtin_prefetch(data[slot.position - 1].key);
    __builtin_prefetch(data[slot.position - 1].value);  // often the key's next line
  }
  const uint32_t count = batchCount_;
  batchCount_ = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const BatchLine& line = batch_[k];
    const char* key = reinterpret_cast<const char*>(batchText.data) + line.text;
    const char* value = key + line.keyLength + 1;
    const int64_t found = FindSettled(key, line.keyLength, line.hash);
    const uint32_t position = found >= 0 ? static_cast<uint32_t>(found) : kNotStored;
    if (found >= 0 && !Replaced(position)) {
      const bool same = std::strcmp(configEntries.data[position].value, value) == 0;
      Compared(same);
      if (same) continue;
      MarkReplaced(position);
    } else {
      Compared(false);
    }
    Entry e = MakeEntry(key, line.keyLength, line.hash, line.valueLength);
    std::memcpy(e.value, value, line.valueLength + 1);
    ArrayAppend(&configEntries, e);
    Appended(position);
  }
}

int32_t ParseKey(void* arg, const char*, int32_t line, int32_t argc, char** argv) {
  if (argc < 2) {
    QV_THROW(QV_ERR_GENERAL, "parse error line %u: expected 2 arguments, got %u",
             static_cast<uint32_t>(line), static_cast<uint32_t>(argc));
    return 0;
  }
  auto* load = static_cast<KeyLoad*>(arg);
  const size_t keyLength = std::strlen(argv[0]);
  const uint32_t hash = HashKey(argv[0], keyLength);
  // A reload brings back mostly what is stored. A line whose value is the
  // stored one changes nothing: leaving the stored entry in place spares
  // making a copy now and freeing the old one when the entries settle.
  uint32_t position = kNotStored;
  if (load->Comparing() && settledCount != 0) {
    if (!lookupValid) RebuildIndex(0);
    if (load->Batch(argv[0], keyLength, hash, argc, argv)) return 1;
    // A long line is compared on its own, after the lines before it.
    load->Flush();
    const int64_t found = FindSettled(argv[0], keyLength, hash);
    if (found >= 0) position = static_cast<uint32_t>(found);
    if (found >= 0 && !load->Replaced(position)) {
      const bool same = SameValue(configEntries.data[position].value, argc, argv);
      load->Compared(same);
      if (same) return 1;
      load->MarkReplaced(position);
    } else {
      load->Compared(false);
    }
  }
  size_t valueLength = 0;
  for (int32_t i = 1; i < argc; ++i) valueLength += std::strlen(argv[i]) + (i > 1 ? 1 : 0);
  Entry e = MakeEntry(argv[0], keyLength, hash, valueLength);
  char* p = e.value;
  for (int32_t i = 1; i < argc; ++i) {
    if (i > 1) *p++ = ' ';
    const size_t n = std::strlen(argv[i]);
    std::memcpy(p, argv[i], n);
    p += n;
  }
  *p = 0;
  ArrayAppend(&configEntries, e);
  load->Appended(position);
  return 1;
}

int32_t LoadKeys(const char* buffer, size_t length, const char* prefix) {
  Locked locked;
  if (prefix != nullptr) RemovePrefix(prefix);
  Settle();
  const uint32_t noted = configEntries.count;
  KeyLoad load;
  const int32_t result = ReadText(nullptr, buffer, length, 0, ParseKey, &load);
  if (result < 0) {
    DropFrom(noted);
  } else {
    load.Flush();
    Settle(load.StoredAt());
  }
  NoticeChange();
  return result == 0 ? 1 : 0;
}

int32_t LoadFile(const char* path, const char* prefix) {
  // Read rather than mapped, so that a file rewritten in place meanwhile
  // gives its old text, its new text or an error, never a fault.
  sys::FileContents file;
  const bool read = sys::ReadFileContents(nullptr, path, &file);
  if (!read || file.size == 0) {
    if (read) QV_FAIL_SYSTEM(ENODATA);  // nothing to read, but say why
    QV_RETHROW("cannot open configuration file \"%s\"", path);
    return 0;
  }
  const int32_t result = LoadKeys(file.data, file.size, prefix);
  os::ErrorPreserver keep;
  UnAllocate(file.data);
  return result;
}

// ---- merges and enumeration ---------------------------------------------------------------

bool Merge(ConfigMergeProducer producer, void* arg, bool* added) {
  bool changed = false;
  for (;;) {
    const char* key = nullptr;
    const char* value = nullptr;
    const int32_t more = producer(arg, &key, &value);
    if (key == nullptr) break;
    if (ChangeStep(key, value, true, nullptr, added)) changed = true;
    if (more == 0) break;
  }
  return changed;
}

// Applies what a change did: settles added entries, counts the change.
void Finish(bool changed, bool added) {
  if (added) Settle();
  if (changed || added) NoticeChange();
}

int32_t Enumerate(ConfigEnumerateCallback callback, void* arg, const char* prefix) {
  if (callback == nullptr) return 0;
  Settle();
  const size_t prefixLength = prefix == nullptr ? 0 : std::strlen(prefix);
  bool called = false;
  static constexpr const char* kVisited[] = {"@serial", "@count", "@modified"};
  for (const char* name : kVisited) {
    if (std::strncmp(name, prefixLength == 0 ? "" : prefix, prefixLength) != 0) continue;
    char buffer[32];
    called = true;
    if (callback(arg, name, Special(name, std::strlen(name), buffer)) == 0) return 1;
  }
  uint32_t start, count;
  PrefixRange(prefix, &start, &count);
  QV_ASSERT(start + count <= ArrayLength(configEntries));
  for (uint32_t i = start; i < start + count; ++i) {
    // A callback that changes the store breaks its promise; stop at the end
    // of what is left rather than read past it.
    if (i >= configEntries.count) break;
    called = true;
    const Entry& e = configEntries.data[i];
    if (callback(arg, e.key, e.value) == 0) break;
  }
  return called ? 1 : 0;
}

// ---- typed values -------------------------------------------------------------------------------

const char* LookupLocked(const char* key, char* buffer) {
  return key == nullptr ? nullptr : Lookup(key, std::strlen(key), buffer);
}

// The key's value read as a decimal number by parse (one of the library's
// Parse* functions: optional '-' where signed, digits only, range checked),
// or defaultValue when the key is undefined or the value is no such number.
template <typename T>
T GetNumber(const char* key, T defaultValue,
            T (*parse)(const char*, uint32_t, uint32_t, int32_t*)) {
  Locked locked;
  char buffer[32];
  const char* value = LookupLocked(key, buffer);
  if (value == nullptr) return defaultValue;
  const size_t length = std::strlen(value);
  if (length > UINT32_MAX) return defaultValue;
  int32_t error = 0;
  const T n = parse(value, static_cast<uint32_t>(length), 10, &error);
  return error != 0 ? defaultValue : n;
}

bool IsNameByte(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == ':' || c == '[' || c == ']' || c == '@';
}

}  // namespace
}  // namespace qv::config

using namespace qv::config;

// ---- loading --------------------------------------------------------------------------------------

QV_API int32_t LoadConfigurationKeysPrefixed(const char* buffer, uint32_t length,
                                             const char* prefix) {
  return LoadKeys(buffer, length, prefix);
}

QV_API int32_t LoadConfigurationKeys(const char* buffer, uint32_t length) {
  return LoadKeys(buffer, length, nullptr);
}

QV_API int32_t LoadConfigurationFilePrefixed(const char* path, const char* prefix) {
  return LoadFile(path, prefix);
}

QV_API int32_t LoadConfigurationFile(const char* path) { return LoadFile(path, nullptr); }

QV_API int32_t LoadConfigurationFromRegistry(void*, const char*) {
  Locked locked;
  QV_FAIL_SYSTEM(ENOSYS);
  NoticeChange();
  return 0;
}

// ---- reading and changing ----------------------------------------------------------------------

QV_API char* ConfigKeyGetString(const char* key, const char* defaultValue, UByteArray* out) {
  Locked locked;
  char buffer[32];
  const char* value = LookupLocked(key, buffer);
  if (value == nullptr) value = defaultValue;
  if (value == nullptr) return nullptr;
  AppendText(out, value, std::strlen(value));
  return reinterpret_cast<char*>(out->data);
}

QV_API int32_t ConfigKeySetString(const char* key, const char* value, uint32_t replace,
                                  UByteArray* oldValue) {
  if (key == nullptr) return 0;
  Locked locked;
  bool added = false;
  const bool changed = ChangeStep(key, value, replace != 0, oldValue, &added);
  Finish(changed, added);
  return changed ? 1 : 0;
}

QV_API int32_t ConfigKeyAddString(const char* key, const char* value) {
  return ConfigKeySetString(key, value, 0, nullptr);
}

QV_API int32_t ConfigKeyReplaceString(const char* key, const char* value) {
  return ConfigKeySetString(key, value, 1, nullptr);
}

QV_API int32_t ConfigKeyDelete(const char* key) { return ConfigKeySetString(key, nullptr, 1, nullptr); }

QV_API int32_t ConfigKeyRemove(const char* prefix) {
  Locked locked;
  RemovePrefix(prefix);
  NoticeChange();
  return 1;
}

QV_API int32_t ConfigKeyEnumerate(ConfigEnumerateCallback callback, void* arg, const char* prefix) {
  Locked locked;
  return Enumerate(callback, arg, prefix);
}

QV_API int32_t ConfigKeyMerge(ConfigMergeProducer producer, void* arg) {
  if (producer == nullptr) return 0;
  Locked locked;
  bool added = false;
  const bool changed = Merge(producer, arg, &added);
  Finish(changed, added);
  return changed ? 1 : 0;
}

QV_API int32_t ConfigKeyEnumerateAndMerge(ConfigEnumerateCallback callback,
                                          ConfigMergeProducer producer, void* arg,
                                          const char* prefix) {
  Locked locked;
  if (callback != nullptr) Enumerate(callback, arg, prefix);
  if (producer != nullptr) {
    bool added = false;
    const bool changed = Merge(producer, arg, &added);
    Finish(changed, added);
  }
  return 1;
}

QV_API int32_t ConfigKeyRemoveAndMerge(ConfigMergeProducer producer, void* arg,
                                       const char* prefix) {
  Locked locked;
  bool changed = false, added = false;
  if (prefix != nullptr) {
    RemovePrefix(prefix);
    changed = true;
  }
  if (producer != nullptr && Merge(producer, arg, &added)) changed = true;
  Finish(changed, added);
  return changed ? 1 : 0;
}

QV_API int32_t ConfigWaitForChange(uint64_t serial, int32_t timeout) {
  Locked locked;
  ++waiterCount;
  if (timeout <= 0) {
    while (changeSerial == serial) ConditionWait(&configChanged, &configLock);
  } else {
    // Measured on the monotonic clock: a wall-clock step must not cut the
    // wait short or stretch it.
    const uint64_t start = qv::os::MonotonicMilliseconds();
    while (changeSerial == serial) {
      const int64_t remaining =
          int64_t{timeout} - static_cast<int64_t>(qv::os::MonotonicMilliseconds() - start);
      if (remaining <= 0) break;
      ConditionTimedWait(&configChanged, &configLock, static_cast<uint32_t>(remaining));
    }
  }
  --waiterCount;
  return changeSerial != serial ? 1 : 0;
}

// ---- typed getters ----------------------------------------------------------------------------

QV_API int32_t ConfigKeyGetBoolean(const char* key, int32_t defaultValue) {
  Locked locked;
  char buffer[32];
  const char* value = LookupLocked(key, buffer);
  if (value == nullptr) return defaultValue;
  return std::strcmp(value, "true") == 0 ? 1 : 0;
}

QV_API int32_t ConfigKeyGetInt(const char* key, int32_t defaultValue) {
  return GetNumber(key, defaultValue, ParseInt);
}

QV_API uint32_t ConfigKeyGetUInt(const char* key, uint32_t defaultValue) {
  return GetNumber(key, defaultValue, ParseUInt);
}

QV_API int64_t ConfigKeyGetLong(const char* key, int64_t defaultValue) {
  return GetNumber(key, defaultValue, ParseLong);
}

QV_API uint64_t ConfigKeyGetULong(const char* key, uint64_t defaultValue) {
  return GetNumber(key, defaultValue, ParseULong);
}

// ---- variable expansion ---------------------------------------------------------------------------

QV_API int32_t ConfigKeyExpandVariables(const char* text, uint32_t length, UByteArray* out) {
  Locked locked;
  const auto* in = reinterpret_cast<const uint8_t*>(text);
  uint32_t copied = 0;  // text before this position is in out
  uint32_t i = 0;
  int32_t ok = 1;
  while (i < length) {
    if (in[i] == '\\' && length - i >= 3 && in[i + 1] == '$' && in[i + 2] == '{') {
      AppendText(out, text + copied, i - copied);
      copied = i + 1;  // the backslash goes; "${" and what follows stay as they are
      i += 3;
      continue;
    }
    if (in[i] != '$' || length - i < 2 || in[i + 1] != '{') {
      ++i;
      continue;
    }
    AppendText(out, text + copied, i - copied);
    copied = i;
    const uint32_t name = i + 2;
    uint32_t end = name;
    while (end < length && IsNameByte(in[end])) ++end;
    if (end == length || in[end] != '}') {
      QV_THROW(QV_ERR_INVALID, "variable expansion error at character %u", end);
      ok = 0;
      break;
    }
    char buffer[32];
    const char* value = Lookup(text + name, end - name, buffer);
    if (value == nullptr) {
      QV_THROW(QV_ERR_INVALID, "undefined variable %.*s", static_cast<int>(end - name),
               text + name);
      ok = 0;
      break;
    }
    AppendText(out, value, std::strlen(value));
    i = copied = end + 1;
  }
  if (ok) {
    AppendText(out, text + copied, length - copied);
  } else {
    AppendText(out, "", 0);  // the expansion up to the error, terminated
  }
  return ok;
}
