// Port texts and listening arguments on arbitrary bytes. Decimal ports
// must agree with strtoul; service names come from the local services
// database only. Arguments that would need name resolution run only inside
// a private network namespace, so nothing can leave the machine.
#include <qvlib/qvlib.h>
#include <sched.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"

namespace {

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  static bool started = (QVLibInit("port_fuzz"), true);
  (void)started;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();

  uint16_t port = 12345;
  int32_t ok = TCPAddrSetPort(&port, text.c_str());
  if (text.empty()) Check(ok == 1 && port == 0);
  if (AllDigits(text)) {
    size_t digits = text.find_first_not_of('0');
    std::string significant = digits == std::string::npos ? "0" : text.substr(digits);
    bool fits = significant.size() <= 5 && std::strtoul(significant.c_str(), nullptr, 10) <= 65535;
    Check(ok == (fits ? 1 : 0));
    if (fits) Check(port == std::strtoul(significant.c_str(), nullptr, 10));
    if (!fits) Check(QVErrorCode() == QV_ERROR_CODE(2, 0));
  }
  if (!ok) Check(port == 12345);

  TCPAddr endpoint{};
  bool digitsOnly = AllDigits(text);
  if (Isolated() || digitsOnly) {
    int32_t parsed = TCPAddrParsePortArg(&endpoint, text.c_str());
    if (digitsOnly && text.size() <= 10) {
      unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
      if (value <= UINT32_MAX) {
        Check(parsed == (value >= 1 && value <= 65535 ? 1 : 0));
        if (parsed) Check(endpoint.port == value && IPAddrIsAnyPtr(&endpoint.ip));
      }
    }
    QVUnixSocketSetBase("sock");
  }
  QVErrorClear();
  return 0;
}
