// Directory removal under faults injected through the Linux layer's
// system-call table: a delete that fails in the middle of a tree stops the
// removal with the error reported, and leaves a tree that a second removal
// finishes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "os/os.h"

#include "support/files.h"

namespace {

namespace fs = std::filesystem;

// The entry name whose removal fails, the kind of removal, and the error.
std::string faultName;
std::atomic<int> faultFlags{0};
std::atomic<int> faultError{0};
std::atomic<int> faultHits{0};

int FailingUnlinkAt(int directory, const char* name, int flags) {
  if (faultName == name && flags == faultFlags.load()) {
    faultHits.fetch_add(1);
    errno = faultError.load();
    return -1;
  }
  return ::unlinkat(directory, name, flags);
}

std::vector<std::string> messages;
void CaptureMessage(const char*, uint32_t, int32_t level, int32_t append, const char* format,
                    va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof(text), format, args);
  messages.push_back(std::to_string(level) + ":" + text + (append ? ": +" : ""));
}

class RemovalFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qvtest::MakeScratchDir("directory_internal_test");
    ASSERT_FALSE(dir_.empty());
    // A tree with files and directories at several depths.
    for (const char* d : {"top", "top/a", "top/a/deep", "top/b"}) {
      ASSERT_EQ(mkdir(Path(d).c_str(), 0700), 0);
    }
    for (const char* f : {"top/1", "top/2", "top/a/3", "top/a/deep/victim", "top/a/deep/4",
                          "top/b/5", "outside"}) {
      ASSERT_TRUE(qvtest::WriteWholeFile(Path(f), f));
    }
    calls_ = qv::os::kSystemCalls;
    calls_.unlinkat = FailingUnlinkAt;
    faultHits = 0;
    messages.clear();
  }
  void TearDown() override {
    qv::os::ReplaceSystemCalls(nullptr);
    QVSetMessageHandler(nullptr);
    qvtest::RemoveTree(dir_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Every entry left below top, as paths relative to it.
  std::vector<std::string> Remaining() const {
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(Path("top"))) {
      left.push_back(fs::relative(e.path(), Path("top")).string());
    }
    std::sort(left.begin(), left.end());
    return left;
  }

  void Fail(const char* name, int flags, int error) {
    faultName = name;
    faultFlags = flags;
    faultError = error;
    qv::os::ReplaceSystemCalls(&calls_);
  }

  std::string dir_;
  qv::os::SystemCalls calls_{};
};

TEST_F(RemovalFaultTest, AFailedFileDeleteStopsTheRemoval) {
  Fail("victim", 0, EACCES);
  QVSetMessageHandler(CaptureMessage);
  errno = 0;
  EXPECT_EQ(DirectoryRemoveContents(Path("top").c_str()), 0);
  EXPECT_EQ(errno, -1);
  EXPECT_EQ(QVGetPlatformError(), static_cast<uint32_t>(EACCES));
  EXPECT_EQ(faultHits.load(), 1) << "the walk stops at the failure";
  QVSetMessageHandler(nullptr);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "1:Unlink failed " + Path("top/a/deep/victim") + " " +
                             std::strerror(EACCES));

  // The file and the directories that hold it are intact; whatever else
  // is left is whole (files keep their content, directories are still
  // directories), and nothing outside the tree was touched.
  EXPECT_EQ(qvtest::ReadWholeFile(Path("top/a/deep/victim")), "top/a/deep/victim");
  EXPECT_TRUE(fs::is_directory(Path("top/a/deep")));
  for (const std::string& left : Remaining()) {
    const std::string full = Path("top/" + left);
    if (fs::is_regular_file(full)) {
      EXPECT_EQ(qvtest::ReadWholeFile(full), "top/" + left);
    } else {
      EXPECT_TRUE(fs::is_directory(full)) << left;
    }
  }
  EXPECT_TRUE(fs::exists(Path("outside")));

  // Once the fault is gone a second removal finishes the job.
  qv::os::ReplaceSystemCalls(nullptr);
  EXPECT_EQ(DirectoryRemoveContents(Path("top").c_str()), 1);
  EXPECT_TRUE(Remaining().empty());
  EXPECT_TRUE(fs::is_directory(Path("top")));
}

TEST_F(RemovalFaultTest, AFailedDirectoryRemovalKeepsTheEmptiedDirectory) {
  Fail("deep", AT_REMOVEDIR, EBUSY);
  errno = 0;
  EXPECT_EQ(DirectoryRemoveContents(Path("top").c_str()), 0);
  EXPECT_EQ(errno, EBUSY) << "a directory's failure is the run-time error itself";
  EXPECT_TRUE(fs::is_directory(Path("top/a/deep")));
  EXPECT_TRUE(fs::is_empty(Path("top/a/deep"))) << "emptied before its removal";
  qv::os::ReplaceSystemCalls(nullptr);
  EXPECT_EQ(DirectoryRemoveContents(Path("top").c_str()), 1);
  EXPECT_TRUE(Remaining().empty());
}

TEST_F(RemovalFaultTest, AFailedDeleteStopsTheRemovalOfFiles) {
  Fail("2", 0, EROFS);
  errno = 0;
  EXPECT_EQ(DirectoryRemoveFiles(Path("top").c_str()), 0);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(qvtest::ReadWholeFile(Path("top/2")), "top/2");
  EXPECT_TRUE(fs::is_directory(Path("top/a")));
  qv::os::ReplaceSystemCalls(nullptr);
  EXPECT_EQ(DirectoryRemoveFiles(Path("top").c_str()), 1);
  EXPECT_EQ(Remaining(), (std::vector<std::string>{"a", "a/3", "a/deep", "a/deep/4",
                                                   "a/deep/victim", "b", "b/5"}));
}

}  // namespace
