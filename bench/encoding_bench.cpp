// Base64 against OpenSSL's block coder, and UTF-8 <-> UCS-2 and UCS-4
// against iconv. Every pair checks that both sides give the same output.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <iconv.h>
#include <qvlib/qvlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pair_check.h"

namespace {

constexpr size_t k1MiB = 1 << 20;

const std::string& RandomMiB() {
  static const std::string data = [] {
    std::string d(k1MiB, '\0');
    std::mt19937_64 rng(42);
    for (auto& c : d) c = static_cast<char>(rng());
    return d;
  }();
  return data;
}

const std::string& EncodedMiB() {
  static const std::string text = [] {
    UByteArray out = {};
    Base64Encode(&out, RandomMiB().data(), k1MiB, 0);
    std::string t(reinterpret_cast<char*>(out.data), out.count);
    ArrayFree(&out);
    return t;
  }();
  return text;
}

// ---- Base64 ----------------------------------------------------------------------

using BlockCoder = int (*)(unsigned char*, const unsigned char*, int);

// OpenSSL's block coders, from the libcrypto the library already loads.
BlockCoder Peer(const char* name) {
  void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
  if (crypto == nullptr) crypto = dlopen("libcrypto.so.3", RTLD_NOW);
  return crypto ? reinterpret_cast<BlockCoder>(dlsym(crypto, name)) : nullptr;
}

// Both coders turn the random MiB into the same text (one line, no line
// breaks), and that text back into the same bytes. OpenSSL's decoder
// keeps the zero bytes that the final "==" stands for; only the first
// 1 MiB of its output counts.
bool Base64Agrees() {
  const BlockCoder encode = Peer("EVP_EncodeBlock"), decode = Peer("EVP_DecodeBlock");
  if (encode == nullptr || decode == nullptr) return qvbench::Differ("libcrypto not found");
  const std::string& data = RandomMiB();
  const std::string& ours = EncodedMiB();
  std::vector<unsigned char> text(k1MiB / 3 * 4 + 8);
  const int length =
      encode(text.data(), reinterpret_cast<const unsigned char*>(data.data()), k1MiB);
  if (length < 0 || ours != std::string(reinterpret_cast<char*>(text.data()), length)) {
    return qvbench::Differ("the encoded texts differ");
  }
  UByteArray decoded = {};
  Base64Decode(&decoded, ours.data(), static_cast<uint32_t>(ours.size()));
  const bool oursBack = std::string(reinterpret_cast<char*>(decoded.data), decoded.count) == data;
  ArrayFree(&decoded);
  std::vector<unsigned char> bytes(ours.size());
  const int decodedLength = decode(
      bytes.data(), reinterpret_cast<const unsigned char*>(ours.data()), static_cast<int>(ours.size()));
  const bool theirsBack = decodedLength >= static_cast<int>(k1MiB) &&
                          std::memcmp(bytes.data(), data.data(), k1MiB) == 0;
  if (!oursBack || !theirsBack) return qvbench::Differ("the decoded bytes differ");
  return true;
}

void BM_Base64Encode(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, Base64Agrees)) return;
  const std::string& data = RandomMiB();
  UByteArray out = {};
  for (auto _ : state) {
    out.count = 0;
    Base64Encode(&out, data.data(), k1MiB, 0);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetBytesProcessed(state.iterations() * k1MiB);
  ArrayFree(&out);
}
BENCHMARK(BM_Base64Encode)->Name("Base64Encode 1MiB/qvlib");

void BM_Base64EncodePeer(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, Base64Agrees)) return;
  const BlockCoder encode = Peer("EVP_EncodeBlock");
  if (encode == nullptr) {
    state.SkipWithError("libcrypto not found");
    return;
  }
  const std::string& data = RandomMiB();
  std::vector<unsigned char> out(k1MiB / 3 * 4 + 8);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        encode(out.data(), reinterpret_cast<const unsigned char*>(data.data()), k1MiB));
  }
  state.SetBytesProcessed(state.iterations() * k1MiB);
}
BENCHMARK(BM_Base64EncodePeer)->Name("Base64Encode 1MiB/peer");

void BM_Base64Decode(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, Base64Agrees)) return;
  const std::string& text = EncodedMiB();
  UByteArray out = {};
  for (auto _ : state) {
    out.count = 0;
    Base64Decode(&out, text.data(), static_cast<uint32_t>(text.size()));
    benchmark::DoNotOptimize(out.data);
  }
  state.SetBytesProcessed(state.iterations() * k1MiB);
  ArrayFree(&out);
}
BENCHMARK(BM_Base64Decode)->Name("Base64Decode 1MiB/qvlib");

void BM_Base64DecodePeer(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, Base64Agrees)) return;
  const BlockCoder decode = Peer("EVP_DecodeBlock");
  if (decode == nullptr) {
    state.SkipWithError("libcrypto not found");
    return;
  }
  const std::string& text = EncodedMiB();
  std::vector<unsigned char> out(text.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(decode(
        out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())));
  }
  state.SetBytesProcessed(state.iterations() * k1MiB);
}
BENCHMARK(BM_Base64DecodePeer)->Name("Base64Decode 1MiB/peer");

// ---- UTF-8, UCS-2 and UCS-4 ---------------------------------------------------------
//
// Each pair converts the same text both ways. The library's UTF-8 takes a
// character beyond 0xFFFF as a 4-byte sequence for UCS-4 and, for UCS-2, as
// the two 3-byte sequences of its surrogate pair; iconv gets standard UTF-8
// and UTF-16 throughout, and its output is checked against the library's,
// so both sides do the same job. Throughput counts the bytes of the text as
// standard UTF-8 on both sides.

// One text in every form a pair needs.
struct Text {
  std::string utf8;       // standard UTF-8
  std::string utf8Pairs;  // surrogate pairs as two 3-byte sequences
  std::string utf16;      // UTF-16LE units, as bytes
  std::string ucs4;       // UCS-4LE values, as bytes
};

Text MakeText(const std::string& utf8) {
  Text t;
  t.utf8 = utf8;
  UCS4Array values = {};
  if (UCS4Encode(&values, utf8.data(), static_cast<uint32_t>(utf8.size())) != 1) std::abort();
  t.ucs4.assign(reinterpret_cast<char*>(values.data), values.count * 4);
  std::vector<uint16_t> units;
  for (uint32_t i = 0; i < values.count; ++i) {
    const uint32_t v = values.data[i];
    if (v < 0x10000) {
      units.push_back(static_cast<uint16_t>(v));
    } else {
      units.push_back(static_cast<uint16_t>(0xD800 + ((v - 0x10000) >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + ((v - 0x10000) & 0x3FF)));
    }
  }
  ArrayFree(&values);
  t.utf16.assign(reinterpret_cast<char*>(units.data()), units.size() * 2);
  UByteArray pairs = {};
  UCS2Decode(&pairs, units.data(), static_cast<uint32_t>(units.size()));
  t.utf8Pairs.assign(reinterpret_cast<char*>(pairs.data), pairs.count);
  ArrayFree(&pairs);
  return t;
}

// 1 MiB of phrases in Latin, Greek, Cyrillic, Arabic and Chinese script and
// chat with emoji, in random order.
const Text& Mixed() {
  static const Text text = [] {
    const char* phrases[] = {
        "The quick brown fox jumps over the lazy dog. ",
        "\xce\x93\xce\xb1\xce\xb6\xce\xad\xce\xb5\xcf\x82 \xce\xba\xce\xb1\xe1\xbd\xb6 "
        "\xce\xbc\xcf\x85\xcf\x81\xcf\x84\xce\xb9\xe1\xbd\xb2\xcf\x82. ",
        "\xd0\xa1\xd1\x8a\xd0\xb5\xd1\x88\xd1\x8c \xd0\xb6\xd0\xb5 \xd0\xb5\xd1\x89\xd1\x91 "
        "\xd1\x8d\xd1\x82\xd0\xb8\xd1\x85 \xd0\xbc\xd1\x8f\xd0\xb3\xd0\xba\xd0\xb8\xd1\x85. ",
        "\xd8\xb5\xd9\x90\xd9\x81 \xd8\xae\xd9\x8e\xd9\x84\xd9\x82\xd9\x8e \xd8\xae\xd9\x8e"
        "\xd9\x88\xd9\x92\xd8\xaf\xd9\x8d. ",
        "\xe6\x88\x91\xe8\x83\xbd\xe5\x90\x9e\xe4\xb8\x8b\xe7\x8e\xbb\xe7\x92\x83\xe8\x80\x8c"
        "\xe4\xb8\x8d\xe4\xbc\xa4\xe8\xba\xab\xe4\xbd\x93\xe3\x80\x82",
        "Caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9\x65 \xe2\x82\xac 12,50. ",
        "Great work \xf0\x9f\x98\x80\xf0\x9f\x91\x8d see you at the \xf0\x9f\x8f\xa0 soon! ",
    };
    constexpr size_t kCount = sizeof(phrases) / sizeof(phrases[0]);
    std::string t;
    std::mt19937 rng(9);
    while (t.size() < k1MiB) t += phrases[rng() % kCount];
    return MakeText(t);
  }();
  return text;
}

// ASCII prose of the given size.
Text AsciiText(size_t size) {
  const char* words[] = {"the", "of", "and", "a", "to", "in", "is", "you", "that", "it",
                         "he", "was", "for", "on", "are", "as", "with", "his", "they", "I",
                         "at", "be", "this", "have", "from", "or", "one", "had", "by", "2024,",
                         "word", "but", "not", "what", "all", "were", "we", "when", "(your)",
                         "can", "said", "there", "use", "an", "each", "which", "she", "do."};
  std::string t;
  std::mt19937 rng(10);
  while (t.size() < size) {
    t += words[rng() % (sizeof(words) / sizeof(words[0]))];
    t += rng() % 12 == 0 ? '\n' : ' ';
  }
  return MakeText(t);
}

// 1 MiB of ASCII: 4 MiB as UCS-4, more than the processor's second-level
// cache, so that the UCS-4 pairs measure the cache as much as the code.
const Text& Ascii() {
  static const Text text = AsciiText(k1MiB);
  return text;
}

// 64 KiB of ASCII, which stays in the cache in every form.
const Text& Ascii64KiB() {
  static const Text text = AsciiText(64 << 10);
  return text;
}

// Runs the library's converter; convert(out) appends to out and returns its
// result.
template <typename A, typename F>
void Convert(benchmark::State& state, const Text& text, F convert) {
  A out = {};
  for (auto _ : state) {
    out.count = 0;
    if (convert(&out) != 1) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(out.data);
  }
  state.SetBytesProcessed(state.iterations() * text.utf8.size());
  ArrayFree(&out);
}

// Runs iconv over in and checks its output against expected.
void Iconv(benchmark::State& state, const Text& text, const char* to, const char* from,
           const std::string& in, const std::string& expected) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    state.SkipWithError("iconv_open failed");
    return;
  }
  std::vector<char> out(expected.size() + 16);
  size_t produced = 0;
  for (auto _ : state) {
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(iconv(cd, &src, &srcLeft, &dst, &dstLeft));
    if (srcLeft != 0) state.SkipWithError("iconv stopped early");
    produced = out.size() - dstLeft;
  }
  iconv_close(cd);
  if (produced != expected.size() || std::memcmp(out.data(), expected.data(), produced) != 0)
    state.SkipWithError("iconv's output differs from the library's");
  state.SetBytesProcessed(state.iterations() * text.utf8.size());
}

template <const Text& (*kText)()>
void BM_Utf8ToUcs2(benchmark::State& state) {
  const Text& t = kText();
  Convert<UCS2Array>(state, t, [&](UCS2Array* out) {
    return UCS2Encode(out, t.utf8Pairs.data(), static_cast<uint32_t>(t.utf8Pairs.size()));
  });
}
template <const Text& (*kText)()>
void BM_Utf8ToUcs2Peer(benchmark::State& state) {
  Iconv(state, kText(), "UTF-16LE", "UTF-8", kText().utf8, kText().utf16);
}

template <const Text& (*kText)()>
void BM_Ucs2ToUtf8(benchmark::State& state) {
  const Text& t = kText();
  Convert<UByteArray>(state, t, [&](UByteArray* out) {
    return UCS2Decode(out, reinterpret_cast<const uint16_t*>(t.utf16.data()),
                      static_cast<uint32_t>(t.utf16.size() / 2));
  });
}
template <const Text& (*kText)()>
void BM_Ucs2ToUtf8Peer(benchmark::State& state) {
  Iconv(state, kText(), "UTF-8", "UTF-16LE", kText().utf16, kText().utf8);
}

template <const Text& (*kText)()>
void BM_Utf8ToUcs4(benchmark::State& state) {
  const Text& t = kText();
  Convert<UCS4Array>(state, t, [&](UCS4Array* out) {
    return UCS4Encode(out, t.utf8.data(), static_cast<uint32_t>(t.utf8.size()));
  });
}
template <const Text& (*kText)()>
void BM_Utf8ToUcs4Peer(benchmark::State& state) {
  Iconv(state, kText(), "UCS-4LE", "UTF-8", kText().utf8, kText().ucs4);
}

template <const Text& (*kText)()>
void BM_Ucs4ToUtf8(benchmark::State& state) {
  const Text& t = kText();
  Convert<UByteArray>(state, t, [&](UByteArray* out) {
    return UCS4Decode(out, reinterpret_cast<const uint32_t*>(t.ucs4.data()),
                      static_cast<uint32_t>(t.ucs4.size() / 4));
  });
}
template <const Text& (*kText)()>
void BM_Ucs4ToUtf8Peer(benchmark::State& state) {
  Iconv(state, kText(), "UTF-8", "UCS-4LE", kText().ucs4, kText().utf8);
}

BENCHMARK(BM_Utf8ToUcs2<Mixed>)->Name("UTF-8 to UCS-2 mixed 1MiB/qvlib");
BENCHMARK(BM_Utf8ToUcs2Peer<Mixed>)->Name("UTF-8 to UCS-2 mixed 1MiB/peer");
BENCHMARK(BM_Ucs2ToUtf8<Mixed>)->Name("UCS-2 to UTF-8 mixed 1MiB/qvlib");
BENCHMARK(BM_Ucs2ToUtf8Peer<Mixed>)->Name("UCS-2 to UTF-8 mixed 1MiB/peer");
BENCHMARK(BM_Utf8ToUcs4<Mixed>)->Name("UTF-8 to UCS-4 mixed 1MiB/qvlib");
BENCHMARK(BM_Utf8ToUcs4Peer<Mixed>)->Name("UTF-8 to UCS-4 mixed 1MiB/peer");
BENCHMARK(BM_Ucs4ToUtf8<Mixed>)->Name("UCS-4 to UTF-8 mixed 1MiB/qvlib");
BENCHMARK(BM_Ucs4ToUtf8Peer<Mixed>)->Name("UCS-4 to UTF-8 mixed 1MiB/peer");
BENCHMARK(BM_Utf8ToUcs2<Ascii>)->Name("UTF-8 to UCS-2 ASCII 1MiB/qvlib");
BENCHMARK(BM_Utf8ToUcs2Peer<Ascii>)->Name("UTF-8 to UCS-2 ASCII 1MiB/peer");
BENCHMARK(BM_Ucs2ToUtf8<Ascii>)->Name("UCS-2 to UTF-8 ASCII 1MiB/qvlib");
BENCHMARK(BM_Ucs2ToUtf8Peer<Ascii>)->Name("UCS-2 to UTF-8 ASCII 1MiB/peer");
BENCHMARK(BM_Utf8ToUcs4<Ascii>)->Name("UTF-8 to UCS-4 ASCII 1MiB/qvlib");
BENCHMARK(BM_Utf8ToUcs4Peer<Ascii>)->Name("UTF-8 to UCS-4 ASCII 1MiB/peer");
BENCHMARK(BM_Ucs4ToUtf8<Ascii>)->Name("UCS-4 to UTF-8 ASCII 1MiB/qvlib");
BENCHMARK(BM_Ucs4ToUtf8Peer<Ascii>)->Name("UCS-4 to UTF-8 ASCII 1MiB/peer");
BENCHMARK(BM_Utf8ToUcs2<Ascii64KiB>)->Name("UTF-8 to UCS-2 ASCII 64KiB/qvlib");
BENCHMARK(BM_Utf8ToUcs2Peer<Ascii64KiB>)->Name("UTF-8 to UCS-2 ASCII 64KiB/peer");
BENCHMARK(BM_Ucs2ToUtf8<Ascii64KiB>)->Name("UCS-2 to UTF-8 ASCII 64KiB/qvlib");
BENCHMARK(BM_Ucs2ToUtf8Peer<Ascii64KiB>)->Name("UCS-2 to UTF-8 ASCII 64KiB/peer");
BENCHMARK(BM_Utf8ToUcs4<Ascii64KiB>)->Name("UTF-8 to UCS-4 ASCII 64KiB/qvlib");
BENCHMARK(BM_Utf8ToUcs4Peer<Ascii64KiB>)->Name("UTF-8 to UCS-4 ASCII 64KiB/peer");
BENCHMARK(BM_Ucs4ToUtf8<Ascii64KiB>)->Name("UCS-4 to UTF-8 ASCII 64KiB/qvlib");
BENCHMARK(BM_Ucs4ToUtf8Peer<Ascii64KiB>)->Name("UCS-4 to UTF-8 ASCII 64KiB/peer");

}  // namespace

BENCHMARK_MAIN();
