// Directories and paths: directory chains (roots and separators), walks
// with full and bare names in UTF-8 and UCS-2 (names that are not UTF-8 on
// disk round-trip), removal that never leaves the tree through a symbolic
// link, path resolution and the searches along path lists.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <qvlib/qvlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using qvtest::RunInChild;

// Fixture for the directory, path, lock-file and status tests. Each test works only inside its own
// scratch directory, so tests cannot see one another's entries.
class DirectoryTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, ahead of every SetUp, so each library call below
  // finds the library already set up.
  static void SetUpTestSuite() { QVLibInit("/usr/bin/directory_test"); }

  // A fresh scratch directory per test, and a cleared library error, so an error left by an
  // earlier test cannot satisfy a later check.
  void SetUp() override {
    dir_ = qvtest::MakeScratchDir("directory_test");
    ASSERT_FALSE(dir_.empty());
    QVErrorClear();
  }
  // Removes the whole scratch tree, including the links, fifos and read-only files that the tests
  // leave behind.
  void TearDown() override { qvtest::RemoveTree(dir_); }

  // Joins with exactly one '/' and no normalisation, so a name with separators such as "a/b" gives
  // a nested path and "sub/" keeps its trailing separator.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Creates or truncates to an empty file. The ASSERT ends only this helper, not the calling test.
  static void Touch(const std::string& path) { ASSERT_TRUE(qvtest::WriteWholeFile(path, "")); }

  // Uses symlink_status so that a link to a directory does not count; only a real directory
  // passes.
  static bool IsDir(const std::string& path) { return fs::is_directory(fs::symlink_status(path)); }

  std::string dir_;
};

// Collects what a walk hands its callback.
struct Names {
  // Every name the walk delivered, in delivery order.
  std::vector<std::string> names;
  // A negative value means the callback never asks the walk to stop.
  int stopAfter = -1;  // callback result 0 once this many were seen
};

// Appends the name first, then compares the new count with stopAfter. With stopAfter = 1 the first
// call pushes the size to 1, and 1 < 1 is false, so it returns 0 after exactly one name. With -1
// it always returns 1.
int32_t Collect(const char* name, void* argument) {
  // The argument must point to a Names; the walks hand it back untouched.
  auto* names = static_cast<Names*>(argument);
  names->names.emplace_back(name);
  return names->stopAfter < 0 || static_cast<int>(names->names.size()) < names->stopAfter;
}

// Collects names from the UCS-2 walks as UTF-16 strings.
struct Units {
  std::vector<std::u16string> names;
};

// Takes exactly length units, because the name is not read up to a NUL. It always returns 1, so
// these walks never stop early.
int32_t CollectUnits(const uint16_t* name, uint32_t length, void* argument) {
  // uint16_t and char16_t have the same size, so the units are reinterpreted without conversion.
  static_cast<Units*>(argument)->names.emplace_back(reinterpret_cast<const char16_t*>(name),
                                                    length);
  return 1;
}

// Takes its argument by value and sorts the copy, so no check depends on the order in which a walk
// delivers names.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---- creation ---------------------------------------------------------------------------

TEST_F(DirectoryTest, CreatesChainsAndCountsExistingEntriesAsDone) {
  // One creation attempt: the name under dir_, whether missing parents are made, the expected
  // result, and a directory that must exist afterwards.
  struct Case {
    const char* name;
    int32_t recursive;
    int32_t result;
    const char* expectDirectory;  // must exist afterwards, or nullptr
  } cases[] = {
      {"a/b/c", 1, 1, "a/b/c"},
      {"x/y", 0, 0, nullptr},           // the parent is missing
      {"a/b/c", 0, 1, "a/b/c"},         // already there
      {"t/u//v///", 1, 1, "t/u/v"},     // repeated and trailing separators
      {"w\\v", 1, 1, "w/v"},            // backslash separates too
      {"p", 0, 1, "p"},
  };
  // The cases run in order against the same dir_. The third one relies on the first having already
  // created a/b/c.
  for (const Case& c : cases) {
    // A sentinel value proves that a failed creation leaves errno as it was. The failure is
    // reported through QVGetPlatformError instead.
    errno = 1234;
    EXPECT_EQ(DirectoryCreate(dir_.c_str(), c.name, c.recursive), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(errno, 1234) << c.name << ": errno is left alone";
      EXPECT_EQ(QVGetPlatformError(), static_cast<uint32_t>(ENOENT)) << c.name;
    }
    if (c.expectDirectory != nullptr) {
      EXPECT_TRUE(IsDir(Path(c.expectDirectory))) << c.name;
    }
  }
  // The failed non-recursive "x/y" must not have created "x" on its way.
  EXPECT_FALSE(fs::exists(Path("x")));

  // An existing file of that name counts as done, as an already-there entry.
  Touch(Path("file"));
  // "file" is a regular file, yet creating a directory of that name returns 1, the same as for an
  // existing directory.
  EXPECT_EQ(DirectoryCreate(dir_.c_str(), "file", 0), 1);
  // A chain through a file fails.
  EXPECT_EQ(DirectoryCreate(dir_.c_str(), "file/sub/deeper", 1), 0);
  // Going through a file stops the chain with ENOTDIR, not ENOENT.
  EXPECT_EQ(QVGetPlatformError(), static_cast<uint32_t>(ENOTDIR));
}

TEST_F(DirectoryTest, CreatesFromAbsoluteAndEmptyDirectories) {
  // A NULL directory leaves the name alone: an absolute chain from the root.
  const std::string absolute = Path("abs/one/two");
  // With a NULL directory the name is used on its own, so an absolute chain is built from the root
  // down.
  EXPECT_EQ(DirectoryCreate(nullptr, absolute.c_str(), 1), 1);
  // All three levels of the absolute chain must now be real directories.
  EXPECT_TRUE(IsDir(absolute));
  // The root itself is never created: "/" and "//" are done at once.
  EXPECT_EQ(DirectoryCreate(nullptr, "/", 1), 1);
  // A doubled separator also names the root, and without the recursive flag it still succeeds.
  EXPECT_EQ(DirectoryCreate(nullptr, "//", 0), 1);

  // An empty directory text is the current directory.
  const auto child = RunInChild([&] {
    // The chdir happens in a child process, so the parent's working directory stays the same for
    // the other tests.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // An empty directory text means the current directory, which is now dir_.
    EXPECT_EQ(DirectoryCreate("", "x", 0), 1);
    EXPECT_TRUE(IsDir(dir_ + "/x"));
  });
  // An exit code of 0 means every expectation inside the child held. Printing the child gives its
  // output when one did not.
  EXPECT_EQ(child.exitCode, 0) << child;
}

TEST_F(DirectoryTest, CreateUCS2BuildsTheSameNames) {
  // Each byte of dir_ becomes one unit, so this matches the UTF-8 path only while the scratch
  // directory name is ASCII.
  const std::u16string directory(dir_.begin(), dir_.end());
  // The name is seven units long: three letters, one separator, and a surrogate pair for the last
  // character. That count is passed as name.size().
  const std::u16string name = u"\u00e9t\u00e9/\U0001F600";
  EXPECT_EQ(DirectoryCreateUCS2(reinterpret_cast<const uint16_t*>(directory.data()),
                                static_cast<uint32_t>(directory.size()),
                                reinterpret_cast<const uint16_t*>(name.data()),
                                static_cast<uint32_t>(name.size()), 1),
            1);
  // The UTF-8 form of the same two names must now exist as nested directories.
  EXPECT_TRUE(IsDir(Path("\xc3\xa9t\xc3\xa9/\xf0\x9f\x98\x80")));
}

TEST_F(DirectoryTest, MalformedPathsTouchNothing) {
  const char* bad[] = {"\xf0\x9f\x98\x80", "a\x80", "\xc3", "\xc0\xaf"};
  // The same name is given to four different calls. Each one must refuse it without touching the
  // disk.
  for (const char* name : bad) {
    EXPECT_EQ(DirectoryCreate(dir_.c_str(), name, 1), 0);
    EXPECT_EQ(QVGetPlatformError(), static_cast<uint32_t>(EINVAL));
    // errno is reset before each call, so the EINVAL seen comes from that call alone.
    errno = 0;
    EXPECT_EQ(DirectoryEnumerate((dir_ + "/" + name).c_str(), Collect, nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(DirectoryRemoveContents((dir_ + "/" + name).c_str()), 0);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // FileExists reports a malformed name as missing rather than as an error of its own.
    EXPECT_EQ(FileExists((dir_ + "/" + name).c_str()), 0);
  }
  // None of the four names left any entry behind.
  EXPECT_TRUE(fs::is_empty(dir_));
  // A name longer than the file system takes fails and leaves nothing.
  const std::string longName(300, 'n');
  // A 300-byte single component fails with ENAMETOOLONG even with the recursive flag, and creates
  // nothing.
  EXPECT_EQ(DirectoryCreate(dir_.c_str(), longName.c_str(), 1), 0);
  EXPECT_EQ(QVGetPlatformError(), static_cast<uint32_t>(ENAMETOOLONG));
  EXPECT_TRUE(fs::is_empty(dir_));
}

// ---- enumeration ------------------------------------------------------------------------

TEST_F(DirectoryTest, WalksSkipOnlyTheDotEntries) {
  // ".a" and "..b" begin with dots but are neither "." nor "..", so both must be listed.
  Touch(Path(".a"));
  Touch(Path("..b"));
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
  Names bare;
  // The relative walk hands the callback bare names, without the directory prefix.
  EXPECT_EQ(DirectoryEnumerateRelative(dir_.c_str(), Collect, &bare), 1);
  EXPECT_EQ(Sorted(bare.names), (std::vector<std::string>{"..b", ".a", "sub"}));

  // Full paths: the directory, one separator, the name; a directory given
  // with its separator keeps just that one.
  for (const std::string& directory : {dir_, dir_ + "/"}) {
    // The same full names are expected whether or not the directory already ends in '/', so the
    // walk adds a separator only when one is missing.
    Names full;
    EXPECT_EQ(DirectoryEnumerate(directory.c_str(), Collect, &full), 1);
    EXPECT_EQ(Sorted(full.names),
              (std::vector<std::string>{Path("..b"), Path(".a"), Path("sub")}));
  }
}

TEST_F(DirectoryTest, WalkEndsAndFailures) {
  Touch(Path("one"));
  Touch(Path("two"));
  Names stop;
  // Collect returns 0 after the first name, which ends the walk.
  stop.stopAfter = 1;
  // A walk ended by its callback still returns 1.
  EXPECT_EQ(DirectoryEnumerate(dir_.c_str(), Collect, &stop), 1) << "stopping early is no failure";
  EXPECT_EQ(stop.names.size(), 1u);

  Names none;
  errno = 0;
  EXPECT_EQ(DirectoryEnumerate(Path("missing").c_str(), Collect, &none), 0);
  // A missing directory fails with ENOENT in errno.
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  // A regular file given as the directory also fails with ENOENT, not ENOTDIR.
  EXPECT_EQ(DirectoryEnumerate(Path("one").c_str(), Collect, &none), 0) << "a file is no directory";
  EXPECT_EQ(errno, ENOENT);
  // Neither failure reached the callback.
  EXPECT_TRUE(none.names.empty());

  // Start, Next and End by hand on a heap record; End after a failed Start
  // reports the saved error.
  DirectoryEnumerateRecord* record = DirectoryEnumerateNew();
  // A heap record from DirectoryEnumerateNew, released with DirectoryEnumerateFree at the end of
  // the test.
  ASSERT_NE(record, nullptr);
  // Start on a missing directory returns 0 at once.
  EXPECT_EQ(DirectoryEnumerateStart(record, Path("missing").c_str(), Collect, nullptr, 0, nullptr,
                                    &none, 1),
            0);
  // After a failed Start, Next yields nothing.
  EXPECT_EQ(DirectoryEnumerateNext(record), 0);
  errno = 0;
  // End reports the error saved by Start, so errno is ENOENT here even though the End call itself
  // touched no path.
  EXPECT_EQ(DirectoryEnumerateEnd(record), 0);
  EXPECT_EQ(errno, ENOENT);

  // No callback: entries are still counted through.
  ASSERT_EQ(DirectoryEnumerateStart(record, dir_.c_str(), nullptr, nullptr, 0, nullptr, nullptr, 0),
            1);
  // Next returns nonzero once per entry even with no callback. The two files give exactly 2.
  int delivered = 0;
  while (DirectoryEnumerateNext(record) != 0) ++delivered;
  EXPECT_EQ(delivered, 2);
  // A walk that ran to completion ends with 1. The same record serves again after a failed Start
  // and End.
  EXPECT_EQ(DirectoryEnumerateEnd(record), 1);
  DirectoryEnumerateFree(record);
  // Freeing a NULL record is accepted.
  DirectoryEnumerateFree(nullptr);
}

TEST_F(DirectoryTest, NamesRoundTripThroughBothForms) {
  // UTF-8 with a 4-byte character, and bytes that are not UTF-8 at all.
  const std::string emoji = "\xf0\x9f\x98\x80";
  // The two bytes after "r" are not valid UTF-8, so this file name exists on disk only as raw
  // bytes.
  const std::string raw = "r\xff\xfe";
  Touch(Path(emoji));
  Touch(Path(raw));

  Units units;
  const std::u16string directory(dir_.begin(), dir_.end());
  EXPECT_EQ(DirectoryEnumerateRelativeUCS2(reinterpret_cast<const uint16_t*>(directory.data()),
                                           static_cast<uint32_t>(directory.size()), CollectUnits,
                                           &units),
            1);
  // Sorting is by code unit: 'r' is below the high surrogate that starts the emoji's pair, so the
  // raw name lands at index 0.
  std::sort(units.names.begin(), units.names.end());
  ASSERT_EQ(units.names.size(), 2u);
  // Each byte that is not UTF-8 becomes the single unit 0xDC00 plus the byte, so 0xFF gives 0xDCFF
  // and 0xFE gives 0xDCFE.
  EXPECT_EQ(units.names[0], u"r\xdcff\xdcfe");
  // The 4-byte character comes back as its two-unit surrogate pair.
  EXPECT_EQ(units.names[1], std::u16string(u"\U0001F600"));

  Units full;
  EXPECT_EQ(DirectoryEnumerateUCS2(reinterpret_cast<const uint16_t*>(directory.data()),
                                   static_cast<uint32_t>(directory.size()), CollectUnits, &full),
            1);
  // Full UCS-2 names start with the directory's units followed by exactly one '/'.
  for (const auto& name : full.names) EXPECT_EQ(name.substr(0, directory.size() + 1), directory + u"/");

  // The UTF-8 names (each unit on its own) name the same files again.
  Names names;
  // The UTF-8 walk over the same two files gives full names again.
  EXPECT_EQ(DirectoryEnumerate(dir_.c_str(), Collect, &names), 1);
  ASSERT_EQ(names.names.size(), 2u);
  for (const std::string& name : names.names) {
    // Names built from separately encoded units map back to the same files when handed to
    // FileExists.
    EXPECT_EQ(FileExists(name.c_str()), 1) << name;
    EXPECT_NE(name.find("\xed"), std::string::npos) << "surrogate units, 3 bytes each";
  }
  // A UTF-8 directory with a UCS-2 callback gives units for the prefix too.
  ASSERT_EQ(mkdir(Path("\xc3\xa9").c_str(), 0700), 0);
  Touch(Path("\xc3\xa9/f"));
  // A record on the stack also works; only heap records from DirectoryEnumerateNew go to
  // DirectoryEnumerateFree.
  DirectoryEnumerateRecord record;
  Units mixed;
  // Only the UCS-2 callback is set, while the directory is given in UTF-8. The prefix is therefore
  // converted to units along with the entry name.
  ASSERT_EQ(DirectoryEnumerateStart(&record, Path("\xc3\xa9").c_str(), nullptr, nullptr, 0,
                                    CollectUnits, &mixed, 1),
            1);
  // The loop does nothing itself; the callback collects each entry as Next delivers it.
  while (DirectoryEnumerateNext(&record) != 0) {
  }
  EXPECT_EQ(DirectoryEnumerateEnd(&record), 1);
  ASSERT_EQ(mixed.names.size(), 1u);
  // The UTF-8 directory prefix arrives as units, followed by the entry name.
  EXPECT_EQ(mixed.names[0], directory + u"/\u00e9/f");
}

TEST_F(DirectoryTest, WalksTenThousandEntriesEachOnce) {
  // Ten thousand files in one directory, so the walk must keep reading past any single batch of
  // entries.
  constexpr int kCount = 10000;
  for (int i = 0; i < kCount; ++i) Touch(Path("e" + std::to_string(i)));
  Names names;
  EXPECT_EQ(DirectoryEnumerateRelative(dir_.c_str(), Collect, &names), 1);
  // Every file is seen, and the count alone rules out a truncated walk.
  ASSERT_EQ(names.names.size(), static_cast<size_t>(kCount));
  std::vector<std::string> sorted = Sorted(names.names);
  // On the sorted copy, no two neighbours are equal, so no entry was delivered twice.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  // The last name created is present, so the walk did not stop short.
  EXPECT_TRUE(std::binary_search(sorted.begin(), sorted.end(), "e9999"));
}

// ---- removal ----------------------------------------------------------------------------

TEST_F(DirectoryTest, RemoveContentsNeverLeavesTheTree) {
  const std::string outside = Path("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  Touch(outside + "/keep");
  const std::string tree = Path("tree");
  ASSERT_EQ(DirectoryCreate(tree.c_str(), "a/b/c", 1), 1);
  Touch(tree + "/top");
  Touch(tree + "/a/b/c/deep");
  // A link inside the tree that points to a directory outside it. Removal must delete the link and
  // not descend into its target.
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);
  // A dangling link must be removed too, even though its target cannot be examined.
  ASSERT_EQ(symlink("/nonexistent", (tree + "/dangling").c_str()), 0);

  // Removes the files, the nested directories and both links.
  EXPECT_EQ(DirectoryRemoveContents(tree.c_str()), 1);
  // Only the contents go; the named directory itself remains.
  EXPECT_TRUE(IsDir(tree)) << "the directory itself stays";
  EXPECT_TRUE(fs::is_empty(tree));
  // The file reached only through the link survives, so the link was not followed.
  EXPECT_TRUE(fs::exists(outside + "/keep")) << "the link's target is left alone";

  errno = 0;
  // Removing the contents of a missing directory fails with ENOENT.
  EXPECT_EQ(DirectoryRemoveContents(Path("missing").c_str()), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(DirectoryTest, RemoveFilesTakesOnlyRegularFiles) {
  Touch(Path("f1"));
  Touch(Path("f2"));
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
  Touch(Path("sub/inner"));
  ASSERT_EQ(symlink(Path("sub/inner").c_str(), Path("link").c_str()), 0);
  // Removes only the regular files directly in dir_. It leaves the subdirectory, the file inside
  // it, and the link to that file.
  EXPECT_EQ(DirectoryRemoveFiles(dir_.c_str()), 1);
  EXPECT_FALSE(fs::exists(Path("f1")));
  EXPECT_FALSE(fs::exists(Path("f2")));
  EXPECT_TRUE(fs::exists(Path("sub/inner")));
  // The link is kept even though it points at a regular file, so links are not followed when
  // choosing what to delete.
  EXPECT_TRUE(fs::is_symlink(Path("link")));

  errno = 0;
  // A missing directory fails with ENOENT, as with DirectoryRemoveContents.
  EXPECT_EQ(DirectoryRemoveFiles(Path("missing").c_str()), 0);
  EXPECT_EQ(errno, ENOENT);
}

// ---- paths ------------------------------------------------------------------------------

TEST_F(DirectoryTest, AbsolutePaths) {
  struct Case {
    const char* path;
    int32_t absolute;
  } cases[] = {{"/a", 1}, {"//h/s", 1}, {"/", 1}, {"a", 0}, {"", 0},
               {"\\a", 0}, {"C:\\a", 0}, {"c:/a", 0}, {"./a", 0}};
  for (const Case& c : cases) {
    // Only a leading '/' counts as absolute. A leading backslash and both drive-letter forms are
    // relative here.
    EXPECT_EQ(PathIsAbsolute(c.path), c.absolute) << c.path;
    // Each ASCII byte becomes one unit, so the UCS-2 form must agree case by case with the UTF-8
    // form.
    const std::u16string units(c.path, c.path + std::strlen(c.path));
    EXPECT_EQ(PathIsAbsoluteUCS2(reinterpret_cast<const uint16_t*>(units.data()),
                                 static_cast<uint32_t>(units.size())),
              c.absolute)
        << c.path;
  }

  // Runs in a child because of the chdir.
  const auto child = RunInChild([&] {
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // The expected values are built from getcwd's result rather than dir_, so a scratch path
    // reached through a link still matches.
    const std::string cwd = fs::current_path().string();
    struct Resolve {
      const char* path;
      std::string expect;
    } resolves[] = {
        {"x", cwd + "/x"},
        {"./x/../y//z/.", cwd + "/y/z"},
        {"..", fs::path(cwd).parent_path().string()},
        {"/already//kept/../as/is", "/already//kept/../as/is"},
        {"../../../../../../../../../..", "/"},
    };
    // One array is reused across all cases. Each call replaces the contents, because the whole
    // array is compared with the expected path.
    UByteArray out = {};
    for (const Resolve& r : resolves) {
      // "./x/../y//z/." resolves to cwd/y/z, and ten ".." stop at "/". An already absolute path,
      // however, comes back exactly as given, with no normalisation.
      ASSERT_EQ(PathMakeAbsolute(&out, r.path), 1) << r.path;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.count), r.expect) << r.path;
      // A NUL follows the counted bytes, although it is not part of count.
      EXPECT_EQ(out.data[out.count], 0);
    }
    // More than 260 bytes does not fit.
    EXPECT_EQ(PathMakeAbsolute(&out, std::string(300, 'q').c_str()), 0);
    ArrayFree(&out);

    // The same in units: relative ones get a NUL, absolute ones are copied.
    DirectoryUnitArray units = {};
    const std::u16string cwdUnits(cwd.begin(), cwd.end());
    // The "é" component is cancelled by the "..", so the result is cwd/z.
    const std::u16string relative = u"./\u00e9/../z";
    ASSERT_EQ(PathMakeAbsoluteUCS2(&units, reinterpret_cast<const uint16_t*>(relative.data()),
                                   static_cast<uint32_t>(relative.size())),
              1);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(units.data), units.count), cwdUnits + u"/z");
    EXPECT_EQ(units.data[units.count], 0);
    const std::u16string absolute = u"/a/./b";
    // Only the first three units are given. The absolute result is exactly "/a/", so nothing past
    // the length is read.
    ASSERT_EQ(PathMakeAbsoluteUCS2(&units, reinterpret_cast<const uint16_t*>(absolute.data()), 3),
              1);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(units.data), units.count), u"/a/");
    // 300 units is over the limit, just like the UTF-8 case.
    const std::u16string tooLong(300, u'q');
    EXPECT_EQ(PathMakeAbsoluteUCS2(&units, reinterpret_cast<const uint16_t*>(tooLong.data()),
                                   static_cast<uint32_t>(tooLong.size())),
              0);
    ArrayFree(&units);
  });
  EXPECT_EQ(child.exitCode, 0) << child;
}

TEST_F(DirectoryTest, TemporaryDirectory) {
  struct Case {
    // The child runs with TMPDIR unset when this is nullptr, and set to the string otherwise.
    const char* tmpdir;  // nullptr: unset
    std::string expect;
  } cases[] = {{nullptr, "/tmp/"}, {"", "/tmp/"}, {"/var/x", "/var/x/"}, {"/var/y/", "/var/y/"},
               {"/", "/"}};
  for (const Case& c : cases) {
    const auto child = RunInChild(
        [&] {
          UByteArray out = {};
          // The 'A' placed first shows that the directory is appended to what is already there
          // rather than replacing it.
          ArrayAppend(&out, 'A');
          EXPECT_EQ(AppendTemporaryDirectory(&out), 1);
          // An unset or empty TMPDIR gives "/tmp/". A value gains one trailing '/' only when it
          // lacks one, so "/" stays "/".
          EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.count), "A" + c.expect);
          EXPECT_EQ(out.data[out.count], 0);
          ArrayFree(&out);
        },
        {.env = {{"TMPDIR", c.tmpdir}}});
    // The TMPDIR value is printed so that a failing case can be identified.
    EXPECT_EQ(child.exitCode, 0) << child << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

// Swaps the argument order so that PathListEnumerate can reuse Collect.
int32_t CollectElement(void* argument, const char* element) {
  return Collect(element, argument);
}

TEST_F(DirectoryTest, PathListsSkipEmptyElements) {
  Names names;
  // Both ';' and ':' split the list and empty elements are skipped. A trailing '/' or '\\' is
  // stripped, so "/bin/" gives "/bin" and "/usr\\" gives "/usr", while "/" alone stays "/".
  PathListEnumerate(";;/bin/;/usr\\:/:x;", CollectElement, &names);
  EXPECT_EQ(names.names, (std::vector<std::string>{"/bin", "/usr", "/", "x"}));
  Names stopped;
  stopped.stopAfter = 2;
  // Collect returns 0 after "b", so "c" is never reached.
  PathListEnumerate("a;b;c", CollectElement, &stopped);
  EXPECT_EQ(stopped.names, (std::vector<std::string>{"a", "b"}));
  // A NULL list produces no callbacks, so the count stays at 2.
  PathListEnumerate(nullptr, CollectElement, &stopped);
  EXPECT_EQ(stopped.names.size(), 2u);
  // On this platform both variables are "PATH".
  EXPECT_STREQ(PathGetBinaryPathVariable(), "PATH");
  EXPECT_STREQ(PathGetLibraryPathVariable(), "PATH");
}

TEST_F(DirectoryTest, FindInListTakesTheFirstElementThenTheCurrentDirectory) {
  ASSERT_EQ(DirectoryCreate(dir_.c_str(), "one", 0), 1);
  ASSERT_EQ(DirectoryCreate(dir_.c_str(), "two", 0), 1);
  ASSERT_EQ(DirectoryCreate(dir_.c_str(), "cwd", 0), 1);
  Touch(Path("two/name"));
  Touch(Path("one/both"));
  Touch(Path("two/both"));
  Touch(Path("cwd/here"));
  // Two empty elements, then "one" with a trailing '/', then "two". The empty elements must be
  // skipped, not treated as the current directory.
  const std::string list = ";;" + Path("one") + "/;" + Path("two");
  const auto child = RunInChild([&] {
    ASSERT_EQ(chdir(Path("cwd").c_str()), 0);
    const std::string cwd = fs::current_path().string();
    struct Case {
      const char* list;
      const char* name;
      int32_t found;
      std::string path;
    } cases[] = {
        {list.c_str(), "name", 1, Path("two/name")},
        {list.c_str(), "both", 1, Path("one/both")},
        {list.c_str(), "here", 1, cwd + "/here"},
        {list.c_str(), "nowhere", 0, ""},
        {"", "here", 0, "untouched"},
        {nullptr, "here", 0, "untouched"},
    };
    for (const Case& c : cases) {
      UByteArray out = {};
      // The array is prefilled with "untouched". An empty or NULL list leaves it alone, while a
      // failed search over a real list empties it, as the "nowhere" case expects "".
      ArrayAppend(&out, 'u');
      for (char ch : std::string("ntouched")) ArrayAppend(&out, static_cast<uint8_t>(ch));
      EXPECT_EQ(PathFindInList(c.list, &out, c.name), c.found) << c.name;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.count), c.path) << c.name;
      ArrayFree(&out);
    }
    // An absolute name is taken as it is.
    UByteArray out = {};
    const std::string absolute = Path("two/name");
    // An absolute name is checked as it is, without consulting the list.
    EXPECT_EQ(PathFindInList(list.c_str(), &out, absolute.c_str()), 1);
    EXPECT_EQ(PathFindInList(list.c_str(), &out, "/no/such/file"), 0);
    // The absolute name is copied into the array even when the file does not exist.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.count), "/no/such/file");
    ArrayFree(&out);
  });
  EXPECT_EQ(child.exitCode, 0) << child;
}

TEST_F(DirectoryTest, FindInResources) {
  Touch(Path("resource.dat"));
  const auto found = RunInChild(
      [&] {
        UByteArray out = {};
        // With QVRESOURCEPATH set to dir_, the file is found there and its full path is returned.
        EXPECT_EQ(PathFindInQVResources(&out, "resource.dat"), 1);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.count),
                  Path("resource.dat"));
        ArrayFree(&out);
      },
      {.env = {{"QVRESOURCEPATH", dir_.c_str()}}});
  EXPECT_EQ(found.exitCode, 0) << found;

  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    const auto missing = RunInChild(
        [&] {
          QVErrorClear();
          UByteArray out = {};
          // An unset or empty QVRESOURCEPATH makes the search fail, and the error message names
          // the resource path.
          EXPECT_EQ(PathFindInQVResources(&out, "resource.dat"), 0);
          EXPECT_NE(std::string(QVErrorMessage()).find("can not get resource path"),
                    std::string::npos)
              << QVErrorMessage();
          ArrayFree(&out);
        },
        {.env = {{"QVRESOURCEPATH", value}}});
    EXPECT_EQ(missing.exitCode, 0) << missing;
  }
}

TEST_F(DirectoryTest, FindExecutableAlongPathThenBesideTheProgram) {
  // The running test binary, used to check the fallback search beside the program.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string program = fs::path(self).filename().string();
  Touch(Path("tool"));
  // The first PATH element does not exist, so the search has to continue to dir_.
  const std::string path = "/nonexistent:" + dir_;
  const auto child = RunInChild(
      [&] {
        UByteArray out = {};
        // "tool" is a plain empty file in dir_ and is still reported as found.
        EXPECT_EQ(PathFindExecutable(&out, "tool"), 1);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.count), Path("tool"));
        // Not along PATH: beside the running program.
        EXPECT_EQ(PathFindExecutable(&out, program.c_str()), 1);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.count), self);
        // The current directory is not searched for programs.
        ASSERT_EQ(DirectoryCreate(dir_.c_str(), "cwd", 0), 1);
        ASSERT_EQ(chdir(Path("cwd").c_str()), 0);
        Touch(Path("cwd/local"));
        // A file in the current directory is not found, because the current directory is not
        // searched for programs.
        EXPECT_EQ(PathFindExecutable(&out, "local"), 0);
        // An absolute path to an existing program is accepted as it is.
        EXPECT_EQ(PathFindExecutable(&out, self.c_str()), 1);
        EXPECT_EQ(PathFindExecutable(&out, "/no/such/program"), 0);
        ArrayFree(&out);
      },
      {.env = {{"PATH", path.c_str()}}});
  EXPECT_EQ(child.exitCode, 0) << child;
}

TEST_F(DirectoryTest, ExistsSeesDanglingLinks) {
  ASSERT_EQ(symlink("/nonexistent", Path("dangling").c_str()), 0);
  // A dangling link counts as existing, so the link itself is checked rather than its target.
  EXPECT_EQ(FileExists(Path("dangling").c_str()), 1);
  EXPECT_EQ(FileExists(dir_.c_str()), 1);
  errno = 0;
  EXPECT_EQ(FileExists(Path("missing").c_str()), 0);
  // A missing path sets errno to -1 and leaves the platform error as ENOENT.
  EXPECT_EQ(errno, -1);
  EXPECT_EQ(QVGetPlatformError(), static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(FileExists(""), 0);
  // Both an empty string and NULL simply count as not existing.
  EXPECT_EQ(FileExists(nullptr), 0);
}

// ---- lock files -------------------------------------------------------------------------

std::string ReadAll(FileLock* lock) {
  UByteArray out = {};
  // The read starts at the lock's current position. After a write that is the end of the file (see
  // ReadAll after FileLockWrite below).
  EXPECT_EQ(FileLockRead(lock, &out), 1);
  std::string text(reinterpret_cast<char*>(out.data), out.count);
  ArrayFree(&out);
  return text;
}

TEST_F(DirectoryTest, LockFileRefusesOthersUntilTheHolderGoes) {
  // The third argument asks for a write lock and the fourth for waiting. This is a write lock that
  // does not wait.
  FileLock* held = FileLockAcquire(dir_.c_str(), "lock", 1, 0);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(FileLockWrite(held, "holder 1"), 1);

  // Another process is refused both kinds of lock while it is held.
  const auto refused = RunInChild([&] {
    errno = 0;
    // Another process is refused the write lock at once with EBUSY, and the read lock in the call
    // that follows is refused in the same way.
    EXPECT_EQ(FileLockAcquire(dir_.c_str(), "lock", 1, 0), nullptr);
    EXPECT_EQ(errno, EBUSY);
    errno = 0;
    EXPECT_EQ(FileLockAcquire(dir_.c_str(), "lock", 0, 0), nullptr);
    EXPECT_EQ(errno, EBUSY);
  });
  EXPECT_EQ(refused.exitCode, 0) << refused;
  // So is a second acquisition in this very process.
  errno = 0;
  // A second acquisition in the holding process is refused too, so the lock is not shared within
  // one process.
  EXPECT_EQ(FileLockAcquire(dir_.c_str(), "lock", 1, 0), nullptr);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(FileLockRelease(held), 1);
  // Release leaves the lock file on disk.
  EXPECT_TRUE(fs::exists(Path("lock"))) << "the file stays";

  // A holder that dies without releasing leaves the lock free, and its text
  // for the next holder to read.
  const auto dies = RunInChild([&]() -> int {
    FileLock* mine = FileLockAcquire(dir_.c_str(), "lock", 1, 0);
    // A longer text is written first. The later, shorter text must fully replace it, so each write
    // truncates.
    if (mine == nullptr || FileLockWrite(mine, "holder 2, longer text") != 1) return 1;
    if (FileLockWrite(mine, "holder 2") != 1) return 2;
    // _exit skips any release and cleanup, so the lock is freed only because the process ends.
    _exit(0);
  });
  EXPECT_EQ(dies.exitCode, 0) << dies;
  FileLock* next = FileLockAcquire(dir_.c_str(), "lock", 1, 0);
  ASSERT_NE(next, nullptr);
  // The next holder reads only the shorter text, with no leftover from the longer one.
  EXPECT_EQ(ReadAll(next), "holder 2");
  EXPECT_EQ(FileLockRelease(next), 1);
}

// Whether the descriptor has something to read within timeoutMs.
bool Readable(int fd, int timeoutMs) {
  pollfd entry{fd, POLLIN, 0};
  // poll returns 1 when the single descriptor has data before the timeout, and 0 when the timeout
  // expires first.
  return poll(&entry, 1, timeoutMs) == 1;
}

TEST_F(DirectoryTest, BlockingAcquisitionWaitsForTheHolder) {
  // The holder is this process and releases: the waiting child gets in.
  FileLock* held = FileLockAcquire(dir_.c_str(), "lock", 1, 0);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(FileLockWrite(held, "first holder"), 1);
  int report[2];
  // O_CLOEXEC keeps the pipe from leaking into anything the child executes.
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  std::thread releaser([&] {
    // Nothing comes from the child while it waits; then release.
    EXPECT_FALSE(Readable(report[0], 300)) << "admitted while the lock was held";
    EXPECT_EQ(FileLockRelease(held), 1);
    // After the release the child must report "in" within 60 seconds.
    EXPECT_TRUE(Readable(report[0], 60000)) << "never admitted after the release";
  });
  const auto waiter = RunInChild([&]() -> int {
    // The child blocks inside FileLockAcquire until the parent thread releases.
    FileLock* mine = FileLockAcquire(dir_.c_str(), "lock", 1, 1);
    if (mine == nullptr) return 1;
    // Writing to the pipe tells the releaser thread that the child got the lock.
    if (write(report[1], "in", 2) != 2) return 2;
    const std::string text = ReadAll(mine);
    FileLockRelease(mine);
    // The waiter reads what the first holder wrote. The exit code tells which step failed: 1 is no
    // lock, 2 is a failed pipe write, 3 is the wrong text.
    return text == "first holder" ? 0 : 3;
  });
  // The child has exited by now, so joining waits only for the releaser's last poll.
  releaser.join();
  EXPECT_EQ(waiter.exitCode, 0) << waiter;
  close(report[0]);
  close(report[1]);

  // The holder is another process that ends without releasing: the waiter
  // here gets in.
  int held2[2];
  ASSERT_EQ(pipe2(held2, O_CLOEXEC), 0);
  std::atomic<bool> admitted{false};
  std::thread waiting([&] {
    // The thread starts its blocking acquisition only after the child signals that it holds the
    // lock.
    ASSERT_TRUE(Readable(held2[0], 60000)) << "the holder never took the lock";
    // A read lock with waiting, which gets in only once the child exits without releasing.
    FileLock* mine = FileLockAcquire(dir_.c_str(), "lock", 0, 1);
    ASSERT_NE(mine, nullptr);
    // Recorded so that the main thread can confirm that admission happened.
    admitted = true;
    EXPECT_EQ(ReadAll(mine), "second holder");
    EXPECT_EQ(FileLockRelease(mine), 1);
  });
  const auto holder = RunInChild([&]() -> int {
    FileLock* mine = FileLockAcquire(dir_.c_str(), "lock", 1, 0);
    if (mine == nullptr || FileLockWrite(mine, "second holder") != 1) return 1;
    // Tells the waiting thread that the lock is now held.
    if (write(held2[1], "h", 1) != 1) return 2;
    // The child keeps the lock for 300 ms, then exits without releasing it.
    const timespec pause{0, 300 * 1000000L};
    nanosleep(&pause, nullptr);
    // The lock must still be held here: the waiter cannot have got in.
    _exit(0);
  });
  EXPECT_EQ(holder.exitCode, 0) << holder;
  waiting.join();
  // The waiter was admitted after the holder's exit.
  EXPECT_TRUE(admitted.load());
  close(held2[0]);
  close(held2[1]);
}

TEST_F(DirectoryTest, ReadLocksShareAndExcludeWriters) {
  FileLock* writer = FileLockAcquire(dir_.c_str(), "lock", 1, 0);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(FileLockWrite(writer, "text"), 1);
  // The read starts where the write ended, so nothing is read back from this handle.
  EXPECT_EQ(ReadAll(writer), "") << "the position is not rewound after a write";
  EXPECT_EQ(FileLockRelease(writer), 1);

  // A read lock in this process, which the child's read lock must be able to share.
  FileLock* first = FileLockAcquire(dir_.c_str(), "lock", 0, 0);
  ASSERT_NE(first, nullptr);
  const auto child = RunInChild([&] {
    FileLock* second = FileLockAcquire(dir_.c_str(), "lock", 0, 0);
    ASSERT_NE(second, nullptr);
    // The second read lock reads the text left by the earlier writer from the start of the file.
    EXPECT_EQ(ReadAll(second), "text");
    // A write through a read lock returns 0.
    EXPECT_EQ(FileLockWrite(second, "no"), 0) << "read locks do not write";
    errno = 0;
    // A write lock is refused with EBUSY while any read lock is held.
    EXPECT_EQ(FileLockAcquire(dir_.c_str(), "lock", 1, 0), nullptr);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(FileLockRelease(second), 1);
  });
  EXPECT_EQ(child.exitCode, 0) << child;
  EXPECT_EQ(FileLockRelease(first), 1);
}

TEST_F(DirectoryTest, LockStreams) {
  FileLock* writer = FileLockAcquire(dir_.c_str(), "lock", 1, 0);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(FileLockWrite(writer, "old content"), 1);
  // A "w" stream truncates, replacing "old content" with "new".
  FILE* out = FileLockGetStream(writer, "w");
  ASSERT_NE(out, nullptr);
  fputs("new", out);
  fclose(out);
  // An "a" stream appends "+more" after "new".
  FILE* append = FileLockGetStream(writer, "a");
  ASSERT_NE(append, nullptr);
  fputs("+more", append);
  fclose(append);
  FILE* in = FileLockGetStream(writer, "r");
  ASSERT_NE(in, nullptr);
  char buffer[64] = {};
  // "new+more" is 8 bytes, and the read stops there at end of file.
  EXPECT_EQ(fread(buffer, 1, sizeof(buffer) - 1, in), 8u);
  fclose(in);
  EXPECT_STREQ(buffer, "new+more");
  // Any mode other than "r", "w" or "a" is rejected with EINVAL, including the empty mode.
  for (const char* mode : {"x", ""}) {
    errno = 0;
    EXPECT_EQ(FileLockGetStream(writer, mode), nullptr) << mode;
    EXPECT_EQ(errno, EINVAL) << mode;
  }
  // The streams are closed, and releasing still frees the lock for others.
  EXPECT_EQ(FileLockRelease(writer), 1);

  FileLock* reader = FileLockAcquire(dir_.c_str(), "lock", 0, 0);
  ASSERT_NE(reader, nullptr);
  // A read lock refuses both writing modes with EINVAL.
  for (const char* mode : {"w", "a"}) {
    errno = 0;
    EXPECT_EQ(FileLockGetStream(reader, mode), nullptr) << mode;
    EXPECT_EQ(errno, EINVAL) << mode;
  }
  // A stream still open at release does not keep the lock.
  FILE* kept = FileLockGetStream(reader, "r");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(FileLockRelease(reader), 1);
  FileLock* again = FileLockAcquire(dir_.c_str(), "lock", 1, 0);
  // A write lock is still granted, so the open stream does not keep the lock held.
  EXPECT_NE(again, nullptr);
  if (again != nullptr) {
    EXPECT_EQ(FileLockRelease(again), 1);
  }
  // The stream stays usable after the release and is closed here.
  fclose(kept);
}

TEST_F(DirectoryTest, LockFileBadInput) {
  const std::string longName(260 - dir_.size() - 1, 'n');  // 260 bytes with the NUL: too long
  struct Case {
    const char* directory;
    std::string name;
    int32_t write;
    int expectErrno;
  } cases[] = {
      {dir_.c_str(), longName, 1, EINVAL},
      {dir_.c_str(), "bad\xf0\x9f\x98\x80", 1, EINVAL},
      {dir_.c_str(), "missing", 0, ENOENT},  // read locks never create
      {"/nonexistent/dir", "lock", 1, ENOENT},
  };
  for (const Case& c : cases) {
    errno = 0;
    // None of the bad inputs returns a lock, and each sets its own errno.
    EXPECT_EQ(FileLockAcquire(c.directory, c.name.c_str(), c.write, 0), nullptr) << c.name;
    EXPECT_EQ(errno, c.expectErrno) << c.name;
  }
  // No case left a file behind, not even the attempt that asked for a write lock.
  EXPECT_TRUE(fs::is_empty(dir_));
  // One byte shorter fits.
  FileLock* fits = FileLockAcquire(dir_.c_str(), longName.substr(1).c_str(), 1, 0);
  ASSERT_NE(fits, nullptr);
  EXPECT_EQ(FileLockRelease(fits), 1);
  // A NULL directory takes the name alone.
  const std::string whole = Path("whole");
  // With a NULL directory the name alone is the lock path, taken here with waiting.
  FileLock* alone = FileLockAcquire(nullptr, whole.c_str(), 1, 1);
  ASSERT_NE(alone, nullptr);
  // The lock's path field holds the full path it was opened with.
  EXPECT_STREQ(alone->path, whole.c_str());
  EXPECT_EQ(FileLockRelease(alone), 1);
}

// ---- status queries ---------------------------------------------------------------------

TEST_F(DirectoryTest, StatusOfEachKindOfEntry) {
  {
    // A 5-byte file, later checked through FileSize and the size attribute.
    FILE* f = fopen(Path("file").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("12345", f);
    fclose(f);
  }
  // Mode 0444 makes the file read-only for the READONLY flag.
  ASSERT_EQ(chmod(Path("file").c_str(), 0444), 0);
  // A leading dot is what makes the entry hidden.
  Touch(Path(".hidden"));
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
  // A link to a directory is reported as both a directory and a link.
  ASSERT_EQ(symlink(Path("sub").c_str(), Path("link").c_str()), 0);
  // A dangling link is reported as a file and a link.
  ASSERT_EQ(symlink("/nonexistent", Path("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  // The times are 1000.5 s for access and 2000.25 s for modification. They are reported in
  // milliseconds, so 2000 * 1000 + 250000000 / 1000000 gives 2000250.
  struct timespec times[2] = {{1000, 500000000}, {2000, 250000000}};  // access, modification
  ASSERT_EQ(utimensat(AT_FDCWD, Path("file").c_str(), times, 0), 0);

  struct Case {
    std::string path;
    uint32_t flags;
    int32_t link, device, fifo;
  } cases[] = {
      {Path("file"), FILE_ATTRIBUTE_FILE | FILE_ATTRIBUTE_READONLY, 0, 0, 0},
      {Path(".hidden"), FILE_ATTRIBUTE_FILE | FILE_ATTRIBUTE_HIDDEN, 0, 0, 0},
      {Path("sub"), FILE_ATTRIBUTE_DIRECTORY, 0, 0, 0},
      {Path("sub/"), FILE_ATTRIBUTE_DIRECTORY, 0, 0, 0},
      {Path("link"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_LINK, 1, 0, 0},
      {Path("dangling"), FILE_ATTRIBUTE_FILE | FILE_ATTRIBUTE_LINK, 1, 0, 0},
      {Path("fifo"), FILE_ATTRIBUTE_FILE, 0, 0, 1},
      {"/dev/null", FILE_ATTRIBUTE_FILE, 0, 1, 0},
  };
  for (const Case& c : cases) {
    const char* p = c.path.c_str();
    FileAttributes a;
    ASSERT_EQ(FileGetAttributes(p, &a), 1) << p;
    // Each kind of entry has exactly these flags and no others.
    EXPECT_EQ(a.flags, c.flags) << p;
    // A nonzero errno beforehand shows that a successful FileIsDirectory sets errno to 0.
    errno = 5;
    EXPECT_EQ(FileIsDirectory(p), (c.flags & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0) << p;
    EXPECT_EQ(errno, 0) << p;
    // FileIsFile is true for everything that is not a directory, including the fifo and /dev/null.
    EXPECT_EQ(FileIsFile(p), (c.flags & FILE_ATTRIBUTE_DIRECTORY) ? 0 : 1) << p;
    EXPECT_EQ(FileIsReadOnly(p), (c.flags & FILE_ATTRIBUTE_READONLY) ? 1 : 0) << p;
    EXPECT_EQ(FileIsHidden(p), (c.flags & FILE_ATTRIBUTE_HIDDEN) ? 1 : 0) << p;
    EXPECT_EQ(FileIsLink(p), c.link) << p;
    // Only /dev/null counts as a device.
    EXPECT_EQ(FileIsDevice(p), c.device) << p;
    EXPECT_EQ(FileIsFifo(p), c.fifo) << p;
    // No entry in the table is a socket, so every case expects 0.
    EXPECT_EQ(FileIsSocket(p), 0) << p;
    EXPECT_EQ(FileExists(p), 1) << p;
  }

  EXPECT_EQ(FileSize(Path("file").c_str()), 5u);
  // Preset to a nonzero value to show that a successful call writes 0 back.
  int32_t failed = 7;
  EXPECT_EQ(FileLastModified(Path("file").c_str(), &failed), 2000250u);
  EXPECT_EQ(failed, 0);
  // A NULL failure pointer is accepted.
  EXPECT_EQ(FileLastChanged(Path("file").c_str(), nullptr), 2000250u);
  EXPECT_EQ(FileLastAccessed(Path("file").c_str(), &failed), 1000500u);
  FileAttributes a;
  ASSERT_EQ(FileGetAttributes(Path("file").c_str(), &a), 1);
  EXPECT_EQ(a.size, 5u);
  EXPECT_EQ(a.modified, 2000250u);
  EXPECT_EQ(a.changed, 2000250u);
  EXPECT_EQ(a.accessed, 1000500u);
}

TEST_F(DirectoryTest, StatusOfMissingAndMalformedPaths) {
  for (const std::string& path :
       {Path("missing"), Path("missing/deeper"), std::string(""), Path("bad\xf0\x9f\x98\x80")}) {
    const char* p = path.c_str();
    errno = 0;
    // On failure the size is all ones, and errno is set to -1.
    EXPECT_EQ(FileSize(p), ~uint64_t{0}) << p;
    EXPECT_EQ(errno, -1) << p;
    EXPECT_EQ(FileIsDirectory(p), 0) << p;
    EXPECT_EQ(FileIsFile(p), 0) << p;
    EXPECT_EQ(FileIsReadOnly(p), 0) << p;
    EXPECT_EQ(FileIsHidden(p), 1) << p;
    EXPECT_EQ(FileIsLink(p), 0) << p;
    int32_t failed = 0;
    // Timestamps are 0 on failure, and the failure flag is set to 1.
    EXPECT_EQ(FileLastModified(p, &failed), 0u) << p;
    EXPECT_EQ(failed, 1) << p;
    EXPECT_EQ(FileLastAccessed(p, nullptr), 0u) << p;
    FileAttributes a;
    // Every byte is filled beforehand, so the checks below prove that FileGetAttributes overwrote
    // every field.
    std::memset(&a, 0xAB, sizeof(a));
    errno = 0;
    EXPECT_EQ(FileGetAttributes(p, &a), 0) << p;
    // On failure the flags become FILE_ATTRIBUTE_INVALID and the size and time fields become 0.
    EXPECT_EQ(a.flags, static_cast<uint32_t>(FILE_ATTRIBUTE_INVALID)) << p;
    EXPECT_EQ(a.size | a.modified | a.changed | a.accessed, 0u) << p;
    // errno is EINVAL for the malformed name and ENOENT for the others, the empty string included.
    EXPECT_EQ(errno, path.find("bad") != std::string::npos ? EINVAL : ENOENT) << p;
  }
}

}  // namespace
