// Runs a fuzz target over the files of its seed corpus, so that the normal
// test run replays what the fuzzer found worth keeping.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static bool RunFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::vector<uint8_t> bytes;
  uint8_t buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  // A copy of exactly the file's size, so that reads past the end are caught
  // by the sanitizers.
  std::vector<uint8_t> exact(bytes);
  LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
  return true;
}

int main(int argc, char** argv) {
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    std::string dir = argv[i];
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
      if (RunFile(dir)) ++count;
      continue;
    }
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (RunFile(dir + "/" + e->d_name)) ++count;
    }
    closedir(d);
  }
  std::printf("replayed %d inputs\n", count);
  return 0;
}
