// The library's array sort.
//
// It belongs to the thread library's source name, like the pools it once
// shared a file with, but needs nothing of the thread subsystem.
#define QV_SOURCE "qvlib/qvthread"
#include "callsite.h"

#include <qvlib/pool.h>

#include <cstdint>
#include <cstring>

namespace qv {
namespace {

// ---- QSort ------------------------------------------------------------------
//
// A quicksort in the Bentley-McIlroy manner: median-of-three (ninther above
// 40 elements) pivot, a three-way partition that gathers the keys equal to
// the pivot and keeps them out of further recursion, and insertion for small
// or already ordered ranges. The exchange strategy is a template parameter so
// that the common element sizes get a single inlined move.

// Exchanges length bytes at a and b (disjoint or identical) in 8-byte pieces
// where possible; memcpy keeps unaligned elements well defined.
inline void SwapBytes(char* a, char* b, uint64_t length) {
  while (length >= 8) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    std::memcpy(a, &y, 8);
    std::memcpy(b, &x, 8);
    a += 8;
    b += 8;
    length -= 8;
  }
  if (length >= 4) {
    uint32_t x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    std::memcpy(a, &y, 4);
    std::memcpy(b, &x, 4);
    a += 4;
    b += 4;
    length -= 4;
  }
  while (length-- > 0) {
    char c = *a;
    *a++ = *b;
    *b++ = c;
  }
}

// Elements may be of any type, so they are moved as bytes (memcpy compiles
// to one load and store per side).
template <typename Word>
struct WordSwap {
  static void Swap(char* a, char* b, uint64_t) {
    Word x, y;
    std::memcpy(&x, a, sizeof(Word));
    std::memcpy(&y, b, sizeof(Word));
    std::memcpy(a, &y, sizeof(Word));
    std::memcpy(b, &x, sizeof(Word));
  }
};

struct AnySwap {
  static void Swap(char* a, char* b, uint64_t size) { SwapBytes(a, b, size); }
};

template <typename Exchange>
class Sorter {
 public:
  Sorter(uint64_t size, QSortCompare compare, void* argument)
      : size_(size), compare_(compare), argument_(argument) {}

  void Sort(char* base, uint64_t n) {
    for (;;) {
      if (n < 7) {
        Insertion(base, n);
        return;
      }
      Exchange::Swap(base, Pivot(base, n), size_);

      bool swapped = false;
      char* pa = base + size_;
      char* pb = pa;
      char* pc = base + (n - 1) * size_;
      char* pd = pc;
      for (;;) {
        int32_t r;
        while (pb <= pc && (r = Compare(pb, base)) <= 0) {
          if (r == 0) {
            swapped = true;
            Exchange::Swap(pa, pb, size_);
            pa += size_;
          }
          pb += size_;
        }
        while (pb <= pc && (r = Compare(pc, base)) >= 0) {
          if (r == 0) {
            swapped = true;
            Exchange::Swap(pc, pd, size_);
            pd -= size_;
          }
          pc -= size_;
        }
        if (pb > pc) break;
        if (pb == pc) {
          // Only a comparison that changed its answer stops both scans on
          // one element (greater going up, less coming down). Exchanging it
          // with itself and stepping both pointers past it would count it
          // on both sides, and the exchanges below would then overlap and
          // duplicate elements; it joins the lesser side instead, so that
          // pb - pc is one element as after every consistent partition.
          swapped = true;
          pb += size_;
          break;
        }
        Exchange::Swap(pb, pc, size_);
        swapped = true;
        pb += size_;
        pc -= size_;
      }
      // Nothing moved: the range is probably in order already, and
      // insertion finishes an ordered range in n - 1 comparisons.
      if (!swapped && n < 64) {
        Insertion(base, n);
        return;
      }

      // Bring the equal keys kept at both ends into the middle.
      char* end = base + n * size_;
      uint64_t r = Min(static_cast<uint64_t>(pa - base), static_cast<uint64_t>(pb - pa));
      SwapBytes(base, pb - r, r);
      r = Min(static_cast<uint64_t>(pd - pc), static_cast<uint64_t>(end - pd) - size_);
      SwapBytes(pb, end - r, r);

      // Recurse into the smaller side and loop on the larger one, so that
      // the stack depth stays logarithmic whatever the input.
      uint64_t less = static_cast<uint64_t>(pb - pa);
      uint64_t greater = static_cast<uint64_t>(pd - pc);
      char* greaterBase = end - greater;
      if (less > size_ && greater > size_) {
        if (less <= greater) {
          Sort(base, less / size_);
          base = greaterBase;
          n = greater / size_;
        } else {
          Sort(greaterBase, greater / size_);
          n = less / size_;
        }
      } else if (less > size_) {
        n = less / size_;
      } else if (greater > size_) {
        base = greaterBase;
        n = greater / size_;
      } else {
        return;
      }
    }
  }

 private:
  int32_t Compare(const char* a, const char* b) const { return compare_(a, b, argument_); }

  static uint64_t Min(uint64_t a, uint64_t b) { return a < b ? a : b; }

  char* Median3(char* a, char* b, char* c) const {
    if (Compare(a, b) < 0) {
      if (Compare(b, c) < 0) return b;
      return Compare(a, c) < 0 ? c : a;
    }
    if (Compare(b, c) > 0) return b;
    return Compare(a, c) < 0 ? a : c;
  }

  char* Pivot(char* base, uint64_t n) const {
    char* pm = base + (n / 2) * size_;
    if (n == 7) return pm;
    char* pl = base;
    char* pn = base + (n - 1) * size_;
    if (n > 40) {
      uint64_t d = (n / 8) * size_;
      pl = Median3(pl, pl + d, pl + 2 * d);
      pm = Median3(pm - d, pm, pm + d);
      pn = Median3(pn - 2 * d, pn - d, pn);
    }
    return Median3(pl, pm, pn);
  }

  void Insertion(char* base, uint64_t n) const {
    char* end = base + n * size_;
    for (char* pm = base + size_; pm < end; pm += size_) {
      for (char* pl = pm; pl > base && Compare(pl - size_, pl) > 0; pl -= size_) {
        Exchange::Swap(pl, pl - size_, size_);
      }
    }
  }

  uint64_t size_;
  QSortCompare compare_;
  void* argument_;
};

template <typename Exchange>
void SortWith(void* base, uint64_t n, uint64_t size, QSortCompare compare, void* argument) {
  Sorter<Exchange>(size, compare, argument).Sort(static_cast<char*>(base), n);
}

}  // namespace
}  // namespace qv

extern "C" {

QV_API void QSort(void* base, uint64_t n, uint64_t size, QSortCompare compare, void* argument) {
  if (n < 2 || size == 0) return;
  if (base == nullptr || compare == nullptr) {
    QV_THROW(QV_ERR_INVALID, "Null argument");
    return;
  }
  if (n > UINTPTR_MAX / size) {
    QV_THROW(QV_ERR_INVALID, "array too large: %I64u elements of %I64u bytes",
             static_cast<unsigned long long>(n), static_cast<unsigned long long>(size));
    return;
  }
  auto address = reinterpret_cast<uintptr_t>(base);
  if (size == 4 && address % 4 == 0) {
    qv::SortWith<qv::WordSwap<uint32_t>>(base, n, size, compare, argument);
  } else if (size == 8 && address % 8 == 0) {
    qv::SortWith<qv::WordSwap<uint64_t>>(base, n, size, compare, argument);
  } else {
    qv::SortWith<qv::AnySwap>(base, n, size, compare, argument);
  }
}

}  // extern "C"
