// Formatting into byte arrays and number parsing against the C library.
// Every pair checks that both sides give the same texts and values.
#include <benchmark/benchmark.h>
#include <qvlib/qvlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pair_check.h"

namespace {

// ---- a typical log line ------------------------------------------------------

std::string OurLine(int64_t requests) {
  // The array starts empty; UByteArrayPrintf fills it, and the text is copied out so the array can
  // be freed before returning.
  UByteArray line = {};
  UByteArrayPrintf(&line, "GET /index.html from worker: %I64d requests, %I64d bytes in %.3f s",
                   requests, requests * 4096 + 17, 0.125 + static_cast<double>(requests & 7));
  // The string takes exactly count bytes from data, so it does not depend on a terminating zero
  // byte after the text.
  std::string text(reinterpret_cast<const char*>(line.data), line.count);
  ArrayFree(&line);
  return text;
}

// The C library side of the same line, with %lld for long long. The longest line the check builds
// is 86 characters (for 1 << 40), well inside the 256-byte buffer; snprintf would cut anything
// longer.
std::string TheirLine(long long requests) {
  char line[256];
  std::snprintf(line, sizeof(line), "GET /index.html from worker: %lld requests, %lld bytes in %.3f s",
                requests, requests * 4096 + 17, 0.125 + static_cast<double>(requests & 7));
  return line;
}

bool LinesAgree() {
  // The values exercise the wrap of the seconds: 7 gives 7 & 7 = 7 and "7.125 s", while 8 gives 0
  // and "0.125 s". 1 << 40 gives 4503599627370513 bytes, far beyond 32 bits.
  for (int64_t requests : {0LL, 1LL, 7LL, 8LL, 12345LL, 1LL << 40}) {
    const std::string ours = OurLine(requests), theirs = TheirLine(requests);
    if (ours != theirs) {
      std::string what = ours;
      what.append(" vs ").append(theirs);
      // The first mismatch ends the check, reporting both texts joined by " vs ", and Differ's
      // result becomes the check's result.
      return qvbench::Differ(what);
    }
  }
  return true;
}

void BM_ArrayPrintfLogLine(benchmark::State& state) {
  // The agreement check runs before the timing loop; when it fails the benchmark returns without
  // running any iteration.
  if (!qvbench::SidesAgree(state, LinesAgree)) return;
  UByteArray line = {};
  int64_t requests = 0;
  for (auto _ : state) {
    // count goes back to zero before each pass, while the storage from earlier passes stays
    // allocated until ArrayFree after the loop.
    line.count = 0;
    UByteArrayPrintf(&line, "GET /index.html from worker: %I64d requests, %I64d bytes in %.3f s",
                     requests, requests * 4096 + 17, 0.125 + static_cast<double>(requests & 7));
    benchmark::DoNotOptimize(line.data);
    // requests changes each pass, so every iteration formats different numbers instead of
    // repeating one text.
    ++requests;
  }
  ArrayFree(&line);
}
BENCHMARK(BM_ArrayPrintfLogLine)->Name("Printf log line/qvlib");

void BM_SnprintfLogLine(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, LinesAgree)) return;
  char line[256];
  long long requests = 0;
  for (auto _ : state) {
    // Same format and arguments as the qvlib side, written into a fixed stack buffer that needs no
    // reset between passes.
    std::snprintf(line, sizeof(line),
                  "GET /index.html from worker: %lld requests, %lld bytes in %.3f s", requests,
                  requests * 4096 + 17, 0.125 + static_cast<double>(requests & 7));
    benchmark::DoNotOptimize(line);
    ++requests;
  }
}
BENCHMARK(BM_SnprintfLogLine)->Name("Printf log line/peer");

// ---- integers ------------------------------------------------------------------

const char* const kIntegers[] = {"0",
                                 "7",
                                 "-42",
                                 "65535",
                                 "1234567",
                                 "-99999999",
                                 "2147483647",
                                 "9223372036854775807",
                                 "-9223372036854775808",
                                 "314159265358",
                                 "-1",
                                 "1000000000000"};
// Derived from the table's size: twelve texts, the count the benchmark names state.
constexpr size_t kIntegerCount = sizeof(kIntegers) / sizeof(kIntegers[0]);
// Filled by the ParseLong benchmark before its timing loop, so strlen stays out of the timed
// parse; strtoll needs no lengths, as it scans to the terminating zero.
uint32_t integerLengths[kIntegerCount];

bool IntegersAgree() {
  for (const char* text : kIntegers) {
    int32_t error = 0;
    const int64_t ours = ParseLong(text, static_cast<uint32_t>(std::strlen(text)), 10, &error);
    // A text passes only when ParseLong sets no error and returns the same value as strtoll,
    // including at both 64-bit limits in the table.
    if (error != 0 || ours != std::strtoll(text, nullptr, 10)) {
      return qvbench::Differ(std::string("ParseLong of ") + text);
    }
  }
  return true;
}

void BM_ParseLong(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, IntegersAgree)) return;
  for (size_t i = 0; i < kIntegerCount; ++i) integerLengths[i] = std::strlen(kIntegers[i]);
  int64_t sum = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kIntegerCount; ++i) {
      int32_t error;
      // The results are summed and the sum is handed to DoNotOptimize, so the calls cannot be
      // dropped as unused.
      sum += ParseLong(kIntegers[i], integerLengths[i], 10, &error);
    }
    benchmark::DoNotOptimize(sum);
  }
  // Each iteration parses all 12 texts, so items processed is iterations times 12.
  state.SetItemsProcessed(state.iterations() * kIntegerCount);
}
BENCHMARK(BM_ParseLong)->Name("ParseLong 12 texts/qvlib");

void BM_Strtoll(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, IntegersAgree)) return;
  int64_t sum = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kIntegerCount; ++i) sum += std::strtoll(kIntegers[i], nullptr, 10);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kIntegerCount);
}
BENCHMARK(BM_Strtoll)->Name("ParseLong 12 texts/peer");

// ---- doubles ---------------------------------------------------------------------

const char* const kDoubles[] = {
    "0.5",     "3.14159", "-2.75e-3",          "1500",  "6.02214076e23",          "1e-9",
    "123.456", "-0.001",  "2.718281828459045", "99.99", "1.7976931348623157e308", "0.1"};
constexpr size_t kDoubleCount = sizeof(kDoubles) / sizeof(kDoubles[0]);
uint32_t doubleLengths[kDoubleCount];

// The same double, to the bit.
bool DoublesAgree() {
  for (const char* text : kDoubles) {
    int32_t error = 0;
    const double ours = ParseDouble(text, static_cast<uint32_t>(std::strlen(text)), &error);
    const double theirs = std::strtod(text, nullptr);
    // memcmp compares the bit patterns of the two doubles, which is stricter than ==; 0.0 and
    // -0.0, for instance, are equal under == but differ here.
    if (error != 0 || std::memcmp(&ours, &theirs, sizeof(double)) != 0) {
      return qvbench::Differ(std::string("ParseDouble of ") + text);
    }
  }
  return true;
}

void BM_ParseDouble(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, DoublesAgree)) return;
  // As with the integers, lengths are measured once before timing.
  for (size_t i = 0; i < kDoubleCount; ++i) doubleLengths[i] = std::strlen(kDoubles[i]);
  double sum = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kDoubleCount; ++i) {
      int32_t error;
      sum += ParseDouble(kDoubles[i], doubleLengths[i], &error);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kDoubleCount);
}
BENCHMARK(BM_ParseDouble)->Name("ParseDouble 12 texts/qvlib");

void BM_Strtod(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, DoublesAgree)) return;
  double sum = 0;
  for (auto _ : state) {
    // strtod needs no lengths; otherwise the loop matches the ParseDouble side.
    for (size_t i = 0; i < kDoubleCount; ++i) sum += std::strtod(kDoubles[i], nullptr);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kDoubleCount);
}
BENCHMARK(BM_Strtod)->Name("ParseDouble 12 texts/peer");

}  // namespace

BENCHMARK_MAIN();
