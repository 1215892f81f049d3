// Pending errors, the error stack, messages and the thread state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <qvlib/qvlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// One frame as the enumeration callback reports it, copied into owned strings so that the frame no
// longer depends on the pointers passed to the callback.
struct Frame {
  std::string text, module, function, file;
  uint32_t line;
};

// Collects the frames in the order the library calls back. The tests show index 0 is the raise and
// each later index is the next re-raise. The walk's return value is ignored here.
std::vector<Frame> Frames() {
  std::vector<Frame> frames;
  QVErrorEnumerateStack(
      [](void* arg, const char* text, const char* module, const char* function,
         const char* file, uint32_t line) {
        static_cast<std::vector<Frame>*>(arg)->push_back({text, module, function, file, line});
      },
      &frames);
  return frames;
}

// Returns a std::string, so EXPECT_EQ against QVErrorMessage() compares text rather than pointers.
std::string StrError(int e) { return std::strerror(e); }

// Reads everything written to a temporary stream.
std::string Contents(FILE* f) {
  // Pushes anything still in the stdio buffer to the file, so that the read below sees every byte
  // written.
  fflush(f);
  std::string text;
  // The position sits at the end after writing; rewind goes back to the start and clears the EOF
  // and error indicators before reading.
  rewind(f);
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
  return text;
}

// Every test starts with the library initialised and no pending error on the calling thread.
class ErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last part of this path, "errtest", is what frames with an empty module and error-level
    // messages show as the program name.
    QVLibInit("/opt/bin/errtest");
    QVErrorClear();
  }
};

TEST_F(ErrorTest, NoPendingError) {
  EXPECT_EQ(QVErrorCode(), 0u);
  EXPECT_STREQ(QVErrorMessage(), "No error (or lost error number)");
  QVErrorClear();
  // With nothing pending the walk returns 0, so the empty callback and its null argument are never
  // used for a frame.
  EXPECT_EQ(QVErrorEnumerateStack(
                [](void*, const char*, const char*, const char*, const char*, uint32_t) {},
                nullptr),
            0);
}

TEST_F(ErrorTest, RethrowWithoutErrorPrefixesTheNoErrorText) {
  // A re-raise with nothing pending still builds a message: its own text, ": ", then the no-error
  // text. The code stays 0.
  QVErrorRethrow("opening %s", "x");
  EXPECT_STREQ(QVErrorMessage(), "opening x: No error (or lost error number)");
  EXPECT_EQ(QVErrorCode(), 0u);
}

TEST_F(ErrorTest, PlatformErrorIsConvertedOnDemand) {
  QVSetPlatformError(ENOENT);
  // A pending platform error is fed in as errno -1 together with the value stored by
  // QVSetPlatformError.
  errno = -1;
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, ENOENT));
  EXPECT_EQ(QVErrorGetErrno(), ENOENT);
  EXPECT_EQ(QVErrorMessage(), StrError(ENOENT));
  // The first query converts the pending error. Afterwards errno is -2 and QVErrorGetErrno reports
  // -2, while the code still carries ENOENT.
  EXPECT_EQ(errno, -2);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, ENOENT));
  EXPECT_EQ(QVErrorGetErrno(), -2);
}

// A plain positive errno is a pending error as it stands: the code is the bare errno value, and
// the message is strerror's text.
TEST_F(ErrorTest, RuntimeErrnoIsConvertedOnDemand) {
  errno = EACCES;
  EXPECT_EQ(QVErrorCode(), static_cast<uint64_t>(EACCES));
  EXPECT_EQ(QVErrorGetErrno(), EACCES);
  EXPECT_EQ(QVErrorMessage(), StrError(EACCES));
  EXPECT_EQ(QVErrorCode(), static_cast<uint64_t>(EACCES));
}

TEST_F(ErrorTest, RaiseAndTwoRethrowsBuildTheMessageAndFrames) {
  // Sets the call site (file, line, module, function, level, append) that the next
  // underscore-suffixed raise records in its frame.
  QVSetMessageContext2_("src/a.c", 10, "mod", "inner", 3, 0);
  QVErrorThrow_(QV_ERR_INVALID, "A %d", 1);
  // An empty module is reported as the program name; a null one as an empty string.
  QVSetMessageContext2_("src/b.c", 20, "", "middle", 3, 0);
  QVErrorRethrow_("B");
  QVSetMessageContext2_("src/c.c", 30, nullptr, nullptr, 3, 0);
  QVErrorRethrow_("C%s", "!");
  // Each re-raise puts its text and ": " in front of the message. The code stays that of the first
  // raise.
  EXPECT_STREQ(QVErrorMessage(), "C!: B: A 1");
  EXPECT_EQ(QVErrorCode(), QV_ERR_INVALID);
  std::vector<Frame> frames = Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].text, "A 1");
  EXPECT_EQ(frames[0].module, "mod");
  EXPECT_EQ(frames[0].function, "inner");
  EXPECT_EQ(frames[0].file, "src/a.c");
  EXPECT_EQ(frames[0].line, 10u);
  EXPECT_EQ(frames[1].text, "B");
  EXPECT_EQ(frames[1].module, "errtest");  // empty module: the program name
  EXPECT_EQ(frames[2].text, "C!");
  EXPECT_EQ(frames[2].module, "");  // no module at all
  EXPECT_EQ(frames[2].function, "");
  // Walking leaves the error pending and unchanged.
  EXPECT_STREQ(QVErrorMessage(), "C!: B: A 1");
  // After raising and walking, errno holds -2, the same value seen after a platform error was
  // converted.
  EXPECT_EQ(errno, -2);
}

TEST_F(ErrorTest, RethrowCapturesAPendingErrno) {
  errno = ENOENT;
  // The pending errno is converted first, so its strerror text becomes the tail that "reading f"
  // is put in front of.
  QVErrorRethrow("reading %s", "f");
  EXPECT_EQ(QVErrorMessage(), "reading f: " + StrError(ENOENT));
  EXPECT_EQ(QVErrorCode(), static_cast<uint64_t>(ENOENT));
}

TEST_F(ErrorTest, ThrowFormatsWithThePendingMessageAsArgument) {
  QVErrorThrow(QV_ERR_GENERAL, "first");
  // The argument is the pending message itself. The result "second (first)" shows it is formatted
  // before the old text is replaced.
  QVErrorThrow(QV_ERR_GENERAL, "second (%s)", QVErrorMessage());
  EXPECT_STREQ(QVErrorMessage(), "second (first)");
}

TEST_F(ErrorTest, RethrowFormatsWithThePendingMessageAsArgument) {
  QVErrorThrow(QV_ERR_GENERAL, "first");
  // The same holds for a re-raise. The new text "again (first)" is then joined in front of the old
  // message "first".
  QVErrorRethrow("again (%s)", QVErrorMessage());
  EXPECT_STREQ(QVErrorMessage(), "again (first): first");
}

// A re-raise puts its text and ": " in front and cuts the whole at 1023
// characters; a further re-raise then starts from what was kept. The cut
// falls in each place it can: inside the old text, inside ": ", right
// after the new text and inside it.
TEST_F(ErrorTest, RethrowCutsTheJoinedTextAt1023Characters) {
  // Worked examples with raised 5: reraised 1021 gives 1021+2+5=1028 characters, cut to 1021 b's
  // and ": ". 1022 keeps only the colon; 1023 keeps b's only. For 1000/100, 100+2+1000 keeps 921
  // a's.
  struct Case {
    const char* name;
    size_t raised;     // length of the first text
    size_t reraised;   // length of the re-raise's text
  };
  const Case cases[] = {
      {"all fits", 5, 7},
      {"cut in the old text", 1000, 100},
      {"old text already full", 1023, 3},
      {"room for the separator only", 5, 1021},
      {"room for its colon only", 5, 1022},
      {"no room after the new text", 5, 1023},
      {"new text over the limit", 5, 1030},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QVErrorClear();
    std::string raised(c.raised, 'a');
    std::string reraised(c.reraised, 'b');
    QVErrorThrow(QV_ERR_GENERAL, "%s", raised.c_str());
    QVErrorRethrow("%s", reraised.c_str());
    // The expected text is formed the same way the library is said to form it: join, then keep the
    // first 1023 characters.
    std::string expected = (reraised + ": " + raised).substr(0, 1023);
    EXPECT_EQ(QVErrorMessage(), expected);
    QVErrorRethrow("z");
    // The second re-raise works on the already-cut text, so "z: " costs three more characters from
    // its end.
    EXPECT_EQ(QVErrorMessage(), ("z: " + expected).substr(0, 1023));
  }
}

// A NUL written by %c ends the text there, in a raise and in a re-raise.
TEST_F(ErrorTest, ACharacterNulEndsTheMessage) {
  // %c with 0 writes a NUL. Both the message and the frame text stop at "ab".
  QVErrorThrow(QV_ERR_GENERAL, "ab%ccd", 0);
  EXPECT_STREQ(QVErrorMessage(), "ab");
  std::vector<Frame> frames = Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].text, "ab");
  // %3c pads the NUL to width 3, giving "x", two spaces and the NUL. The NUL also hides ": ab", so
  // the whole message becomes "x  ".
  QVErrorRethrow("x%3cy", 0);
  EXPECT_STREQ(QVErrorMessage(), "x  ");
  QVErrorRethrow("q");
  // The next re-raise starts from the cut text "x  ", not from the lost "ab".
  EXPECT_STREQ(QVErrorMessage(), "q: x  ");
}

// Formats that the library's own engine leaves to glibc, also after it has
// read some of the arguments, reach glibc with all of them.
TEST_F(ErrorTest, RaisesWithFormatsLeftToGlibc) {
  // %a prints a hexadecimal float (1.0 as 0x1p+0). It comes after a %s the engine has already
  // consumed, and "%2$d/%1$s" uses positional arguments.
  QVErrorThrow(QV_ERR_GENERAL, "%s %a", "one", 1.0);
  EXPECT_STREQ(QVErrorMessage(), "one 0x1p+0");
  QVErrorRethrow("%2$d/%1$s", "x", 7);
  EXPECT_STREQ(QVErrorMessage(), "7/x: one 0x1p+0");
  QVErrorRethrow("%d %s %a", 5, "two", 0.5);
  EXPECT_STREQ(QVErrorMessage(), "5 two 0x1p-1: 7/x: one 0x1p+0");
  std::vector<Frame> frames = Frames();
  ASSERT_EQ(frames.size(), 3u);
  // A frame carries only its own re-raise's text, not the joined message.
  EXPECT_EQ(frames[2].text, "5 two 0x1p-1");
}

TEST_F(ErrorTest, MessagesAreCutAt1023Characters) {
  std::string longText(2000, 'x');
  // 2000 characters are formatted, and 1023 of them remain.
  QVErrorThrow(QV_ERR_GENERAL, "%s", longText.c_str());
  EXPECT_EQ(std::strlen(QVErrorMessage()), 1023u);
}

TEST_F(ErrorTest, ThirtyThreeRethrowsKeepThirtyTwoFrames) {
  QVErrorThrow(QV_ERR_GENERAL, "e");
  // The raise plus 32 re-raises make 33 frames. The message keeps all 32 "r: " prefixes, but the
  // walk reports 32 frames, starting with the raise's "e".
  for (int i = 0; i < 32; ++i) QVErrorRethrow("r");
  std::string message = QVErrorMessage();
  std::string expected;
  for (int i = 0; i < 32; ++i) expected += "r: ";
  EXPECT_EQ(message, expected + "e");
  std::vector<Frame> frames = Frames();
  ASSERT_EQ(frames.size(), 32u);
  EXPECT_EQ(frames[0].text, "e");
  EXPECT_EQ(frames[31].text, "r");
}

TEST_F(ErrorTest, EnumerationStopsWhenPrefixesOverflowTheMessage) {
  QVErrorThrow(QV_ERR_GENERAL, "innermost");
  std::string big(600, 'p');
  QVErrorRethrow("%s", big.c_str());
  // After this line the message starts with 600+2+600+2 = 1204 characters, more than 1023, so
  // "innermost" is gone from it.
  QVErrorRethrow("%s", big.c_str());  // pushes "innermost" out of the 1023 characters
  std::vector<Frame> frames = Frames();
  EXPECT_LT(frames.size(), 3u);
  for (const Frame& f : frames) EXPECT_NE(f.text, "innermost");
}

// Texts that fell off the end of the 1023-character message are never
// reported: the walk stops at the first frame whose text is not wholly
// there, and every frame it reports carries exactly its own text.
TEST_F(ErrorTest, EnumerationReportsOnlyTextsThatFitTheMessage) {
  struct Case {
    const char* name;
    void (*raise)();
    std::vector<std::string> texts;  // reported frames, innermost first
  };
  // Lengths: 991+2+30 = 1023 fits exactly, and both texts are reported. 992+2+30 = 1024 cuts the
  // first text by one, and the walk then reports nothing. 1100 x's exceed the limit alone.
  const Case cases[] = {
      {"200 re-raises",
       [] {
         QVErrorThrow(QV_ERR_GENERAL, "e");
         for (int i = 0; i < 200; ++i) QVErrorRethrow("r%d", i);
       },
       {}},
      {"cut inside the first text",
       [] {
         QVErrorThrow(QV_ERR_GENERAL, "%s", std::string(1000, 'a').c_str());
         QVErrorRethrow("%s", std::string(30, 'b').c_str());
       },
       {}},
      {"exactly full",
       [] {
         QVErrorThrow(QV_ERR_GENERAL, "%s", std::string(991, 'a').c_str());
         QVErrorRethrow("%s", std::string(30, 'b').c_str());
       },
       {std::string(991, 'a'), std::string(30, 'b')}},
      {"one character over",
       [] {
         QVErrorThrow(QV_ERR_GENERAL, "%s", std::string(992, 'a').c_str());
         QVErrorRethrow("%s", std::string(30, 'b').c_str());
       },
       {}},
      {"a re-raise text longer than the message",
       [] {
         QVErrorThrow(QV_ERR_GENERAL, "e");
         QVErrorRethrow("%s", std::string(1100, 'x').c_str());
       },
       {}},
      {"thirty-two frames that fit",
       [] {
         QVErrorThrow(QV_ERR_GENERAL, "e");
         for (int i = 0; i < 31; ++i) QVErrorRethrow("r%d", i);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QVErrorClear();
    c.raise();
    std::vector<std::string> expected = c.texts;
    // The 32 expected texts are generated: "e", then "r0" to "r30". The message is 1 + 10·4 + 21·5
    // = 146 characters, well inside the limit.
    if (std::string(c.name) == "thirty-two frames that fit") {
      expected.push_back("e");
      for (int i = 0; i < 31; ++i) expected.push_back("r" + std::to_string(i));
    }
    std::vector<std::string> texts;
    for (const Frame& f : Frames()) texts.push_back(f.text);
    EXPECT_EQ(texts, expected);
  }
}

TEST_F(ErrorTest, SaveAndRestore) {
  QVErrorThrow(QV_ERR_TIMEOUT, "saved one");
  // Save moves the pending error aside and leaves none, so the code reads 0.
  QVErrorSave();
  EXPECT_EQ(QVErrorCode(), 0u);
  QVErrorThrow(QV_ERR_GENERAL, "raised meanwhile");
  // Saves nest: each Restore brings back the most recent save, replacing whatever is pending.
  QVErrorSave();  // saves nest
  QVErrorRestore();
  EXPECT_STREQ(QVErrorMessage(), "raised meanwhile");
  QVErrorRestore();
  EXPECT_EQ(QVErrorCode(), QV_ERR_TIMEOUT);
  EXPECT_STREQ(QVErrorMessage(), "saved one");
  EXPECT_EQ(errno, -2);
}

TEST_F(ErrorTest, SavingAPlatformErrorCapturesIt) {
  QVSetPlatformError(EPERM);
  errno = -1;
  QVErrorSave();
  // The platform error was taken at Save time, so clearing it here does not change what Restore
  // brings back.
  QVSetPlatformError(0);
  QVErrorRestore();
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EPERM));
}

// The callback is called once for the single frame. The error it raises does not survive the walk,
// and "outer" is still pending afterwards.
TEST_F(ErrorTest, CallbackMayRaiseWhileWalking) {
  QVErrorThrow(QV_ERR_GENERAL, "outer");
  int calls = 0;
  QVErrorEnumerateStack(
      [](void* arg, const char*, const char*, const char*, const char*, uint32_t) {
        ++*static_cast<int*>(arg);
        QVErrorThrow(QV_ERR_INVALID, "inside the callback");
      },
      &calls);
  EXPECT_EQ(calls, 1);
  EXPECT_STREQ(QVErrorMessage(), "outer");
}

TEST_F(ErrorTest, EnumerationDropsACheckoutPrefix) {
  QVSetMessageContext_("/home/build/svn/qv/src/x.c", 5, 3, 0);
  QVErrorThrow_(QV_ERR_GENERAL, "t");
  std::vector<Frame> frames = Frames();
  ASSERT_EQ(frames.size(), 1u);
  // The walk shortens "/home/build/svn/qv/src/x.c" to "qv/src/x.c".
  EXPECT_EQ(frames[0].file, "qv/src/x.c");
}

TEST_F(ErrorTest, Location) {
  uint32_t line = 99;
  // Saving leaves no pending record. The Restore at the end puts that empty state back over the
  // raised errors.
  QVErrorSave();  // make sure there is no current record
  EXPECT_STREQ(QVErrorLocation(&line), "(no file)");
  EXPECT_EQ(line, 0u);
  QVSetMessageContext_("/home/u/qv/src/lib/a.c", 42, 3, 0);
  QVErrorThrow_(QV_ERR_GENERAL, "x");
  // QVErrorLocation cuts "/home/u/qv/src/lib/a.c" to "lib/a.c". A path without such a part, like
  // "plain/b.c", comes back whole.
  EXPECT_STREQ(QVErrorLocation(&line), "lib/a.c");
  EXPECT_EQ(line, 42u);
  QVSetMessageContext_("plain/b.c", 7, 3, 0);
  QVErrorThrow_(QV_ERR_GENERAL, "x");
  EXPECT_STREQ(QVErrorLocation(&line), "plain/b.c");
  QVErrorRestore();
}

// A read result, with the error code and message that raising it must give.
struct InputCase {
  int32_t result;
  uint64_t code;
  const char* message;
};

// Negative read results map to codes and texts. An unknown value such as -9 becomes a general
// "unknown i/o error".
TEST_F(ErrorTest, InputErrors) {
  const InputCase cases[] = {
      {-1, QV_ERR_EOF, "read eof"},
      {-2, QV_ERR_GENERAL, "read error"},
      {-3, QV_ERR_TIMEOUT, "read timeout"},
      {-4, QV_ERR_PROTOCOL, "read protocol error"},
      {-5, QV_ERR_GENERAL, "read truncated"},
      {-9, QV_ERR_GENERAL, "unknown i/o error"},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.result);
    QVErrorClear();
    QVErrorThrowInputError(c.result);
    EXPECT_EQ(QVErrorCode(), c.code);
    EXPECT_STREQ(QVErrorMessage(), c.message);
    QVThreadState* state = QVGetState();
    ASSERT_NE(state, nullptr);
    // The thread state names this file as the source, so the call site recorded is the caller's.
    EXPECT_STREQ(state->file, __FILE__);
  }
  // A pending errno is appended to the read error's text after ": ".
  errno = ECONNRESET;
  QVErrorThrowInputError(-2);
  EXPECT_EQ(QVErrorMessage(), "read error: " + StrError(ECONNRESET));
  // A result of 0 leaves errno at 0.
  QVErrorThrowInputError(0);
  EXPECT_EQ(errno, 0);
}

// ---- messages -----------------------------------------------------------------

class MessageTest : public ErrorTest {
 protected:
  // Streams 0 (log) and 1 (errors) go to temporary files, so Contents can read back exactly what
  // was written.
  void SetUp() override {
    ErrorTest::SetUp();
    log_ = tmpfile();
    err_ = tmpfile();
    QVSetMessageStream(0, log_);
    QVSetMessageStream(1, err_);
  }
  // The streams are reset to the defaults before fclose, so the library is not left holding closed
  // FILE pointers.
  void TearDown() override {
    QVSetMessageStream(0, nullptr);
    QVSetMessageStream(1, nullptr);
    fclose(log_);
    fclose(err_);
  }
  FILE* log_ = nullptr;
  FILE* err_ = nullptr;
};

// ---- fork -------------------------------------------------------------------

// The sanitizers keep registries of threads under locks of their own that
// they do not release in a forked child: a child of a sanitized program that
// forked while another thread was starting one may hang starting its own.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedThreads = true;
#else
constexpr bool kSanitizedThreads = false;
#endif

// Background threads that keep the library's process-wide locks busy: a
// logger (the message lock), a thread starter (the thread table and the
// thread-variable lock) and a reader of the shared random generator.
struct LockBusyThreads {
  // Read relaxed by the three workers. The destructor sets it and then joins all of them, so no
  // worker outlives the object.
  std::atomic<bool> stop{false};
  std::vector<Thread> threads;

  LockBusyThreads() {
    // Logs without pause at level 2, with a new line number each time.
    threads.push_back(ThreadCreate(
        [](void* p) -> uintptr_t {
          auto* self = static_cast<LockBusyThreads*>(p);
          for (uint32_t i = 0; !self->stop.load(std::memory_order_relaxed); ++i) {
            QVSetMessageContext_("busy/logger.c", i, 2, 0);
            QVMessage_("line %u of a busy logger", i);
          }
          return 0;
        },
        this, 0));
    // Starts and joins short-lived threads without pause.
    threads.push_back(ThreadCreate(
        [](void* p) -> uintptr_t {
          auto* self = static_cast<LockBusyThreads*>(p);
          while (!self->stop.load(std::memory_order_relaxed)) {
            ThreadJoin(ThreadCreate([](void*) -> uintptr_t { return 1; }, nullptr, 0));
          }
          return 0;
        },
        this, 0));
    // Draws from the shared random generator without pause.
    threads.push_back(ThreadCreate(
        [](void* p) -> uintptr_t {
          auto* self = static_cast<LockBusyThreads*>(p);
          while (!self->stop.load(std::memory_order_relaxed)) QVRandUInt(nullptr);
          return 0;
        },
        this, 0));
  }
  ~LockBusyThreads() {
    stop.store(true);
    for (Thread t : threads) ThreadJoin(t);
  }
};

// What a forked child does at once: log, raise, allocate, draw a random
// number and (where the sanitizer allows threads after fork) start one.
[[noreturn]] void ChildWork(int index) {
  // Level 3 with append 0 logs. The later level 3 with append 1 adds the error raised in between.
  QVSetMessageContext_("child.c", static_cast<uint32_t>(index), 3, 0);
  QVMessage_("child %d logs", index);
  QVErrorThrow(QV_ERR_GENERAL, "child %d raises", index);
  QVSetMessageContext_("child.c", static_cast<uint32_t>(index), 3, 1);
  QVMessage_("with the error");
  UnAllocate(Allocate(4096, nullptr));
  QVRandUInt(nullptr);
  if (!kSanitizedThreads) {
    ThreadJoin(ThreadCreate([](void*) -> uintptr_t { return 0; }, nullptr, 0));
  }
  // _exit ends the child without running the parent's inherited exit handlers or flushing its
  // copied stdio buffers.
  _exit(0);
}

TEST_F(MessageTest, ForkedChildrenLogAtOnceWhileThreadsHoldTheLocks) {
#if defined(__SANITIZE_ADDRESS__)
  // This runtime's allocator takes no lock around fork: a child forked while
  // another thread refilled its cache waits for ever in malloc, before the
  // library is reached. Plain and thread-sanitized builds run the test.
  GTEST_SKIP() << "the address sanitizer's allocator is not fork-safe";
#endif
  constexpr int kChildren = 100;
  // All children share /dev/null as their sink, so none of their output reaches the temporary
  // files.
  FILE* sink = std::fopen("/dev/null", "w");
  ASSERT_NE(sink, nullptr);
  QVSetMessageStream(0, sink);
  QVSetMessageStream(1, sink);
  int finished = 0;
  {
    LockBusyThreads busy;
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
      // Forks while the busy threads run, so a lock may be held by a thread that does not exist in
      // the child.
      const pid_t pid = fork();
      ASSERT_NE(pid, -1);
      // ChildWork never returns, so only the parent records the pid.
      if (pid == 0) ChildWork(i);
      children.push_back(pid);
    }
    // A child that has not finished by the bound is a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // One 20-second deadline covers all children. Each child is polled every millisecond with
    // WNOHANG. Once the deadline passes, a child still running is killed, reaped and counted as
    // hung.
    for (size_t i = 0; i < children.size(); ++i) {
      int status = 0;
      pid_t done;
      while ((done = waitpid(children[i], &status, WNOHANG)) == 0 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (done == 0) {
        kill(children[i], SIGKILL);
        waitpid(children[i], &status, 0);
        ADD_FAILURE() << "child " << i << " hung";
      } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        ++finished;
      } else {
        ADD_FAILURE() << "child " << i << " ended with status " << status;
      }
    }
  }
  // The temporary files come back before the sink is closed, so TearDown closes the streams it
  // opened.
  QVSetMessageStream(0, log_);
  QVSetMessageStream(1, err_);
  std::fclose(sink);
  EXPECT_EQ(finished, kChildren);
}

TEST_F(MessageTest, LevelsChooseStreamAndPrefix) {
  // Level 0 and 1 write plain lines to the log. Level 2 adds a timestamp. Level 3 goes to the
  // error stream with the program name and "file:line", keeping only the part after the last '/'
  // or '\'. Lines end in "\r\n".
  QVSetMessageContext_("dir/sub\\file.c", 12, 0, 0);
  QVMessage_("plain %d", 0);
  QVSetMessageContext_("dir/file.c", 13, 1, 0);
  QVMessage_("plain %I64d", 1LL);
  QVSetMessageContext_("dir/file.c", 14, 2, 0);
  QVMessage_("stamped");
  QVSetMessageContext_("dir/sub\\file.c", 15, 3, 0);
  QVMessage_("error %s", "text");
  QVSetMessageContext_("dir/file.c", 16, 3, 0);
  // A leading ':' drops the location, and the colon itself is not printed.
  QVMessage_(":no location");
  std::string log = Contents(log_);
  std::string err = Contents(err_);
  EXPECT_THAT(log, MatchesRegex("plain 0\r\nplain 1\r\n"
                                "\\[[0-9]{4}/[0-9]{2}/[0-9]{2}-[0-9]{2}:[0-9]{2}:[0-9]{2}\\] stamped\r\n"));
  EXPECT_THAT(err, MatchesRegex("\\[[-0-9/:]{19}\\] errtest: \"file.c:15\": error text\r\n"
                                "\\[[-0-9/:]{19}\\] errtest: no location\r\n"));
}

// Level 3 with append 1 puts ": " and the pending errno's strerror text after the message.
TEST_F(MessageTest, AppendedPendingError) {
  errno = ENOENT;
  QVSetMessageContext_("x/y.c", 7, 3, 1);
  QVMessage_("cannot open");
  EXPECT_THAT(Contents(err_), HasSubstr("errtest: \"y.c:7\": cannot open: " + StrError(ENOENT) + "\r\n"));
}

// Once enabled, each log line starts with "[pid] ". Later tests in this process must allow for
// that.
TEST_F(MessageTest, PidIsLoggedOnceEnabled) {
  QVEnableLogPID();
  QVMessage(0, "with pid");
  EXPECT_EQ(Contents(log_), "[" + std::to_string(getpid()) + "] with pid\r\n");
}

TEST_F(MessageTest, ReplacementHandlerGetsTheCallSite) {
  struct Seen {
    std::string file, text;
    uint32_t line;
    int32_t level, append;
  };
  // The handler is a capture-less lambda converted to a function pointer, so it can only write to
  // static storage.
  static Seen seen;
  QVMessageHandler previous = QVSetMessageHandler(
      [](const char* file, uint32_t line, int32_t level, int32_t append, const char* format,
         va_list args) {
        char buffer[256];
        vsnprintf(buffer, sizeof(buffer), format, args);
        seen = {file, buffer, line, level, append};
      });
  QVSetMessageContext_("h.c", 3, 2, 1);
  QVMessage_("v=%d", 5);
  EXPECT_EQ(seen.file, "h.c");
  EXPECT_EQ(seen.line, 3u);
  EXPECT_EQ(seen.level, 2);
  EXPECT_EQ(seen.append, 1);
  EXPECT_EQ(seen.text, "v=5");
  // With the replacement installed, nothing reaches the log stream; the empty log at the end
  // confirms it.
  EXPECT_NE(previous, nullptr);
  QVMessageHandler restored = QVSetMessageHandler(nullptr);
  EXPECT_EQ(restored, QVGetMessageHandler());
  EXPECT_EQ(Contents(log_), "");
}

TEST_F(MessageTest, DefaultStreams) {
  QVSetMessageStream(0, nullptr);
  QVSetMessageStream(1, nullptr);
  EXPECT_EQ(QVGetMessageStream(0), stdout);
  EXPECT_EQ(QVGetMessageStream(1), stderr);
  // A null stream means stdout for index 0 and stderr for index 1; any other index, such as 7,
  // reads as stderr.
  EXPECT_EQ(QVGetMessageStream(7), stderr);
}

TEST_F(MessageTest, PrintStackFormat) {
  QVSetMessageContext2_("a/in.c", 1, "mod", "fn", 3, 0);
  QVErrorThrow_(QV_ERR_GENERAL, "inner");
  QVSetMessageContext2_("a/out.c", 2, nullptr, "outer", 3, 0);
  QVErrorRethrow_("outer text");
  // Printing goes to the error stream, innermost first. The raise shows "Thrown at
  // module.function(file:line)"; later frames show "at", leaving out a null module. These lines
  // end in "\n", not "\r\n".
  QVErrorPrintStack();
  EXPECT_EQ(Contents(err_),
            "\tThrown at mod.fn(a/in.c:1): inner\n"
            "\tat outer(a/out.c:2): outer text\n");
}

// Runs inside the death-test child, so it initialises the library itself. Level 4 exits with 1,
// and level 5 aborts.
void FatalMessage(int level) {
  QVLibInit("/bin/fatal");
  QVErrorThrow(QV_ERR_INVALID, "root cause");
  QVSetMessageContext_("src/f.c", 77, level, 1);
  QVMessage_("giving up");
}

// QVErrorThrow takes its call site from this file and sets no module or function, so the stack
// line reads "Thrown at (…error_test.cpp:N)".
TEST(MessageDeathTest, LevelFourPrintsTheStackAndExitsWithOne) {
  EXPECT_EXIT(FatalMessage(4), ::testing::ExitedWithCode(1),
              "fatal: \"f.c:77\": giving up: root cause\r\n"
              "\tThrown at \\(.*error_test.cpp:[0-9]+\\): root cause\n");
}

TEST(MessageDeathTest, LevelFourWithoutPendingErrorPrintsNoStack) {
  auto run = [] {
    QVLibInit("/bin/fatal");
    QVErrorClear();
    QVMessage(4, "plain fatal");
  };
  // The "$" anchor shows that nothing follows the fatal line when no error is pending.
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "fatal: \"error_test.cpp:[0-9]+\": plain fatal\r\n$");
}

TEST(MessageDeathTest, LevelFiveAborts) {
  EXPECT_EXIT(FatalMessage(5), ::testing::KilledBySignal(SIGABRT), "giving up: root cause");
}

TEST(MessageDeathTest, ReplacementHandlerStillEndsTheProcess) {
  auto run = [] {
    QVSetMessageHandler([](const char*, uint32_t, int32_t, int32_t, const char*, va_list) {});
    // The abort hook receives "message handler" as its text, after the stack has been printed.
    QVSetAbort([](const char* text, const char*, uint32_t) { fprintf(stderr, "hook(%s)\n", text); });
    FatalMessage(4);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "Thrown at .*root cause\n\nhook\\(message handler\\)");
}

TEST(MessageDeathTest, RaiseWithoutCallSiteAsserts) {
  auto run = [] {
    // A fresh thread has had no QVSetMessageContext_ call, so the underscore raise finds no call
    // site and the assertion fires.
    std::thread t([] { QVErrorThrow_(QV_ERR_GENERAL, "no call site"); });
    t.join();
  };
  EXPECT_DEATH(run(), "'! create' failed at qvlib/qvlib:[0-9]+");
}

// Restore with no matching Save asserts; the death test runs it in a child process.
TEST(MessageDeathTest, RestoreWithoutSaveAsserts) {
  EXPECT_DEATH(QVErrorRestore(), "'context != NULL && context->saved != NULL' failed at");
}

// ---- thread state, names, reference time --------------------------------------

TEST_F(ErrorTest, ThreadState) {
  // Each new thread starts with no state. QVState_(nullptr) removes it again.
  std::thread([] {
    EXPECT_EQ(QVGetState(), nullptr);
    QVSetMessageState2_("s.c", 9, "m", "f");
    QVState_("working on %d", 12);
    QVThreadState* state = QVGetState();
    ASSERT_NE(state, nullptr);
    EXPECT_STREQ(state->text, "working on 12");
    // length is the text's character count: "working on 12" has 13.
    EXPECT_EQ(state->length, 13u);
    EXPECT_STREQ(state->file, "s.c");
    EXPECT_EQ(state->line, 9u);
    EXPECT_STREQ(state->module, "m");
    EXPECT_STREQ(state->function, "f");
    // Microseconds since 1601: later than 2020-01-01.
    EXPECT_GT(state->time, 13222310400000000ull);
    std::string longer(500, 'z');
    QVState_("%s", longer.c_str());
    EXPECT_EQ(QVGetState()->text, longer);
    QVState_(nullptr);
    EXPECT_EQ(QVGetState(), nullptr);
  }).join();
}

TEST_F(ErrorTest, ThreadNames) {
  // A thread's default name is its thread id in decimal.
  std::thread([] {
    EXPECT_EQ(std::string(ThreadGetName()), std::to_string(gettid()));
    ThreadSetName("qvlib/worker-thread-number-1");
    EXPECT_STREQ(ThreadGetName(), "qvlib/worker-thread-number-1");
    char kernel[32];
    pthread_getname_np(pthread_self(), kernel, sizeof(kernel));
    // The kernel name takes the part after the last '/', cut to 15 characters:
    // "worker-thread-number-1" becomes "worker-thread-n".
    EXPECT_STREQ(kernel, "worker-thread-n");
    std::string longName(400, 'n');
    ThreadSetName(longName.c_str());
    // The library keeps at most 255 characters of a name.
    EXPECT_EQ(std::strlen(ThreadGetName()), 255u);
  }).join();
}

TEST_F(ErrorTest, ReferenceTime) {
  std::thread([] {
    uint64_t now = static_cast<uint64_t>(time(nullptr)) * 1000;
    // A thread's reference time starts within 5 seconds of the current time in milliseconds, and
    // each thread can set its own.
    EXPECT_NEAR(static_cast<double>(ThreadGetRefTime()), static_cast<double>(now), 5000.0);
    ThreadSetRefTime(1234);
    EXPECT_EQ(ThreadGetRefTime(), 1234u);
  }).join();
}

// ---- several threads at once ----------------------------------------------------

TEST_F(MessageTest, ThreadsKeepTheirOwnErrorsAndWholeLines) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Each thread raises with a code carrying its own index. The checks below show the error
        // stays per thread.
        QVErrorThrow(QV_ERROR_CODE(2, t), "thread %d error %d", t, i);
        QVErrorRethrow("context %d", i);
        char expected[64];
        snprintf(expected, sizeof(expected), "context %d: thread %d error %d", i, t, i);
        EXPECT_STREQ(QVErrorMessage(), expected);
        EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(2, t));
        // Level 0 with the pending error appended, so each line must show this thread's own
        // context and error text.
        QVMessageError(0, "line from %d number %d", t, i);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::string log = Contents(log_);
  // The process id may be on (QVEnableLogPID cannot be undone in this process).
  std::regex line("(\\[[0-9]+\\] )?line from ([0-9]) number ([0-9]+): context \\3: thread \\2 error \\3\r");
  size_t count = 0;
  size_t start = 0;
  while (start < log.size()) {
    // Every line must end in '\n'. The '\r' before it stays in the line, and the pattern matches
    // it.
    size_t end = log.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string one = log.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(one, line)) << one;
    ++count;
    start = end + 1;
  }
  // 4 threads × 200 = 800 whole lines, none split or merged.
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
