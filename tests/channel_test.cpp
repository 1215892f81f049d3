// Channels: buffered reading and writing over memory, virtual channels and
// files; real loopback peers (IPv4, IPv6, local socket names) in threads:
// silent peers, peers that close mid-line, long lines, refused and timed-out
// connects, outbound port ranges and large transfers checked byte for byte.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <qvlib/qvlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/drain.h"
#include "support/listener.h"
#include "support/netcheck.h"

namespace {

using qvtest::RandomBytes;

// Fixture shared by every test in the file. The file, socket and slow fixtures derive from it, so
// each of those suites also initialises the library before its first test.
class ChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QVLibInit("/usr/bin/channel_test"); }
};

// Copies exactly array.count bytes, so the zero byte the channel keeps after a line is left out
// and any embedded zeros are kept; channel output is compared with std::string this way.
std::string Text(const UByteArray& array) {
  return std::string(reinterpret_cast<const char*>(array.data), array.count);
}

// Checks both the code and the message of the library's last recorded error without clearing it. A
// test must trigger a fresh error before checking again, or it sees the old one.
void ExpectError(uint64_t code, const char* message) {
  EXPECT_EQ(QVErrorCode(), code);
  EXPECT_STREQ(QVErrorMessage(), message);
}

// ---- lines over memory ------------------------------------------------------------------

struct LineCase {
  const char* name;
  std::string input;
  // 0 means no limit. Otherwise a longer line comes back in pieces of this many bytes, as the
  // "maximum" row shows: "abcdef\n" with 3 gives "abc", then "def", then an empty line for the
  // leftover LF.
  uint32_t maximum;
  std::vector<std::string> lines;  // returned with 1, in order
  std::string rest;                // then 0 with this text and "read EOF"
};

// A CR is dropped wherever it appears, not only before LF, so "a\rb\n" gives "ab". Dropped CRs do
// not count toward the maximum, so "a\r\rbc\n" with 2 yields "ab" then "c". Input that ends
// without LF, including empty input, leaves its text for the final 0 result.
const LineCase kLines[] = {
    {"crlf", "ab\r\ncd", 0, {"ab"}, "cd"},
    {"inner cr", "a\rb\n", 0, {"ab"}, ""},
    {"maximum", "abcdef\n", 3, {"abc", "def", ""}, ""},
    {"cr does not count", "a\r\rbc\nx", 2, {"ab", "c"}, "x"},
    {"empty lines", "\n\n\r\n", 0, {"", "", ""}, ""},
    {"nothing", "", 0, {}, ""},
    {"no newline", "tail", 0, {}, "tail"},
    {"maximum larger than line", "ab\ncd\n", 10, {"ab", "cd"}, ""},
};

TEST_F(ChannelTest, ReadLineCases) {
  for (const LineCase& c : kLines) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh channel. The two arguments are the read and write time-outs in
    // milliseconds, as the socket tests below show, and -1 leaves both off.
    Channel* channel = ChannelNew(-1, -1);
    ChannelMemoryReader(channel, c.input.data(), c.input.size());
    UByteArray line{};
    for (const std::string& expected : c.lines) {
      ASSERT_EQ(ChannelReadLine(channel, &line, c.maximum), 1);
      EXPECT_EQ(Text(line), expected);
      // Every returned line has a zero byte one past count, so line.data can also be passed where
      // a C string is expected.
      EXPECT_EQ(line.data[line.count], 0);
    }
    // The text after the last LF still comes back in line, but with result 0 and a "read EOF"
    // error. A caller must look at the line even when the call reports failure; for "nothing" the
    // line is empty.
    EXPECT_EQ(ChannelReadLine(channel, &line, c.maximum), 0);
    EXPECT_EQ(Text(line), c.rest);
    ExpectError(QV_ERROR_CODE(2, 7), "read EOF");
    // One array serves every call because each read replaces the previous contents, so a single
    // free at the end releases it.
    ArrayFree(&line);
    EXPECT_EQ(ChannelClose(channel), 1);
  }
}

TEST_F(ChannelTest, LinesLongerThanTheBufferAndManyRefills) {
  // The first line needs several refills, so it must be built up across buffer boundaries rather
  // than inside one buffered block.
  std::string first(3 * CHANNEL_BUFFER_SIZE + 17, 'x');
  std::string second(CHANNEL_BUFFER_SIZE - 1, 'y');  // its LF is the buffer's last byte
  std::string input = first + "\n" + second + "\nz";
  Channel* channel = ChannelNew(-1, -1);
  ChannelMemoryReader(channel, input.data(), input.size());
  UByteArray line{};
  ASSERT_EQ(ChannelReadLine(channel, &line, 0), 1);
  EXPECT_EQ(Text(line), first);
  ASSERT_EQ(ChannelReadLine(channel, &line, 0), 1);
  EXPECT_EQ(Text(line), second);
  EXPECT_EQ(ChannelReadLine(channel, &line, 0), 0);
  EXPECT_EQ(Text(line), "z");
  ArrayFree(&line);
  ChannelClose(channel);
}

// ---- writers --------------------------------------------------------------------------------

std::string Written(const std::function<void(Channel*)>& write) {
  // Collects everything written through a memory writer. The explicit flush is needed because
  // closing a virtual channel drops what is still buffered, as
  // MemoryReaderAndWriterRefuseTheOtherDirection shows; without it, short outputs would come back
  // empty.
  UByteArray output{};
  Channel* channel = ChannelNew(-1, -1);
  ChannelMemoryWriter(channel, &output);
  write(channel);
  EXPECT_EQ(ChannelFlush(channel), 1);
  ChannelClose(channel);
  std::string text = Text(output);
  ArrayFree(&output);
  return text;
}

// Formats with the C library into a 64-byte buffer, giving the reference text for the channel's
// number writers. vsnprintf cuts anything longer, and no single value here reaches that length.
std::string Printf(const char* format, ...) {
  char buffer[64];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  return buffer;
}

// Each writer is compared with printf at the extreme of its type, where a sign or carry is easiest
// to get wrong. Hex writers pad to 8 or 16 lower-case digits, doubles follow %.5g, and the LE
// writers put the least significant byte first.
TEST_F(ChannelTest, NumberFormatsMatchTheCLibrary) {
  EXPECT_EQ(Written([](Channel* c) { ChannelWriteInt(c, INT32_MIN); }), Printf("%d", INT32_MIN));
  EXPECT_EQ(Written([](Channel* c) { ChannelWriteLong(c, INT64_MIN); }),
            Printf("%lld", static_cast<long long>(INT64_MIN)));
  EXPECT_EQ(Written([](Channel* c) { ChannelWriteUInt(c, UINT32_MAX); }),
            Printf("%u", UINT32_MAX));
  EXPECT_EQ(Written([](Channel* c) { ChannelWriteULong(c, UINT64_MAX); }),
            Printf("%llu", static_cast<unsigned long long>(UINT64_MAX)));
  EXPECT_EQ(Written([](Channel* c) { ChannelWriteHexInt(c, 255); }), "000000ff");
  EXPECT_EQ(Written([](Channel* c) { ChannelWriteHexLong(c, 0xABCDEF0123ull); }),
            Printf("%016llx", 0xABCDEF0123ull));
  // Covers a repeating fraction, a tiny negative value, a huge exponent, an exact integer that
  // %.5g still writes in exponent form, and zero.
  for (double value : {1.0 / 3, -2.5e-300, 1e300, 123456.0, 0.0}) {
    EXPECT_EQ(Written([value](Channel* c) { ChannelWriteDouble(c, value); }),
              Printf("%.5g", value));
  }
  EXPECT_EQ(Written([](Channel* c) { ChannelWriteDouble(c, 1.0 / 3); }), "0.33333");
  EXPECT_EQ(Written([](Channel* c) {
              ChannelWriteUIntLE(c, 0x01020304);
              ChannelWriteULongLE(c, 0x1112131415161718ull);
            }),
            std::string("\x04\x03\x02\x01\x18\x17\x16\x15\x14\x13\x12\x11", 12));
}

// Many numbers fill the buffer: every one arrives whole, in order.
TEST_F(ChannelTest, NumbersAcrossBufferFlushes) {
  // The values grow to 17 characters, for example -4999000000000000. The 5000 values with commas
  // make tens of kilobytes, so the writer must flush its buffer many times mid-stream without
  // splitting or dropping a number.
  std::string expected;
  for (int i = 0; i < 5000; ++i) expected += Printf("%lld,", -1000000000000ll * i);
  std::string got = Written([](Channel* c) {
    for (int i = 0; i < 5000; ++i) {
      ChannelWriteLong(c, -1000000000000ll * i);
      ChannelWriteString(c, ",");
    }
  });
  EXPECT_EQ(got, expected);
}

// The input holds one 4-byte and one 8-byte little-endian value, followed by two spare bytes, so
// the third read runs out of input part-way.
TEST_F(ChannelTest, LittleEndianReadersAndEndOfInput) {
  const uint8_t bytes[] = {4, 3, 2, 1, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 9, 9};
  Channel* channel = ChannelNew(-1, -1);
  ChannelMemoryReader(channel, bytes, sizeof(bytes));
  uint32_t u = 0;
  uint64_t l = 0;
  ASSERT_EQ(ChannelReadUIntLE(channel, &u), 1);
  EXPECT_EQ(u, 0x01020304u);
  ASSERT_EQ(ChannelReadULongLE(channel, &l), 1);
  EXPECT_EQ(l, 0x1112131415161718ull);
  EXPECT_EQ(ChannelReadUIntLE(channel, &u), 0);  // two bytes left
  EXPECT_EQ(errno, 0);                            // the end of input records nothing
  ChannelClose(channel);
}

// ChannelReadBuf returns 0 when it filled the whole request and -1 when input ended first. In both
// cases it stores in read how many bytes it copied.
TEST_F(ChannelTest, ReadBufDeliversWhatThereIs) {
  std::vector<uint8_t> data = RandomBytes(50000, 1);
  Channel* channel = ChannelNew(-1, -1);
  ChannelMemoryReader(channel, data.data(), data.size());
  std::vector<uint8_t> got(data.size() + 100);
  uint64_t read = 0;
  // One byte is taken first, so the later reads start inside an already buffered block rather than
  // at its start.
  ASSERT_EQ(ChannelReadByte(channel), data[0]);
  ASSERT_EQ(ChannelReadBuf(channel, got.data(), 10, &read), 0);
  EXPECT_EQ(read, 10u);
  EXPECT_EQ(std::memcmp(got.data(), data.data() + 1, 10), 0);
  ASSERT_EQ(ChannelReadBuf(channel, got.data(), 20000, &read), 0);  // direct receive
  EXPECT_EQ(std::memcmp(got.data(), data.data() + 11, 20000), 0);
  // Only 50000 - 1 - 10 - 20000 = 29989 bytes remain, fewer than the 40000 asked for, so the call
  // returns -1 and read holds 29989.
  EXPECT_EQ(ChannelReadBuf(channel, got.data(), 40000, &read), -1);
  EXPECT_EQ(read, data.size() - 20011);
  EXPECT_EQ(std::memcmp(got.data(), data.data() + 20011, read), 0);
  ChannelClose(channel);
}

// ---- memory channel rules ------------------------------------------------------------------

TEST_F(ChannelTest, MemoryReaderAndWriterRefuseTheOtherDirection) {
  // A memory writer and a memory reader each work in one direction. Using the other direction is
  // reported as an error, but at different points for each.
  UByteArray output{};
  Channel* writer = ChannelNew(-1, -1);
  ChannelMemoryWriter(writer, &output);
  // ChannelReadByte_ returns -2 on error, which callers must tell apart from the -1 that other
  // tests expect at end of input. A second argument of 1 peeks, as
  // MemoryReadOffsetCountsTheBufferedBlock uses it.
  EXPECT_EQ(ChannelReadByte_(writer, 0), -2);
  ExpectError(QV_ERROR_CODE(2, 0), "read error: can not read from a memory writer");

  Channel* reader = ChannelNew(-1, -1);
  ChannelMemoryReader(reader, "abc", 3);
  // The string only enters the write buffer, so this call succeeds. The refusal comes from the
  // flush, and the buffered bytes stay in writeCount.
  ASSERT_EQ(ChannelWriteString(reader, "hello"), 1);
  EXPECT_EQ(ChannelFlush(reader), 0);
  ExpectError(QV_ERROR_CODE(2, 0), "can not write to a memory reader");
  EXPECT_EQ(reader->writeCount, 5);  // nothing dropped

  // Sync flushes, then has no callback to call.
  ASSERT_EQ(ChannelWriteString(writer, "kept"), 1);
  // Sync first pushes "kept" to the output, then fails because a memory writer has nothing to sync
  // through. The output check below proves the flush happened before the failure.
  EXPECT_EQ(ChannelSync(writer), 0);
  ExpectError(QV_ERROR_CODE(2, 1), "not implemented");
  EXPECT_EQ(Text(output), "kept");
  // Shutdown likewise has nothing to call on a memory writer and reports the same error.
  EXPECT_EQ(ChannelShutdown(writer), 0);
  ExpectError(QV_ERROR_CODE(2, 1), "not implemented");

  // Close does not flush a virtual channel.
  ASSERT_EQ(ChannelWriteString(writer, "lost"), 1);
  EXPECT_EQ(ChannelClose(writer), 1);
  EXPECT_EQ(Text(output), "kept");
  ChannelClose(reader);
  ArrayFree(&output);
}

// ChannelMemoryIOReadOffs tells how far the memory source has been pulled into the channel, not
// how many bytes the caller took. The first refill pulls all 100 bytes, so after reading 10 it
// already reports 100. It returns -1 for a null channel, with an error, and -1 for a channel
// without a memory source.
TEST_F(ChannelTest, MemoryReadOffsetCountsTheBufferedBlock) {
  std::vector<uint8_t> data = RandomBytes(100, 2);
  Channel* channel = ChannelNew(-1, -1);
  ChannelMemoryReader(channel, data.data(), data.size());
  EXPECT_EQ(ChannelMemoryIOReadOffs(channel), 0);
  // The peek triggers the first refill but leaves the byte to be read again, so the loop below
  // starts at data[0].
  EXPECT_EQ(ChannelReadByte_(channel, 1), data[0]);  // peek
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ChannelReadByte(channel), data[i]);
  EXPECT_EQ(ChannelMemoryIOReadOffs(channel), 100);
  ChannelClose(channel);

  EXPECT_EQ(ChannelMemoryIOReadOffs(nullptr), -1);
  ExpectError(QV_ERROR_CODE(2, 0), "null channel");
  Channel* plain = ChannelNew(-1, -1);
  EXPECT_EQ(ChannelMemoryIOReadOffs(plain), -1);
  ChannelClose(plain);
}

// An unconnected channel reports failure in two ways. ChannelReceive returns -2 with a library
// error, while send, security flags and address lookup fail with errno set to EINVAL.
TEST_F(ChannelTest, ReceiveOnAnUnconnectedChannel) {
  Channel* channel = ChannelNew(-1, -1);
  EXPECT_EQ(ChannelConnected(channel), 0);
  char buffer[4];
  uint64_t received = 99;
  // received is set to 0 even though the call fails, so the caller never sees the 99 it passed in.
  EXPECT_EQ(ChannelReceive(channel, buffer, sizeof(buffer), 0, &received, 1), -2);
  EXPECT_EQ(received, 0u);
  ExpectError(QV_ERROR_CODE(2, 0), "channel is not connected");
  EXPECT_EQ(ChannelSend(channel, "x", 1), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(ChannelGetSecurityFlags(channel), -1);
  EXPECT_EQ(errno, EINVAL);
  TCPAddr address;
  EXPECT_EQ(ChannelGetAddr(channel, &address, 0), 0);
  EXPECT_EQ(errno, EINVAL);
  // A bare channel's memory size is only the struct itself; a null channel counts as 0 rather than
  // failing.
  EXPECT_EQ(ChannelGetMemorySize(channel), sizeof(Channel));
  EXPECT_EQ(ChannelGetMemorySize(nullptr), 0u);
  ChannelClose(channel);
}

// ---- scrambling ------------------------------------------------------------------------------

TEST_F(ChannelTest, ScrambledStreamRoundTripsAndFollowsTheKeyStream) {
  // The key is set before any write, so scrambling starts with the first byte. A reader must set
  // the same key at the same stream position to get the data back.
  const uint64_t key = 0x0123456789ABCDEFull;
  std::vector<uint8_t> data = RandomBytes(3 * CHANNEL_BUFFER_SIZE + 5, 3);
  UByteArray output{};
  Channel* writer = ChannelNew(-1, -1);
  ChannelMemoryWriter(writer, &output);
  ChannelSetObfuscationKey(writer, key);
  ASSERT_EQ(ChannelWriteBuf(writer, data.data(), 100), 1);
  // The first write fits the buffer and the second is larger than it. Both the buffered path and
  // the large-write path must continue the same key stream without a gap or restart.
  ASSERT_EQ(ChannelWriteBuf(writer, data.data() + 100, data.size() - 100), 1);  // large
  ASSERT_EQ(ChannelFlush(writer), 1);
  ChannelClose(writer);
  ASSERT_EQ(output.count, data.size());
  EXPECT_NE(std::memcmp(output.data, data.data(), data.size()), 0);

  // Each byte is XORed with the key's top byte; the key then advances by
  // the fingerprint of one zero byte.
  uint64_t k = key;
  const uint8_t zero = 0;
  // Only the first 64 bytes are traced against the rule; the round trip below covers the rest of
  // the stream.
  for (size_t i = 0; i < 64; ++i) {
    ASSERT_EQ(output.data[i], static_cast<uint8_t>(data[i] ^ (k >> 56))) << i;
    k = FingerprintExtend(k, &zero, 1);
  }

  Channel* reader = ChannelNew(-1, -1);
  ChannelMemoryReader(reader, output.data, output.count);
  ChannelSetObfuscationKey(reader, key);
  std::vector<uint8_t> back(data.size());
  uint64_t read = 0;
  ASSERT_EQ(ChannelReadBuf(reader, back.data(), back.size(), &read), 0);
  EXPECT_EQ(back, data);
  ChannelClose(reader);
  ArrayFree(&output);

  // All bits set switches scrambling off.
  EXPECT_EQ(Written([](Channel* c) {
              // A key set earlier does not linger: after the all-ones key, the text goes out
              // unchanged.
              ChannelSetObfuscationKey(c, 5);
              ChannelSetObfuscationKey(c, UINT64_MAX);
              ChannelWriteString(c, "plain");
            }),
            "plain");
}

// A sink that refuses its first write, then takes everything.
struct FlakySink {
  int refusals;
  std::string data;
};

// While refusals last, it records an error in the library's error state and returns -1 without
// taking bytes. After that it takes the whole buffer, so a retried flush completes in one call.
int64_t FlakyWrite(const void* buffer, uint64_t size, void* context) {
  auto* sink = static_cast<FlakySink*>(context);
  if (sink->refusals > 0) {
    --sink->refusals;
    QVErrorThrow(QV_ERROR_CODE(2, 0), "sink busy");
    return -1;
  }
  sink->data.append(static_cast<const char*>(buffer), size);
  return static_cast<int64_t>(size);
}

// Minimal callbacks: reads give no data, writes claim the whole buffer and close does nothing.
// Succeeds fills the two slots through which ChannelSync and ChannelShutdown then return 1 in
// FailedScrambledFlushCanBeRetried.
int64_t NoRead(void*, uint64_t, void*) { return 0; }
int64_t NoWrite(const void*, uint64_t size, void*) { return static_cast<int64_t>(size); }
int32_t NoClose(void*) { return 0; }
int32_t Succeeds(void*) { return 0; }

// The refused flush must leave the key stream where it was, so the retry scrambles the same bytes
// with the same keys. A reader starting from key 42 then recovers the text. The read returns 0
// because the text has no LF, yet the line is complete.
TEST_F(ChannelTest, FailedScrambledFlushCanBeRetried) {
  const uint64_t key = 42;
  FlakySink sink{1, {}};
  Channel* writer = ChannelNew(-1, -1);
  ChannelAttachVirtual(writer, NoRead, FlakyWrite, NoClose, Succeeds, Succeeds, &sink);
  ChannelSetObfuscationKey(writer, key);
  ASSERT_EQ(ChannelWriteString(writer, "the same stream"), 1);
  EXPECT_EQ(ChannelFlush(writer), 0);
  ExpectError(QV_ERROR_CODE(2, 0), "sink busy");
  ASSERT_EQ(ChannelFlush(writer), 1);
  EXPECT_EQ(ChannelSync(writer), 1);
  EXPECT_EQ(ChannelShutdown(writer), 1);
  ChannelClose(writer);

  Channel* reader = ChannelNew(-1, -1);
  ChannelMemoryReader(reader, sink.data.data(), sink.data.size());
  ChannelSetObfuscationKey(reader, key);
  UByteArray line{};
  EXPECT_EQ(ChannelReadLine(reader, &line, 0), 0);
  EXPECT_EQ(Text(line), "the same stream");
  ArrayFree(&line);
  ChannelClose(reader);
}

// A sink that takes at most `take` bytes a call and fails its `failOn`-th
// call (counting from 1).
struct ChunkSink {
  size_t take;
  int failOn;
  int calls = 0;
  std::string data;
};

// Every call is counted, the failing one included, and a retry's calls continue the count. With
// take 100 and failOn 3, calls one and two deliver 200 bytes and the third fails.
int64_t ChunkWrite(const void* buffer, uint64_t size, void* context) {
  auto* sink = static_cast<ChunkSink*>(context);
  if (++sink->calls == sink->failOn) {
    QVErrorThrow(QV_ERROR_CODE(2, 0), "sink broke");
    return -1;
  }
  size_t n = std::min<size_t>(size, sink->take);
  sink->data.append(static_cast<const char*>(buffer), n);
  return static_cast<int64_t>(n);
}

// The bytes a reader with the key (none: UINT64_MAX) gets from a stream.
std::string Unscrambled(const std::string& stream, uint64_t key) {
  // A fresh memory reader with the key set before reading, so it starts at the stream's first
  // byte, as the writer did.
  Channel* reader = ChannelNew(-1, -1);
  ChannelMemoryReader(reader, stream.data(), stream.size());
  ChannelSetObfuscationKey(reader, key);
  std::string back(stream.size(), '\0');
  uint64_t read = 0;
  // The request is exactly the stream's size, so a full read returns 0. Fewer bytes would give -1
  // and fail this expectation.
  EXPECT_EQ(ChannelReadBuf(reader, back.data(), back.size(), &read), 0);
  ChannelClose(reader);
  return back.substr(0, read);
}

// A flush that fails part-way keeps only the bytes that did not go out, so
// that a retry delivers every byte once; scrambling goes on from the first
// byte not sent.
TEST_F(ChannelTest, FlushFailingPartWayKeepsOnlyTheUnsentBytes) {
  // Trace: the 500 bytes are buffered. The first flush sends 100, then 100, then fails, leaving
  // 300 unsent bytes in writeCount. The retry's first call is the sink's fourth, so it does not
  // fail, and three calls of 100 bring the sink to 500 and writeCount to 0.
  std::vector<uint8_t> bytes = RandomBytes(500, 6);
  const std::string data(bytes.begin(), bytes.end());
  // Runs once plain and once scrambled. In the scrambled run the retry must resume the key stream
  // at byte 200, not at byte 0 or byte 500.
  for (uint64_t key : {UINT64_MAX, uint64_t{0x0123456789ABCDEFull}}) {
    SCOPED_TRACE(key == UINT64_MAX ? "plain" : "scrambled");
    ChunkSink sink{100, 3, 0, {}};
    Channel* writer = ChannelNew(-1, -1);
    ChannelAttachVirtual(writer, NoRead, ChunkWrite, NoClose, nullptr, nullptr, &sink);
    ChannelSetObfuscationKey(writer, key);
    ASSERT_EQ(ChannelWriteBuf(writer, data.data(), data.size()), 1);
    EXPECT_EQ(ChannelFlush(writer), 0);
    ExpectError(QV_ERROR_CODE(2, 0), "sink broke");
    EXPECT_EQ(sink.data.size(), 200u);
    EXPECT_EQ(writer->writeCount, 300);
    EXPECT_EQ(ChannelFlush(writer), 1);
    EXPECT_EQ(writer->writeCount, 0);
    EXPECT_EQ(sink.data.size(), 500u);
    EXPECT_TRUE(Unscrambled(sink.data, key) == data);

    // More bytes after the retry go on with the same stream.
    ASSERT_EQ(ChannelWriteString(writer, "tail"), 1);
    EXPECT_EQ(ChannelFlush(writer), 1);
    EXPECT_TRUE(Unscrambled(sink.data, key) == data + "tail");
    ChannelClose(writer);
  }
}

// Callbacks that claim more bytes than they were given room for.
struct Boastful {
  int calls = 0;
  uint64_t largest = 0;  // the largest size asked for
};

// Fills all it was given but claims 10 bytes more, a count the channel must reject rather than
// trust.
int64_t BoastfulRead(void* buffer, uint64_t size, void* context) {
  auto* b = static_cast<Boastful*>(context);
  ++b->calls;
  b->largest = std::max(b->largest, size);
  std::memset(buffer, 'r', size);
  return static_cast<int64_t>(size + 10);
}

// The first call claims 5 bytes more than given, and any later call returns -1. A second call
// would therefore show up both in calls and as a different error.
int64_t BoastfulWrite(const void*, uint64_t size, void* context) {
  auto* b = static_cast<Boastful*>(context);
  b->largest = std::max(b->largest, size);
  return ++b->calls == 1 ? static_cast<int64_t>(size + 5) : -1;
}

// A read count past the request fails the read and is not kept, so readCount stays within the
// buffer. ChannelReceive asks the callback again and fails the same way, making two read calls in
// all.
TEST_F(ChannelTest, CallbackCountsPastTheRequestAreErrors) {
  Boastful reads;
  Channel* channel = ChannelNew(-1, -1);
  ChannelAttachVirtual(channel, BoastfulRead, NoWrite, NoClose, nullptr, nullptr, &reads);
  EXPECT_EQ(ChannelReadByte(channel), -2);
  ExpectError(QV_ERROR_CODE(2, 0), "read error: read callback returned more bytes than asked for");
  EXPECT_LE(channel->readCount, CHANNEL_BUFFER_SIZE);
  char small[8];
  uint64_t received = 99;
  EXPECT_EQ(ChannelReceive(channel, small, sizeof(small), 1, &received, 1), -2);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(reads.calls, 2);

  Boastful writes;
  // The same channel gets new callbacks, so the write path is checked on a channel that has
  // already gone through a failed read.
  ChannelAttachVirtual(channel, NoRead, BoastfulWrite, NoClose, nullptr, nullptr, &writes);
  ASSERT_EQ(ChannelWriteString(channel, "twelve bytes"), 1);
  // The 12 buffered bytes go to one write call. Its oversized count fails the flush instead of
  // being treated as all sent.
  EXPECT_EQ(ChannelFlush(channel), 0);
  ExpectError(QV_ERROR_CODE(2, 0), "write callback returned more bytes than asked for");
  EXPECT_EQ(writes.calls, 1);  // no second call past the buffer
  EXPECT_EQ(writes.largest, 12u);
  EXPECT_EQ(channel->writeCount, 12);  // nothing counts as sent
  ChannelClose(channel);
}

// ---- files and descriptors ---------------------------------------------------------------------

class ChannelFileTest : public ChannelTest {
 protected:
  // Each test gets its own directory from mkdtemp under /tmp and removes it afterwards with
  // everything in it. Removal errors are ignored, so a failed test does not also fail tear-down.
  void SetUp() override {
    char pattern[] = "/tmp/channel_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string Path(const char* name) { return dir_ + "/" + name; }
  std::string dir_;
};

// Reopening the same channel switches file and mode. Append mode writes after the 10 bytes, making
// 13, and Sync must have flushed "abc" before the file is reopened for reading.
TEST_F(ChannelFileTest, WriteTellSeekAppend) {
  std::string path = Path("data");
  Channel* channel = ChannelNew(-1, -1);
  ASSERT_EQ(ChannelOpenFile(channel, path.c_str(), "w"), 1);
  ASSERT_EQ(ChannelWriteString(channel, "0123456789"), 1);
  int64_t position = -1;
  // Because tell flushes first, the 10 bytes are on disk before the file is reopened in append
  // mode.
  ASSERT_EQ(ChannelFileTell(channel, &position), 1);  // flushes first
  EXPECT_EQ(position, 10);
  ASSERT_EQ(ChannelOpenFile(channel, path.c_str(), "a"), 1);
  ASSERT_EQ(ChannelWriteString(channel, "abc"), 1);
  ASSERT_EQ(ChannelSync(channel), 1);

  ASSERT_EQ(ChannelOpenFile(channel, path.c_str(), "r"), 1);
  char five[5];
  uint64_t read = 0;
  ASSERT_EQ(ChannelReadBuf(channel, five, 5, &read), 0);
  ASSERT_EQ(ChannelFileTell(channel, &position), 1);
  EXPECT_EQ(position, 5);  // the rest of the block is buffered, not counted
  // Going by the result, a negative offset counts from the end: -3 lands on "abc", which has no LF
  // and comes back with 0. A positive offset counts from the start, so offset 2 reads '2'.
  ASSERT_EQ(ChannelFileSeek(channel, -3), 1);
  UByteArray line{};
  EXPECT_EQ(ChannelReadLine(channel, &line, 0), 0);
  EXPECT_EQ(Text(line), "abc");
  ASSERT_EQ(ChannelFileSeek(channel, 2), 1);
  EXPECT_EQ(ChannelReadByte(channel), '2');
  ArrayFree(&line);
  EXPECT_EQ(ChannelClose(channel), 1);

  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 13);
}

// Failures are reported through errno: ENOENT when the file or a directory in its path is missing,
// and EINVAL for each of these modes and each of the listed names. Opening a directory fails
// through the library error with code (1, EISDIR).
TEST_F(ChannelFileTest, OpenErrors) {
  Channel* channel = ChannelNew(-1, -1);
  EXPECT_EQ(ChannelOpenFile(channel, Path("missing").c_str(), "r"), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(ChannelOpenFile(channel, Path("no/such/dir").c_str(), "w"), 0);
  EXPECT_EQ(errno, ENOENT);
  for (const char* mode : {"rw", "", "x", "r+"}) {
    EXPECT_EQ(ChannelOpenFile(channel, Path("m").c_str(), mode), 0) << mode;
    EXPECT_EQ(errno, EINVAL);
  }
  for (const char* name : {"\xF0\x9F\x98\x80", "\xC0\x80", "\xE0\x80\x80", "a\x80", "\xC3"}) {
    EXPECT_EQ(ChannelOpenFile(channel, (dir_ + "/" + name).c_str(), "w"), 0);
    EXPECT_EQ(errno, EINVAL);
  }
  // The failed opens leave the channel without a file, so the seek below reports that the channel
  // is not a file.
  EXPECT_EQ(ChannelOpenFile(channel, dir_.c_str(), "w"), 0);  // a directory
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EISDIR));
  EXPECT_EQ(ChannelFileSeek(channel, 0), 0);
  ExpectError(QV_ERROR_CODE(2, 0), "ChannelFileSeek: the Channel is not a file");
  int64_t position;
  ChannelMemoryReader(channel, "x", 1);
  EXPECT_EQ(ChannelFileTell(channel, &position), 0);
  ExpectError(QV_ERROR_CODE(2, 0), "ChannelFileSeek: the Channel is not a file");
  ChannelClose(channel);
}

// ChannelFileTruncate takes the new size and a fill flag. With fill 1 the new space is written as
// zero bytes; with fill 0 only the size changes. Either way the extra bytes read back as zeros, as
// the check at the end shows.
TEST_F(ChannelFileTest, Truncate) {
  std::string path = Path("sized");
  Channel* channel = ChannelNew(-1, -1);
  ASSERT_EQ(ChannelOpenFile(channel, path.c_str(), "w"), 1);
  ASSERT_EQ(ChannelWriteString(channel, "0123456789"), 1);
  ASSERT_EQ(ChannelFlush(channel), 1);
  struct stat info;
  // Grown with zeros over more than one 1 MiB block.
  ASSERT_EQ(ChannelFileTruncate(channel, 3000000, 1, 0), 1);
  // The block count checks that growth with fill takes up disk space; st_blocks counts 512-byte
  // units.
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 3000000);
  EXPECT_GE(info.st_blocks * 512, 3000000);  // really written, not a hole
  // Cut without fill keeps the first bytes.
  ASSERT_EQ(ChannelFileTruncate(channel, 5, 0, 0), 1);
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 5);
  // Grown without fill: the size only.
  ASSERT_EQ(ChannelFileTruncate(channel, 100, 0, 0), 1);
  ASSERT_EQ(ChannelClose(channel), 1);
  FILE* f = fopen(path.c_str(), "rb");
  char bytes[100];
  ASSERT_EQ(fread(bytes, 1, sizeof(bytes), f), 100u);
  fclose(f);
  EXPECT_EQ(std::string(bytes, 5), "01234");
  for (int i = 5; i < 100; ++i) ASSERT_EQ(bytes[i], 0) << i;

  channel = ChannelNew(-1, -1);
  ChannelMemoryReader(channel, "x", 1);
  // A channel that is not a file refuses with a library error. A file opened for reading only also
  // refuses, which is checked through errno.
  EXPECT_EQ(ChannelFileTruncate(channel, 0, 0, 0), 0);
  ExpectError(QV_ERROR_CODE(2, 0), "ChannelFileTruncate: the Channel is not a file");
  ChannelClose(channel);
  channel = ChannelNew(-1, -1);
  ASSERT_EQ(ChannelOpenFile(channel, path.c_str(), "r"), 1);
  EXPECT_EQ(ChannelFileTruncate(channel, 1, 0, 0), 0);  // opened for reading only
  EXPECT_EQ(errno, -1);
  ChannelClose(channel);
}

// After a size change the next write lands at the new end, with or without
// fill; bytes written before the change (flushed or still buffered) stay
// before it.
TEST_F(ChannelFileTest, WritesAfterTruncateGoToTheNewEnd) {
  // data is ten bytes, so the grown cases expect those ten bytes, then 90 zeros up to the new size
  // of 100, then "abc": 103 bytes in all.
  const std::string data = "0123456789";
  struct Case {
    const char* name;
    bool flushed;
    uint64_t size;
    int32_t fill;
    std::string expected;
  } cases[] = {
      {"grown with fill", true, 100, 1, data + std::string(90, '\0') + "abc"},
      {"grown without fill", true, 100, 0, data + std::string(90, '\0') + "abc"},
      {"cut with fill", true, 5, 1, "01234abc"},
      {"cut without fill", true, 5, 0, "01234abc"},
      {"buffered, grown with fill", false, 100, 1, data + std::string(90, '\0') + "abc"},
      {"buffered, cut", false, 5, 0, "01234abc"},
  };
  // Each case reopens the same path with "w", which empties it, so cases do not see each other's
  // bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Path("truncated");
    Channel* channel = ChannelNew(-1, -1);
    ASSERT_EQ(ChannelOpenFile(channel, path.c_str(), "w"), 1);
    ASSERT_EQ(ChannelWriteString(channel, data.c_str()), 1);
    // Without the flush, the ten bytes are still in the write buffer at the size change, yet they
    // must land before the new end; the cut to 5 still keeps "01234".
    if (c.flushed) {
      ASSERT_EQ(ChannelFlush(channel), 1);
    }
    ASSERT_EQ(ChannelFileTruncate(channel, c.size, c.fill, 0), 1);
    int64_t position = -1;
    ASSERT_EQ(ChannelFileTell(channel, &position), 1);
    EXPECT_EQ(position, static_cast<int64_t>(c.size));
    ASSERT_EQ(ChannelWriteString(channel, "abc"), 1);
    ASSERT_EQ(ChannelClose(channel), 1);
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string contents(200, '\0');
    // The read is capped at 200 bytes, more than the largest expected 103, and the string shrinks
    // to what fread returned.
    contents.resize(fread(contents.data(), 1, contents.size(), f));
    fclose(f);
    EXPECT_TRUE(contents == c.expected) << contents.size() << " bytes";
  }

  // Bytes read ahead come from before the change: reading goes on at the
  // new end.
  std::string path = Path("both");
  // A read-write descriptor with its position rewound to 0, so the channel's first read buffers
  // the file from the start.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_EQ(write(fd, data.data(), data.size()), 10);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  Channel* channel = ChannelNew(-1, -1);
  // The 1 hands the descriptor to the channel, which then closes it along with the channel.
  ASSERT_EQ(ChannelSetFD(channel, fd, 1), 1);
  EXPECT_EQ(ChannelReadByte(channel), '0');
  ASSERT_EQ(ChannelFileTruncate(channel, 5, 0, 0), 1);
  // The already buffered "123456789" is discarded: reading resumes at offset 5, the new end, and
  // finds nothing.
  EXPECT_EQ(ChannelReadByte(channel), -1);
  ChannelClose(channel);
}

// Ending a channel that has nothing to report leaves the caller's pending
// error as it was, errno included, whatever kind of descriptor it holds: a
// file, a pipe, or a TCP socket with unread input that the close has to
// read away first.
TEST_F(ChannelFileTest, EndingAChannelKeepsTheCallersError) {
  // open prepares the channel for one kind of descriptor and may store in keep the other end of
  // the connection. That end must stay open until the channel has ended, so the ending meets a
  // live peer.
  struct Kind {
    const char* name;
    bool (*open)(Channel* channel, const std::string& path, int* keep);
  };
  const Kind kinds[] = {
      {"file",
       [](Channel* channel, const std::string& path, int*) {
         return ChannelOpenFile(channel, path.c_str(), "w") == 1;
       }},
      {"pipe",
       [](Channel* channel, const std::string&, int* keep) {
         int32_t ends[2];
         if (!ChannelCreatePipe(ends)) return false;
         *keep = ends[0];
         return ChannelSetFD(channel, ends[1], 1) == 1;
       }},
      {"socket with unread input",
       [](Channel* channel, const std::string&, int* keep) {
         // The listener is local to this lambda; the connected pair outlives it.
         qvtest::Listener listener;
         int fd = qvtest::ConnectLoopback(listener.port);
         *keep = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
         // The peer sends one byte and poll waits up to five seconds for it, so the channel's
         // socket holds unread input when it is ended.
         pollfd entry{fd, POLLIN, 0};
         return fd >= 0 && *keep >= 0 && send(*keep, "x", 1, 0) == 1 &&
                poll(&entry, 1, 5000) == 1 && ChannelSetFD(channel, fd, 1) == 1;
       }},
  };
  for (const Kind& kind : kinds) {
    for (bool close : {true, false}) {
      SCOPED_TRACE(std::string(kind.name) + (close ? ", close" : ", disconnect"));
      Channel* channel = ChannelNew(-1, -1);
      int keep = -1;  // the other end, open until the channel has ended
      ASSERT_TRUE(kind.open(channel, Path("ending"), &keep));
      ASSERT_EQ(ChannelWriteString(channel, "bytes"), 1);
      ASSERT_EQ(ChannelFlush(channel), 1);
      // A sentinel error and errno are set just before the channel ends, so any error or errno the
      // ending leaves behind is caught. The assertion below checks that QVErrorThrow left errno at
      // -2 before the test relies on it.
      QVErrorThrow(QV_ERROR_CODE(2, 0), "the caller's");
      ASSERT_EQ(errno, -2);
      if (close) {
        EXPECT_EQ(ChannelClose(channel), 1);
      } else {
        ChannelDisconnect(channel);
      }
      EXPECT_EQ(errno, -2);
      ExpectError(QV_ERROR_CODE(2, 0), "the caller's");
      if (!close) ChannelClose(channel);
      if (keep >= 0) ::close(keep);
    }
  }
}

TEST_F(ChannelFileTest, NamesAreUtf8OnDisk) {
  Channel* channel = ChannelNew(-1, -1);
  // e-acute, a three-byte character, and a pair (U+1F600) in UTF-16.
  const uint16_t name[] = {'/', 0xE9, 0x20AC, 0xD83D, 0xDE00, 0, 'x'};
  // mkdtemp gives an ASCII path, so each char widens to one 16-bit unit.
  std::string full = dir_;
  std::vector<uint16_t> units(full.begin(), full.end());
  units.insert(units.end(), std::begin(name), std::end(name));
  // The count passed covers the 0 unit and the 'x' after the name; the stat below expects the
  // file's name to end before the 0.
  ASSERT_EQ(ChannelOpenFileUCS2(channel, units.data(), static_cast<uint32_t>(units.size()), "w"),
            1);
  ChannelClose(channel);
  struct stat info;
  EXPECT_EQ(stat((dir_ + "/\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80").c_str(), &info), 0);

  channel = ChannelNew(-1, -1);
  ASSERT_EQ(ChannelOpenFile(channel, (dir_ + "/\xC3\xA9\xE2\x82\xAC.txt").c_str(), "w"), 1);
  ChannelClose(channel);
  EXPECT_EQ(stat((dir_ + "/\xC3\xA9\xE2\x82\xAC.txt").c_str(), &info), 0);
}

TEST_F(ChannelTest, PipesThroughDescriptors) {
  int32_t ends[2];
  ASSERT_EQ(ChannelCreatePipe(ends), 1);
  Channel* reader = ChannelNew(-1, -1);
  Channel* writer = ChannelNew(-1, -1);
  // Both pipe ends are handed to channels as owned descriptors.
  ASSERT_EQ(ChannelSetFD(reader, ends[0], 1), 1);
  ASSERT_EQ(ChannelSetFD(writer, ends[1], 1), 1);
  ASSERT_EQ(ChannelWriteString(writer, "through the pipe\nsecond"), 1);
  EXPECT_EQ(ChannelClose(writer), 1);  // flushes, closes: the reader sees the end
  UByteArray line{};
  ASSERT_EQ(ChannelReadLine(reader, &line, 0), 1);
  EXPECT_EQ(Text(line), "through the pipe");
  EXPECT_EQ(ChannelReadLine(reader, &line, 0), 0);
  EXPECT_EQ(Text(line), "second");
  ExpectError(QV_ERROR_CODE(2, 7), "read EOF");
  ArrayFree(&line);
  // Replacing the descriptor with -1 fails with EINVAL, and the fcntl check then shows that the
  // read end it owned is no longer open.
  EXPECT_EQ(ChannelSetFD(reader, -1, 1), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(fcntl(ends[0], F_GETFD), -1);  // the owned descriptor was closed
  ChannelClose(reader);
}

// Going by the results, SocketWait's second argument picks the direction: 0 waits for input and
// times out on an empty socket, while 1 waits for room to write and succeeds at once.
TEST_F(ChannelTest, DescriptorsAndWaits) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  EXPECT_EQ(SocketWait(static_cast<uint64_t>(ends[0]), 0, 50), 0);
  ExpectError(QV_ERROR_CODE(2, 2), "timeout");
  EXPECT_EQ(SocketWait(static_cast<uint64_t>(ends[0]), 1, 50), 1);

  Channel* channel = ChannelNew(-1, -1);
  // The 0 leaves the descriptor with the caller, so closing the channel below leaves it open.
  ASSERT_EQ(ChannelSetChannelFD(channel, static_cast<uint64_t>(ends[0]), 0), 1);
  // Non-blocking is on only for the next receive and is switched off afterwards, so the later fill
  // can wait.
  ASSERT_EQ(SetNonBlocking(static_cast<uint64_t>(ends[0]), 1), 1);
  char buffer[8] = {};
  uint64_t received = 9;
  // With the last argument 0 the receive does not wait. The socket is empty, so it returns -3 with
  // a read time-out error at once.
  EXPECT_EQ(ChannelReceive(channel, buffer, 4, 1, &received, 0), -3);  // nothing yet
  ExpectError(QV_ERROR_CODE(2, 2), "read timeout");
  ASSERT_EQ(SetNonBlocking(static_cast<uint64_t>(ends[0]), 0), 1);
  ASSERT_EQ(write(ends[1], "ab", 2), 2);
  // The second half arrives 20 ms after the first, so filling 4 bytes must wait across two
  // separate arrivals.
  std::thread late([&] {
    usleep(20000);
    EXPECT_EQ(write(ends[1], "cd", 2), 2);
  });
  EXPECT_EQ(SocketWait(static_cast<uint64_t>(ends[0]), 0, 1000), 1);
  ASSERT_EQ(ChannelReceive(channel, buffer, 4, 1, &received, 1), 0);  // fill waits for "cd"
  late.join();
  EXPECT_EQ(received, 4u);
  EXPECT_STREQ(buffer, "abcd");

  // Shuts down the peer end through the library; the channel then reads end of input as -1, not as
  // an error.
  ASSERT_EQ(ChannelDisconnectFD(static_cast<uint64_t>(ends[1])), 1);
  EXPECT_EQ(ChannelReadByte(channel), -1);  // the peer's shutdown is the end of input
  ChannelClose(channel);
  EXPECT_NE(fcntl(ends[0], F_GETFD), -1);  // not owned: still open
  close(ends[0]);
  close(ends[1]);
  // With both ends closed the number no longer names a descriptor, so the wait and the disconnect
  // fail with EBADF in the library error instead of timing out.
  EXPECT_EQ(SocketWait(static_cast<uint64_t>(ends[0]), 0, 10), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EBADF));
  EXPECT_EQ(ChannelDisconnectFD(static_cast<uint64_t>(ends[0])), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EBADF));
}

TEST_F(ChannelTest, MemoryChannelBothWays) {
  UByteArray output{};
  Channel* channel = ChannelNew(-1, -1);
  ChannelMemoryIO(channel, "question\n", 9, &output);
  UByteArray line{};
  ASSERT_EQ(ChannelReadLine(channel, &line, 0), 1);
  EXPECT_EQ(Text(line), "question");
  ASSERT_EQ(ChannelWriteString(channel, "answer"), 1);
  ASSERT_EQ(ChannelFlush(channel), 1);
  EXPECT_EQ(Text(output), "answer");
  // The whole 9-byte input has been pulled in, so the read offset is 9.
  EXPECT_EQ(ChannelMemoryIOReadOffs(channel), 9);
  ChannelClose(channel);
  ArrayFree(&line);
  ArrayFree(&output);
}

// ---- loopback peers ------------------------------------------------------------------------------

// A listening socket on loopback, with helpers to accept and talk raw.
class Listener {
 public:
  // Binds to loopback with port 0 so the system picks a free port, then reads that port back with
  // getsockname. Endpoint turns family and port into the TCPAddr that channels connect to. Bind
  // and listen failures are recorded as test failures, not thrown.
  explicit Listener(int family, int backlog = 8) : family_(family) {
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length = qvtest::LoopbackAddress(family, 0, &storage);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&storage), length), 0);
    EXPECT_EQ(listen(fd_, backlog), 0);
    length = sizeof(storage);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
    // The port sits at a different place in the IPv4 and IPv6 address structs, so it is read
    // through the one that matches the family.
    port_ = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                              : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  }
  ~Listener() { close(fd_); }
  TCPAddr Endpoint() const {
    return TCPAddrLocal(family_ == AF_INET ? FAMILY_IPV4 : FAMILY_IPV6, port_);
  }
  int Accept() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }

 private:
  int family_;
  int fd_;
  uint16_t port_ = 0;
};

// Loops because send may take fewer bytes than offered. MSG_NOSIGNAL turns writing to a closed
// peer into an error return instead of SIGPIPE. Any error or zero return gives false.
bool SendAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads until recv returns 0 or fails, so it returns only once the peer shuts down its writing
// side or the connection breaks. An error looks the same as end of input.
std::vector<uint8_t> ReceiveAll(int fd) {
  std::vector<uint8_t> all;
  uint8_t buffer[65536];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    all.insert(all.end(), buffer, buffer + n);
  }
  return all;
}

class ChannelSocketTest : public ChannelTest, public ::testing::WithParamInterface<int> {};

// Every TEST_P below runs twice, over IPv4 and IPv6, with test names ending in IPv4 or IPv6.
INSTANTIATE_TEST_SUITE_P(Families, ChannelSocketTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

// 8 MiB each way, written in pieces of every size class, checked byte for
// byte on both sides.
TEST_P(ChannelSocketTest, LargeTransfersArriveIntact) {
  // 8 << 20 bytes is 8 MiB each way. The two streams use different seeds, so bytes from one mixed
  // into the other would be noticed.
  Listener listener(GetParam());
  std::vector<uint8_t> up = RandomBytes(8 << 20, 4);
  std::vector<uint8_t> down = RandomBytes(8 << 20, 5);
  std::vector<uint8_t> received;
  // The peer sends on its own thread while receiving, so neither direction waits for the other to
  // drain and the socket buffers cannot fill and block both sides.
  std::thread peer([&] {
    int fd = listener.Accept();
    std::thread sender([&] { SendAll(fd, down.data(), down.size()); shutdown(fd, SHUT_WR); });
    received = ReceiveAll(fd);
    sender.join();
    close(fd);
  });
  // The third argument of ChannelNewEx is a connect time-out, as ConnectTimeOut shows; here it is
  // 5 s, like the read and write time-outs.
  Channel* channel = ChannelNewEx(5000, 5000, 5000);
  TCPAddr endpoint = listener.Endpoint();
  ASSERT_EQ(ChannelConnect(channel, &endpoint), 1);
  EXPECT_EQ(ChannelIsSocket(channel), 1);
  // The sizes go below, at and just above the buffer size, and far past it. Reads use the same
  // list shifted by three, so write and read pieces never line up.
  const size_t sizes[] = {1, 100, CHANNEL_BUFFER_SIZE, CHANNEL_BUFFER_SIZE + 1, 65536, 300000};
  size_t offset = 0;
  for (size_t i = 0; offset < up.size(); ++i) {
    size_t n = std::min(sizes[i % 6], up.size() - offset);
    ASSERT_EQ(ChannelWriteBuf(channel, up.data() + offset, n), 1);
    offset += n;
  }
  ASSERT_EQ(ChannelFlush(channel), 1);
  // Shutting down after the flush ends the up-stream, which lets the peer's ReceiveAll return,
  // while the down-stream can still be read.
  ASSERT_EQ(ChannelShutdown(channel), 1);

  std::vector<uint8_t> got(down.size());
  offset = 0;
  for (size_t i = 0; offset < got.size(); ++i) {
    size_t n = std::min(sizes[(i + 3) % 6], got.size() - offset);
    uint64_t read = 0;
    ASSERT_EQ(ChannelReadBuf(channel, got.data() + offset, n, &read), 0);
    ASSERT_EQ(read, n);
    offset += n;
  }
  EXPECT_EQ(ChannelReadByte(channel), -1);
  EXPECT_EQ(ChannelClose(channel), 1);
  peer.join();
  EXPECT_TRUE(received == up);
  EXPECT_TRUE(got == down);
}

// A writer that ends the connection right after its last flush, while a
// greeting from its peer lies unread in its socket: closing a socket with
// unread input makes the system reset the connection and drop whatever it
// had not sent yet. The reader must still get every byte and then the end
// of the input, whether the writer closes or only disconnects, and also
// when its socket came in as a plain descriptor.
TEST_P(ChannelSocketTest, EndingRightAfterAFlushLosesNothingDespiteUnreadInput) {
  // 16 MiB is more than the socket buffers hold, so much of it is still unsent when the writer
  // ends the connection.
  const std::vector<uint8_t> data = RandomBytes(16 << 20, 6);
  const struct {
    const char* name;
    bool close;       // ChannelClose, else ChannelDisconnect and a later close
    bool descriptor;  // ChannelSetFD on a connected socket, else ChannelConnect
  } endings[] = {{"close", true, false},
                 {"disconnect", false, false},
                 {"close a descriptor", true, true}};
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    Listener listener(GetParam());
    qvtest::Drained read;
    std::thread reader([&] {
      // The reading side runs in its own thread with 20 s time-outs and owns the accepted socket.
      Channel* server = ChannelNew(20000, 20000);
      ChannelSetFD(server, listener.Accept(), 1);
      // The greeting is flushed but never read by the writer, leaving unread input in the writer's
      // socket before it ends.
      if (ChannelWriteString(server, "hello, nobody reads this\n") && ChannelFlush(server)) {
        read = qvtest::ReadAllThenEnd(server, data.size());
      } else {
        read.error = QVErrorMessage();
      }
      ChannelClose(server);
    });
    Channel* channel = ChannelNew(20000, 20000);
    if (ending.descriptor) {
      // ConnectLoopback returns an already connected socket, which the channel takes as an owned
      // descriptor without ever connecting itself.
      ASSERT_EQ(ChannelSetFD(channel, qvtest::ConnectLoopback(listener.port(), GetParam()), 1),
                1);
    } else {
      TCPAddr endpoint = listener.Endpoint();
      ASSERT_EQ(ChannelConnect(channel, &endpoint), 1);
    }
    EXPECT_EQ(ChannelWriteBuf(channel, data.data(), data.size()), 1);
    EXPECT_EQ(ChannelFlush(channel), 1);
    if (ending.close) {
      EXPECT_EQ(ChannelClose(channel), 1);
    } else {
      ChannelDisconnect(channel);
      // After a disconnect the channel reports itself not connected, yet it is closed only after
      // the reader has finished.
      EXPECT_EQ(ChannelConnected(channel), 0);
    }
    reader.join();
    if (!ending.close) ChannelClose(channel);
    EXPECT_EQ(read.status, 0) << read.error;
    EXPECT_EQ(read.count, data.size());
    EXPECT_TRUE(read.bytes == data);
    EXPECT_EQ(read.end, -1) << read.error;
  }
}

// A writer with a 200 ms write time-out and small socket buffers, and a
// peer that reads slowly at first: flushes time out part-way and the writer
// retries until they go through. The peer must see every value once, in
// order, also with scrambling.
TEST_P(ChannelSocketTest, RetriedFlushesAfterTimeOutsDeliverEachByteOnce) {
  constexpr uint32_t kValues = 150000;
  for (uint64_t key : {UINT64_MAX, uint64_t{0xFEEDFACE12345678ull}}) {
    SCOPED_TRACE(key == UINT64_MAX ? "plain" : "scrambled");
    Listener listener(GetParam());
    // 4096-byte buffers on the listener, which accepted sockets take over, and on the channel's
    // socket leave little room in between. The 200 ms write time-out is therefore hit while the
    // peer pauses.
    int small = 4096;
    ASSERT_EQ(setsockopt(listener.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    std::string received;
    std::thread peer([&] {
      int fd = listener.Accept();
      char buffer[65536];
      // Five reads of at most 2000 bytes, 300 ms apart; each pause is longer than the write
      // time-out.
      for (int i = 0; i < 5; ++i) {  // a peer that pauses between small reads
        usleep(300000);
        ssize_t n = recv(fd, buffer, 2000, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
      }
      ssize_t n;
      while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0) {
        received.append(buffer, static_cast<size_t>(n));
      }
      close(fd);
    });
    Channel* channel = ChannelNew(5000, 200);
    TCPAddr endpoint = listener.Endpoint();
    ASSERT_EQ(ChannelConnect(channel, &endpoint), 1);
    ASSERT_EQ(setsockopt(static_cast<int>(channel->handle), SOL_SOCKET, SO_SNDBUF, &small,
                         sizeof(small)),
              0);
    ChannelSetObfuscationKey(channel, key);
    int timeouts = 0;
    bool timingOut = true;  // every failure is a write time-out
    // A failed write is retried with the same value, because value only advances when the write is
    // accepted; each value is therefore written once. The loop stops on the first failure that is
    // not a time-out, which the check below reports.
    for (uint32_t value = 0; timingOut && value < kValues;) {
      if (ChannelWriteUIntLE(channel, value)) {
        ++value;
        continue;
      }
      timingOut = QVErrorCode() == QV_ERR_TIMEOUT;
      ++timeouts;
    }
    // The final flush is retried the same way, until it goes through or fails for another reason.
    while (timingOut && !ChannelFlush(channel)) {
      timingOut = QVErrorCode() == QV_ERR_TIMEOUT;
      ++timeouts;
    }
    EXPECT_TRUE(timingOut) << QVErrorMessage();
    EXPECT_EQ(ChannelShutdown(channel), 1);
    peer.join();
    ChannelClose(channel);
    EXPECT_GT(timeouts, 0);
    EXPECT_EQ(received.size(), 4u * kValues);
    // Decoding is skipped when the size is wrong, so it never reads past the string or floods the
    // log with failures.
    if (received.size() != 4u * kValues) continue;
    std::string plain = Unscrambled(received, key);
    for (uint32_t value = 0; value < kValues; ++value) {
      const auto* b = reinterpret_cast<const uint8_t*>(plain.data() + 4 * value);
      // Rebuilds each value from its four bytes, least significant first.
      uint32_t got = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
      ASSERT_EQ(got, value) << "at value " << value;
    }
  }
}

TEST_P(ChannelSocketTest, SilentPeerTimesOut) {
  Listener listener(GetParam());
  // A 200 ms read time-out and no write time-out. The fcntl check shows the socket is non-blocking
  // while a time-out is in force.
  Channel* channel = ChannelNew(200, -1);
  TCPAddr endpoint = listener.Endpoint();
  ASSERT_EQ(ChannelConnect(channel, &endpoint), 1);
  int peer = listener.Accept();
  EXPECT_TRUE(fcntl(static_cast<int>(channel->handle), F_GETFL) & O_NONBLOCK);
  UByteArray line{};
  // The peer is silent, so the read ends after the time-out with 0 and a read time-out error
  // rather than end of input.
  EXPECT_EQ(ChannelReadLine(channel, &line, 0), 0);
  ExpectError(QV_ERROR_CODE(2, 2), "read timeout");
  char byte;
  uint64_t received = 9;
  EXPECT_EQ(ChannelReceive(channel, &byte, 1, 0, &received, 0), -3);  // no waiting
  EXPECT_EQ(received, 0u);
  ExpectError(QV_ERROR_CODE(2, 2), "read timeout");

  // No time-outs: the socket blocks again; the setter returns the old value.
  EXPECT_EQ(ChannelSetReadTimeout(channel, -7), 200);
  // A negative time-out is stored as -1, meaning none.
  EXPECT_EQ(channel->readTimeout, -1);
  EXPECT_FALSE(fcntl(static_cast<int>(channel->handle), F_GETFL) & O_NONBLOCK);
  // A write time-out makes the socket non-blocking again; the old write time-out returned is -1.
  EXPECT_EQ(ChannelSetWriteTimeout(channel, 10), -1);
  EXPECT_TRUE(fcntl(static_cast<int>(channel->handle), F_GETFL) & O_NONBLOCK);
  ArrayFree(&line);
  close(peer);
  ChannelClose(channel);
}

// The peer sends all its text and closes. The CRLF is dropped, the 50000-byte line spans many
// refills, and the tail without LF arrives with 0 and "read EOF".
TEST_P(ChannelSocketTest, PeerClosingMidLineAndLongLines) {
  Listener listener(GetParam());
  std::string longLine(50000, 'L');
  std::thread peer([&] {
    int fd = listener.Accept();
    std::string text = "first\r\n" + longLine + "\npartial";
    SendAll(fd, text.data(), text.size());
    close(fd);
  });
  Channel* channel = ChannelNew(5000, 5000);
  TCPAddr endpoint = listener.Endpoint();
  ASSERT_EQ(ChannelConnect(channel, &endpoint), 1);
  UByteArray line{};
  ASSERT_EQ(ChannelReadLine(channel, &line, 0), 1);
  EXPECT_EQ(Text(line), "first");
  ASSERT_EQ(ChannelReadLine(channel, &line, 0), 1);
  EXPECT_EQ(Text(line), longLine);
  EXPECT_EQ(ChannelReadLine(channel, &line, 0), 0);
  EXPECT_EQ(Text(line), "partial");
  ExpectError(QV_ERROR_CODE(2, 7), "read EOF");
  peer.join();
  ArrayFree(&line);
  ChannelClose(channel);
}

TEST_P(ChannelSocketTest, AddressesAndOwner) {
  Listener listener(GetParam());
  Channel* channel = ChannelNew(-1, -1);
  TCPAddr endpoint = listener.Endpoint();
  ASSERT_EQ(ChannelConnect(channel, &endpoint), 1);
  int peer = listener.Accept();
  TCPAddr remote{}, local{};
  // The third argument picks the side. With 1 it gives the remote address, equal to the endpoint
  // connected to; with 0 it gives the local one, a loopback address with a port the system chose.
  ASSERT_EQ(ChannelGetAddr(channel, &remote, 1), 1);
  EXPECT_EQ(TCPAddrEqualsPtr(&remote, &endpoint), 1);
  ASSERT_EQ(ChannelGetAddr(channel, &local, 0), 1);
  EXPECT_EQ(IPAddrIsLocal(&local.ip), 1);
  EXPECT_NE(local.port, 0);
  // The listener's accepted socket belongs to this process.
  EXPECT_EQ(ChannelGetSecurityFlags(channel), 1 + 6 + (geteuid() == 0 ? 8 : 0));
  close(peer);
  ChannelClose(channel);
}

TEST_P(ChannelSocketTest, RefusedConnectLeavesAReusableChannel) {
  uint16_t closedPort;
  {
    // A listener opened and closed at once leaves a port that nothing listens on, so the connect
    // there is refused.
    Listener gone(GetParam());
    closedPort = gone.port();
  }
  Channel* channel = ChannelNewEx(-1, -1, 2000);
  TCPAddr refused = TCPAddrLocal(GetParam() == AF_INET ? FAMILY_IPV4 : FAMILY_IPV6, closedPort);
  EXPECT_EQ(ChannelConnect(channel, &refused), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, ECONNREFUSED));
  // The failed connect leaves the channel unconnected and still usable for the connects below.
  EXPECT_EQ(ChannelConnected(channel), 0);

  Listener listener(GetParam());
  TCPAddrArray endpoints{};
  ArrayAppend(&endpoints, refused);
  ArrayAppend(&endpoints, listener.Endpoint());
  // The addresses are tried in order: the refused first one is passed over and the second
  // connects, as the remote port shows.
  ASSERT_EQ(ChannelConnectMultiple(channel, &endpoints), 1);
  TCPAddr remote{};
  ASSERT_EQ(ChannelGetAddr(channel, &remote, 1), 1);
  EXPECT_EQ(remote.port, listener.port());
  // Setting count to 0 keeps the storage, so ArrayFree below still releases it. An empty list is
  // refused with its own error.
  endpoints.count = 0;
  EXPECT_EQ(ChannelConnectMultiple(channel, &endpoints), 0);
  ExpectError(QV_ERROR_CODE(2, 1), "ChannelConnectMultiple: no TCP addresses given");
  ArrayFree(&endpoints);

  // A wildcard address is refused with a library error instead of being connected to.
  TCPAddr any = TCPAddrAny(GetParam() == AF_INET ? FAMILY_IPV4 : FAMILY_IPV6, 80);
  EXPECT_EQ(ChannelConnect(channel, &any), 0);
  ExpectError(QV_ERROR_CODE(2, 0), "can not connect to INADDR_ANY");
  ChannelClose(channel);
}

// A listener whose backlog is full drops further connection requests, so a
// connect to it never completes: the connect time-out ends it.
TEST_P(ChannelSocketTest, ConnectTimeOut) {
  // A backlog of 0 keeps the queue as short as the system allows.
  Listener listener(GetParam(), 0);
  std::vector<int> fillers;
  bool full = false;
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&storage), &length);
  // Non-blocking connects are started until one fails to become writable within 200 ms, which is
  // taken as the sign that the backlog is full. At most 32 are tried.
  for (int i = 0; i < 32 && !full; ++i) {
    int fd = socket(GetParam(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    fillers.push_back(fd);
    if (connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) continue;
    pollfd entry{fd, POLLOUT, 0};
    full = poll(&entry, 1, 200) == 0;
  }
  // Only with a full backlog does the channel's connect hang. It must then fail after its 300 ms
  // connect time-out with "timeout" and leave the channel unconnected.
  if (full) {
    Channel* channel = ChannelNewEx(-1, -1, 300);
    TCPAddr endpoint = listener.Endpoint();
    EXPECT_EQ(ChannelConnect(channel, &endpoint), 0);
    ExpectError(QV_ERROR_CODE(2, 2), "timeout");
    EXPECT_EQ(ChannelConnected(channel), 0);
    ChannelClose(channel);
  }
  for (int fd : fillers) close(fd);
  if (!full) GTEST_SKIP() << "this network stack never fills a backlog";
}

std::string lastMessage;
// Installed as the message handler in OutboundPortRange. It keeps only the last message, as
// "level:text", and adds ": +" when the append flag is set.
void CaptureMessage(const char*, uint32_t, int32_t level, int32_t append, const char* format,
                    va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof(text), format, args);
  lastMessage = std::to_string(level) + ":" + text + (append ? ": +" : "");
}

// Two adjacent free ports, both held by the caller's listeners.
bool HoldTwoPorts(int family, int* a, int* b, uint16_t* first) {
  // Seeded with the process id, so test processes running at the same time try different ports.
  std::mt19937 generator(static_cast<uint32_t>(getpid()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Ports 20000 to 49999; port + 1 is at most 50000, which still fits in 16 bits.
    uint16_t port = static_cast<uint16_t>(20000 + generator() % 30000);
    int fds[2];
    bool ok = true;
    for (int i = 0; i < 2; ++i) {
      fds[i] = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Only the port of the TCPAddr is used. storage stays zero, so each socket is bound to the
      // wildcard address.
      TCPAddr any = TCPAddrAny(family == AF_INET ? FAMILY_IPV4 : FAMILY_IPV6,
                               static_cast<uint16_t>(port + i));
      sockaddr_storage storage{};
      socklen_t length;
      if (family == AF_INET) {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(any.port);
        length = sizeof(*in4);
      } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(any.port);
        length = sizeof(*in6);
      }
      ok = ok && bind(fds[i], reinterpret_cast<sockaddr*>(&storage), length) == 0;
    }
    // Both ports are bound. The sockets stay bound but do not listen, and are returned for the
    // caller to close.
    if (ok) {
      *a = fds[0];
      *b = fds[1];
      *first = port;
      return true;
    }
    close(fds[0]);
    close(fds[1]);
  }
  return false;
}

TEST_P(ChannelSocketTest, OutboundPortRange) {
  int a, b;
  uint16_t first;
  ASSERT_TRUE(HoldTwoPorts(GetParam(), &a, &b, &first));
  Listener listener(GetParam());
  TCPAddr endpoint = listener.Endpoint();
  Channel* channel = ChannelNew(-1, -1);
  // The range covers exactly the two held ports, so every bind attempt in it fails.
  ChannelSetOutboundPortRange(channel, first, static_cast<uint16_t>(first + 1));
  QVMessageHandler previous = QVSetMessageHandler(CaptureMessage);
  lastMessage.clear();
  ASSERT_EQ(ChannelConnect(channel, &endpoint), 1);  // goes on unbound
  QVSetMessageHandler(previous);
  // The failed bind is logged at level 3 with the range, and the connect still goes ahead from a
  // port the system chooses.
  EXPECT_EQ(lastMessage, "3:could not bind to any port in range [" + std::to_string(first) +
                             "," + std::to_string(first + 1) + "]: +");
  close(listener.Accept());

  close(b);  // the second port is free now; the first is tried first
  ASSERT_EQ(ChannelConnect(channel, &endpoint), 1);
  TCPAddr local{};
  ASSERT_EQ(ChannelGetAddr(channel, &local, 0), 1);
  EXPECT_EQ(local.port, first + 1);
  EXPECT_EQ(channel->portNext, first);  // wrapped
  close(a);
  ChannelClose(channel);
}

TEST_F(ChannelTest, OutboundPortRangeMustBeOrdered) {
  // EXPECT_DEATH starts a child process. The threadsafe style re-runs the test binary in that
  // child, which suits a process that has already started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Channel* channel = ChannelNew(-1, -1);
  // A reversed range must end the process with a message containing "min <= max".
  EXPECT_DEATH(ChannelSetOutboundPortRange(channel, 2, 1), "min <= max");
  ChannelClose(channel);
}

// ---- local socket names ---------------------------------------------------------------------------

// An abstract Unix-domain listener for "qv.<base>.<name>.<port>".
int LocalListener(const std::string& base, const std::string& name, uint16_t port) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = "qv." + base + "." + name + "." + std::to_string(port);
  // sun_path[0] stays 0 from the zero initialisation, which makes the name abstract. The length
  // counts that zero and the name but no terminator, so the name must match exactly.
  std::memcpy(address.sun_path + 1, path.data(), path.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ChannelTest, LocalSocketNames) {
  std::string name = "t" + std::to_string(getpid() % 100000);
  int listener = LocalListener("sock", name, 7);
  ASSERT_GE(listener, 0);
  // A 150 ms read time-out and a connect time-out of 0. The read time-out bounds the read below
  // that finds nothing.
  Channel* channel = ChannelNewEx(150, 1, 0);
  TCPAddr endpoint{};
  // "/name:7" names a local socket under the base in force, "sock" here, which LocalListener
  // spells "qv.sock.<name>.7".
  ASSERT_EQ(TCPAddrSetHostPort(&endpoint, ("/" + name + ":7").c_str()), 1);
  ASSERT_EQ(ChannelConnect(channel, &endpoint), 1);
  EXPECT_EQ(channel->isNamedPipe, 1);
  EXPECT_EQ(ChannelIsSocket(channel), 0);
  int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // ChannelImpersonateNamedPipeClient returns 1 on this local connection, while security flags are
  // not available and fail with EINVAL.
  EXPECT_EQ(ChannelImpersonateNamedPipeClient(channel), 1);
  EXPECT_EQ(ChannelGetSecurityFlags(channel), -1);
  EXPECT_EQ(errno, EINVAL);

  ASSERT_EQ(ChannelWriteString(channel, "over the local socket\n"), 1);
  ASSERT_EQ(ChannelFlush(channel), 1);
  char buffer[64] = {};
  ASSERT_EQ(recv(peer, buffer, sizeof(buffer) - 1, 0), 22);
  EXPECT_STREQ(buffer, "over the local socket\n");

  UByteArray line{};
  EXPECT_EQ(ChannelReadLine(channel, &line, 0), 0);  // read time-out in ms
  ExpectError(QV_ERROR_CODE(2, 2), "read timeout");
  SendAll(peer, "back\n", 5);
  ASSERT_EQ(ChannelReadLine(channel, &line, 0), 1);
  EXPECT_EQ(Text(line), "back");
  EXPECT_EQ(ChannelShutdown(channel), 0);
  ExpectError(QV_ERROR_CODE(2, 1), "ChannelShutdown: operation not supported");
  ArrayFree(&line);
  close(peer);

  // Another base name through a listening argument.
  int based = LocalListener("base", name, 5);
  ASSERT_GE(based, 0);
  // A listening argument of the form "/base/name:port" selects another base, and the connect
  // reaches "qv.base.<name>.5". The base set this way stays in force for later connects, which is
  // why it is set back to "sock" next.
  ASSERT_EQ(TCPAddrParsePortArg(&endpoint, ("/base/" + name + ":5").c_str()), 1);
  ASSERT_EQ(ChannelConnect(channel, &endpoint), 1);
  QVUnixSocketSetBase("sock");
  // Under "sock" the same endpoint names a socket nobody listens on, so the connect is refused.
  EXPECT_EQ(ChannelConnect(channel, &endpoint), 0);  // no such name under "sock"
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, ECONNREFUSED));
  EXPECT_EQ(ChannelConnectNamedPipeWithFlags(channel, &endpoint, 0), 0);
  TCPAddr tcp = TCPAddrLocal(FAMILY_IPV4, 1);
  QVErrorClear();
  // A TCP address is turned down without any error or errno, as the checks after QVErrorClear
  // show.
  EXPECT_EQ(ChannelConnectNamedPipeWithFlags(channel, &tcp, 0), 0);  // quietly
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(ChannelImpersonateNamedPipeClient(channel), 0);
  close(based);
  close(listener);
  ChannelClose(channel);
}

// A local socket peer that closes without reading what it was sent ends
// the input as any closing peer does; its last bytes still arrive.
TEST_F(ChannelTest, LocalSocketPeerClosingWithUnreadDataEndsTheInput) {
  std::string name = "u" + std::to_string(getpid() % 100000);
  int listener = LocalListener("sock", name, 4);
  ASSERT_GE(listener, 0);
  TCPAddr endpoint{};
  ASSERT_EQ(TCPAddrSetHostPort(&endpoint, ("/" + name + ":4").c_str()), 1);
  // A 1 s read time-out bounds each read below.
  Channel* channel = ChannelNewEx(1000, 1, 0);
  ASSERT_EQ(ChannelConnect(channel, &endpoint), 1);
  int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(ChannelWriteString(channel, "never read\n"), 1);
  ASSERT_EQ(ChannelFlush(channel), 1);
  // The peer answers without reading the line it was sent, then closes with that line still
  // unread.
  ASSERT_TRUE(SendAll(peer, "bye\n", 4));
  close(peer);
  UByteArray line{};
  // The peer's last bytes are delivered before end of input.
  ASSERT_EQ(ChannelReadLine(channel, &line, 0), 1);
  EXPECT_EQ(Text(line), "bye");
  EXPECT_EQ(ChannelReadLine(channel, &line, 0), 0);
  ExpectError(QV_ERROR_CODE(2, 7), "read EOF");
  EXPECT_EQ(ChannelReadByte(channel), -1);
  ArrayFree(&line);
  ChannelClose(channel);
  close(listener);
}

// A listening argument that names another base but fails to parse leaves
// the base as it was.
TEST_F(ChannelTest, FailedListeningArgumentKeepsTheBase) {
  std::string name = "k" + std::to_string(getpid() % 100000);
  int listener = LocalListener("sock", name, 3);
  ASSERT_GE(listener, 0);
  TCPAddr endpoint{};
  // 99999 does not fit in 16 bits, so the parse fails. The base stays "sock", and "/name:3" below
  // still reaches the listener under it.
  EXPECT_EQ(TCPAddrParsePortArg(&endpoint, ("/elsewhere/" + name + ":99999").c_str()), 0);
  ASSERT_EQ(TCPAddrSetHostPort(&endpoint, ("/" + name + ":3").c_str()), 1);
  Channel* channel = ChannelNewEx(-1, -1, 0);
  EXPECT_EQ(ChannelConnect(channel, &endpoint), 1);
  ChannelClose(channel);
  close(listener);
}

// Whether a listener has a connection waiting, taking it if so.
bool TakeWaitingConnection(int listener) {
  pollfd entry{listener, POLLIN, 0};
  // A zero time-out: the check only looks and does not wait.
  if (poll(&entry, 1, 0) != 1) return false;
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Under a 100-byte base the address "qv.<base>.n.<port>" holds a one-digit
// port and nothing longer. A longer one is refused, never cut to an address
// that another endpoint shares.
TEST_F(ChannelTest, LocalSocketNamesThatDoNotFitAreRefused) {
  const std::string base(100, 'b');
  QVUnixSocketSetBase(base.c_str());
  int fitting = LocalListener(base, "n", 1);  // "qv.<base>.n.1": the most there is room for
  ASSERT_GE(fitting, 0);
  // What a cut name would reach: the text without its last character.
  int cut = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Bound to the abstract name without the final port digit, so a connect that cut a long name at
  // the length limit would reach this listener.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = "qv." + base + ".n.";
  std::memcpy(address.sun_path + 1, path.data(), path.size());
  ASSERT_EQ(bind(cut, reinterpret_cast<sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size())),
            0);
  ASSERT_EQ(listen(cut, 8), 0);

  Channel* channel = ChannelNewEx(-1, -1, 0);
  TCPAddr endpoint{};
  ASSERT_EQ(TCPAddrSetHostPort(&endpoint, "/n:1"), 1);
  // "/n:1" fits exactly and reaches the fitting listener, whose waiting connection is then taken.
  EXPECT_EQ(ChannelConnect(channel, &endpoint), 1);
  EXPECT_TRUE(TakeWaitingConnection(fitting));
  ASSERT_EQ(TCPAddrSetHostPort(&endpoint, "/n:2"), 1);
  EXPECT_EQ(ChannelConnect(channel, &endpoint), 0);  // fits; nobody listens there
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, ECONNREFUSED));
  // Two- and five-digit ports do not fit. Each connect is refused with "socket name too long", and
  // the channel stays unconnected.
  for (const char* text : {"/n:10", "/n:65535"}) {
    SCOPED_TRACE(text);
    ASSERT_EQ(TCPAddrSetHostPort(&endpoint, text), 1);
    EXPECT_EQ(ChannelConnect(channel, &endpoint), 0);
    ExpectError(QV_ERROR_CODE(2, 1), "socket name too long");
    EXPECT_EQ(ChannelConnected(channel), 0);
  }
  // Nothing reached the listener on the shortened name, so no refused name was cut to fit.
  EXPECT_FALSE(TakeWaitingConnection(cut));
  QVUnixSocketSetBase("sock");
  ChannelClose(channel);
  close(fitting);
  close(cut);
}

// ---- the slow suite -----------------------------------------------------------------------------

// Tests that need gigabytes; they carry the ctest label "slow".
class ChannelSlowTest : public ChannelTest {};

// A peer streams bytes without ever sending a line feed: once the line
// holds all that an array can, the read fails and the program goes on, the
// rest of the stream still readable.
TEST_F(ChannelSlowTest, EndlessLineFailsAtTheArrayLimit) {
  // The test runs in a child process through RunInChild, with a time-out of 900000 ms, which is 15
  // minutes.
  qvtest::ChildResult r = qvtest::RunInChild(
      [] {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        std::thread peer([fd = ends[1]] {
          std::vector<char> block(1 << 20, 'x');
          // Sends 1 MiB blocks of 'x' until a send fails, which happens once the channel closes
          // its end.
          while (send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
          }
          close(fd);
        });
        Channel* channel = ChannelNew(-1, -1);
        ASSERT_EQ(ChannelSetFD(channel, ends[0], 1), 1);
        UByteArray line{};
        // No LF ever comes, so the read grows the line until it holds all an array can and then
        // fails.
        EXPECT_EQ(ChannelReadLine(channel, &line, 0), 0);
        ExpectError(QV_ERROR_CODE(2, 3), "line too long");
        // The line keeps ARRAY_MAX_SIZE - 2 bytes and is still zero-terminated, so the failed read
        // hands back what it gathered.
        EXPECT_EQ(line.count, ARRAY_MAX_SIZE - 2);
        EXPECT_EQ(line.data[line.count], 0);
        const std::vector<uint8_t> xs(1 << 20, 'x');
        // Compared in 1 MiB steps, the last one shorter, so the expected bytes never need a
        // full-size copy.
        for (uint64_t offset = 0; offset < line.count; offset += xs.size()) {
          size_t n = static_cast<size_t>(std::min<uint64_t>(xs.size(), line.count - offset));
          ASSERT_EQ(std::memcmp(line.data + offset, xs.data(), n), 0) << offset;
        }
        ArrayFree(&line);
        // The stream goes on after the failure: the next byte is another 'x'.
        EXPECT_EQ(ChannelReadByte(channel), 'x');
        ChannelClose(channel);  // the peer's next send fails
        peer.join();
      },
      {.timeoutMs = 900000});
  EXPECT_TRUE(r.Succeeded()) << r;
}

}  // namespace
