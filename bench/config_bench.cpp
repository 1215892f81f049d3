// The configuration key store against common peers:
//  - loading a file of 10,000 keys (the store emptied first) against GLib's
//    GKeyFile loading the same keys (created and freed each time);
//  - loading the same file again over a store that holds its keys already
//    (a reload on SIGHUP) against the same GKeyFile load: a program that
//    uses GKeyFile reloads by loading into a fresh object;
//  - reading a stored key's value with 10,000 keys stored against a
//    std::unordered_map<std::string, std::string> look-up, both copying the
//    value out, over the keys in a scrambled order.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <qvlib/qvlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "pair_check.h"

namespace {

constexpr int kKeys = 10000;

// Eight sections and twelve words; Keys picks from them with % 8 and % 12, so those divisors must
// follow these arrays.
const char* const kSections[] = {"server", "database", "cache", "logging", "network",
                                 "storage", "security", "cluster"};
const char* const kWords[] = {"timeout", "port", "path", "size", "limit", "name", "level",
                              "interval", "retries", "enabled", "address", "buffer"};

// keys[i] and values[i] form one pair; both files hold the same pairs, one per line.
struct KeySet {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::string ownPath;   // "key value" lines
  std::string peerPath;  // [settings] and "key=value" lines
};

// mkstemp creates a file with a unique name, which is then renamed to carry the suffix, the unique
// name with .conf or .ini appended; failing to create the file or a short write aborts the run.
std::string Write(const std::string& text, const char* suffix) {
  char name[] = "/tmp/config_bench.XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::abort();
  }
  close(fd);
  const std::string path = std::string(name) + suffix;
  std::rename(name, path.c_str());
  return path;
}

const KeySet& Keys() {
  // Built once from seed 17, so every run and both sides see the same keys; the index at the end
  // of each key makes all 10,000 distinct, and each value is either a number below 100000 or a
  // data path.
  static KeySet* set = [] {
    auto* s = new KeySet;
    std::mt19937 random(17);
    std::string own = "# generated settings\n";
    std::string peer = "# generated settings\n[settings]\n";
    for (int i = 0; i < kKeys; ++i) {
      std::string key = std::string(kSections[random() % 8]) + "." + kWords[random() % 12] + "_" +
                        std::to_string(i);
      std::string value = random() % 2 ? std::to_string(random() % 100000)
                                       : "/var/lib/service/data_" + std::to_string(random());
      own += key + " " + value + "\n";
      peer += key + "=" + value + "\n";
      s->keys.push_back(std::move(key));
      s->values.push_back(std::move(value));
    }
    s->ownPath = Write(own, ".conf");
    s->peerPath = Write(peer, ".ini");
    return s;
  }();
  return *set;
}

// The keys in a fixed scrambled order, so that reads do not walk memory in
// the order it was filled.
std::vector<size_t> Order() {
  // Seed 5 fixes the shuffle, so both get benchmarks walk the keys in the same order.
  std::vector<size_t> order(kKeys);
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  return order;
}

// Both loaders read every key of the two files with the same value.
bool LoadsAgree() {
  const KeySet& set = Keys();
  // The store is emptied before the load and again at the end, so that each benchmark starts from
  // the state it sets up itself.
  ConfigKeyRemove(nullptr);
  if (LoadConfigurationFile(set.ownPath.c_str()) != 1) return qvbench::Differ("qvlib load failed");
  GKeyFile* file = g_key_file_new();
  if (!g_key_file_load_from_file(file, set.peerPath.c_str(), G_KEY_FILE_NONE, nullptr)) {
    g_key_file_free(file);
    return qvbench::Differ("peer load failed");
  }
  // The store must count exactly kKeys; on the peer side, only the presence of the settings
  // group's keys is checked before the per-key comparison.
  bool agree = ConfigKeyGetUInt("@count", 0) == kKeys &&
               g_key_file_get_keys(file, "settings", nullptr, nullptr) != nullptr;
  UByteArray out = {};
  for (int i = 0; agree && i < kKeys; ++i) {
    out.count = 0;
    const char* ours = ConfigKeyGetString(set.keys[i].c_str(), nullptr, &out);
    gchar* theirs = g_key_file_get_value(file, "settings", set.keys[i].c_str(), nullptr);
    // A missing value on either side, or a value unlike the generated one, fails; agree then takes
    // Differ's result, which ends the loop when false.
    if (ours == nullptr || theirs == nullptr || set.values[i] != ours || set.values[i] != theirs) {
      agree = qvbench::Differ("key " + set.keys[i]);
    }
    g_free(theirs);
  }
  ArrayFree(&out);
  g_key_file_free(file);
  ConfigKeyRemove(nullptr);
  return agree;
}

void BM_LoadQvlib(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, LoadsAgree)) return;
  const KeySet& set = Keys();
  for (auto _ : state) {
    // Emptied each iteration, so every timed load inserts all keys into an empty store; the
    // removal is timed along with it.
    ConfigKeyRemove(nullptr);
    if (LoadConfigurationFile(set.ownPath.c_str()) != 1) state.SkipWithError("load failed");
  }
  if (ConfigKeyGetUInt("@count", 0) != kKeys) state.SkipWithError("wrong count");
  ConfigKeyRemove(nullptr);
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_LoadQvlib)->Name("load 10k keys/qvlib")->Unit(benchmark::kMicrosecond);

void BM_LoadPeer(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, LoadsAgree)) return;
  const KeySet& set = Keys();
  for (auto _ : state) {
    GKeyFile* file = g_key_file_new();
    if (!g_key_file_load_from_file(file, set.peerPath.c_str(), G_KEY_FILE_NONE, nullptr)) {
      state.SkipWithError("load failed");
    }
    benchmark::DoNotOptimize(file);
    g_key_file_free(file);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_LoadPeer)->Name("load 10k keys/peer")->Unit(benchmark::kMicrosecond);
// The same peer function is registered again under the reload name, since a GKeyFile program
// reloads by loading into a fresh object.
BENCHMARK(BM_LoadPeer)->Name("reload 10k keys/peer")->Unit(benchmark::kMicrosecond);

void BM_ReloadQvlib(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, LoadsAgree)) return;
  const KeySet& set = Keys();
  ConfigKeyRemove(nullptr);
  // One load before timing, so every timed load finds all 10,000 keys already stored.
  if (LoadConfigurationFile(set.ownPath.c_str()) != 1) state.SkipWithError("load failed");
  for (auto _ : state) {
    if (LoadConfigurationFile(set.ownPath.c_str()) != 1) state.SkipWithError("load failed");
  }
  if (ConfigKeyGetUInt("@count", 0) != kKeys) state.SkipWithError("wrong count");
  ConfigKeyRemove(nullptr);
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_ReloadQvlib)->Name("reload 10k keys/qvlib")->Unit(benchmark::kMicrosecond);

void BM_GetQvlib(benchmark::State& state) {
  const KeySet& set = Keys();
  ConfigKeyRemove(nullptr);
  if (LoadConfigurationFile(set.ownPath.c_str()) != 1) state.SkipWithError("load failed");
  const std::vector<size_t> order = Order();
  std::vector<const char*> keys;
  // The c_str pointers stay valid because the key set is built once and never freed.
  for (size_t i : order) keys.push_back(set.keys[i].c_str());
  UByteArray out = {};
  size_t next = 0;
  for (auto _ : state) {
    out.count = 0;
    benchmark::DoNotOptimize(ConfigKeyGetString(keys[next], nullptr, &out));
    // Wraps to the first key after the last, so reads cycle through the scrambled order.
    if (++next == keys.size()) next = 0;
  }
  // (next + kKeys - 1) % kKeys is the position of the last key read: after 3 iterations next is 3,
  // giving position 2; after exactly 10,000 iterations next is 0, giving 9999.
  if (std::string(reinterpret_cast<char*>(out.data)) != set.values[order[(next + kKeys - 1) % kKeys]]) {
    state.SkipWithError("wrong value");
  }
  ArrayFree(&out);
  ConfigKeyRemove(nullptr);
}
BENCHMARK(BM_GetQvlib)->Name("ConfigKeyGetString, 10k keys/qvlib");

void BM_GetPeer(benchmark::State& state) {
  const KeySet& set = Keys();
  std::unordered_map<std::string, std::string> map;
  // The map is filled before timing; each timed step finds the key and copies its value into one
  // reused string, as the library side copies into its array.
  for (int i = 0; i < kKeys; ++i) map[set.keys[i]] = set.values[i];
  const std::vector<size_t> order = Order();
  std::vector<std::string> keys;
  for (size_t i : order) keys.push_back(set.keys[i]);
  std::string out;
  size_t next = 0;
  for (auto _ : state) {
    auto it = map.find(keys[next]);
    if (it != map.end()) out.assign(it->second);
    benchmark::DoNotOptimize(out.data());
    if (++next == keys.size()) next = 0;
  }
  if (out != set.values[order[(next + kKeys - 1) % kKeys]]) state.SkipWithError("wrong value");
}
BENCHMARK(BM_GetPeer)->Name("ConfigKeyGetString, 10k keys/peer");

}  // namespace

int main(int argc, char** argv) {
  // The library is set up once here, because none of these benchmarks calls QVLibInit; the two
  // generated files are removed after the run.
  QVLibInit(argv[0]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(Keys().ownPath.c_str());
  unlink(Keys().peerPath.c_str());
  return 0;
}
