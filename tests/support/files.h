// Scratch directories, whole-file reads and writes, listings and descriptor counts for the file tests.
//
//   dir_ = MakeScratchDir("file_test");      // a fresh /tmp/file_test.XXXXXX
//   ASSERT_TRUE(WriteWholeFile(dir_ + "/a", "text"));
//   EXPECT_EQ(ReadWholeFile(dir_ + "/a"), "text");
//   RemoveTree(dir_);
#ifndef QVLIB_TESTS_SUPPORT_FILES_H
#define QVLIB_TESTS_SUPPORT_FILES_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace qvtest {

// A new directory /tmp/<prefix>.XXXXXX; empty when none could be made.
inline std::string MakeScratchDir(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + ".XXXXXX";
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Removes a directory and everything in it, links as links; errors ignored.
inline void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// The whole file, or "<missing>" when it cannot be opened.
inline std::string ReadWholeFile(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return "<missing>";
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
  fclose(f);
  return text;
}

// Creates or replaces the file with text.
inline ::testing::AssertionResult WriteWholeFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return ::testing::AssertionFailure() << "cannot create " << path;
  const bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
  if (fclose(f) != 0 || !written) return ::testing::AssertionFailure() << "cannot write " << path;
  return ::testing::AssertionSuccess();
}

// The names in a directory, sorted.
inline std::vector<std::string> ListDirectory(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// How many descriptors the process has open, to show that a call leaks none.
inline int OpenDescriptorCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

}  // namespace qvtest

#endif  // QVLIB_TESTS_SUPPORT_FILES_H
