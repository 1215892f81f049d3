// The two inflate engines (igzip where the build has it, zlib always) give
// the same status and the same bytes for valid, truncated, damaged and
// dictionary streams.
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>

#include <string>
#include <vector>

#include "crypto/internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds exactly n bytes of repetitive text from numbered records; i * 7919 % 1000 visits the
// record numbers in a scrambled order, so the text compresses well yet still gives the deflater
// varied matches. The last record is cut wherever resize lands to hit n.
Bytes Text(size_t n) {
  std::string text;
  for (int i = 0; text.size() < n; ++i) {
    text += "record " + std::to_string(i * 7919 % 1000) + " of the stream, ";
  }
  text.resize(n);
  return Bytes(text.begin(), text.end());
}

// Each call uses a fresh compressing object (second argument 1), so every stream starts from a
// clean state. The dictionary has to be set before CompressDeflate for the stream to be made
// against it.
Bytes Deflated(const Bytes& data, const Bytes* dictionary, int32_t level = 0) {
  Compress* object = CompressNew(level, 1);
  if (dictionary != nullptr) {
    CompressSetDictionary(object, dictionary->data(), static_cast<uint32_t>(dictionary->size()));
  }
  UByteArray out = {};
  CompressDeflate(object, data.data(), static_cast<uint32_t>(data.size()), &out);
  Bytes stream(out.data, out.data + out.count);
  ArrayFree(&out);
  CompressDelete(object);
  return stream;
}

struct Outcome {
  int32_t result;
  Bytes bytes;
  bool operator==(const Outcome&) const = default;
};

// The engine is chosen with qv::SetInflateAccelerated before the object is created, and switched
// back to the accelerated default afterwards, so one comparison cannot leave the other engine in
// force for later calls.
Outcome Inflate(bool fast, const Bytes& stream, const Bytes* dictionary) {
  qv::SetInflateAccelerated(fast);
  Compress* object = CompressNew(0, 0);
  if (dictionary != nullptr) {
    CompressSetDictionary(object, dictionary->data(), static_cast<uint32_t>(dictionary->size()));
  }
  UByteArray out = {};
  Outcome outcome;
  outcome.result =
      CompressInflate(object, stream.data(), static_cast<uint32_t>(stream.size()), &out);
  // The bytes are copied out before ArrayFree releases the array's buffer.
  outcome.bytes.assign(out.data, out.data + out.count);
  ArrayFree(&out);
  CompressDelete(object);
  qv::SetInflateAccelerated(true);
  return outcome;
}

class CompressEngines : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QVLibInit("/usr/bin/compress_internal_test"); }
  void ExpectSame(const Bytes& stream, const Bytes* dictionary, const std::string& what) {
    const Outcome zlib = Inflate(false, stream, dictionary);
    const Outcome fast = Inflate(true, stream, dictionary);
    EXPECT_EQ(fast.result, zlib.result) << what;
    EXPECT_TRUE(fast.bytes == zlib.bytes) << what;
  }
};

TEST_F(CompressEngines, AgreeOnEveryKindOfStream) {
  // SetInflateAccelerated reports whether the accelerated engine could be chosen; without it both
  // runs would use zlib and compare zlib with itself.
  if (!qv::SetInflateAccelerated(true)) GTEST_SKIP() << "built without igzip: zlib alone";
  const Bytes dictionary = Text(40000);  // longer than the 32 KiB window
  const Bytes other = Text(1000);
  const Bytes text = Text(300000);
  for (int32_t level = 0; level <= 3; ++level) {
    const Bytes plain = Deflated(text, nullptr, level);
    const Bytes withDictionary = Deflated(text, &dictionary, level);
    ExpectSame(plain, nullptr, "plain");
    ExpectSame(plain, &dictionary, "plain, a dictionary set");
    ExpectSame(withDictionary, &dictionary, "dictionary");
    ExpectSame(withDictionary, nullptr, "dictionary missing");
    ExpectSame(withDictionary, &other, "wrong dictionary");
    EXPECT_EQ(Inflate(true, withDictionary, &dictionary).bytes, text);
  }
  ExpectSame(Deflated(Bytes(), nullptr), nullptr, "empty");
  const Bytes small = Deflated(Text(2000), &other);
  // Every prefix, from zero bytes to one short of the whole stream, must give both engines the
  // same truncated result and the same bytes.
  for (size_t cut = 0; cut < small.size(); ++cut) {
    ExpectSame(Bytes(small.begin(), small.begin() + static_cast<long>(cut)), &other,
               "cut at " + std::to_string(cut));
  }
  for (size_t i = 0; i < small.size(); ++i) {
    // Flipping the low bit, the high bit and all eight bits of every byte damages the header, the
    // compressed body and the checksum in turn.
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      Bytes damaged = small;
      damaged[i] ^= flip;
      ExpectSame(damaged, &other, "byte " + std::to_string(i) + " ^ " + std::to_string(flip));
    }
  }
}

}  // namespace
