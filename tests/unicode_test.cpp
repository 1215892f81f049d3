// The Unicode 3.2.0 character tables, the Latin-1 tables and the look-ups.
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Code points of a list such as "0009-000D 0020 2001-2006".
std::vector<uint32_t> Points(const char* list) {
  // Each whitespace-separated item is one hex point or an inclusive range "first-last". For
  // example, "2008-200B" yields 2008, 2009, 200A and 200B. With no dash, find gives npos, so
  // substr(0, npos) takes the whole item and last equals first. std::stoul throws on an item that
  // is not hex.
  std::vector<uint32_t> points;
  std::istringstream in(list);
  std::string item;
  while (in >> item) {
    const size_t dash = item.find('-');
    const uint32_t first = std::stoul(item.substr(0, dash), nullptr, 16);
    const uint32_t last =
        dash == std::string::npos ? first : std::stoul(item.substr(dash + 1), nullptr, 16);
    for (uint32_t c = first; c <= last; ++c) points.push_back(c);
  }
  return points;
}

// Formats at least four uppercase hex digits after "U+", so 0x20 gives "U+0020" and 0x1D400 gives
// "U+1D400". It is used only to label failure messages.
std::string Hex(uint32_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", c);
  return text;
}

// Takes the block size as a template argument so that each test states the B it expects for a
// table. The return type is whatever the macro yields for that table, so the callers below convert
// it to char pointers, bytes or doubles as the table holds.
template <uint32_t B, typename Table>
auto Lookup(const Table& table, uint32_t c) {
  return QV_UNICODE_LOOKUP(table, B, c);
}

std::string CClass(uint32_t c) {
  // Reads exactly four bytes instead of treating the entry as a C string. Unassigned entries are
  // all zero bytes, and this way they compare as four NULs rather than as an empty string.
  const char* v = Lookup<128>(c2u_cclass__, c);
  return std::string(v, 4);
}

// Takes two bytes for the same reason as CClass, so a zero entry stays distinguishable.
std::string Category(uint32_t c) {
  const char* v = Lookup<128>(c2u_cclassData__, c);
  return std::string(v, 2);
}

// ---- layout -----------------------------------------------------------------

// Checks the two-level layout: index entries are 0 or the start of the next
// page in ascending order, the pages fill the value array exactly, and the
// blocks of ASCII have pages so that ASCII reads at n + c.
template <uint32_t B, typename Table>
void CheckLayout(const Table& table, const char* name, uint32_t pages) {
  SCOPED_TRACE(name);
  // n is the number of blocks, with one index entry per block; values is the number of value
  // slots.
  constexpr uint32_t n = sizeof(table.index) / sizeof(table.index[0]);
  constexpr uint32_t values = sizeof(table.value) / sizeof(table.value[0]);
  // The blocks must tile the whole code space. With the sizes asserted in TwoLevelLayout,
  // c2u_cclass__ has n = 1536 blocks of 128.
  ASSERT_EQ(n * B, QV_UNICODE_LIMIT);
  // The value array holds n per-block slots first, then the pages. For c2u_cclass__ that gives
  // 1536 + 101 * 128 = 14464 slots.
  ASSERT_EQ(values, n + pages * B);
  // This only holds if each index entry takes two bytes and the struct has no padding between or
  // after the arrays.
  EXPECT_EQ(sizeof(Table), 2 * n + sizeof(table.value));
  // The first page starts right after the n per-block slots, which is why next begins at n.
  uint32_t next = n;
  for (uint32_t b = 0; b < n; ++b) {
    // A zero entry means the block has no page and is answered by its own slot, value[b]. A block
    // holding ASCII (b * B < 128) must have a page. With B = 64 that covers both blocks 0 and 1.
    if (table.index[b] == 0) {
      EXPECT_GE(b * B, 128u) << "block " << b << " of ASCII has no page";
      continue;
    }
    // Pages are handed out in block order with none shared, so the k-th nonzero entry must equal n
    // + k * B.
    ASSERT_EQ(table.index[b], next) << "block " << b;
    next += B;
  }
  // Once every block is walked, next must land exactly on the end of the array, leaving no unused
  // page.
  EXPECT_EQ(next, values);
  // Block 0 owns the first page. Together with the consecutive rule above, ASCII c therefore reads
  // at value[n + c] for every B tested, including 64.
  EXPECT_EQ(table.index[0], n);
}

// The block size given to each table here must match the one its lookups use; a wrong B would read
// the wrong slots.
TEST(UnicodeTables, TwoLevelLayout) {
  CheckLayout<128>(c2u_cclass__, "c2u_cclass__", 101);
  CheckLayout<128>(c2u_cclassData__, "c2u_cclassData__", 101);
  CheckLayout<256>(c2u_cclassEx__, "c2u_cclassEx__", 19);
  CheckLayout<256>(c2u_conv_alpha_exp__, "c2u_conv_alpha_exp__", 14);
  CheckLayout<64>(c2u_conv_numeric__, "c2u_conv_numeric__", 39);
  CheckLayout<256>(c2u_conv_accent__, "c2u_conv_accent__", 28);
  CheckLayout<256>(c2u_conv_accent_all__, "c2u_conv_accent_all__", 28);
  CheckLayout<128>(c2u_conv_normal__, "c2u_conv_normal__", 51);
  CheckLayout<256>(c2u_conv_lower__, "c2u_conv_lower__", 12);
  CheckLayout<256>(c2u_conv_upper__, "c2u_conv_upper__", 12);
  CheckLayout<256>(c2u_conv_name__, "c2u_conv_name__", 29);
  // The absolute sizes also pin the entry widths. For example, 60928 = 2 * 1536 + 4 * (1536 + 101
  // * 128), which gives four-byte entries in c2u_cclass__.
  EXPECT_EQ(sizeof(c2u_cclass__), 60928u);
  EXPECT_EQ(sizeof(c2u_conv_numeric__), 50688u);
  EXPECT_EQ(sizeof(c2u_conv_name__), 17920u);
}

TEST(UnicodeTables, AsciiReadsAtIndexLengthPlusCodePoint) {
  for (uint32_t c = 0; c < 128; ++c) {
    // 1536 is n for c2u_cclass__. The direct read at n + c must match the general two-level read.
    EXPECT_EQ(0, std::memcmp(c2u_cclass__.value[1536 + c], c2u_cclass__.value[
                  c2u_cclass__.index[c / 128] + c % 128], 4));
    // For c2u_conv_lower__, n is 0x30000 / 256 = 768, taken from the same layout.
    EXPECT_EQ(c2u_conv_lower__.value[768 + c], Lookup<256>(c2u_conv_lower__, c));
  }
  EXPECT_EQ(0, std::memcmp(c2u_cclass__.value[1536 + 'A'], "L&AL", 4));
}

// ---- classes ----------------------------------------------------------------

TEST(UnicodeTables, CClassExamples) {
  const struct {
    uint32_t c;
    const char* value;
  } cases[] = {
      {0x0000, "CcCM"}, {0x0009, "CcBA"}, {0x0020, "ZsSP"}, {'0', "NdNU"},
      {'A', "L&AL"},    {'a', "L&AL"},    {0x00BD, "NoAI"}, {0x0301, "MnCM"},
      {0x05D0, "LoAL"}, {0x4E00, "LoID"}, {0x2160, "NlAI"}, {0xD800, "CsSG"},
      {0xE000, "CoXX"}, {0x200B, "ZsZW"}, {0x01C5, "L&AL"},
  };
  // Each code point's four-byte entry must equal the expected text exactly.
  for (const auto& t : cases) EXPECT_EQ(CClass(t.c), t.value) << Hex(t.c);
  // Unassigned code points, noncharacters among them, are all zero.
  for (uint32_t c : {0x0221u, 0xFFFEu, 0xFFFFu, 0x2FFFFu, 0x1D455u}) {
    // Both the four-byte class and the two-byte category must be zero.
    EXPECT_EQ(CClass(c), std::string(4, '\0')) << Hex(c);
    EXPECT_EQ(Category(c), std::string(2, '\0')) << Hex(c);
  }
}

TEST(UnicodeTables, CategoryExamples) {
  const struct {
    uint32_t c;
    const char* value;
  } cases[] = {
      {'A', "Lu"},    {'a', "Ll"},    {0x01C5, "Lt"}, {0x0000, "Cc"}, {0x0020, "Zs"},
      {'7', "Nd"},    {0x0301, "Mn"}, {0xD800, "Cs"}, {0xE000, "Co"}, {0x2160, "Nl"},
      {0x20000, "Lo"}, {0x1D400, "Lu"},
  };
  for (const auto& t : cases) EXPECT_EQ(Category(t.c), t.value) << Hex(t.c);
  // U+4E00 sits in a block without a page: its uniform slot answers.
  ASSERT_EQ(c2u_cclassData__.index[0x4E00 / 128], 0);
  EXPECT_EQ(std::string(c2u_cclassData__.value[0x4E00 / 128], 2), "Lo");
}

TEST(UnicodeTables, PunctuationEquivalents) {
  const struct {
    uint8_t value;
    const char* points;
  } rows[] = {
      {32, "0009-000D 0020 1680 2001-2006 2008-200B 205F 2420 3000 303F"},
      {95, "00A0 0F0C 2007 202F 2060 FEFF"},
      {12, "0700 10FB 1368 2029"},
      {33, "0021 00A1 055C 203C 2048 2762-2763 FE57 FF01"},
      {34, "0022 0027 00AB 00BB 2018-2019 201B-201D 201F 2039-203A 23B6 275B-275E"},
      {44, "002C 055D 060C 1363 1802 1808 3001 FE50-FE51 FF0C FF64"},
      {45, "002D 00AD 058A 1806 2010-2013 2015 301C 3030 30A0 FE31-FE32 FE58 FE63 FF0D"},
      {46, "002E 0589 06D4 0701-0702 1362 166E 1803 1809 3002 FE52 FF0E FF61"},
      {58, "003A 0703-0709 1365-1366 1804 2360 FE55 FF1A"},
      {59, "003B 061B 1364 204F FE54 FF1B"},
      {63, "003F 00BF 037E 055E 061F 1367 2047 2049 FE56 FF1F"},
  };
  // Collects every listed point so that the full sweep below does not expect 0 for them.
  std::set<uint32_t> listed;
  for (const auto& row : rows) {
    for (uint32_t c : Points(row.points)) {
      EXPECT_EQ(Lookup<256>(c2u_cclassEx__, c), row.value) << Hex(c);
      listed.insert(c);
    }
  }
  // Opening and closing punctuation: every Ps gives '(' and every Pe ')'.
  uint32_t open = 0, close = 0;
  // Sweeps the whole code space: every Ps must map to '(', every Pe to ')', and any other unlisted
  // point to 0. The counts then pin the number of opening and closing points.
  for (uint32_t c = 0; c < QV_UNICODE_LIMIT; ++c) {
    const std::string cat = Category(c);
    const uint8_t v = Lookup<256>(c2u_cclassEx__, c);
    if (cat == "Ps") {
      ++open;
      EXPECT_EQ(v, '(') << Hex(c);
    } else if (cat == "Pe") {
      ++close;
      EXPECT_EQ(v, ')') << Hex(c);
    } else if (!listed.count(c)) {
      EXPECT_EQ(v, 0) << Hex(c);
    }
  }
  EXPECT_EQ(open, 64u);
  EXPECT_EQ(close, 63u);
  // U+2014 is not listed, although its neighbours 2010-2013 and 2015 are, so it maps to 0.
  EXPECT_EQ(Lookup<256>(c2u_cclassEx__, 0x2014), 0);
}

// ---- filing letters ---------------------------------------------------------

TEST(UnicodeTables, FilingLetterExamples) {
  const struct {
    uint32_t c;
    char letter;
  } cases[] = {
      {'A', 'a'},     {0x00C5, 'a'},  {0x0130, 'i'}, {0xFB01, 'f'}, {0xFF21, 'a'},
      {0x2160, 'i'},  {0x338F, 'k'},  {0x1D400, 'a'}, {'z', 'z'},   {0x03B1, 0},
      {0x0416, 0},    {0x4E00, 0},    {'0', 0},      {0x00E9, 'e'},
  };
  // The expected char is cast to uint8_t so that it compares against the table's unsigned byte,
  // with 0 meaning no filing letter.
  for (const auto& t : cases)
    EXPECT_EQ(Lookup<256>(c2u_conv_alpha_exp__, t.c), static_cast<uint8_t>(t.letter)) << Hex(t.c);
}

TEST(UnicodeTables, FilingLetterList) {
  const struct {
    char letter;
    const char* points;
  } rows[] = {
      {0, "2071 2145-2149"},
      {'a', "00C6 00E6 01E2-01E3 01FC-01FD 0250-0252"},
      {'b', "0180-0183 0253 0299"},
      {'c', "0187-0188 0255"},
      {'d', "00D0 00F0 0110-0111 0189-018D 0256-0257 02A3-02A5"},
      {'e', "018E-0190 01DD 0258-025E 0264 029A 2107"},
      {'f', "0191-0192 02A9"},
      {'g', "0193-0194 01A2-01A3 01E4-01E5 0260-0263 029B 02E0"},
      {'h', "0126-0127 0195 01F6 0266-0267 029C 02B1 02BB 02BD 210F"},
      {'i', "0131 0196-0197 0268-026A"},
      {'j', "025F 0284 029D"},
      {'k', "0198-0199 029E"},
      {'l', "0141-0142 019A-019B 026B-026E 028E 029F 02AA-02AB"},
      {'m', "0271"},
      {'n', "014A-014B 019D-019E 0272-0274"},
      {'o', "00D8 00F8 0152-0153 0186 019F 01FE-01FF 0222-0223 0254 0275-0277"},
      {'p', "01A4-01A5 0278"},
      {'q', "0138 02A0"},
      {'r', "01A6 0279-0281 02B4-02B6"},
      {'s', "00DF 01A9-01AA 0282-0283 0285-0286 0307"},
      {'t', "0166-0167 01AB-01AE 0287-0288 02A6-02A8"},
      {'u', "019C 01B1 0265 026F-0270 0289-028A"},
      {'v', "01B2 028B-028C"},
      {'w', "028D"},
      {'y', "01B3-01B4 028F"},
      {'z', "00DE 00FE 0149 0184-0185 01A7-01A8 01B5-01C3 01EE-01EF 01F7 021C-021D "
            "0224-0225 0290-0298 02A1-02A2 02AC-02AD 02BC 02BE-02C1 02E4 02EE"},
  };
  // The rows with letter 0 assert that these points explicitly map to nothing.
  for (const auto& row : rows)
    for (uint32_t c : Points(row.points))
      EXPECT_EQ(Lookup<256>(c2u_conv_alpha_exp__, c), static_cast<uint8_t>(row.letter)) << Hex(c);
}

// ---- numeric values ---------------------------------------------------------

TEST(UnicodeLookups, NumericValues) {
  const struct {
    uint32_t c;
    double value;
  } cases[] = {
      {'7', 7.0},        {0x00BD, 0.5},     {0x2153, 0.333333}, {0x2154, 0.666667},
      {0x2159, 0.166667}, {0x215A, 0.833333}, {0x0F33, -0.5},    {0x0660, 0.0},
      {0x2160, 1.0},     {0x2460, 1.0},     {0x4E00, -1.0},     {0x2FFFF, -1.0},
      {0x30000, -1.0},   {0xFFFFFFFF, -1.0}, {'A', -1.0},       {0x3007, -1.0},
      {0x3021, -1.0},    {0xD800, -1.0},    {0x10320, 1.0},     {0x1D7CE, 0.0},
      {0x10341, 90.0},   {0xF96B, -1.0},
  };
  // The comparison is exact. So 0x2153 must hold the stored 0.333333, not 1/3, and -1.0 stands for
  // no value or a point outside the tables, such as 0x30000 and 0xFFFFFFFF.
  for (const auto& t : cases) EXPECT_EQ(UCS4GetCharNumericValue(t.c), t.value) << Hex(t.c);
  // The UCS-2 variant takes a 16-bit unit. A surrogate such as 0xDFFF still gives -1.0.
  EXPECT_EQ(UCS2GetCharNumericValue(0x4E00), -1.0);
  EXPECT_EQ(UCS2GetCharNumericValue('9'), 9.0);
  EXPECT_EQ(UCS2GetCharNumericValue(0xDFFF), -1.0);
  // 10000 is the largest value in the table.
  double largest = -1.0;
  // The full sweep finds the largest stored value.
  for (uint32_t c = 0; c < QV_UNICODE_LIMIT; ++c)
    largest = std::max(largest, UCS4GetCharNumericValue(c));
  EXPECT_EQ(largest, 10000.0);
}

// The whole numeric table against a separate reading of the character
// data (tests/data/numeric_values.py wrote the list): listed code points
// hold their value, all others -1.0.
TEST(UnicodeLookups, NumericTableMatchesTheCharacterData) {
  // The data directory comes from the QVLIB_TEST_DATA macro. Each line is "hex;value", and lines
  // starting with '#' are skipped.
  const std::string path = std::string(QVLIB_TEST_DATA) + "/numeric-3.2.0.txt";
  FILE* file = std::fopen(path.c_str(), "r");
  ASSERT_NE(file, nullptr) << path;
  // Every point absent from the file is expected to give -1.0.
  std::vector<double> expected(QV_UNICODE_LIMIT, -1.0);
  char line[256];
  size_t listed = 0;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (line[0] == '#') continue;
    char* end = nullptr;
    const unsigned long c = std::strtoul(line, &end, 16);
    // strtoul stops at the first non-hex character, which must be ';' directly. The point must
    // also lie inside the table, since it indexes expected.
    ASSERT_TRUE(*end == ';' && c < QV_UNICODE_LIMIT) << line;
    expected[c] = std::strtod(end + 1, nullptr);
    ++listed;
  }
  std::fclose(file);
  // This guards against a truncated or empty file passing with every point at -1.0.
  EXPECT_GT(listed, 500u);
  int mismatches = 0;
  // Stops after ten mismatches so that a wholly wrong table does not flood the log.
  for (uint32_t c = 0; c < QV_UNICODE_LIMIT && mismatches < 10; ++c) {
    const double got = UCS4GetCharNumericValue(c);
    // The comparison is exact, so the file's decimal text must parse to the same double the table
    // stores.
    if (got != expected[c]) {
      ++mismatches;
      ADD_FAILURE() << Hex(c) << " gives " << got << ", the data " << expected[c];
    }
    // For BMP points, the UCS-2 entry point must agree with the UCS-4 result.
    if (c < 0x10000) {
      EXPECT_EQ(UCS2GetCharNumericValue(static_cast<uint16_t>(c)), got);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// ---- decomposition and case -------------------------------------------------

TEST(UnicodeTables, CaseMappings) {
  const struct {
    uint32_t c, lower, upper;
  } cases[] = {
      {0x00C5, 0x00E5, 0},      {0x0130, 0x0069, 0},      {0x03A3, 0x03C3, 0},
      {0x10400, 0x10428, 0},    {0x00E9, 0, 0x00C9},      {0x03C2, 0, 0x03A3},
      {0x03F2, 0, 0x03A3},      {0x00FF, 0, 0x0178},      {0x1F80, 0, 0x1F88},
      {0x00DF, 0, 0},           {'A', 'a', 0},            {'a', 0, 'A'},
      {0x01C5, 0x01C6, 0x01C4}, {'0', 0, 0},
  };
  // A zero mapping means no change. For example, 'a' has lower 0 and upper 'A', while 0x01C5 has
  // both.
  for (const auto& t : cases) {
    EXPECT_EQ(Lookup<256>(c2u_conv_lower__, t.c), t.lower) << Hex(t.c);
    EXPECT_EQ(Lookup<256>(c2u_conv_upper__, t.c), t.upper) << Hex(t.c);
  }
}

TEST(UnicodeTables, Decompositions) {
  const struct {
    uint32_t c, one, all;
  } cases[] = {
      {0x212B, 0x00C5, 'A'},      {0x2126, 0x03A9, 0x03A9},   {0x0958, 0x0915, 0x0915},
      {0x0340, 0x0300, 0x0300},   {0x01D6, 0x00FC, 'u'},      {0x1F80, 0x1F00, 0x03B1},
      {0x2F868, 0x2136A, 0x2136A}, {0x2F874, 0x5F33, 0x5F33}, {0x2F91F, 0x43AB, 0x43AB},
      {0x2F95F, 0x7AAE, 0x7AAE},  {0x2F9BF, 0x4D57, 0x4D57},  {0xAC00, 0, 0},
      {0xFB01, 0, 0},             {'A', 0, 0},                {0x00C5, 'A', 'A'},
  };
  // c2u_conv_accent__ strips one step and c2u_conv_accent_all__ strips to the end. For example,
  // 0x01D6 gives 0x00FC after one step and 'u' overall.
  for (const auto& t : cases) {
    EXPECT_EQ(Lookup<256>(c2u_conv_accent__, t.c), t.one) << Hex(t.c);
    EXPECT_EQ(Lookup<256>(c2u_conv_accent_all__, t.c), t.all) << Hex(t.c);
  }
  uint32_t one = 0, all = 0;
  for (uint32_t c = 0; c < QV_UNICODE_LIMIT; ++c) {
    const uint32_t first = Lookup<256>(c2u_conv_accent__, c);
    const uint32_t last = Lookup<256>(c2u_conv_accent_all__, c);
    one += first != 0;
    all += last != 0;
    // A point has a one-step result exactly when it has a full result. That is why both counts
    // below are 1926.
    EXPECT_EQ(first != 0, last != 0) << Hex(c);
    // The end of the chain has nothing left to strip.
    if (last && last < QV_UNICODE_LIMIT) {
      // Looking up the chain's end in the one-step table must give 0.
      EXPECT_EQ(Lookup<256>(c2u_conv_accent__, last), 0u) << Hex(c);
    }
  }
  EXPECT_EQ(one, 1926u);
  EXPECT_EQ(all, 1926u);
}

TEST(UnicodeTables, NormalForm) {
  const struct {
    uint32_t c, normal;
  } cases[] = {
      {'A', 'a'},        {0x00C5, 'a'},     {0x0130, 'i'},     {0x01C4, 0x01C6},
      {0x212B, 'a'},     {0x2126, 0x03C9},  {0xFF21, 0xFF41},  {0x2160, 0x2170},
      {'a', 0},          {0x00E5, 'a'},     {0x00DF, 0},       {0x4E00, 0},
  };
  // A zero result means the point is already normal. For example, 'a' and U+00DF give 0, while
  // U+00E5 folds to 'a'.
  for (const auto& t : cases) EXPECT_EQ(Lookup<128>(c2u_conv_normal__, t.c), t.normal) << Hex(t.c);
}

// ---- letter names -----------------------------------------------------------

TEST(UnicodeLookups, LetterNames) {
  const struct {
    uint32_t c;
    const char* name;
  } cases[] = {
      {'A', "A"},         {'a', "A"},           {0x24B6, "A"},      {0xFF21, "A"},
      {0xFF41, "A"},      {0x3042, "A"},        {0x30A2, "A"},      {0x00C6, "AE"},
      {0x00E6, "AE"},     {0x00D0, "ETH"},      {0x00DE, "THORN"},  {0x0391, "ALPHA"},
      {0x03B1, "ALPHA"},  {0x03BB, "LAMBDA"},   {0x0413, "GE"},     {0x0416, "ZHE"},
      {0x05D0, "ALEF"},   {0x0627, "ALEF"},     {0x0628, "BAA"},    {0x0915, "KA"},
      {0x01C8, "J"},      {0x0190, "EPSILON"},  {0x02B9, "PRIME"},  {0x02BC, "APOSTROPHE"},
      {0x02C6, "CIRCUMFLEX"}, {0x02C7, "HACEK"}, {0x02C9, "MACRON"}, {0x3131, "GIYEOG"},
      {0x3187, "YOYA"},   {0x10330, "AHSA"},    {0xFDFB, "JALLAJALALOUHOU"},
      {0x3179, "KAPYEOUNSSANGPIEUP"},
      {0x00E9, nullptr},  {0x0131, nullptr},    {0x03C2, nullptr},  {0x10400, nullptr},
      {0x1100, nullptr},  {0x0E01, nullptr},    {0x1D400, nullptr}, {0x2160, nullptr},
      {0x0300, nullptr},  {0xAC00, nullptr},    {'0', nullptr},     {0x4E00, nullptr},
      {0x30000, nullptr}, {0xFFFFFFFF, nullptr},
  };
  for (const auto& t : cases) {
    // The UCS-4 result is null for points with no letter name, including points beyond the table
    // such as 0x30000.
    const char* name = UCS4GetCharLetterName(t.c);
    if (t.name == nullptr) {
      // The ternary avoids streaming a null char pointer when the name is unexpectedly non-null.
      EXPECT_EQ(name, nullptr) << Hex(t.c) << " gives " << (name ? name : "");
    } else {
      ASSERT_NE(name, nullptr) << Hex(t.c);
      EXPECT_STREQ(name, t.name) << Hex(t.c);
    }
    if (t.c <= 0xFFFF) {
      // The UCS-2 variant must return the very same pointer, not just an equal string.
      EXPECT_EQ(UCS2GetCharLetterName(static_cast<uint16_t>(t.c)), name);
    }
  }
  // A surrogate unit has no name.
  EXPECT_EQ(UCS2GetCharLetterName(0xD800), nullptr);
}

TEST(UnicodeLookups, EveryCodePointHasItsOwnUppercaseName) {
  // The set holds pointers, so it catches two points returning the same address, not two
  // separately stored equal strings.
  std::set<const char*> seen;
  size_t bytes = 1;
  size_t longest = 0;
  for (uint32_t c = 0; c < QV_UNICODE_LIMIT; ++c) {
    const char* name = UCS4GetCharLetterName(c);
    if (name == nullptr) continue;
    EXPECT_TRUE(seen.insert(name).second) << Hex(c) << " shares its word";
    const size_t length = std::strlen(name);
    EXPECT_GE(length, 1u);
    EXPECT_LE(length, 18u);
    // Every character must be an uppercase ASCII letter. Digits, spaces and hyphens are all
    // rejected.
    for (const char* p = name; *p; ++p) EXPECT_TRUE(*p >= 'A' && *p <= 'Z') << Hex(c);
    longest = std::max(longest, length);
    // bytes starts at 1 and adds each name's length plus its terminator. The totals pin 2115 names
    // in 7783 bytes, the longest being 18 characters.
    bytes += length + 1;
  }
  EXPECT_EQ(seen.size(), 2115u);
  EXPECT_EQ(bytes, 7783u);
  EXPECT_EQ(longest, 18u);
}

// ---- Latin-1 ----------------------------------------------------------------

TEST(Latin1Tables, ClassFlags) {
  const struct {
    uint8_t bit;
    const char* bytes;
  } rows[] = {
      {QV_LATIN1_LOWER, "61-7A DF-F6 F8-FF"},
      {QV_LATIN1_UPPER, "41-5A C0-D6 D8-DE"},
      {QV_LATIN1_DIGIT, "30-39"},
      {QV_LATIN1_SPACE, "09-0D 20 A0"},
      {QV_LATIN1_CNTRL, "00-1F 7F-9F"},
      {QV_LATIN1_XDIGIT, "30-39 41-46 61-66"},
      {QV_LATIN1_PUNCT, "21-2F 3A-40 5B-60 7B-7E A1-BF D7 F7"},
      {QV_LATIN1_BLANK, "20 A0"},
  };
  // Each bit is ORed over its ranges, so a byte in several rows carries several bits.
  uint8_t expected[256] = {};
  for (const auto& row : rows)
    for (uint32_t c : Points(row.bytes)) expected[c] |= row.bit;
  // The ORed bits must equal latin1_ctype_ for all 256 bytes.
  for (int c = 0; c < 256; ++c) EXPECT_EQ(latin1_ctype_[c], expected[c]) << "byte " << c;
  const struct {
    uint8_t c, flags;
  } examples[] = {{'\t', 0x18}, {'\n', 0x18}, {'\r', 0x18}, {' ', 0x88}, {0xA0, 0x88},
                  {'a', 0x21},  {'F', 0x22},  {'5', 0x24},  {0xDF, 0x01}, {0xFF, 0x01},
                  {0xD7, 0x40}, {0xF7, 0x40}};
  // The examples pin the bit values. ' ' = 0x88 is SPACE | BLANK and '\t' = 0x18 is SPACE | CNTRL.
  // That makes SPACE 0x08, CNTRL 0x10 and BLANK 0x80. Likewise 'a' = 0x21 gives LOWER 0x01 and
  // XDIGIT 0x20.
  for (const auto& e : examples) EXPECT_EQ(latin1_ctype_[e.c], e.flags) << int(e.c);
}

// A byte-to-byte table from ranges of changed bytes ("+20" adds, "=x" maps
// to a fixed byte); everything else maps to itself.
struct Change {
  // Holds the byte ranges in the same form Points reads.
  const char* bytes;
  // add is used only when to is negative. For example, {"41-5A", 0x20, -1} maps 0x41 to 0x61.
  int add;
  // A value of zero or more replaces each listed byte with that fixed byte.
  int to;
};

void ExpectMapping(const uint8_t* table, std::initializer_list<Change> changes, const char* name) {
  SCOPED_TRACE(name);
  uint8_t expected[256];
  // Starts from the identity so that bytes outside any change must map to themselves.
  for (int c = 0; c < 256; ++c) expected[c] = static_cast<uint8_t>(c);
  for (const Change& change : changes)
    for (uint32_t c : Points(change.bytes))
      expected[c] = static_cast<uint8_t>(change.to >= 0 ? change.to : c + change.add);
  for (int c = 0; c < 256; ++c) EXPECT_EQ(table[c], expected[c]) << "byte " << c;
}

TEST(Latin1Tables, Conversions) {
  // D7 and DF fall outside both ranges, so lowering leaves them alone. Raising likewise leaves F7,
  // DF and FF unchanged.
  ExpectMapping(latin1_tolower_, {{"41-5A C0-D6 D8-DE", 0x20, -1}}, "latin1_tolower_");
  ExpectMapping(latin1_toupper_, {{"61-7A E0-F6 F8-FE", -0x20, -1}}, "latin1_toupper_");
  // Folding lowers ASCII and strips accents to a lowercase base. C6, D8 and DE instead become
  // their Latin-1 lowercase forms.
  ExpectMapping(latin1_tonormal_,
                {{"41-5A", 0x20, -1},       {"C0-C5 E0-E5", 0, 'a'}, {"C6", 0, 0xE6},
                 {"C7 E7", 0, 'c'},         {"C8-CB E8-EB", 0, 'e'}, {"CC-CF EC-EF", 0, 'i'},
                 {"D0", 0, 'd'},            {"D1 F1", 0, 'n'},       {"D2-D6 F2-F6", 0, 'o'},
                 {"D8", 0, 0xF8},           {"D9-DC F9-FC", 0, 'u'}, {"DD FD FF", 0, 'y'},
                 {"DE", 0, 0xFE}},
                "latin1_tonormal_");
  // Stripping keeps case. C6, D8, DE, DF, E6, F0, F8 and FE are absent from the changes and map to
  // themselves.
  ExpectMapping(latin1_tounaccent_,
                {{"C0-C5", 0, 'A'}, {"C7", 0, 'C'}, {"C8-CB", 0, 'E'}, {"CC-CF", 0, 'I'},
                 {"D0", 0, 'D'},    {"D1", 0, 'N'}, {"D2-D6", 0, 'O'}, {"D9-DC", 0, 'U'},
                 {"DD", 0, 'Y'},    {"E0-E5", 0, 'a'}, {"E7", 0, 'c'}, {"E8-EB", 0, 'e'},
                 {"EC-EF", 0, 'i'}, {"F1", 0, 'n'}, {"F2-F6", 0, 'o'}, {"F9-FC", 0, 'u'},
                 {"FD FF", 0, 'y'}},
                "latin1_tounaccent_");
  EXPECT_EQ(latin1_toupper_[0xDF], 0xDF);
  EXPECT_EQ(latin1_toupper_[0xFF], 0xFF);
  EXPECT_EQ(latin1_tonormal_[0xFF], 'y');
  EXPECT_EQ(latin1_tonormal_[0xC6], 0xE6);
  // D0 folds to 'd', but its lowercase partner F0 is left unchanged.
  EXPECT_EQ(latin1_tonormal_[0xF0], 0xF0);
}

}  // namespace
