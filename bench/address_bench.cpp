// Numeric address parsing and printing against inet_pton + inet_ntop; the
// pair checks that both print the same texts.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <qvlib/qvlib.h>

#include <string>

#include "pair_check.h"

namespace {

// Four IPv4 and four IPv6 texts, one of them an IPv4-mapped IPv6 form; both timed loops report 8
// items per iteration, so that figure must follow the length of this array.
const char* const kTexts[] = {"127.0.0.1",       "10.200.30.4",     "255.255.255.255",
                              "192.168.1.100",   "::1",             "2001:db8::8a2e:370:7334",
                              "fe80::1ff:fe23:4567:890a", "::ffff:10.1.2.3"};

// Parses the text into an address and prints it back; if the printed array holds no data, the
// result is an empty string.
std::string OurText(const char* input) {
  IPAddr address;
  UByteArray text{};
  IPAddrSetIP(&address, input);
  IPAddrGetIP(address, &text);
  std::string result = text.data != nullptr ? reinterpret_cast<const char*>(text.data) : "";
  ArrayFree(&text);
  return result;
}

// Tries IPv4 before IPv6, as the peer's timed loop does; when neither parses, the text stays
// empty, so a text that both sides reject still compares equal.
std::string TheirText(const char* input) {
  char text[INET6_ADDRSTRLEN] = "";
  unsigned char bytes[16];
  if (inet_pton(AF_INET, input, bytes) == 1) {
    inet_ntop(AF_INET, bytes, text, sizeof(text));
  } else if (inet_pton(AF_INET6, input, bytes) == 1) {
    inet_ntop(AF_INET6, bytes, text, sizeof(text));
  }
  return text;
}

bool TextsAgree() {
  QVLibInit("address_bench");
  for (const char* input : kTexts) {
    // Each side runs again to build the message, and the first text that differs ends the check
    // with Differ's result.
    if (OurText(input) != TheirText(input)) {
      return qvbench::Differ(std::string(input) + ": " + OurText(input) + " vs " + TheirText(input));
    }
  }
  return true;
}

void SetGetQvlib(benchmark::State& state) {
  QVLibInit("address_bench");
  if (!qvbench::SidesAgree(state, TextsAgree)) return;
  UByteArray text{};
  for (auto _ : state) {
    for (const char* input : kTexts) {
      IPAddr address;
      IPAddrSetIP(&address, input);
      // Only the count is reset, so the same array is printed into every time and freed once after
      // the loop.
      text.count = 0;
      IPAddrGetIP(address, &text);
      benchmark::DoNotOptimize(text.data);
    }
  }
  ArrayFree(&text);
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(SetGetQvlib)->Name("IPAddrSetIP+IPAddrGetIP 8 texts/qvlib");

void SetGetPeer(benchmark::State& state) {
  // TextsAgree calls QVLibInit itself, so the peer needs no call of its own.
  if (!qvbench::SidesAgree(state, TextsAgree)) return;
  char text[INET6_ADDRSTRLEN];
  for (auto _ : state) {
    for (const char* input : kTexts) {
      unsigned char bytes[16];
      if (inet_pton(AF_INET, input, bytes) == 1) {
        inet_ntop(AF_INET, bytes, text, sizeof(text));
      } else {
        inet_pton(AF_INET6, input, bytes);
        inet_ntop(AF_INET6, bytes, text, sizeof(text));
      }
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(SetGetPeer)->Name("IPAddrSetIP+IPAddrGetIP 8 texts/peer");

}  // namespace

BENCHMARK_MAIN();
