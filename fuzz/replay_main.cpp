// Runs a fuzz target over the files of its seed corpus, so that the normal
// test run replays what the fuzzer found worth keeping. Each argument is a
// corpus directory or a single input file; one that is missing, unreadable
// or empty fails the run, since a replay of nothing would pass unseen.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static bool RunFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::string bytes;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.append(buffer, n);
  const bool read = std::ferror(f) == 0;
  std::fclose(f);
  if (!read) return false;
  // A copy of exactly the file's size, so that reads past the end are caught
  // by the sanitizers.
  std::vector<uint8_t> exact(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
  return true;
}

// The inputs replayed from one argument; -1 when one of them cannot be read.
static int Replay(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return RunFile(path) ? 1 : -1;
  int count = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (!RunFile(path + "/" + e->d_name)) {
      std::fprintf(stderr, "cannot read %s/%s\n", path.c_str(), e->d_name);
      count = -1;
      break;
    }
    ++count;
  }
  closedir(d);
  return count;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS-DIRECTORY-OR-FILE...\n", argv[0]);
    return 2;
  }
  int total = 0;
  for (int i = 1; i < argc; ++i) {
    const int count = Replay(argv[i]);
    if (count <= 0) {
      std::fprintf(stderr, "%s: %s\n", argv[i],
                   count == 0 ? "no inputs to replay" : "missing or unreadable");
      return 1;
    }
    total += count;
  }
  std::printf("replayed %d inputs\n", total);
  return 0;
}
