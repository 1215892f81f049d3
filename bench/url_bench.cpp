// URL parsing against libcurl's URL API on the same 100,000 generated URLs
// of the kinds a crawler meets (mixed-case hosts, ports, dot segments,
// escapes, queries, fragments, default documents); the parse with the
// normal form and the fingerprint, which libcurl has no counterpart for,
// on its own; and the pool's steady state: parsing into recycled records
// must allocate nothing, which the benchmark checks by counting the heap
// calls.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <qvlib/qvlib.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "pair_check.h"

// Every heap call of the process is counted (the library's arrays grow
// through malloc and realloc).
extern "C" {
// These are glibc's own allocation entry points. The replacements below forward to them rather
// than to malloc, which would reach the replacement again.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}
// Relaxed ordering suffices because the counter is only read as a total; it is atomic because any
// thread may allocate.
static std::atomic<long> allocations{0};
// Defining malloc, calloc and realloc here replaces them for the whole process, libcurl and qvlib
// included. free is not replaced, so only calls that obtain or resize memory are counted.
extern "C" void* malloc(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}

namespace {

constexpr size_t kCount = 100000;

// Path and host words; mixed-case entries such as Maps give paths with upper-case letters.
const char* const kWords[] = {
    "news",   "shop",  "blog",  "static", "images", "api",    "docs",  "search", "mail",
    "video",  "cdn",   "login", "en",     "fr",     "media",  "forum", "wiki",   "store",
    "Maps",   "Cloud", "data",  "assets", "article", "2023",  "v2",    "user",   "product"};
// my_site puts an underscore into a host name.
const char* const kDomains[] = {"example", "acme-corp", "globalnews", "my_site", "bigshop",
                                "university", "weather", "travel-guide", "photos", "startup"};
const char* const kTlds[] = {"com", "org", "net", "co.uk", "de", "fr", "io", "info"};
// The empty entry leaves the path ending in a slash, the default-document case.
const char* const kFiles[] = {"index.html", "page.php", "article.html", "Default.asp",
                              "photo.jpg", "",          "list",         "index.htm"};

template <size_t N>
const char* Pick(std::mt19937& random, const char* const (&items)[N]) {
  // random() % N picks an entry, with N taken from the array's size by the template.
  return items[random() % N];
}

std::string MakeUrl(std::mt19937& random) {
  std::string url;
  // Scheme, out of 100: 60 http, 35 https, 3 upper-case HTTP and 2 ftp.
  const uint32_t kind = random() % 100;
  url += kind < 60 ? "http://" : kind < 95 ? "https://" : kind < 98 ? "HTTP://" : "ftp://";
  // About one URL in 50 carries user information.
  if (random() % 50 == 0) url += "user:pass@";
  // One in 40 gets a dotted IPv4 host of four numbers from 0 to 255; the rest get a name.
  if (random() % 40 == 0) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) url += '.';
      url += std::to_string(random() % 256);
    }
  } else {
    // Two in three names start with www, a quarter of those in upper case; one in three adds a
    // word as a subdomain.
    if (random() % 3 != 0) url += random() % 4 == 0 ? "WWW." : "www.";
    if (random() % 3 == 0) {
      url += Pick(random, kWords);
      url += '.';
    }
    url += Pick(random, kDomains);
    url += ".";
    url += Pick(random, kTlds);
  }
  // One in 15 gets a port from 1024 to 61023; of the rest, one in 25 names the default port 80
  // explicitly.
  if (random() % 15 == 0) {
    url += ':';
    url += std::to_string(1024 + random() % 60000);
  }
  else if (random() % 25 == 0) url += ":80";
  // Up to four directory segments. Each is "." or ".." with odds of 1 in 40 apiece, otherwise a
  // word that may carry an escaped space or a tilde and a number.
  const uint32_t depth = random() % 5;
  for (uint32_t i = 0; i < depth; ++i) {
    url += "/";
    const uint32_t special = random() % 40;
    if (special == 0) {
      url += ".";
    } else if (special == 1) {
      url += "..";
    } else {
      url += Pick(random, kWords);
      if (random() % 10 == 0) {
        url += "%20";
        url += Pick(random, kWords);
      }
      if (random() % 20 == 0) {
        url += '~';
        url += std::to_string(random() % 100);
      }
    }
  }
  // Every path ends with a slash and a file name, which may be empty.
  url += "/";
  url += Pick(random, kFiles);
  // One URL in three gets a query of one to three parameters, and one in ten of those gets a
  // trailing &.
  if (random() % 3 == 0) {
    const uint32_t parameters = 1 + random() % 3;
    for (uint32_t i = 0; i < parameters; ++i) {
      url += i == 0 ? "?" : "&";
      url += Pick(random, kWords);
      url += "=";
      url += std::to_string(random() % 100000);
    }
    if (random() % 10 == 0) url += "&";
  }
  if (random() % 8 == 0) {
    url += '#';
    url += Pick(random, kWords);
  }
  return url;
}

const std::vector<std::string>& Urls() {
  static const std::vector<std::string> urls = [] {
    // The fixed seed makes the same 100,000 URLs on every run. The static is built on first use
    // and shared by all benchmarks, so generation stays outside the timed loops.
    std::mt19937 random(18);
    std::vector<std::string> v;
    v.reserve(kCount);
    for (size_t i = 0; i < kCount; ++i) v.push_back(MakeUrl(random));
    return v;
  }();
  return urls;
}

// Both parsers must accept every text, and find the same host (the
// library's in lower case) and port in it, before their speeds mean
// anything.
bool ParsersAgree() {
  // One record on each side is reused for all texts.
  URL url;
  URLInit(&url);
  CURLU* handle = curl_url();
  bool ok = true;
  for (const std::string& text : Urls()) {
    // A return of 1 from URLParse is taken as acceptance.
    if (URLParse(text.c_str(), &url, nullptr, 1) != 1) {
      ok = qvbench::Differ("qvlib refuses " + text);
    } else if (curl_url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
               CURLUE_OK) {
      ok = qvbench::Differ("libcurl refuses " + text);
    } else {
      char* host = nullptr;
      char* port = nullptr;
      curl_url_get(handle, CURLUPART_HOST, &host, 0);
      curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
      std::string theirs = host != nullptr ? host : "";
      for (char& c : theirs) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::string ours =
          url.u_host.data != nullptr ? reinterpret_cast<const char*>(url.u_host.data) : "";
      // A missing port text from libcurl counts as a mismatch.
      if (ours != theirs || port == nullptr || std::to_string(url.u_port) != port) {
        ok = qvbench::Differ("host or port of " + text + ": " + ours + ":" +
                             std::to_string(url.u_port) + " vs " + theirs + ":" +
                             (port != nullptr ? port : "none"));
      }
      curl_free(host);
      curl_free(port);
    }
    // The loop stops at the first failing text; the handle and record are still released below.
    if (!ok) break;
  }
  curl_url_cleanup(handle);
  URLFree(&url);
  return ok;
}

// The pair: a parse into a record on each side (libcurl's also removes dot
// segments and lower-cases the scheme as it parses).
void BM_Parse(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, ParsersAgree)) return;
  const std::vector<std::string>& urls = Urls();
  URL url;
  URLInit(&url);
  long failures = 0;
  for (auto _ : state) {
    // Failures are counted and the count is kept live, so the parse calls stay in the timed loop.
    for (const std::string& text : urls) failures += URLParse(text.c_str(), &url, nullptr, 1) != 1;
  }
  benchmark::DoNotOptimize(failures);
  URLFree(&url);
  // Items processed is iterations times 100,000.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * urls.size()));
}
BENCHMARK(BM_Parse)->Name("URLParse 100k URLs/qvlib")->Unit(benchmark::kMillisecond);

void BM_CurlUrlSet(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, ParsersAgree)) return;
  const std::vector<std::string>& urls = Urls();
  CURLU* handle = curl_url();
  long failures = 0;
  for (auto _ : state) {
    for (const std::string& text : urls) {
      failures += curl_url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                  CURLUE_OK;
    }
  }
  benchmark::DoNotOptimize(failures);
  curl_url_cleanup(handle);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * urls.size()));
}
BENCHMARK(BM_CurlUrlSet)->Name("URLParse 100k URLs/peer")->Unit(benchmark::kMillisecond);

void BM_ParseNormalizeFingerprint(benchmark::State& state) {
  const std::vector<std::string>& urls = Urls();
  URL url, normal;
  URLInit(&url);
  URLInit(&normal);
  uint64_t sum = 0;
  for (auto _ : state) {
    for (const std::string& text : urls) {
      URLParse(text.c_str(), &url, nullptr, 1);
      // URLNormalize2 builds the normal form of url into normal, which is then fingerprinted.
      URLNormalize2(&normal, &url, 1);
      sum += URLFingerprint(&normal, 0);
    }
  }
  benchmark::DoNotOptimize(sum);
  URLFree(&url);
  URLFree(&normal);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * urls.size()));
}
BENCHMARK(BM_ParseNormalizeFingerprint)
    ->Name("URLParse+URLNormalize2+URLFingerprint 100k URLs")
    ->Unit(benchmark::kMillisecond);

// The goal figure: parse and full normalisation alone.
void BM_ParseNormalize(benchmark::State& state) {
  const std::vector<std::string>& urls = Urls();
  URL url, normal;
  URLInit(&url);
  URLInit(&normal);
  for (auto _ : state) {
    for (const std::string& text : urls) {
      URLParse(text.c_str(), &url, nullptr, 1);
      URLNormalize2(&normal, &url, 1);
    }
    benchmark::DoNotOptimize(normal.u_path.data);
  }
  URLFree(&url);
  URLFree(&normal);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * urls.size()));
  // kIsRate combined with kInvert turns the URL count into time per URL, reported beside the
  // total.
  state.counters["time_per_url"] = benchmark::Counter(
      static_cast<double>(state.iterations() * urls.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseNormalize)->Name("URLParse+URLNormalize2 100k URLs")->Unit(benchmark::kMillisecond);

// Records from the pool: after one warm-up pass, acquiring, parsing,
// fingerprinting with normalisation and releasing allocate nothing.
void BM_PoolSteadyState(benchmark::State& state) {
  const std::vector<std::string>& urls = Urls();
  // The warm-up pass fills the pool and grows the records' arrays, so the timed passes can reuse
  // them.
  for (const std::string& text : urls) {
    URL* url = URLAcquire();
    URLParse(text.c_str(), url, nullptr, 1);
    benchmark::DoNotOptimize(URLFingerprint(url, 1));
    URLRelease(url);
  }
  long counted = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    // Allocations are counted only across the timed passes, by reading the counter before and
    // after each pass.
    const long before = allocations.load(std::memory_order_relaxed);
    for (const std::string& text : urls) {
      URL* url = URLAcquire();
      URLParse(text.c_str(), url, nullptr, 1);
      sum += URLFingerprint(url, 1);
      URLRelease(url);
    }
    counted += allocations.load(std::memory_order_relaxed) - before;
  }
  benchmark::DoNotOptimize(sum);
  state.counters["allocations"] = static_cast<double>(counted);
  // The count is reported either way, and any allocation marks the run as an error.
  if (counted != 0) state.SkipWithError("the steady state allocates");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * urls.size()));
}
BENCHMARK(BM_PoolSteadyState)
    ->Name("URLAcquire+URLParse+URLFingerprint(normalised)+URLRelease 100k URLs")
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A hand-written main brackets the benchmarks with curl_global_init and curl_global_cleanup,
  // before any curl handle exists and after the last one is freed.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
