// UTF-8: the converters and readers take any bytes without reading past
// them, agree with each other on what is valid, and round-trip what they
// accept; any bytes read as UCS-2 or UCS-4 values round-trip through UTF-8.
#include <qvlib/qvlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// The converters take a null text as a failure: hand them a real, empty
// one instead.
const uint8_t kEmpty[1] = {0};

template <typename T>
const T* NonNull(const T* p) {
  return p != nullptr ? p : reinterpret_cast<const T*>(kEmpty);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  data = NonNull(data);
  const uint32_t n = static_cast<uint32_t>(size);
  const char* text = reinterpret_cast<const char*>(data);

  // The character-at-a-time reader, over memory and over a stream.
  std::vector<int32_t> reads;
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  for (;;) {
    const uint8_t* before = p;
    const int32_t c = ReadUTF8(&p, end);
    if (c == -1) {
      Check(p == end);
      break;
    }
    Check(p > before && p <= end);
    Check(c == -4 || (c >= 0 && c <= 0xFFFF));
    reads.push_back(c);
  }
  bool valid = true;
  for (int32_t c : reads) valid = valid && c >= 0;

  if (size > 0) {
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (f != nullptr) {
      size_t i = 0;
      for (int32_t c; (c = FileReadUTF8(f)) != -1; ++i) {
        Check(c != -2);
        // The stream reader stops at the same places as the memory reader.
        Check(i < reads.size() && c == reads[i]);
      }
      Check(i == reads.size());
      std::fclose(f);
    }
  }

  UCS2Array units = {};
  Check(UCS2Encode(&units, text, n) == (valid ? 1 : 0));
  if (valid) {
    Check(units.count == reads.size() && units.data[units.count] == 0);
    UByteArray back = {};
    Check(UCS2Decode(&back, units.data, units.count) == 1);
    Check(back.count == n && (n == 0 || std::memcmp(back.data, data, n) == 0));
    ArrayFree(&back);
  }
  ArrayFree(&units);

  UCS4Array values = {};
  if (UCS4Encode(&values, text, n) == 1) {
    UByteArray back = {};
    UCS4Decode(&back, values.data, values.count);
    Check(back.count == n && (n == 0 || std::memcmp(back.data, data, n) == 0));
    ArrayFree(&back);
  } else {
    Check(!valid);
  }
  ArrayFree(&values);

  UByteArray latin = {};
  if (ISO88591Encode(&latin, text, n) == 1) {
    UByteArray back = {};
    ISO88591Decode(&back, latin.data, latin.count);
    Check(back.count == n && (n == 0 || std::memcmp(back.data, data, n) == 0));
    ArrayFree(&back);
  }
  ArrayFree(&latin);

  FILE* sink = std::fopen("/dev/null", "w");
  if (sink != nullptr) {
    FilePrintChars(sink, text, n);
    std::fclose(sink);
  }

  // The same bytes as UCS-2 units and as UCS-4 values.
  std::vector<uint16_t> raw16(size / 2);
  if (!raw16.empty()) std::memcpy(raw16.data(), data, raw16.size() * 2);
  UByteArray utf8 = {};
  UCS2Decode(&utf8, NonNull(raw16.data()), static_cast<uint32_t>(raw16.size()));
  UCS2Array again = {};
  Check(UCS2Encode(&again, NonNull(reinterpret_cast<char*>(utf8.data)), utf8.count) == 1);
  Check(again.count == raw16.size() &&
        (raw16.empty() || std::memcmp(again.data, raw16.data(), raw16.size() * 2) == 0));
  ArrayFree(&again);
  ArrayFree(&utf8);

  std::vector<uint32_t> raw32(size / 4);
  if (!raw32.empty()) std::memcpy(raw32.data(), data, raw32.size() * 4);
  std::vector<uint32_t> kept;
  for (uint32_t v : raw32)
    if (v < 0x200000) kept.push_back(v);
  UByteArray utf8Wide = {};
  UCS4Decode(&utf8Wide, NonNull(raw32.data()), static_cast<uint32_t>(raw32.size()));
  UCS4Array wide = {};
  Check(UCS4Encode(&wide, NonNull(reinterpret_cast<char*>(utf8Wide.data)), utf8Wide.count) == 1);
  Check(wide.count == kept.size() &&
        (kept.empty() || std::memcmp(wide.data, kept.data(), kept.size() * 4) == 0));
  ArrayFree(&wide);
  ArrayFree(&utf8Wide);
  return 0;
}
