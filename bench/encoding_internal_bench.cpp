// The Base64 kernels and the UTF-8 transcoders at each instruction-set
// level, for 1 MiB.
#include <benchmark/benchmark.h>
#include <qvlib/qvlib.h>

#include <random>
#include <string>
#include <vector>

#include "text/internal.h"

namespace {

// One mebibyte, 1 << 20 = 1,048,576 bytes; each benchmark here reports its throughput against
// input of about this size.
constexpr uint32_t k1MiB = 1 << 20;

// Builds the input once, on the first call, from a fixed seed, so every run and every benchmark
// sees the same bytes and generating them is never timed.
const std::string& RandomMiB() {
  static const std::string data = [] {
    std::string d(k1MiB, '\0');
    std::mt19937_64 rng(42);
    // Each 64-bit draw is cut to its low byte.
    for (auto& c : d) c = static_cast<char>(rng());
    return d;
  }();
  return data;
}

void BM_Encode(benchmark::State& state) {
  // state.range(0) picks the instruction-set level and range(1) goes to Base64Encode as its fourth
  // argument, named lines; a level above Base64BestLevel is skipped rather than run.
  const auto level = static_cast<qv::Base64Level>(state.range(0));
  if (level > qv::Base64BestLevel()) {
    state.SkipWithError("not supported here");
    return;
  }
  // Base64SetLevel returns the level in force before, which is put back after the loop so later
  // benchmarks start from the same setting.
  const qv::Base64Level previous = qv::Base64SetLevel(level);
  UByteArray out = {};
  for (auto _ : state) {
    // Resetting count keeps the array's storage, so only the first iteration pays for growing it.
    out.count = 0;
    Base64Encode(&out, RandomMiB().data(), k1MiB, state.range(1));
    benchmark::DoNotOptimize(out.data);
  }
  qv::Base64SetLevel(previous);
  // Throughput counts the 1 MiB of input per iteration, not the longer encoded text.
  state.SetBytesProcessed(state.iterations() * k1MiB);
  ArrayFree(&out);
}
BENCHMARK(BM_Encode)->ArgNames({"level", "lines"})->ArgsProduct({{0, 1, 2}, {0, 1}});

void BM_Decode(benchmark::State& state) {
  const auto level = static_cast<qv::Base64Level>(state.range(0));
  if (level > qv::Base64BestLevel()) {
    state.SkipWithError("not supported here");
    return;
  }
  UByteArray text = {};
  // The text is encoded before the level is switched and before timing, so only decoding is
  // measured at the chosen level.
  Base64Encode(&text, RandomMiB().data(), k1MiB, state.range(1));
  const qv::Base64Level previous = qv::Base64SetLevel(level);
  UByteArray out = {};
  for (auto _ : state) {
    out.count = 0;
    Base64Decode(&out, reinterpret_cast<char*>(text.data), text.count);
    benchmark::DoNotOptimize(out.data);
  }
  qv::Base64SetLevel(previous);
  state.SetBytesProcessed(state.iterations() * k1MiB);
  ArrayFree(&out);
  ArrayFree(&text);
}
BENCHMARK(BM_Decode)->ArgNames({"level", "lines"})->ArgsProduct({{0, 1, 2}, {0, 1}});

// 1 MiB of Latin, Greek, Cyrillic and Chinese text and emoji.
const std::string& MixedMiB() {
  // Whole phrases picked by a seeded generator are appended until the size reaches at least k1MiB,
  // so the text can pass 1 MiB by up to one phrase and never ends inside a character.
  static const std::string text = [] {
    const char* phrases[] = {
        "The quick brown fox jumps over the lazy dog. ",
        "\xce\x93\xce\xb1\xce\xb6\xce\xad\xce\xb5\xcf\x82 \xce\xba\xce\xb1\xe1\xbd\xb6. ",
        "\xd0\xa1\xd1\x8a\xd0\xb5\xd1\x88\xd1\x8c \xd0\xb6\xd0\xb5 \xd0\xb5\xd1\x89\xd1\x91. ",
        "\xe6\x88\x91\xe8\x83\xbd\xe5\x90\x9e\xe4\xb8\x8b\xe7\x8e\xbb\xe7\x92\x83\xe3\x80\x82",
        "Great work \xf0\x9f\x98\x80\xf0\x9f\x91\x8d see you soon! ",
    };
    std::string t;
    std::mt19937 rng(9);
    while (t.size() < k1MiB) t += phrases[rng() % 5];
    return t;
  }();
  return text;
}

// Conversion 0: UTF-8 to UCS-4, 1: UCS-4 to UTF-8, 2: UCS-4 (as UCS-2
// units, surrogates for the emoji) to UTF-8, 3: that UTF-8 back to UCS-2.
void BM_Transcode(benchmark::State& state) {
  const auto level = static_cast<qv::TranscodeLevel>(state.range(0));
  if (level > qv::TranscodeBestLevel()) {
    state.SkipWithError("not supported here");
    return;
  }
  const std::string& text = MixedMiB();
  UCS4Array values = {};
  // values holds the text's code points: the input of conversion 1 and the source of the UCS-2
  // units below.
  UCS4Encode(&values, text.data(), static_cast<uint32_t>(text.size()));
  std::vector<uint16_t> units;
  for (uint32_t i = 0; i < values.count; ++i) {
    const uint32_t v = values.data[i];
    // Values below 0x10000 take one unit, larger ones a surrogate pair; for v = 0x10400, v -
    // 0x10000 = 0x400 gives high 0xD800 + 1 = 0xD801 and low 0xDC00 + 0 = 0xDC00.
    if (v < 0x10000) {
      units.push_back(static_cast<uint16_t>(v));
    } else {
      units.push_back(static_cast<uint16_t>(0xD800 + ((v - 0x10000) >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + ((v - 0x10000) & 0x3FF)));
    }
  }
  UByteArray pairs = {};
  // pairs is the UTF-8 made from those units, built untimed as the input of conversion 3.
  UCS2Decode(&pairs, units.data(), static_cast<uint32_t>(units.size()));
  // The level is set only after the inputs are prepared, so it applies to the timed conversions
  // alone.
  const qv::TranscodeLevel previous = qv::TranscodeSetLevel(level);
  UCS4Array wide = {};
  UCS2Array narrow = {};
  UByteArray bytes = {};
  for (auto _ : state) {
    wide.count = narrow.count = bytes.count = 0;
    switch (state.range(1)) {
      case 0: UCS4Encode(&wide, text.data(), static_cast<uint32_t>(text.size())); break;
      case 1: UCS4Decode(&bytes, values.data, values.count); break;
      case 2: UCS2Decode(&bytes, units.data(), static_cast<uint32_t>(units.size())); break;
      default: UCS2Encode(&narrow, reinterpret_cast<char*>(pairs.data), pairs.count); break;
    }
    // ClobberMemory makes the compiler treat the written arrays as read, so the conversion is not
    // optimised away.
    benchmark::ClobberMemory();
  }
  qv::TranscodeSetLevel(previous);
  // Every conversion is credited with text.size(), the UTF-8 length, whatever its own input size,
  // so the four figures compare by amount of text.
  state.SetBytesProcessed(state.iterations() * text.size());
  ArrayFree(&values);
  ArrayFree(&pairs);
  ArrayFree(&wide);
  ArrayFree(&narrow);
  ArrayFree(&bytes);
}
BENCHMARK(BM_Transcode)->ArgNames({"level", "conversion"})->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3}});

}  // namespace

BENCHMARK_MAIN();
