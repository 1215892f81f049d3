// Configuration files and the key store: the syntax of configuration text
// (arguments, quotes, escapes, continuations, comments), include directives
// across directories and their nesting limit, bad input, and the key
// store's loads, typed reads, changes, merges, enumeration, special keys,
// variable expansion and waits for changes.
//
// Expected arguments and values are written by hand from the syntax rules,
// not taken from the reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child.h"
#include "support/files.h"

namespace {

using qvtest::MakeScratchDir;
using qvtest::RemoveTree;
using qvtest::WriteWholeFile;

// ---- helpers ----------------------------------------------------------------

// Level-3 messages logged while an instance lives, as "level:text".
class MessageCapture {
 public:
  // The shared list is cleared before the handler goes in, so each capture sees only its own
  // messages; the destructor puts back the earlier handler, so captures must end in reverse order
  // of creation.
  MessageCapture() {
    messages().clear();
    previous_ = QVSetMessageHandler(&Capture);
  }
  ~MessageCapture() { QVSetMessageHandler(previous_); }
  // A function-local static: Capture is handed to the library as a plain function with no context,
  // so this list is the only place its messages can go.
  static std::vector<std::string>& messages() {
    static std::vector<std::string> list;
    return list;
  }

 private:
  // Every message is recorded, whatever its level, as "level:text"; the text is formatted into
  // 4096 bytes, so longer messages are cut by vsnprintf.
  static void Capture(const char*, uint32_t, int32_t level, int32_t, const char* format,
                      va_list args) {
    char text[4096];
    vsnprintf(text, sizeof(text), format, args);
    messages().push_back(std::to_string(level) + ":" + text);
  }
  QVMessageHandler previous_;
};

// What a handler saw: one string per line, "file|line|arg|arg...", file
// "-" for a buffer.
struct Seen {
  std::vector<std::string> lines;
  int stopAt = 0;  // refuse the line with this index + 1 (0: never)
};

// Records each line the reader hands over and checks that argv ends with a null pointer. It
// returns 0 to refuse the line whose count equals stopAt: with stopAt 3 the third line is refused
// and reading stops.
int32_t Record(void* arg, const char* fileName, int32_t line, int32_t argc, char** argv) {
  auto* seen = static_cast<Seen*>(arg);
  std::string s = std::string(fileName == nullptr ? "-" : fileName) + "|" + std::to_string(line);
  for (int32_t i = 0; i < argc; ++i) s += "|" + std::string(argv[i]);
  EXPECT_EQ(argv[argc], nullptr);
  seen->lines.push_back(s);
  return seen->stopAt != 0 && static_cast<int>(seen->lines.size()) == seen->stopAt ? 0 : 1;
}

// The text's size is passed, so a NUL inside it stays part of the buffer instead of ending it.
int32_t ReadBuffer(const std::string& text, Seen* seen) {
  return ReadConfigFileFromBuffer(text.data(), static_cast<uint32_t>(text.size()), Record, seen);
}

// Prints a null key or prefix in traces.
std::string Str(const char* s) { return s == nullptr ? "<null>" : s; }

// ---- syntax -------------------------------------------------------------------

struct SyntaxCase {
  const char* name;
  std::string text;
  int32_t result;
  std::vector<std::string> lines;
};

std::vector<SyntaxCase> SyntaxCases() {
  using std::string;
  return {
      {"four arguments", "name \"a b\" c\\\"d e\\ f\n", 0, {"-|1|name|a b|c\"d|e f"}},
      {"quoted part joins", "x\"y z\"w\n", 0, {"-|1|xy zw"}},
      {"empty quotes", "\"\"\n", 0, {"-|1|"}},
      {"escapes in quotes", "\"a\\nb\\tc\\\\d\\\"e\\qf\"\n", 0, {"-|1|a\nb\tc\\d\"eqf"}},
      {"escapes outside quotes", "\\n\\t\\#x\n", 0, {"-|1|nt#x"}},
      {"comment after argument", "abc#def\n", 0, {"-|1|abc"}},
      {"hash in quotes", "\"abc#def\"\n", 0, {"-|1|abc#def"}},
      {"comment line", "# a comment\nk v\n", 0, {"-|2|k|v"}},
      {"comment continues", "# c \\\nstill comment\nk v\n", 0, {"-|3|k|v"}},
      {"continued line", "a \\\nb\n", 0, {"-|2|a|b"}},
      {"continued argument", "ab\\\ncd e\n", 0, {"-|2|abcd|e"}},
      {"continued quotes", "\"a\\\nb\"\n", 0, {"-|2|ab"}},
      {"blank and empty lines", "\n\n  \t\nk v\n", 0, {"-|4|k|v"}},
      {"windows line ends", "a b\r\nc d\r\n", 0, {"-|1|a|b", "-|2|c|d"}},
      {"backslash escapes the CR", "a\\\r\nb\n", 0, {"-|1|a\r", "-|2|b"}},
      {"separators", "a\tb\vc\fd\re\xA0" "f\n", 0, {"-|1|a|b|c|d|e|f"}},
      {"bytes kept as they are", "\xff\xfe \xc3\x28 \xed\xbf\xbf\n", 0,
       {"-|1|\xff\xfe|\xc3\x28|\xed\xbf\xbf"}},
      {"NUL in a comment", string("#\0x\nk v\n", 8), 0, {"-|2|k|v"}},
      {"trailing blanks without line end", "k v\n  \t", 0, {"-|1|k|v"}},
      {"no line end", "k v", -4, {}},
      {"comment without line end", "k v\n# end", -4, {"-|1|k|v"}},
      {"unterminated quote", "k \"v\nx y\n", -4, {}},
      {"dangling backslash", "k v\n\\", -4, {"-|1|k|v"}},
      {"dangling backslash after argument", "k v\\", -4, {}},
      {"NUL in an argument", string("k v\0w\n", 6), -4, {}},
      {"NUL starting an argument", string("k \0\n", 4), -4, {}},
      {"escaped NUL", string("k \\\0\n", 5), -4, {}},
      {"include in a buffer", "k v\ninclude x.conf\nz z\n", -4, {"-|1|k|v"}},
      {"empty buffer", "", 0, {}},
  };
}

// For every case, lines handed over before a syntax error still reach the handler; a -4 leaves
// QV_ERR_INVALID pending.
TEST(ConfigReaderTest, SyntaxTable) {
  for (const SyntaxCase& c : SyntaxCases()) {
    SCOPED_TRACE(c.name);
    MessageCapture capture;
    Seen seen;
    EXPECT_EQ(ReadBuffer(c.text, &seen), c.result);
    EXPECT_EQ(seen.lines, c.lines);
    // Syntax errors are logged once and left pending; successes log nothing.
    EXPECT_EQ(capture.messages().size(), c.result == 0 ? 0u : 1u);
    if (c.result == -4) { EXPECT_EQ(QVErrorCode(), QV_ERR_INVALID); }
  }
}

// The message names the line the error was found on, and the pending error message is the logged
// text without its "3:" level prefix, which substr(2) strips.
TEST(ConfigReaderTest, MessagesNameTheLine) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"a b\n\"open\n", "3:unmatched \" in configuration file \"(null)\", line 2"},
      {"a b\nc", "3:premature end of in-memory configuration file, line 2"},
      {"a\ninclude x\n",
       "3:invalid \"include\" directive when parsing an in-memory configuration file, line 2"},
      {std::string("a\nb\0\n", 5), "3:NUL byte in in-memory configuration file, line 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    MessageCapture capture;
    Seen seen;
    EXPECT_EQ(ReadBuffer(c.text, &seen), -4);
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0], c.message);
    EXPECT_EQ(QVErrorMessage(), c.message.substr(2));
  }
}

TEST(ConfigReaderTest, HandlerRefusalStopsTheReading) {
  Seen seen;
  seen.stopAt = 3;
  MessageCapture capture;
  // The third line is refused, so "d" is never read; the result is -1, and nothing is logged,
  // since a refusal is not a syntax error.
  EXPECT_EQ(ReadBuffer("a\nb\nc\nd\n", &seen), -1);
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"-|1|a", "-|2|b", "-|3|c"}));
  EXPECT_TRUE(capture.messages().empty());
}

TEST(ConfigReaderTest, LongLinesAndManyArguments) {
  // One 10 MB argument, then a line of 100,000 arguments.
  std::string big(10 << 20, 'x');
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "a ";
  Seen seen;
  ASSERT_EQ(ReadBuffer("k " + big + "\n" + many + "\n", &seen), 0);
  ASSERT_EQ(seen.lines.size(), 2u);
  EXPECT_EQ(seen.lines[0], "-|1|k|" + big);
  // Each "a " becomes "|a" in the record, two characters, so the line's record is "-|2" plus
  // 200,000 characters.
  EXPECT_EQ(seen.lines[1].size(), std::string("-|2").size() + 100000 * 2);
  // The same line without its end is cut short, cleanly.
  MessageCapture capture;
  // The same 10 MiB argument with no line end is a premature end, logged once.
  EXPECT_EQ(ReadBuffer("k " + big, &seen), -4);
  EXPECT_EQ(capture.messages().size(), 1u);
}

// ---- files and includes -----------------------------------------------------------

class ConfigFileTest : public ::testing::Test {
 protected:
  // Each test gets its own scratch directory, removed in TearDown; Write creates the parent
  // directories of a nested name such as sub/one.conf.
  void SetUp() override {
    dir_ = MakeScratchDir("config_test");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { RemoveTree(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    EXPECT_TRUE(WriteWholeFile(path, text));
    return path;
  }
  std::string dir_;
};

TEST_F(ConfigFileTest, ReadsAFileWithItsName) {
  const std::string path = Write("main.conf", "name \"a b\"  # comment\n\nk \\\n v\r\n");
  Seen seen;
  EXPECT_EQ(ReadConfigFile(path.c_str(), Record, &seen), 0);
  EXPECT_EQ(seen.lines, (std::vector<std::string>{path + "|1|name|a b", path + "|4|k|v"}));
}

TEST_F(ConfigFileTest, UnreadableFiles) {
  const std::string empty = Write("empty.conf", "");
  Seen seen;
  // An empty file fails to open like a missing one, -2, told apart only by the pending errno:
  // ENODATA against ENOENT. The handler is never called.
  EXPECT_EQ(ReadConfigFile(empty.c_str(), Record, &seen), -2);
  EXPECT_EQ(QVErrorGetErrno(), ENODATA);
  EXPECT_EQ(ReadConfigFile((dir_ + "/missing.conf").c_str(), Record, &seen), -2);
  EXPECT_EQ(QVErrorGetErrno(), ENOENT);
  EXPECT_TRUE(seen.lines.empty());
}

// A deploy that rewrites the file in place while a reader is past its
// first page: the reader still gets the whole text it started with (a
// mapped file would fault once cut short).
TEST_F(ConfigFileTest, AFileCutShortWhileReadKeepsItsText) {
  std::string text;
  for (int i = 1; i <= 3000; ++i) text += "key" + std::to_string(i) + " value\n";
  const std::string path = Write("big.conf", text);
  ASSERT_GT(text.find("key1000 "), 4096u) << "line 1000 must lie past the first page";
  // The file is rewritten once to nothing and once to a shorter text.
  for (const char* replacement : {"", "new 1\n"}) {
    SCOPED_TRACE(*replacement == 0 ? "cut to nothing" : "rewritten shorter");
    // Each round starts again from the full text, since the round before rewrote the file.
    ASSERT_TRUE(WriteWholeFile(path, text));
    struct Cut {
      std::string path;
      std::string replacement;
      int lines = 0;
      std::string last;
    };
    // The handler is a capture-less lambda turned into a function pointer, so all it needs travels
    // through the void* argument.
    Cut cut{path, replacement, 0, ""};
    // Run in a child, so a fault while reading ends only the child and shows in the result instead
    // of killing the test program.
    const auto result = qvtest::RunInChild([&] {
      const int32_t r = ReadConfigFile(
          path.c_str(),
          [](void* arg, const char*, int32_t line, int32_t, char** argv) -> int32_t {
            auto* c = static_cast<Cut*>(arg);
            if (line == 1000) {
              // As cp or a shell redirection rewrite a file: cut, then write.
              EXPECT_TRUE(WriteWholeFile(c->path, c->replacement));
            }
            ++c->lines;
            c->last = argv[0];
            return 1;
          },
          &cut);
      EXPECT_EQ(r, 0);
      EXPECT_EQ(cut.lines, 3000);
      EXPECT_EQ(cut.last, "key3000");
    });
    EXPECT_TRUE(result.Succeeded()) << result;
  }
}

TEST_F(ConfigFileTest, IncludesThreeDeepFromDifferentDirectories) {
  // main.conf -> sub/one.conf -> (relative to sub/) deeper/two.conf ->
  // (absolute) other/three.conf.
  const std::string three = Write("other/three.conf", "k3 v3\n");
  // two.conf includes three.conf by its absolute path, which is used as given.
  Write("sub/deeper/two.conf", "k2 v2\ninclude " + three + "\nk2b v\n");
  Write("sub/one.conf", "k1 v1\n  include   deeper/two.conf  # nested\nk1b v\n");
  const std::string main = Write("main.conf", "k0 v0\ninclude sub/one.conf\nk0b v\n");
  Seen seen;
  EXPECT_EQ(ReadConfigFile(main.c_str(), Record, &seen), 0);
  const std::string one = dir_ + "/sub/one.conf";
  const std::string two = dir_ + "/sub/deeper/two.conf";
  // Lines come depth first: an included file's lines arrive in full before the next line of the
  // file that includes it, and each file keeps its own line numbers.
  EXPECT_EQ(seen.lines, (std::vector<std::string>{
                            main + "|1|k0|v0", one + "|1|k1|v1", two + "|1|k2|v2",
                            three + "|1|k3|v3", two + "|3|k2b|v", one + "|3|k1b|v",
                            main + "|3|k0b|v"}));
}

TEST_F(ConfigFileTest, IncludePathIsRelativeToTheNameAsGiven) {
  // A relative name: the include is read relative to the same directory
  // part, whatever the working directory is.
  Write("d/inc.conf", "x y\n");
  Write("d/main.conf", "include inc.conf\n");
  // The working directory moves to dir_ so that "d/main.conf" is relative, and moves back before
  // any check, so a failing check cannot leave it changed.
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  Seen seen;
  const int32_t result = ReadConfigFile("d/main.conf", Record, &seen);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(result, 0);
  // The included file is reported as "d/inc.conf": the directory part of the including name joined
  // to the included name.
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"d/inc.conf|1|x|y"}));
}

TEST_F(ConfigFileTest, IncludeLoopStopsAtTheNestingLimit) {
  // loop.conf includes itself, so reading goes deeper until the nesting limit stops it with -4.
  const std::string loop = Write("loop.conf", "k v\ninclude loop.conf\n");
  MessageCapture capture;
  Seen seen;
  EXPECT_EQ(ReadConfigFile(loop.c_str(), Record, &seen), -4);
  // The named file and 30 nested levels each passed their first line.
  EXPECT_EQ(seen.lines.size(), 31u);
  ASSERT_EQ(capture.messages().size(), 1u);
  // The message names the deepest copy of the file and the line of the include that went over the
  // limit.
  EXPECT_EQ(capture.messages()[0], "3:too many nested \"include\" directives in configuration file \"" +
                                       loop + "\", line 2");
}

TEST_F(ConfigFileTest, BadIncludes) {
  struct Case {
    std::string line;
    int32_t result;
    std::string message;  // %s: this file
  };
  // The included name is joined to the including file's directory, so the message shows this full
  // path.
  const std::string missing = dir_ + "/missing.conf";
  const Case cases[] = {
      {"include\n", -4, "3:invalid \"include\" directive in configuration file \"%s\", line 2"},
      {"include a b\n", -4, "3:invalid \"include\" directive in configuration file \"%s\", line 2"},
      {"include \"\"\n", -4, "3:invalid \"include\" directive in configuration file \"%s\", line 2"},
      {"include missing.conf\n", -2,
       "3:error reading file \"" + missing + "\" included in configuration file \"%s\", line 2"},
      {"include bad.conf\n", -4, "3:premature end of configuration file \"" + dir_ +
                                     "/bad.conf\", line 1"},
  };
  Write("bad.conf", "unfinished");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // inc.conf is rewritten for each case; its "after x" line is never handed over, since reading
    // stops at the failing include.
    const std::string path = Write("inc.conf", "a b\n" + c.line + "after x\n");
    MessageCapture capture;
    Seen seen;
    EXPECT_EQ(ReadConfigFile(path.c_str(), Record, &seen), c.result);
    EXPECT_EQ(seen.lines, (std::vector<std::string>{path + "|1|a|b"}));
    std::string expected = c.message;
    const size_t at = expected.find("%s");
    // %s stands for the including file's own path.
    if (at != std::string::npos) expected.replace(at, 2, path);
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0], expected);
    // A missing include leaves the mapping's error pending.
    if (c.result == -2) { EXPECT_EQ(QVErrorGetErrno(), ENOENT); }
  }
}

// ---- the key store ---------------------------------------------------------------------

class ConfigStoreTest : public ::testing::Test {
 protected:
  // The library is started once for the suite, and the whole store is emptied before and after
  // each test with ConfigKeyRemove(nullptr), so keys never carry over between tests.
  static void SetUpTestSuite() { QVLibInit("/usr/bin/config_test"); }
  void SetUp() override { ConfigKeyRemove(nullptr); }
  void TearDown() override { ConfigKeyRemove(nullptr); }

  // Gives "<undefined>" for a key that is not there, and checks that a found value is
  // NUL-terminated right after its out.count bytes.
  static std::string Get(const char* key) {
    UByteArray out = {};
    const char* value = ConfigKeyGetString(key, nullptr, &out);
    std::string s = value == nullptr ? "<undefined>" : std::string(value, out.count);
    if (value != nullptr) { EXPECT_EQ(value[out.count], 0); }
    ArrayFree(&out);
    return s;
  }
  // The prefix goes straight through to the library; a result of 1 is success.
  static bool Load(const std::string& text, const char* prefix = nullptr) {
    return LoadConfigurationKeysPrefixed(text.data(), static_cast<uint32_t>(text.size()),
                                         prefix) == 1;
  }
  // @serial and @count are read through the ordinary typed getters, with 0 as the default.
  static uint64_t Serial() { return ConfigKeyGetULong("@serial", 0); }
  static uint32_t Count() { return ConfigKeyGetUInt("@count", 0); }
};

TEST_F(ConfigStoreTest, LoadsKeysAndJoinsExtraArguments) {
  // Extra arguments are joined with one space, so "key a b" stores "a b"; a quoted key may hold a
  // space.
  ASSERT_TRUE(Load("key a b\n\"sp ace\" \"v\"\nnum 42\n"));
  EXPECT_EQ(Get("key"), "a b");
  EXPECT_EQ(Get("sp ace"), "v");
  EXPECT_EQ(ConfigKeyGetInt("num", 0), 42);
  EXPECT_EQ(Get("nokey"), "<undefined>");
  EXPECT_EQ(Count(), 3u);
}

TEST_F(ConfigStoreTest, TheLastDuplicateWins) {
  ASSERT_TRUE(Load("k 1\nother x\nk 2\nk 3\n"));
  EXPECT_EQ(Get("k"), "3");
  EXPECT_EQ(Count(), 2u);
  // Duplicates inside a load over a key already stored: the load's last line still wins.
  ASSERT_TRUE(Load("k 4\nk 5\n"));  // over a stored key, too
  EXPECT_EQ(Get("k"), "5");
  EXPECT_EQ(Count(), 2u);
  // Many keys at once, all new and all replaced.
  std::string text;
  // 200 new keys, then every even one again with another value, all in one load.
  for (int i = 0; i < 200; ++i) text += "n" + std::to_string(i) + " a\n";
  for (int i = 0; i < 200; i += 2) text += "n" + std::to_string(i) + " b\n";
  ASSERT_TRUE(Load(text));
  ASSERT_TRUE(Load("n7 c\nn8 c\n"));
  // 200 n-keys plus k and other, both still stored from earlier in this test.
  EXPECT_EQ(Count(), 202u);
  EXPECT_EQ(Get("n0"), "b");
  EXPECT_EQ(Get("n1"), "a");
  EXPECT_EQ(Get("n7"), "c");
  EXPECT_EQ(Get("n8"), "c");
  EXPECT_EQ(Get("n199"), "a");
  // A single key after a bulk load, then the order of everything.
  ASSERT_EQ(ConfigKeyAddString("m", "1"), 1);
  std::vector<std::string> keys;
  ConfigKeyEnumerate(
      [](void* arg, const char* key, const char*) -> int32_t {
        if (key[0] != '@') static_cast<std::vector<std::string>*>(arg)->push_back(key);
        return 1;
      },
      &keys, nullptr);
  ASSERT_EQ(keys.size(), 203u);
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i - 1], keys[i]);
}

// Loading over stored keys (a reload): a line that brings a key's stored
// value back leaves it as it is, any other value replaces it, and the last
// line for a key still wins, also when it returns to the stored value after
// an earlier line of the same load changed it.
TEST_F(ConfigStoreTest, ReloadsOverStoredKeys) {
  // Each case starts from k "a b", x 1 and z 0, then loads its text over them; z never appears in
  // a case, and must keep its value.
  const struct {
    const char* name;
    const char* text;
    const char* k;  // the value of k afterwards; it was "a b"
    const char* x;  // the value of x afterwards; it was "1"
    const char* y;  // the value of y afterwards; it was undefined
  } cases[] = {
      {"the same values", "k a b\nx 1\n", "a b", "1", "<undefined>"},
      {"the same value as one quoted argument", "k \"a b\"\n", "a b", "1", "<undefined>"},
      {"the same value with other blanks", "k a   b\n", "a b", "1", "<undefined>"},
      {"a new value", "k c\n", "c", "1", "<undefined>"},
      {"a value that starts like the stored one", "k a b c\n", "a b c", "1", "<undefined>"},
      {"a value that the stored one starts with", "k a\n", "a", "1", "<undefined>"},
      {"a value that differs in a later argument", "k a c\n", "a c", "1", "<undefined>"},
      {"changed, then back to the stored value", "k c\nx 2\nk a b\n", "a b", "2", "<undefined>"},
      {"the stored value, then changed", "k a b\nk c\n", "c", "1", "<undefined>"},
      {"changed, back, and again the same", "k c\nk a b\nk a b\n", "a b", "1", "<undefined>"},
      {"changed twice", "k c\nk d\n", "d", "1", "<undefined>"},
      {"a new key, then a change", "y 5\nk c\n", "c", "1", "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigKeyRemove(nullptr);
    ASSERT_TRUE(Load("k a b\nx 1\nz 0\n"));
    const uint64_t serial = Serial();
    ASSERT_TRUE(Load(c.text));
    // The serial grows by exactly one for each load, whether or not any value changed.
    EXPECT_EQ(Serial(), serial + 1);  // every load counts, also one that changes nothing
    EXPECT_EQ(Get("k"), c.k);
    EXPECT_EQ(Get("x"), c.x);
    EXPECT_EQ(Get("z"), "0");
    EXPECT_EQ(Get("y"), c.y);
    // When y stays undefined its expected value starts with '<' and the count stays 3; a case that
    // adds y makes it 4.
    EXPECT_EQ(Count(), c.y[0] == '<' ? 3u : 4u);
  }
  // Long reloads, in which most values change or most come back, with lines
  // that return a key to its stored value after a change.
  std::string stored, changed;
  // 3000 bytes, far longer than any stored value, to change a value to a long one and back within
  // a load.
  const std::string longValue(3000, 'l');
  for (int i = 0; i < 300; ++i) {
    stored += "n" + std::to_string(i) + " a\n";
    changed += "n" + std::to_string(i) + " b\n";
  }
  const struct {
    const char* name;
    std::string text;
    const char* n0;
    const char* n7;
    const char* n150;
  } longCases[] = {
      {"most values change, two come back", changed + "n0 a\nn299 a\n", "a", "b", "b"},
      {"most values come back, some change", stored + "n0 b\nn0 a\nn7 b\n", "a", "b", "a"},
      {"a long value, then back", "n0 " + longValue + "\nn7 b\nn0 a\n", "a", "b", "a"},
      {"back, then a long value", "n0 a\nn7 b\nn0 " + longValue + "\n", longValue.c_str(), "b",
       "a"},
  };
  for (const auto& c : longCases) {
    SCOPED_TRACE(c.name);
    ConfigKeyRemove(nullptr);
    ASSERT_TRUE(Load(stored));
    ASSERT_TRUE(Load(c.text));
    EXPECT_EQ(Get("n0"), c.n0);
    EXPECT_EQ(Get("n7"), c.n7);
    EXPECT_EQ(Get("n150"), c.n150);
    EXPECT_EQ(Get("n299"), "a");
    EXPECT_EQ(Count(), 300u);
  }
  // A failed reload changes nothing, and the next one starts afresh.
  ConfigKeyRemove(nullptr);
  ASSERT_TRUE(Load("k a b\nx 1\n"));
  // "lonely" has one argument, so the load fails, and the earlier "k c" line of the same load is
  // not kept.
  EXPECT_FALSE(Load("k c\nlonely\n"));
  EXPECT_EQ(Get("k"), "a b");
  // The next load behaves as if the failed one had never happened.
  ASSERT_TRUE(Load("k a b\nx 2\n"));
  EXPECT_EQ(Get("k"), "a b");
  EXPECT_EQ(Get("x"), "2");
}

TEST_F(ConfigStoreTest, FailedLoadsLeaveTheStoreAsBefore) {
  // neu shares its first letters with the "net." keys but is outside the prefix used below.
  ASSERT_TRUE(Load("a 1\nnet.x 1\nnet.y 2\nneu 3\n"));
  const struct {
    std::string text;
    uint64_t code;
    std::string message;
  } cases[] = {
      {"b 2\nlonely\nc 3\n", QV_ERR_GENERAL, "parse error line 2: expected 2 arguments, got 1"},
      {"b 2\na \"9\n", QV_ERR_INVALID, "unmatched \" in configuration file \"(null)\", line 2"},
      {"b 2\na 9", QV_ERR_INVALID, "premature end of in-memory configuration file, line 2"},
      {"b 2\ninclude x\n", QV_ERR_INVALID,
       "invalid \"include\" directive when parsing an in-memory configuration file, line 2"},
  };
  // Each bad load records its own code and message and still moves the serial, but adds no key and
  // changes none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    MessageCapture capture;
    const uint64_t serial = Serial();
    EXPECT_FALSE(Load(c.text));
    EXPECT_EQ(QVErrorCode(), c.code);
    EXPECT_EQ(QVErrorMessage(), c.message);
    EXPECT_EQ(Serial(), serial + 1);  // a failed load still counts
    EXPECT_EQ(Get("b"), "<undefined>");
    EXPECT_EQ(Get("a"), "1");
  }
  // The prefix goes first and stays gone when the load then fails.
  EXPECT_FALSE(Load("b 2\nlonely\n", "net."));
  EXPECT_EQ(Get("net.x"), "<undefined>");
  EXPECT_EQ(Get("net.y"), "<undefined>");
  EXPECT_EQ(Get("neu"), "3");
  EXPECT_EQ(Count(), 2u);
}

TEST_F(ConfigStoreTest, PrefixedLoadReplacesItsKeys) {
  // "dbx" does not start with "db.", so the prefixed load leaves it alone, and db.port goes
  // because the new text lacks it.
  ASSERT_TRUE(Load("db.host a\ndb.port 1\ndbx 1\nweb.port 2\n"));
  ASSERT_TRUE(Load("db.host b\n", "db."));
  EXPECT_EQ(Get("db.host"), "b");
  EXPECT_EQ(Get("db.port"), "<undefined>");
  EXPECT_EQ(Get("dbx"), "1");
  EXPECT_EQ(Get("web.port"), "2");
  // The empty prefix matches every key, so all go before z is loaded.
  ASSERT_TRUE(Load("z 1\n", ""));  // the empty prefix is every key
  EXPECT_EQ(Count(), 1u);
}

TEST_F(ConfigStoreTest, LoadsFiles) {
  // The store fixture has no scratch directory of its own, so this test makes and removes one.
  const std::string dir = MakeScratchDir("config_test");
  ASSERT_TRUE(WriteWholeFile(dir + "/keys.conf", "# settings\nport 8080\nname \"my server\"\n"));
  ASSERT_TRUE(WriteWholeFile(dir + "/bad.conf", "port 1\nbroken\n"));
  ASSERT_TRUE(WriteWholeFile(dir + "/empty.conf", ""));
  EXPECT_EQ(LoadConfigurationFile((dir + "/keys.conf").c_str()), 1);
  EXPECT_EQ(ConfigKeyGetInt("port", 0), 8080);
  EXPECT_EQ(Get("name"), "my server");

  const uint64_t serial = Serial();
  const std::string missing = dir + "/missing.conf";
  // Opening fails before the store is touched: result 0 and the serial unchanged, and the "port"
  // prefix removes nothing, so port keeps 8080.
  EXPECT_EQ(LoadConfigurationFilePrefixed(missing.c_str(), "port"), 0);
  EXPECT_EQ(QVErrorMessage(),
            "cannot open configuration file \"" + missing + "\": " + std::strerror(ENOENT));
  EXPECT_EQ(Serial(), serial);  // nothing was touched
  EXPECT_EQ(ConfigKeyGetInt("port", 0), 8080);
  const std::string empty = dir + "/empty.conf";
  EXPECT_EQ(LoadConfigurationFile(empty.c_str()), 0);
  EXPECT_EQ(QVErrorMessage(),
            "cannot open configuration file \"" + empty + "\": " + std::strerror(ENODATA));

  EXPECT_EQ(LoadConfigurationFile((dir + "/bad.conf").c_str()), 0);
  EXPECT_EQ(QVErrorMessage(), std::string("parse error line 2: expected 2 arguments, got 1"));
  EXPECT_EQ(ConfigKeyGetInt("port", 0), 8080);
  RemoveTree(dir);
}

// One process rewrites a 1 MB key file in place, again and again, while
// another loads it again and again: every load gives the text the file held
// at one moment or fails with an error; none faults.
TEST_F(ConfigStoreTest, LoadsAFileThatAnotherProcessRewrites) {
  const std::string dir = MakeScratchDir("config_test");
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/keys.conf";
  // The two versions differ only in whether every value is 1000 'a' or 1000 'b' bytes, about 1 MB
  // of text each.
  constexpr int kKeys = 1000;
  const std::string values[2] = {std::string(1000, 'a'), std::string(1000, 'b')};
  std::string versions[2];
  for (int v = 0; v < 2; ++v) {
    for (int i = 0; i < kKeys; ++i) versions[v] += "k" + std::to_string(i) + " " + values[v] + "\n";
  }
  ASSERT_TRUE(WriteWholeFile(path, versions[0]));
  constexpr int kRunMs = 1500;

  // The writer is forked before the loader starts, and rewrites the file, alternating the two
  // versions, until kRunMs have passed.
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // Only async-signal-safe calls after the fork: the buffers exist.
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int round = 1;; ++round) {
      clock_gettime(CLOCK_MONOTONIC, &now);
      // Elapsed milliseconds from the seconds and the nanoseconds apart; a negative nanosecond
      // difference is made up by the seconds term.
      if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 > kRunMs) {
        _exit(0);
      }
      const std::string& text = versions[round % 2];
      const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
      if (fd < 0) _exit(1);
      // In pieces, so that readers meet the file part-written too.
      for (size_t at = 0; at < text.size(); at += 65536) {
        const size_t n = std::min<size_t>(65536, text.size() - at);
        if (write(fd, text.data() + at, n) != static_cast<ssize_t>(n)) _exit(2);
      }
      close(fd);
      // 200 microseconds between rewrites, so loads can also meet the file whole.
      const timespec pause{0, 200000};
      nanosleep(&pause, nullptr);
    }
  }

  // The loader runs in a child, so a fault while loading shows as a failed result instead of
  // ending the test program.
  const auto result = qvtest::RunInChild([&](std::string& out) {
    int loaded = 0, failed = 0;
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
      // Emptying the store each round makes @count and the values come only from this load.
      ConfigKeyRemove(nullptr);
      QVErrorClear();
      if (LoadConfigurationFile(path.c_str()) == 1) {
        // The file as it stood at one moment: one version, whole or (caught
        // between the writer's pieces) cut after a line.
        ++loaded;
        const uint32_t count = Count();
        const std::string first = Get("k0");
        EXPECT_TRUE(first == values[0] || first == values[1]) << first.substr(0, 40);
        EXPECT_LE(count, static_cast<uint32_t>(kKeys));
        // Every key up to the count must hold the same value as k0: one version, never a mixture
        // of both.
        for (uint32_t i = 1; i < count; ++i) {
          ASSERT_EQ(Get(("k" + std::to_string(i)).c_str()), first) << "key " << i;
        }
      } else {
        // Met empty, part-written or changing all along: an error, pending.
        ++failed;
        EXPECT_NE(QVErrorCode(), 0u) << QVErrorMessage();
      }
      clock_gettime(CLOCK_MONOTONIC, &now);
    } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 <
             kRunMs);
    EXPECT_GT(loaded, 0);
    out = std::to_string(loaded) + " loaded, " + std::to_string(failed) + " failed";
  });
  int status = 0;
  // The writer is reaped; exit status 0 means every rewrite was written in full.
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(result.Succeeded()) << result << ": " << result.output;
  RemoveTree(dir);
}

TEST_F(ConfigStoreTest, TenMegabyteValue) {
  const std::string big(10 << 20, 'v');
  // A 10 MiB value loads and reads back whole.
  ASSERT_TRUE(Load("big " + big + "\nsmall 1\n"));
  EXPECT_EQ(Get("big"), big);
  MessageCapture capture;
  // Without a line end the load fails and big2 is not added; the capture keeps the logged message
  // off the output.
  EXPECT_FALSE(Load("big2 " + big));
  EXPECT_EQ(Get("big2"), "<undefined>");
}

TEST_F(ConfigStoreTest, RegistryIsNotAvailable) {
  ASSERT_TRUE(Load("a 1\n"));
  const uint64_t serial = Serial();
  // Loading from the registry fails with ENOSYS pending, but the serial still moves one step and
  // the store keeps its key.
  EXPECT_EQ(LoadConfigurationFromRegistry(nullptr, "Software\\x"), 0);
  EXPECT_EQ(errno, -1);
  EXPECT_EQ(QVErrorGetErrno(), ENOSYS);
  EXPECT_EQ(Serial(), serial + 1);
  EXPECT_EQ(Count(), 1u);
}

// AddString sets only an absent key, ReplaceString sets a key whether or not it is there, Delete
// removes it; only calls that change something move the serial.
TEST_F(ConfigStoreTest, SetAddReplaceDeleteAndTheSerial) {
  uint64_t serial = Serial();
  EXPECT_EQ(ConfigKeyAddString("k", "1"), 1);
  EXPECT_EQ(Serial(), ++serial);
  EXPECT_EQ(ConfigKeyAddString("k", "2"), 0);  // present: left alone
  EXPECT_EQ(Serial(), serial);
  EXPECT_EQ(Get("k"), "1");
  EXPECT_EQ(ConfigKeyReplaceString("k", "3"), 1);
  EXPECT_EQ(Serial(), ++serial);
  EXPECT_EQ(Get("k"), "3");
  EXPECT_EQ(ConfigKeyReplaceString("j", "4"), 1);  // absent: added
  EXPECT_EQ(Get("j"), "4");
  EXPECT_EQ(ConfigKeyDelete("k"), 1);
  EXPECT_EQ(Get("k"), "<undefined>");
  serial = Serial();
  EXPECT_EQ(ConfigKeyDelete("k"), 0);
  // Keys starting with '@' cannot be set, whether or not the name is a special key; nothing
  // changes.
  EXPECT_EQ(ConfigKeySetString("@mine", "x", 1, nullptr), 0);
  EXPECT_EQ(ConfigKeySetString("@serial", "x", 1, nullptr), 0);
  EXPECT_EQ(Serial(), serial);
  // Removing a prefix that matches nothing still returns 1 and moves the serial.
  EXPECT_EQ(ConfigKeyRemove("absent."), 1);
  EXPECT_EQ(Serial(), serial + 1);

  // The old value comes back, "" for an absent key.
  UByteArray old = {};
  // The old value is written to old: the previous text, or for an absent key a count of 0 with a
  // NUL at data[0]; a null new value removes j and still returns its old "5".
  EXPECT_EQ(ConfigKeySetString("j", "5", 1, &old), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(old.data), old.count), "4");
  EXPECT_EQ(ConfigKeySetString("new", "6", 0, &old), 1);
  EXPECT_EQ(old.count, 0u);
  EXPECT_EQ(old.data[0], 0);
  EXPECT_EQ(ConfigKeySetString("j", nullptr, 0, &old), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(old.data), old.count), "5");
  ArrayFree(&old);
}

TEST_F(ConfigStoreTest, ManySingleChangesKeepTheOrder) {
  // Keys added and removed one at a time, in a scrambled order, read back
  // and enumerated in byte order.
  std::vector<std::string> keys;
  // 7919 shares no factor with 300, so i * 7919 % 300 gives each of 0 to 299 once, in a scrambled
  // order.
  for (int i = 0; i < 300; ++i) keys.push_back("k" + std::to_string((i * 7919) % 300));
  for (const std::string& k : keys) ASSERT_EQ(ConfigKeyAddString(k.c_str(), k.c_str()), 1);
  // Every third key, 100 of them, is deleted, leaving 200.
  for (int i = 0; i < 300; i += 3) ConfigKeyDelete(("k" + std::to_string(i)).c_str());
  EXPECT_EQ(Count(), 200u);
  std::vector<std::string> seen;
  ConfigKeyEnumerate(
      [](void* arg, const char* key, const char* value) -> int32_t {
        if (key[0] != '@') static_cast<std::vector<std::string>*>(arg)->push_back(key);
        // Each ordinary key was stored with its own name as value; special keys are checked
        // against themselves, so they always pass.
        EXPECT_STREQ(key[0] == '@' ? value : key, value);
        return 1;
      },
      &seen, nullptr);
  ASSERT_EQ(seen.size(), 200u);
  // Byte order, so "k10" comes before "k2".
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
  for (int i = 0; i < 300; ++i) {
    const std::string k = "k" + std::to_string(i);
    EXPECT_EQ(Get(k.c_str()), i % 3 == 0 ? "<undefined>" : k);
  }
}

TEST_F(ConfigStoreTest, GetStringAppendsAndFallsBack) {
  ASSERT_TRUE(Load("k value\nempty \"\"\n"));
  UByteArray out = {};
  UByteArrayPrintf(&out, "x=");
  // The value is appended to what out holds, and the returned pointer is out's data: "x=" then
  // "value".
  EXPECT_STREQ(ConfigKeyGetString("k", "d", &out), "x=value");
  // An absent key appends the default "d", giving "x=valued".
  EXPECT_STREQ(ConfigKeyGetString("none", "d", &out), "x=valued");
  EXPECT_EQ(out.count, 8u);
  // With no default, an absent key gives null and appends nothing.
  EXPECT_EQ(ConfigKeyGetString("none", nullptr, &out), nullptr);
  EXPECT_EQ(out.count, 8u);
  // A key whose value is empty appends nothing; the call gives back the buffer unchanged, not the
  // default.
  EXPECT_STREQ(ConfigKeyGetString("empty", "d", &out), "x=valued");
  ArrayFree(&out);
}

TEST_F(ConfigStoreTest, TypedGetters) {
  struct Case {
    const char* value;  // nullptr: the key is undefined
    int32_t asInt;
    uint32_t asUInt;
    int64_t asLong;
    uint64_t asULong;
    int32_t asBoolean;
  };
  // Defaults: 7, 7, 7, 7, 5.
  const Case cases[] = {
      {nullptr, 7, 7, 7, 7, 5},
      {"", 7, 7, 7, 7, 0},
      {"true", 7, 7, 7, 7, 1},
      {"TRUE", 7, 7, 7, 7, 0},
      {"yes", 7, 7, 7, 7, 0},
      {"0", 0, 0, 0, 0, 0},
      {"-0", 0, 7, 0, 7, 0},
      {"-", 7, 7, 7, 7, 0},
      {"12a", 7, 7, 7, 7, 0},
      {"+5", 7, 7, 7, 7, 0},
      {" 5", 7, 7, 7, 7, 0},
      {"5 ", 7, 7, 7, 7, 0},
      {"007", 7, 7, 7, 7, 0},
      {"000000000000000000000042", 42, 42, 42, 42, 0},  // leading zeros are no overflow
      {"-000000000000000000000042", -42, 7, -42, 7, 0},
      {"2147483647", 2147483647, 2147483647u, 2147483647, 2147483647u, 0},
      {"2147483648", 7, 2147483648u, 2147483648LL, 2147483648u, 0},
      {"-2147483648", INT32_MIN, 7, -2147483648LL, 7, 0},
      {"-2147483649", 7, 7, -2147483649LL, 7, 0},
      {"4294967295", 7, 4294967295u, 4294967295LL, 4294967295u, 0},
      {"4294967296", 7, 7, 4294967296LL, 4294967296u, 0},
      {"9223372036854775807", 7, 7, INT64_MAX, 9223372036854775807u, 0},
      {"9223372036854775808", 7, 7, 7, 9223372036854775808u, 0},
      {"-9223372036854775808", 7, 7, INT64_MIN, 7, 0},
      {"-9223372036854775809", 7, 7, 7, 7, 0},
      {"18446744073709551615", 7, 7, 7, UINT64_MAX, 0},
      {"18446744073709551616", 7, 7, 7, 7, 0},
      {"99999999999999999999", 7, 7, 7, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Str(c.value));
    // Deleting v makes every getter return its default, and the boolean getter returns its default
    // 5 only in that case.
    if (c.value == nullptr) {
      ConfigKeyDelete("v");
    } else {
      ConfigKeyReplaceString("v", c.value);
    }
    // A value that does not parse, or lies outside the type's range, gives the default 7; the
    // unsigned getters give 7 even for "-0" and "-000000000000000000000042".
    EXPECT_EQ(ConfigKeyGetInt("v", 7), c.asInt);
    EXPECT_EQ(ConfigKeyGetUInt("v", 7), c.asUInt);
    EXPECT_EQ(ConfigKeyGetLong("v", 7), c.asLong);
    EXPECT_EQ(ConfigKeyGetULong("v", 7), c.asULong);
    // The boolean getter gives 1 only for the exact text "true" and 0 for any other defined value.
    EXPECT_EQ(ConfigKeyGetBoolean("v", 5), c.asBoolean);
  }
}

TEST_F(ConfigStoreTest, SpecialKeys) {
  ASSERT_TRUE(Load("a 1\nb 2\n"));
  EXPECT_EQ(Get("@qvarch"), "amd64-win64");
  EXPECT_EQ(Get("@qvmajor"), "6");
  EXPECT_EQ(Get("@qvminor"), "0");
  EXPECT_EQ(Get("@qvbuild"), "14965");
  EXPECT_EQ(Get("@qvversion"), "6.0.14965");
  EXPECT_EQ(Get("@qvbranch"), "<undefined>");
  // @count counts only ordinary keys: a and b.
  EXPECT_EQ(Get("@count"), "2");
  EXPECT_EQ(Get("@nosuch"), "<undefined>");
  // An unknown special name and the bare "@" are both undefined.
  EXPECT_EQ(Get("@"), "<undefined>");
  // @modified is a time in microseconds on the same clock as Microseconds(), taken at the last
  // change, so it lies between the readings before and after the add.
  const uint64_t before = Microseconds();
  ConfigKeyAddString("c", "3");
  const uint64_t modified = ConfigKeyGetULong("@modified", 0);
  EXPECT_GE(modified, before);
  EXPECT_LE(modified, Microseconds());
  EXPECT_EQ(Get("@serial"), std::to_string(Serial()));
}

struct Visit {
  std::vector<std::string> seen;
  // The callback returns 0 when this many keys have been seen; 0 means never.
  size_t stopAfter = 0;
};

int32_t Collect(void* arg, const char* key, const char* value) {
  auto* v = static_cast<Visit*>(arg);
  // Special keys' values are shown as "#", since their values change from run to run.
  v->seen.push_back(std::string(key) + "=" + (key[0] == '@' ? "#" : value));
  return v->stopAfter != 0 && v->seen.size() == v->stopAfter ? 0 : 1;
}

TEST_F(ConfigStoreTest, Enumeration) {
  ASSERT_TRUE(Load("b.x 2\na 1\nb.y 3\nc 4\nb 5\n"));
  struct Case {
    const char* prefix;
    size_t stopAfter;
    int32_t result;
    std::vector<std::string> seen;
  };
  // Special keys come first (@serial, @count, @modified), then ordinary keys in byte order; the
  // result is 1 when at least one key matched, even if the callback stopped early, and 0 when the
  // prefix matches nothing, as with "d" and "@x".
  const Case cases[] = {
      {nullptr, 0, 1,
       {"@serial=#", "@count=#", "@modified=#", "a=1", "b=5", "b.x=2", "b.y=3", "c=4"}},
      {"", 2, 1, {"@serial=#", "@count=#"}},
      {"@c", 0, 1, {"@count=#"}},
      {"b", 0, 1, {"b=5", "b.x=2", "b.y=3"}},
      {"b.", 0, 1, {"b.x=2", "b.y=3"}},
      {"c", 0, 1, {"c=4"}},  // the store's last entry
      {"b.", 1, 1, {"b.x=2"}},
      {"d", 0, 0, {}},
      {"@x", 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Str(c.prefix));
    Visit visit;
    visit.stopAfter = c.stopAfter;
    EXPECT_EQ(ConfigKeyEnumerate(Collect, &visit, c.prefix), c.result);
    EXPECT_EQ(visit.seen, c.seen);
  }
  // The callback may read the store; the values it is handed are current.
  Visit visit;
  // The callback may call back into the store while enumeration runs, and the @count value it is
  // handed matches a fresh read.
  EXPECT_EQ(ConfigKeyEnumerate(
                [](void* arg, const char* key, const char* value) -> int32_t {
                  if (std::strcmp(key, "@count") == 0) {
                    EXPECT_EQ(ConfigKeyGetUInt("@count", 0), std::stoul(value));
                  }
                  static_cast<Visit*>(arg)->seen.push_back(key);
                  return 1;
                },
                &visit, "@"),
            1);
  // The "@" prefix matches the three special keys.
  EXPECT_EQ(visit.seen.size(), 3u);
}

// Produces pairs from a list; a value "<null>" is a delete.
struct Pairs {
  std::vector<std::pair<std::string, std::string>> list;
  size_t next = 0;
  // The pair at this index is handed out with result 0, which makes it the last.
  size_t lastAt = SIZE_MAX;  // give this pair with result 0
};

// At the end of the list it sets *key to null and returns 0; otherwise it hands out the next pair,
// with 0 if that pair is the one marked last.
int32_t Produce(void* arg, const char** key, const char** value) {
  auto* p = static_cast<Pairs*>(arg);
  if (p->next >= p->list.size()) {
    *key = nullptr;
    return 0;
  }
  const auto& pair = p->list[p->next];
  *key = pair.first.c_str();
  *value = pair.second == "<null>" ? nullptr : pair.second.c_str();
  return p->next++ == p->lastAt ? 0 : 1;
}

TEST_F(ConfigStoreTest, Merges) {
  ASSERT_TRUE(Load("keep 1\nold 2\ngone 3\n"));
  Pairs pairs;
  // Within one merge the last pair for a key wins: twice ends as "b", while brief and many are
  // added and then deleted, so neither remains; "@serial" cannot be set through a merge.
  pairs.list = {{"old", "22"},   {"new", "4"},      {"gone", "<null>"}, {"twice", "a"},
                {"twice", "b"},  {"brief", "x"},    {"brief", "<null>"}, {"absent", "<null>"},
                {"@serial", "9"}, {"many", "1"},    {"many", "2"},      {"many", "<null>"}};
  uint64_t serial = Serial();
  EXPECT_EQ(ConfigKeyMerge(Produce, &pairs), 1);
  EXPECT_EQ(Serial(), serial + 1);  // one change for the whole merge
  EXPECT_EQ(Get("keep"), "1");
  EXPECT_EQ(Get("old"), "22");
  EXPECT_EQ(Get("new"), "4");
  EXPECT_EQ(Get("gone"), "<undefined>");
  EXPECT_EQ(Get("twice"), "b");
  EXPECT_EQ(Get("brief"), "<undefined>");
  EXPECT_EQ(Get("many"), "<undefined>");  // every copy added in the merge goes
  // keep, old, new and twice remain.
  EXPECT_EQ(Count(), 4u);

  // A pair given with result 0 is applied and is the last.
  Pairs last;
  last.list = {{"p", "1"}, {"q", "2"}, {"r", "3"}};
  // With lastAt 1, p and q are applied and r is never handed out.
  last.lastAt = 1;
  EXPECT_EQ(ConfigKeyMerge(Produce, &last), 1);
  EXPECT_EQ(Get("q"), "2");
  EXPECT_EQ(Get("r"), "<undefined>");

  // Nothing to change: 0 and the serial stays.
  serial = Serial();
  Pairs none;
  none.list = {{"absent", "<null>"}};
  // A merge that only deletes an absent key changes nothing: 0, as with no producer at all, and
  // the serial stays.
  EXPECT_EQ(ConfigKeyMerge(Produce, &none), 0);
  EXPECT_EQ(ConfigKeyMerge(nullptr, &none), 0);
  EXPECT_EQ(Serial(), serial);
}

TEST_F(ConfigStoreTest, CombinedOperations) {
  ASSERT_TRUE(Load("s.a 1\ns.b 2\nt 3\n"));
  // One arg serves both the callback and the producer.
  struct Both {
    // One argument serves both callbacks; each lambda picks its own member.
    Visit visit;
    Pairs pairs;
  } both;
  both.pairs.list = {{"s.c", "4"}};
  EXPECT_EQ(ConfigKeyEnumerateAndMerge(
                [](void* arg, const char* key, const char* value) -> int32_t {
                  return Collect(&static_cast<Both*>(arg)->visit, key, value);
                },
                [](void* arg, const char** key, const char** value) -> int32_t {
                  return Produce(&static_cast<Both*>(arg)->pairs, key, value);
                },
                &both, "s."),
            1);
  // The enumeration runs before the merge, so s.c is not seen, and t lies outside the prefix.
  EXPECT_EQ(both.visit.seen, (std::vector<std::string>{"s.a=1", "s.b=2"}));  // before the merge
  EXPECT_EQ(Get("s.c"), "4");

  // Replace a section wholesale: one change.
  Pairs pairs;
  pairs.list = {{"s.z", "9"}};
  const uint64_t serial = Serial();
  // The "s." keys are removed and s.z is merged in, all as one change to the serial.
  EXPECT_EQ(ConfigKeyRemoveAndMerge(Produce, &pairs, "s."), 1);
  EXPECT_EQ(Serial(), serial + 1);
  EXPECT_EQ(Get("s.a"), "<undefined>");
  EXPECT_EQ(Get("s.z"), "9");
  EXPECT_EQ(Get("t"), "3");
  // No producer and no prefix: nothing to do, 0, and the serial stays.
  EXPECT_EQ(ConfigKeyRemoveAndMerge(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(Serial(), serial + 1);
  // Removing a prefix that matches nothing still counts as a change.
  EXPECT_EQ(ConfigKeyRemoveAndMerge(nullptr, nullptr, "nothing."), 1);  // removal counts
}

TEST_F(ConfigStoreTest, VariableExpansion) {
  // url holds "${...}" text as stored, self names itself, and a key may contain '.', ':', '[', ']'
  // and '@'.
  ASSERT_TRUE(Load("host example.org\nport 80\nurl http://${host}:${port}/\n"
                   "self ${self}\na.b:c[0]@d yes\n"));
  struct Case {
    std::string text;
    int32_t result;
    std::string output;
    std::string message;
  };
  // On failure the output keeps what was expanded before the error. The error position is the
  // 0-based offset of the offending character, or the text's end: in "ab${ho st}" the space is at
  // offset 6, and "${host" ends at 6 with no closing brace.
  const Case cases[] = {
      {"go to ${host}!", 1, "go to example.org!", ""},
      {"${host}${port}", 1, "example.org80", ""},
      {"${url}", 1, "http://${host}:${port}/", ""},  // values are not expanded again
      {"${self}", 1, "${self}", ""},                  // nor is a key that names itself
      {"${a.b:c[0]@d}", 1, "yes", ""},
      {"${@count}", 1, "5", ""},
      {"${@qvmajor}.${@qvminor}", 1, "6.0", ""},
      {"\\${host} ${host}", 1, "${host} example.org", ""},
      {"a\\b $ $x $", 1, "a\\b $ $x $", ""},
      {"", 1, "", ""},
      {"x ${nohost} y", 0, "x ", "undefined variable nohost"},
      {"x ${} y", 0, "x ", "undefined variable "},
      {"${host", 0, "", "variable expansion error at character 6"},
      {"ab${ho st}", 0, "ab", "variable expansion error at character 6"},
      {"${", 0, "", "variable expansion error at character 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    UByteArray out = {};
    QVErrorClear();
    EXPECT_EQ(ConfigKeyExpandVariables(c.text.data(), static_cast<uint32_t>(c.text.size()), &out),
              c.result);
    // The output is allocated and NUL-terminated even when it is empty.
    ASSERT_NE(out.data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.count), c.output);
    EXPECT_EQ(out.data[out.count], 0);
    if (c.result == 0) {
      EXPECT_EQ(QVErrorCode(), QV_ERR_INVALID);
      EXPECT_EQ(QVErrorMessage(), c.message);
    }
    ArrayFree(&out);
  }
  // Only the given length is read, and output is appended.
  UByteArray out = {};
  UByteArrayPrintf(&out, ">");
  const char text[] = "${port}${host}";
  // Length 7 covers only "${port}", so only "80" is appended after ">".
  EXPECT_EQ(ConfigKeyExpandVariables(text, 7, &out), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(out.data), ">80");
  ArrayFree(&out);
}

// ---- waiting for changes ----------------------------------------------------------------

TEST_F(ConfigStoreTest, WaitForChange) {
  const uint64_t serial = Serial();
  // An outdated serial returns 1 at once; the current one waits the full 100 ms and returns 0.
  EXPECT_EQ(ConfigWaitForChange(serial - 1, 100), 1);  // outdated: at once
  EXPECT_EQ(ConfigWaitForChange(serial, 100), 0);      // nothing happens
  EXPECT_EQ(Serial(), serial);
}

TEST_F(ConfigStoreTest, WaiterThreadIsWokenByAChange) {
  // With a timeout of 0 the waiter must still be blocked after 20 ms and wake at the change, the
  // same as with 60000.
  for (int32_t timeout : {0, 60000}) {
    SCOPED_TRACE(timeout);
    const uint64_t serial = Serial();
    std::atomic<int32_t> result{-1};
    std::thread waiter([&] {
      result = ConfigWaitForChange(serial, timeout);
      // Each thread here calls ThreadCleanup after its library calls, before it ends.
      ThreadCleanup();
    });
    // Changes that are no change must not wake it for good.
    EXPECT_EQ(ConfigKeyDelete("absent"), 0);
    SleepMilliseconds(20);
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(ConfigKeyReplaceString("k", "v"), 1);
    waiter.join();
    EXPECT_EQ(result.load(), 1);
  }
}

TEST_F(ConfigStoreTest, ConcurrentReadersAndWriters) {
  ASSERT_TRUE(Load("shared 0\n"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads each write their own key and the shared key 500 times, and must read their own
    // last write back at once despite the others' writes.
    threads.emplace_back([t] {
      const std::string mine = "t" + std::to_string(t);
      for (int i = 0; i < 500; ++i) {
        const std::string value = std::to_string(i);
        ConfigKeyReplaceString(mine.c_str(), value.c_str());
        ConfigKeyReplaceString("shared", value.c_str());
        UByteArray out = {};
        if (ConfigKeyGetString(mine.c_str(), nullptr, &out) == nullptr ||
            std::string(reinterpret_cast<char*>(out.data), out.count) != value) {
          ADD_FAILURE() << mine << " lost " << value;
        }
        ArrayFree(&out);
        (void)ConfigKeyGetInt("shared", 0);
        // Every 100 rounds a removal that matches nothing still changes the serial, mixing
        // whole-store changes into the single-key writes.
        if (i % 100 == 0) ConfigKeyRemove("none.");
      }
      ThreadCleanup();
    });
  }
  for (auto& t : threads) t.join();
  // shared plus t0 to t3.
  EXPECT_EQ(Count(), 5u);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(Get(("t" + std::to_string(t)).c_str()), "499");
}

}  // namespace
