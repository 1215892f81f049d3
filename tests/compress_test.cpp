// Compression objects: whole-buffer zlib streams in both directions, levels,
// preset dictionaries, switching direction, and the results for truncated,
// corrupt and oversized input. Streams are exchanged with independent zlib
// users (Python's zlib module, zlib-flate, pigz) in both directions.
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/tool.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The deleter lets Object free its compression object through CompressDelete even when an ASSERT
// leaves a test early.
struct CompressDeleter {
  void operator()(Compress* object) const { CompressDelete(object); }
};
using Object = std::unique_ptr<Compress, CompressDeleter>;

class CompressTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QVLibInit("/usr/bin/compress_test"); }
  // The threadsafe death-test style makes gtest re-run this program for each EXPECT_DEATH instead
  // of forking the current process. QVErrorClear gives each test an empty pending error, so later
  // checks that QVErrorCode() is 0 speak only for that test.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QVErrorClear();
  }
};

// Text with the repetition of real prose: words from a small vocabulary in
// a pseudo-random order, with numbers.
Bytes Text(size_t n) {
  // Twelve words; the index (x >> 16) % 12 below depends on that count.
  static const char* const kWords[] = {"the",    "library", "stream", "compress",   "of", "and",
                                       "buffer", "zlib",    "array",  "dictionary", "a",  "data"};
  std::string text;
  uint32_t x = 12345;
  while (text.size() < n) {
    // A linear congruential step from a fixed seed, with unsigned wrap-around, so Text gives the
    // same bytes on every run and Text(2000) is the start of Text(5000). Its upper bits pick the
    // word, the line end and the numbers.
    x = x * 1103515245 + 12345;
    text += kWords[(x >> 16) % 12];
    text += (x >> 8) % 17 == 0 ? ".\n" : " ";
    if ((x >> 4) % 29 == 0) text += std::to_string(x % 1000) + " ";
  }
  text.resize(n);
  return Bytes(text.begin(), text.end());
}

// A xorshift generator from a fixed seed: the same bytes every run, with almost no repetition for
// deflate to use, so the stream ends up about as long as the input.
Bytes Noise(size_t n) {
  Bytes data(n);
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (uint8_t& b : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  return data;
}

Bytes ToBytes(const UByteArray& array) { return Bytes(array.data, array.data + array.count); }

// A failed CompressDeflate is only an EXPECT failure, so the caller still gets whatever bytes were
// produced and the test goes on.
Bytes Deflate(Compress* object, const Bytes& data) {
  UByteArray out = {};
  EXPECT_EQ(CompressDeflate(object, data.data(), static_cast<uint32_t>(data.size()), &out), 1);
  Bytes bytes = ToBytes(out);
  ArrayFree(&out);
  return bytes;
}

// The inflate result, with the output in *output.
int32_t Inflate(Compress* object, const Bytes& stream, Bytes* output) {
  // The array starts empty, so *output holds only this stream's inflated bytes, and nothing on
  // failure, as the corrupt-stream checks need.
  UByteArray out = {};
  int32_t result =
      CompressInflate(object, stream.data(), static_cast<uint32_t>(stream.size()), &out);
  *output = ToBytes(out);
  ArrayFree(&out);
  return result;
}

Bytes Deflated(const Bytes& data, int32_t level = 0) {
  Object object(CompressNew(level, 1));
  return Deflate(object.get(), data);
}

TEST_F(CompressTest, RoundTripsAtEveryLevel) {
  // Empty, one byte, prose, noise and 1 MiB of zeros, each deflated and inflated at levels 0 to 3.
  const Bytes inputs[] = {Bytes(), Bytes{'x'}, Text(100000), Noise(100000), Bytes(1 << 20, 0)};
  for (int32_t level = 0; level <= 3; ++level) {
    // One deflater and one inflater serve all five inputs, so each object must start afresh on
    // every call.
    Object deflater(CompressNew(level, 1));
    Object inflater(CompressNew(level, 0));
    for (const Bytes& input : inputs) {
      SCOPED_TRACE(testing::Message() << "level " << level << ", " << input.size() << " bytes");
      Bytes stream = Deflate(deflater.get(), input);
      Bytes back;
      EXPECT_EQ(Inflate(inflater.get(), stream, &back), QV_INFLATE_OK);
      EXPECT_EQ(back, input);
      // 1 MiB of zeros must shrink below 5000 bytes at every level, which stored blocks could not
      // do.
      if (input.size() == (1 << 20)) {
        EXPECT_LT(stream.size(), 5000u);
      }
    }
  }
}

// The second header byte carries the compression level class (RFC 1950):
// 0x01 fastest, 0x9C default, 0xDA best.
TEST_F(CompressTest, LevelsMapToZlibLevels) {
  const Bytes text = Text(50000);
  struct Case {
    int32_t level;
    uint8_t flags;
  };
  // Levels 1 and 2 both carry the fastest header flag, and the check below requires their streams
  // to be identical; level 3 must beat level 1 in size.
  for (const Case& c : {Case{0, 0x9C}, Case{1, 0x01}, Case{2, 0x01}, Case{3, 0xDA}}) {
    Bytes stream = Deflated(text, c.level);
    ASSERT_GE(stream.size(), 2u);
    EXPECT_EQ(stream[0], 0x78);
    EXPECT_EQ(stream[1], c.flags) << "level " << c.level;
  }
  EXPECT_EQ(Deflated(text, 1), Deflated(text, 2));
  EXPECT_LT(Deflated(text, 3).size(), Deflated(text, 1).size());
}

TEST_F(CompressTest, AnEmptyBufferIsAValidStreamOfAFewBytes) {
  // Header, an empty final block, and the Adler-32 of nothing (1).
  EXPECT_EQ(Deflated(Bytes()), (Bytes{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
  // 8 is the length of the empty stream checked just above.
  Object object(CompressNew(0, 0));
  UByteArray out = {};
  EXPECT_EQ(CompressInflate(object.get(), Deflated(Bytes()).data(), 8, &out), QV_INFLATE_OK);
  EXPECT_EQ(out.count, 0u);
  ArrayFree(&out);
}

TEST_F(CompressTest, OutputIsAppendedAfterExistingContent) {
  const Bytes text = Text(3000);
  Object object(CompressNew(0, 1));
  UByteArray out = {};
  // Six bytes of "prefix" go in first, so the deflated stream must start at offset 6.
  for (char c : std::string("prefix")) ArrayAppend(&out, static_cast<uint8_t>(c));
  ASSERT_EQ(CompressDeflate(object.get(), text.data(), 3000, &out), 1);
  Bytes all = ToBytes(out);
  EXPECT_EQ(std::string(all.begin(), all.begin() + 6), "prefix");
  EXPECT_EQ(Bytes(all.begin() + 6, all.end()), Deflated(text));

  const Bytes stream(all.begin() + 6, all.end());
  // Inflating into the same array appends again: it must end up as prefix, stream, then the
  // inflated text.
  ASSERT_EQ(
      CompressInflate(object.get(), stream.data(), static_cast<uint32_t>(stream.size()), &out),
      QV_INFLATE_OK);
  Bytes again = ToBytes(out);
  EXPECT_EQ(Bytes(again.begin(), again.begin() + static_cast<long>(all.size())), all);
  EXPECT_EQ(Bytes(again.begin() + static_cast<long>(all.size()), again.end()), text);
  ArrayFree(&out);
}

TEST_F(CompressTest, AnObjectSwitchesDirectionOnEachCall) {
  const Bytes text = Text(20000);
  const Bytes expected = Deflated(text, 3);
  // The direction given to CompressNew does not bind the object: created to compress or to
  // decompress, it must deflate and inflate in turn over three rounds and give the same bytes each
  // time.
  for (int32_t compress : {1, 0}) {
    Object object(CompressNew(3, compress));
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(Deflate(object.get(), text), expected);
      Bytes back;
      EXPECT_EQ(Inflate(object.get(), expected, &back), QV_INFLATE_OK);
      EXPECT_EQ(back, text);
      // Inflating the same stream twice in a row checks that the inflate state starts over after a
      // finished stream.
      EXPECT_EQ(Inflate(object.get(), expected, &back), QV_INFLATE_OK);
      EXPECT_EQ(back, text);
    }
  }
  // Deleting an object whose stream is set up for compression.
  Object deflater(CompressNew(0, 1));
  // The stream is thrown away; what counts is that the object is deleted right after deflating.
  Deflate(deflater.get(), text);
}

TEST_F(CompressTest, PresetDictionaries) {
  const Bytes dictionary = Text(2000);
  const Bytes other = Noise(2000);
  const Bytes text = Text(5000);
  Object object(CompressNew(0, 1));
  CompressSetDictionary(object.get(), dictionary.data(), static_cast<uint32_t>(dictionary.size()));
  const Bytes stream = Deflate(object.get(), text);
  // 0x20 is the FDICT bit of the zlib FLG byte, set when the stream was made against a preset
  // dictionary.
  EXPECT_TRUE(stream[1] & 0x20) << "no dictionary flag in the header";
  // Text(5000) begins with the 2000 dictionary bytes, so its first part can be coded as matches
  // into the dictionary and the stream gets shorter.
  EXPECT_LT(stream.size(), Deflated(text).size());

  Bytes back;
  // The compressing object keeps its dictionary when it switches to inflating.
  EXPECT_EQ(Inflate(object.get(), stream, &back), QV_INFLATE_OK);
  EXPECT_EQ(back, text);

  Object plain(CompressNew(0, 0));
  // An object with no dictionary cannot inflate a stream that needs one: INVALID, with nothing
  // left in the output.
  EXPECT_EQ(Inflate(plain.get(), stream, &back), QV_INFLATE_INVALID);
  EXPECT_TRUE(back.empty());
  // The wrong dictionary is bad input like any other.
  CompressSetDictionary(plain.get(), other.data(), static_cast<uint32_t>(other.size()));
  EXPECT_EQ(Inflate(plain.get(), stream, &back), QV_INFLATE_INVALID);
  // Bad input is told only by the result: the library records no error for it.
  EXPECT_EQ(QVErrorCode(), 0u) << "an error was recorded";
  // A stream made without one ignores the dictionary set.
  EXPECT_EQ(Inflate(plain.get(), Deflated(text), &back), QV_INFLATE_OK);
  EXPECT_EQ(back, text);

  // Removing the dictionary.
  CompressSetDictionary(object.get(), nullptr, 0);
  // After the dictionary is removed, the object's stream must match one from a fresh object
  // exactly, header included.
  EXPECT_EQ(Deflate(object.get(), text), Deflated(text));
}

TEST_F(CompressTest, TruncatedStreamsEndEarly) {
  const Bytes text = Text(3000);
  const Bytes stream = Deflated(text);
  Object object(CompressNew(0, 0));
  // Every length from zero to one byte short of the whole stream must read as truncated.
  for (size_t cut = 0; cut < stream.size(); ++cut) {
    UByteArray out = {};
    // A byte already in the array shows that a failed inflate leaves earlier content untouched and
    // adds nothing.
    ArrayAppend(&out, static_cast<uint8_t>(7));
    EXPECT_EQ(CompressInflate(object.get(), stream.data(), static_cast<uint32_t>(cut), &out),
              QV_INFLATE_TRUNCATED)
        << cut << " of " << stream.size() << " bytes";
    // Partial output does not stay.
    EXPECT_EQ(out.count, 1u);
    EXPECT_EQ(out.data[0], 7);
    ArrayFree(&out);
  }
  EXPECT_EQ(QVErrorCode(), 0u);
}

TEST_F(CompressTest, CorruptStreamsAreInvalid) {
  Object object(CompressNew(0, 0));
  Bytes back;
  const std::string notZlib = "this is not a zlib stream at all";
  EXPECT_EQ(Inflate(object.get(), Bytes(notZlib.begin(), notZlib.end()), &back),
            QV_INFLATE_INVALID);

  const Bytes text = Text(3000);
  const Bytes stream = Deflated(text);
  // Every damaged byte is caught, by the structure or by the checksum.
  for (size_t i = 0; i < stream.size(); ++i) {
    Bytes damaged = stream;
    // Each byte in turn has all eight bits flipped; the result must be an error other than OK,
    // with empty output.
    damaged[i] ^= 0xFF;
    int32_t result = Inflate(object.get(), damaged, &back);
    EXPECT_NE(result, QV_INFLATE_OK) << "byte " << i;
    EXPECT_TRUE(back.empty()) << "byte " << i;
  }
  // Bytes after the end of the stream are not looked at.
  Bytes longer = stream;
  // Three extra bytes after a complete stream.
  longer.insert(longer.end(), {1, 2, 3});
  EXPECT_EQ(Inflate(object.get(), longer, &back), QV_INFLATE_OK);
  EXPECT_EQ(back, text);
  EXPECT_EQ(QVErrorCode(), 0u);
}

TEST_F(CompressTest, OutputBeyondTheArrayMaximumIsInvalid) {
  // An array one byte short of its limit of 0x7ffffffe elements, over a
  // mapping that only gets pages where something is written.
  const size_t capacity = 0x7ffffffe;
  // MAP_NORESERVE maps almost 2 GiB without reserving memory; pages come into being only where the
  // inflated bytes are written, near the end.
  void* mapping = mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  UByteArray out = {};
  out.data = static_cast<uint8_t*>(mapping);
  out.capacity = capacity;
  // 100 bytes of room: Text(1000) inflates to 1000 bytes, too many, so the call fails and count
  // stays where it was.
  out.count = capacity - 100;
  Object object(CompressNew(0, 0));
  const Bytes stream = Deflated(Text(1000));
  EXPECT_EQ(
      CompressInflate(object.get(), stream.data(), static_cast<uint32_t>(stream.size()), &out),
      QV_INFLATE_INVALID);
  EXPECT_EQ(out.count, capacity - 100);
  // What fits still inflates.
  const Bytes small = Deflated(Text(50));
  EXPECT_EQ(CompressInflate(object.get(), small.data(), static_cast<uint32_t>(small.size()), &out),
            QV_INFLATE_OK);
  EXPECT_EQ(out.count, capacity - 50);
  munmap(mapping, capacity);
}

TEST_F(CompressTest, AnUnknownLevelIsACallerBug) {
  // A level outside 0 to 3 aborts the process, with "FALSE" in the message, in a death-test child.
  EXPECT_DEATH(CompressNew(4, 1), "FALSE");
  EXPECT_DEATH(CompressNew(-1, 0), "FALSE");
}

// ---- other zlib users -----------------------------------------------------------

constexpr char kPythonInflate[] =
    "import sys, zlib\n"
    "z = open(sys.argv[1], 'rb').read() if len(sys.argv) > 1 else None\n"
    "d = zlib.decompressobj(zdict=z) if z else zlib.decompressobj()\n"
    "out = d.decompress(sys.stdin.buffer.read()) + d.flush()\n"
    "sys.exit(3) if not d.eof else sys.stdout.buffer.write(out)\n";
// The script reads the data on standard input and writes the stream on standard output; argv[1] is
// the level and argv[2] an optional dictionary file, since argv[0] is "-c". c.flush() ends the
// stream with its checksum.
constexpr char kPythonDeflate[] =
    "import sys, zlib\n"
    "z = open(sys.argv[2], 'rb').read() if len(sys.argv) > 2 else None\n"
    "level = int(sys.argv[1])\n"
    "c = zlib.compressobj(level, zdict=z) if z else zlib.compressobj(level)\n"
    "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read()) + c.flush())\n";

// A tool looked up by name with HaveTool, and the command lines that inflate and deflate through
// it.
struct Peer {
  const char* name;
  std::vector<std::string> inflate;
  std::vector<std::string> deflate;
};

std::vector<Peer> Peers() {
  // With python3 -c, the script's sys.argv[0] is "-c", so "9" becomes argv[1]; the inflate script
  // takes a dictionary path as argv[1] and exits with 3 when the stream did not reach its end, so
  // a cut stream makes RunTool fail instead of giving partial output.
  return {
      {"python3", {"python3", "-c", kPythonInflate}, {"python3", "-c", kPythonDeflate, "9"}},
      {"zlib-flate", {"zlib-flate", "-uncompress"}, {"zlib-flate", "-compress=9"}},
      {"pigz", {"pigz", "-d", "-c"}, {"pigz", "-z", "-c", "-11"}},
  };
}

// Each installed tool inflates our streams at every level, and we inflate the stream it makes of
// the same input; tools that are not installed are left out.
TEST_F(CompressTest, StreamsAreExchangedWithOtherZlibUsers) {
  qvtest::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string in = dir.Path("in"), out = dir.Path("out");
  const Bytes inputs[] = {Text(200000), Noise(70000), Bytes()};
  int peers = 0;
  for (const Peer& peer : Peers()) {
    if (!qvtest::HaveTool(peer.name)) continue;
    ++peers;
    for (const Bytes& input : inputs) {
      SCOPED_TRACE(testing::Message() << peer.name << ", " << input.size() << " bytes");
      for (int32_t level = 0; level <= 3; ++level) {
        const Bytes ours = Deflated(input, level);
        // Our stream goes to the in file; the tool's output is read back from out.
        qvtest::WriteFile(in, std::string(ours.begin(), ours.end()));
        ASSERT_EQ(qvtest::RunTool(peer.inflate, in, out), 0) << "level " << level;
        const std::string theirs = qvtest::ReadFile(out);
        EXPECT_EQ(Bytes(theirs.begin(), theirs.end()), input) << "level " << level;
      }
      // pigz's -11 is its own deflate engine (Zopfli), not zlib.
      qvtest::WriteFile(in, std::string(input.begin(), input.end()));
      ASSERT_EQ(qvtest::RunTool(peer.deflate, in, out), 0);
      const std::string stream = qvtest::ReadFile(out);
      // zlib-flate writes no stream at all for no input.
      if (input.empty() && stream.empty()) continue;
      Object object(CompressNew(0, 0));
      Bytes back;
      EXPECT_EQ(Inflate(object.get(), Bytes(stream.begin(), stream.end()), &back), QV_INFLATE_OK);
      EXPECT_EQ(back, input);
    }
  }
  // The skip comes after the loop, so any tool that was installed has already been checked.
  if (peers == 0) GTEST_SKIP() << "no other zlib user is installed";
}

TEST_F(CompressTest, DictionaryStreamsAreExchangedWithPython) {
  // Dictionary streams run both ways with Python only, since its script alone takes a dictionary
  // file.
  if (!qvtest::HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  qvtest::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string in = dir.Path("in"), out = dir.Path("out"), dict = dir.Path("dict");
  const Bytes dictionary = Text(4000);
  const Bytes text = Text(30000);
  qvtest::WriteFile(dict, std::string(dictionary.begin(), dictionary.end()));

  Object object(CompressNew(0, 1));
  CompressSetDictionary(object.get(), dictionary.data(), static_cast<uint32_t>(dictionary.size()));
  const Bytes ours = Deflate(object.get(), text);
  qvtest::WriteFile(in, std::string(ours.begin(), ours.end()));
  // The dictionary path becomes the inflate script's argv[1].
  ASSERT_EQ(qvtest::RunTool({"python3", "-c", kPythonInflate, dict}, in, out), 0);
  EXPECT_EQ(qvtest::ReadFile(out), std::string(text.begin(), text.end()));

  qvtest::WriteFile(in, std::string(text.begin(), text.end()));
  // "6" is the level as argv[1], the dictionary path argv[2].
  ASSERT_EQ(qvtest::RunTool({"python3", "-c", kPythonDeflate, "6", dict}, in, out), 0);
  const std::string theirs = qvtest::ReadFile(out);
  Bytes back;
  // The object that compressed still holds the dictionary when it switches to inflating Python's
  // stream.
  EXPECT_EQ(Inflate(object.get(), Bytes(theirs.begin(), theirs.end()), &back), QV_INFLATE_OK);
  EXPECT_EQ(back, text);
}

}  // namespace
