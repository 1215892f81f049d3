// The vector kernels of Base64 and of the UTF-8 transcoders: every
// instruction-set level gives the scalar results, on valid and broken input
// of every length up to 300 at every alignment, with the same result, errno
// and array contents.
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "text/internal.h"

namespace {

using qv::Base64Level;

std::string Coded(Base64Level level, bool decode, const std::string& in, int lines) {
  const Base64Level previous = qv::Base64SetLevel(level);
  UByteArray out = {};
  if (decode) {
    Base64Decode(&out, in.data(), static_cast<uint32_t>(in.size()));
  } else {
    Base64Encode(&out, in.data(), static_cast<uint32_t>(in.size()), lines);
  }
  qv::Base64SetLevel(previous);
  std::string text(reinterpret_cast<char*>(out.data), out.count);
  ArrayFree(&out);
  return text;
}

TEST(Base64Kernels, EveryLevelMatchesScalar) {
  std::mt19937 rng(11);
  const int best = static_cast<int>(qv::Base64BestLevel());
  for (size_t n : {0u, 1u, 11u, 12u, 15u, 16u, 23u, 24u, 27u, 28u, 29u, 52u, 57u, 58u, 100u,
                   1000u, 65537u}) {
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    for (int lines : {0, 1}) {
      const std::string text = Coded(Base64Level::kScalar, false, data, lines);
      ASSERT_EQ(Coded(Base64Level::kScalar, true, text, 0), data);
      for (int level = 1; level <= best; ++level) {
        SCOPED_TRACE(testing::Message() << "level " << level << " n " << n << " lines " << lines);
        EXPECT_EQ(Coded(static_cast<Base64Level>(level), false, data, lines), text);
        EXPECT_EQ(Coded(static_cast<Base64Level>(level), true, text, 0), data);
      }
    }
  }
}

TEST(Base64Kernels, ForeignBytesAnywhereInAVectorBlock) {
  // One foreign byte at every position of a long text: the vector decoders
  // must hand that block to the byte path and resume after it.
  std::mt19937 rng(12);
  std::string data(300, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  const std::string text = Coded(Base64Level::kScalar, false, data, 0);
  const int best = static_cast<int>(qv::Base64BestLevel());
  for (size_t at = 0; at <= text.size(); at += 7) {
    for (const char* junk : {"\n", "=", "\xff", " \r\n", "*"}) {
      std::string noisy = text;
      noisy.insert(at, junk);
      for (int level = 0; level <= best; ++level)
        ASSERT_EQ(Coded(static_cast<Base64Level>(level), true, noisy, 0), data)
            << "level " << level << " at " << at;
    }
  }
  // Every character outside the alphabet is rejected by the vector checks.
  for (int c = 0; c < 256; ++c) {
    std::string block(64, 'A');
    block[c % 64] = static_cast<char>(c);
    const std::string expected = Coded(Base64Level::kScalar, true, block, 0);
    for (int level = 1; level <= best; ++level)
      EXPECT_EQ(Coded(static_cast<Base64Level>(level), true, block, 0), expected) << c;
  }
}

// ---- transcoders -----------------------------------------------------------------

using qv::TranscodeLevel;

int BestTranscodeLevel() { return static_cast<int>(qv::TranscodeBestLevel()); }

// Everything a conversion leaves behind: its result, errno, and the array's
// elements including the terminator after them.
struct Outcome {
  int32_t result;
  int error;
  std::vector<uint32_t> elements;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "result " << o.result << " errno " << o.error << " elements " << o.elements.size() << ":";
  for (uint32_t e : o.elements) *os << ' ' << std::hex << e << std::dec;
}

// Runs convert(array) at a level on an array that already holds a few
// elements, as the converters append.
template <typename A, typename F>
Outcome Run(TranscodeLevel level, F convert) {
  const TranscodeLevel previous = qv::TranscodeSetLevel(level);
  A array = {};
  for (uint32_t i = 0; i < 3; ++i) {
    ArrayGrow(&array);
    array.data[array.count++] = static_cast<decltype(*array.data + 0)>(0x41 + i);
  }
  errno = 0;
  Outcome o{convert(&array), errno, {}};
  qv::TranscodeSetLevel(previous);
  if (array.data != nullptr) o.elements.assign(array.data, array.data + array.count + 1);
  ArrayFree(&array);
  return o;
}

// The three conversions from UTF-8 of a text at one level.
std::vector<Outcome> FromUtf8(TranscodeLevel level, const char* text, uint32_t n) {
  return {Run<UCS2Array>(level, [&](UCS2Array* a) { return UCS2Encode(a, text, n); }),
          Run<UCS4Array>(level, [&](UCS4Array* a) { return UCS4Encode(a, text, n); }),
          Run<UByteArray>(level, [&](UByteArray* a) { return ISO88591Encode(a, text, n); })};
}

// What the character-at-a-time decoder makes of a text: the conversion of
// the characters up to the first invalid one or one beyond max.
template <bool kFourBytes>
std::vector<uint32_t> Expected(const std::string& text, uint32_t max, int32_t* result) {
  std::vector<uint32_t> out = {0x41, 0x42, 0x43};
  struct Source {
    const uint8_t* p;
    const uint8_t* end;
    int32_t Next() { return p < end ? *p++ : qv::kUtf8End; }
    void Back(int32_t) { --p; }
    void Unread(const uint8_t*, uint32_t) {}
  } in{reinterpret_cast<const uint8_t*>(text.data()),
       reinterpret_cast<const uint8_t*>(text.data()) + text.size()};
  *result = 1;
  while (in.p < in.end) {
    const int32_t c = qv::DecodeUtf8<kFourBytes>(in);
    if (c < 0 || static_cast<uint32_t>(c) > max) {
      *result = 0;
      break;
    }
    out.push_back(static_cast<uint32_t>(c));
  }
  out.push_back(0);
  return out;
}

// Characters of every UTF-8 length and their edges, surrogates included.
std::string RandomCharacter(std::mt19937& rng) {
  static const uint32_t edges[] = {0,       0x7F,     0x80,     0x7FF,    0x800,  0xD7FF,
                                   0xD800,  0xDBFF,   0xDC00,   0xDFFF,   0xE000, 0xFFFF,
                                   0x10000, 0x10FFFF, 0x110000, 0x1FFFFF, 0xFF,   0x100};
  uint32_t c;
  switch (rng() % 8) {
    case 0:
    case 1:
    case 2:
      c = 0x20 + rng() % 0x5F;
      break;
    case 3:
      c = 0x80 + rng() % 0x780;
      break;
    case 4:
      c = 0x800 + rng() % 0xF800;
      break;
    case 5:
      c = 0x10000 + rng() % 0x1F0000;
      break;
    case 6:
      c = 0x80 + rng() % 0x80;
      break;
    default:
      c = edges[rng() % (sizeof(edges) / sizeof(edges[0]))];
      break;
  }
  uint8_t bytes[4];
  return std::string(reinterpret_cast<char*>(bytes),
                     reinterpret_cast<char*>(UCS4WriteUTF8(bytes, c)));
}

// Bytes that break a text where they are put.
std::string RandomFault(std::mt19937& rng) {
  static const char* faults[] = {
      "\x80",
      "\xbf",  // lone continuation
      "\xc0\x80",
      "\xc1\xbf",  // overlong 2-byte
      "\xe0\x80\x80",
      "\xe0\x9f\xbf",      // overlong 3-byte
      "\xf0\x8f\xbf\xbf",  // overlong 4-byte
      "\xc3",
      "\xe2\x82",
      "\xf0\x9f\x98",  // cut before the next character
      "\xc3\x41",
      "\xe2\x28\xa1",
      "\xe2\x82\x41",  // a byte that does not continue
      "\xf8\x88\x80\x80\x80",
      "\xfe",
      "\xff",
      "\xf8",
  };
  return faults[rng() % (sizeof(faults) / sizeof(faults[0]))];
}

// A text of about n bytes of random characters, weighted towards ASCII or
// not.
std::string RandomText(std::mt19937& rng, size_t n) {
  std::string text;
  const bool ascii = rng() % 2 == 0;
  while (text.size() < n) {
    if (ascii && rng() % 4 != 0) {
      text += static_cast<char>('a' + rng() % 26);
    } else {
      text += RandomCharacter(rng);
    }
  }
  text.resize(n);  // may cut the last character
  return text;
}

// Checks every level against the reference decoder on text, placed at
// offset bytes past an alignment of 64.
void CheckFromUtf8(const std::string& text, size_t offset) {
  std::vector<char> buffer(text.size() + 128);
  char* at = buffer.data() + (64 - reinterpret_cast<uintptr_t>(buffer.data()) % 64) + offset;
  std::memcpy(at, text.data(), text.size());
  const auto n = static_cast<uint32_t>(text.size());
  std::vector<Outcome> expected(3);
  expected[0].elements = Expected<false>(text, 0xFFFF, &expected[0].result);
  expected[1].elements = Expected<true>(text, 0x1FFFFF, &expected[1].result);
  expected[2].elements = Expected<false>(text, 0xFF, &expected[2].result);
  for (auto& e : expected) e.error = e.result ? 0 : EINVAL;
  for (int level = 0; level <= BestTranscodeLevel(); ++level) {
    const std::vector<Outcome> got = FromUtf8(static_cast<TranscodeLevel>(level), at, n);
    for (size_t k = 0; k < 3; ++k)
      ASSERT_EQ(got[k], expected[k])
          << "level " << level << " target " << k << " length " << n << " offset " << offset
          << " text " << testing::PrintToString(text);
  }
}

TEST(Transcoders, FromUtf8EveryLengthAndAlignment) {
  std::mt19937 rng(21);
  for (size_t n = 0; n <= 300; ++n) {
    for (int round = 0; round < 4; ++round) CheckFromUtf8(RandomText(rng, n), rng() % 64);
  }
}

TEST(Transcoders, FromUtf8FaultAtEveryPosition) {
  // A fault at every position of valid texts, and every valid text cut at
  // every length: the vector kernels stop where the scalar step does.
  std::mt19937 rng(22);
  for (size_t n : {15u, 16u, 17u, 18u, 31u, 32u, 33u, 47u, 64u, 65u, 100u, 200u, 300u}) {
    std::string text = RandomText(rng, n);
    for (size_t i = 0; i <= text.size(); ++i) {
      std::string broken = text;
      broken.insert(i, RandomFault(rng));
      CheckFromUtf8(broken, rng() % 64);
      std::string replaced = text;
      const std::string fault = RandomFault(rng);
      replaced.replace(i, fault.size(), fault);
      CheckFromUtf8(replaced, rng() % 64);
      CheckFromUtf8(text.substr(0, i), rng() % 64);
    }
  }
  // Long runs of one script with one fault, so that the fault falls inside
  // windows the vector kernels would otherwise convert at once.
  for (const char* unit :
       {"a", "\xd0\x96", "\xe4\xb8\xad", "\xed\xa0\x80", "\xf0\x9f\x98\x80", "\xc3\xa9"}) {
    std::string run;
    while (run.size() < 120) run += unit;
    for (size_t i = 0; i <= run.size(); ++i) {
      std::string broken = run;
      broken.insert(i, RandomFault(rng));
      CheckFromUtf8(broken, rng() % 64);
      CheckFromUtf8(run.substr(0, i), rng() % 64);
    }
  }
}

TEST(Transcoders, SequencesCutAtEveryOffsetOfAWindow) {
  // Every kind of sequence, whole or cut short, starting at every offset of
  // the first two windows (a non-ASCII first character keeps the vector
  // kernels from skipping ahead), followed by ASCII, by a lead byte, or by
  // the end of the text.
  const char* sequences[] = {"\xc3\xa9",        "\xe0\xa0\x80",     "\xe4\xb8\xad",
                             "\xed\xbf\xbf",    "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf",
                             "\xf7\xbf\xbf\xbf"};
  const char* after[] = {"b", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\x80", ""};
  std::mt19937 rng(24);
  for (size_t offset = 2; offset <= 70; ++offset) {
    for (const char* sequence : sequences) {
      const size_t length = std::strlen(sequence);
      for (size_t cut = 1; cut <= length; ++cut) {
        for (const char* next : after) {
          std::string text = "\xc3\xa9" + std::string(offset - 2, 'a');
          text.append(sequence, cut);
          text += next;
          CheckFromUtf8(text, rng() % 64);
          for (int i = 0; i < 24; ++i) text += "\xd0\x96\xe4\xb8\xad";
          CheckFromUtf8(text, rng() % 64);
        }
      }
    }
  }
}

// Checks every level against the scalar one on count elements placed at
// offset elements past an alignment of 64 bytes.
template <typename T, typename F>
void CheckToUtf8(const std::vector<T>& values, size_t offset, F convert) {
  std::vector<T> buffer(values.size() + 128 / sizeof(T) + 64);
  T* at =
      buffer.data() + (64 - reinterpret_cast<uintptr_t>(buffer.data()) % 64) / sizeof(T) + offset;
  std::copy(values.begin(), values.end(), at);
  const auto n = static_cast<uint32_t>(values.size());
  const Outcome expected =
      Run<UByteArray>(TranscodeLevel::kScalar, [&](UByteArray* a) { return convert(a, at, n); });
  for (int level = 1; level <= BestTranscodeLevel(); ++level) {
    ASSERT_EQ(Run<UByteArray>(static_cast<TranscodeLevel>(level),
                              [&](UByteArray* a) { return convert(a, at, n); }),
              expected)
        << "level " << level << " count " << n << " offset " << offset;
  }
}

TEST(Transcoders, ToUtf8EveryLengthAndAlignment) {
  std::mt19937 rng(23);
  // Ranges that call for 1 to 4 bytes, the edges between them, surrogates
  // and, for UCS-4, values that are skipped.
  const uint32_t edges[] = {0,      0x7F,    0x80,     0x7FF,    0x800,      0xD800,    0xDFFF,
                            0xFFFF, 0x10000, 0x1FFFFF, 0x200000, 0xFFFFFFFF, 0x80000000};
  auto value = [&]() -> uint32_t {
    switch (rng() % 6) {
      case 0:
        return rng() % 0x80;
      case 1:
        return 0x80 + rng() % 0x780;
      case 2:
        return 0x800 + rng() % 0xF800;
      case 3:
        return edges[rng() % (sizeof(edges) / sizeof(edges[0]))];
      case 4:
        return 0x10000 + rng() % 0x1F0000;
      default:
        return static_cast<uint32_t>(rng());
    }
  };
  for (size_t n = 0; n <= 300; ++n) {
    for (int mix = 0; mix < 3; ++mix) {
      std::vector<uint16_t> units(n);
      std::vector<uint32_t> values(n);
      std::vector<uint8_t> bytes(n);
      for (size_t i = 0; i < n; ++i) {
        // Mix 0 is ASCII, mix 1 anything, mix 2 ASCII with an odd other value.
        const uint32_t v = mix == 0 || (mix == 2 && rng() % 16 != 0) ? rng() % 0x80 : value();
        units[i] = static_cast<uint16_t>(v);
        values[i] = v;
        bytes[i] = static_cast<uint8_t>(v);
      }
      CheckToUtf8(units, rng() % 32, UCS2Decode);
      CheckToUtf8(values, rng() % 16, UCS4Decode);
      CheckToUtf8(bytes, rng() % 64, ISO88591Decode);
    }
  }
}

TEST(Transcoders, LevelSelection) {
  const TranscodeLevel best = qv::TranscodeBestLevel();
  const TranscodeLevel before = qv::TranscodeSetLevel(TranscodeLevel::kScalar);
  EXPECT_EQ(qv::TranscodeSetLevel(TranscodeLevel::kAvx2), TranscodeLevel::kScalar);
  // A level above the best is lowered to it.
  EXPECT_EQ(qv::TranscodeSetLevel(before), best);
}

}  // namespace
