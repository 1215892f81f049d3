// Base64 against OpenSSL's block coder, and UTF-8 <-> UCS-2 against iconv.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <iconv.h>
#include <qvlib/qvlib.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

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

// 1 MiB of UTF-8 mixing Latin, Greek, Cyrillic, Arabic and CJK text.
const std::string& MixedUtf8() {
  static const std::string text = [] {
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
    };
    std::string t;
    std::mt19937 rng(9);
    while (t.size() < k1MiB) t += phrases[rng() % 6];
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

void BM_Base64Encode(benchmark::State& state) {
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

// ---- UTF-8 and UCS-2 ------------------------------------------------------------------

void BM_Utf8ToUcs2(benchmark::State& state) {
  const std::string& text = MixedUtf8();
  UCS2Array out = {};
  for (auto _ : state) {
    out.count = 0;
    benchmark::DoNotOptimize(UCS2Encode(&out, text.data(), static_cast<uint32_t>(text.size())));
  }
  state.SetBytesProcessed(state.iterations() * text.size());
  ArrayFree(&out);
}
BENCHMARK(BM_Utf8ToUcs2)->Name("UTF-8 to UCS-2 1MiB/qvlib");

void Iconv(benchmark::State& state, const char* to, const char* from, const std::string& in,
           size_t outSize) {
  iconv_t cd = iconv_open(to, from);
  std::vector<char> out(outSize);
  for (auto _ : state) {
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(iconv(cd, &src, &srcLeft, &dst, &dstLeft));
    if (srcLeft != 0) state.SkipWithError("iconv stopped early");
  }
  iconv_close(cd);
  state.SetBytesProcessed(state.iterations() * in.size());
}

void BM_Utf8ToUcs2Peer(benchmark::State& state) {
  Iconv(state, "UCS-2LE", "UTF-8", MixedUtf8(), MixedUtf8().size() * 2 + 2);
}
BENCHMARK(BM_Utf8ToUcs2Peer)->Name("UTF-8 to UCS-2 1MiB/peer");

const std::string& MixedUcs2Bytes() {
  static const std::string units = [] {
    UCS2Array u = {};
    UCS2Encode(&u, MixedUtf8().data(), static_cast<uint32_t>(MixedUtf8().size()));
    std::string bytes(reinterpret_cast<char*>(u.data), u.count * 2);
    ArrayFree(&u);
    return bytes;
  }();
  return units;
}

void BM_Ucs2ToUtf8(benchmark::State& state) {
  const std::string& units = MixedUcs2Bytes();
  UByteArray out = {};
  for (auto _ : state) {
    out.count = 0;
    benchmark::DoNotOptimize(UCS2Decode(&out, reinterpret_cast<const uint16_t*>(units.data()),
                                        static_cast<uint32_t>(units.size() / 2)));
  }
  state.SetBytesProcessed(state.iterations() * MixedUtf8().size());
  ArrayFree(&out);
}
BENCHMARK(BM_Ucs2ToUtf8)->Name("UCS-2 to UTF-8 1MiB/qvlib");

void BM_Ucs2ToUtf8Peer(benchmark::State& state) {
  Iconv(state, "UTF-8", "UCS-2LE", MixedUcs2Bytes(), MixedUtf8().size() + 16);
}
BENCHMARK(BM_Ucs2ToUtf8Peer)->Name("UCS-2 to UTF-8 1MiB/peer");

}  // namespace

BENCHMARK_MAIN();
