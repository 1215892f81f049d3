// Address texts on arbitrary bytes: the numeric parser against the C
// library's inet_pton, printing round trips, host/port and address/mask
// splitting. Name resolution runs only inside a private network namespace
// (nothing can leave the machine); without one, only numeric forms are fed
// to the resolving functions.
#include <arpa/inet.h>
#include <qvlib/qvlib.h>
#include <sched.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"

namespace {

bool HasLeadingZero(const std::string& text) {
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    bool fieldStart = i == 0 || text[i - 1] == '.';
    if (fieldStart && text[i] == '0' && text[i + 1] >= '0' && text[i + 1] <= '9') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  static bool started = (QVLibInit("address_fuzz"), true);
  (void)started;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // up to the first NUL, as a C caller would pass it

  IPAddr address{};
  int32_t ok = IPAddrSetIP(&address, text.c_str());
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    Check(ok == 1 && address.family == FAMILY_IPV4 && address.address.v4 == ntohl(v4.s_addr));
  } else if (text.find_first_of("[%") == std::string::npos &&
             inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    Check(ok == 1 && address.family == FAMILY_IPV6 &&
          std::memcmp(address.address.v6, &v6, 16) == 0);
  } else if (ok == 1 && address.family == FAMILY_IPV4) {
    Check(HasLeadingZero(text));
  }
  if (ok == 1) {
    // Printing and parsing again gives the same address.
    UByteArray printed{};
    Check(IPAddrGetIP(address, &printed) == 1);
    IPAddr again{};
    Check(IPAddrSetIP(&again, reinterpret_cast<char*>(printed.data)) == 1);
    Check(IPAddrEqualsPtr(&address, &again) == 1 && again.family == address.family);
    Check(IPAddrGetIPReverse(address, &printed) == 1);
    Check(printed.data[printed.count] == 0);
    ArrayFree(&printed);
    for (uint32_t bits = 0; bits <= 129; bits += 7) {
      IPAddr left = address, right = address;
      int32_t masked = IPAddrMask(&left, bits);
      Check(masked == (bits <= IPAddrGetFamilySize(address.family)));
      Check(IPAddrMaskRight(&right, bits) == masked);
      if (masked) Check(IPAddrEqualsWithLeftMask(&left, &address, bits) == 1);
    }
  } else {
    Check(address.family == 0);
  }

  UByteArray host{};
  uint16_t port = 0;
  if (TCPAddrGetHostPort(text.c_str(), &host, &port)) {
    Check(host.count <= 254 && host.data[host.count] == 0);
    std::string hostText(reinterpret_cast<char*>(host.data), host.count);
    IPAddr numeric{};
    bool safe = Isolated() || hostText[0] == '/' || IPAddrSetIP(&numeric, hostText.c_str());
    TCPAddr endpoint{};
    if (safe && TCPAddrSetHostPort(&endpoint, text.c_str())) Check(endpoint.port == port);
  }
  ArrayFree(&host);

  if (Isolated() || text.find('/') == std::string::npos) {
    // Without isolation only texts whose host part is numeric may resolve.
    std::string hostPart = text.substr(0, text.find('/'));
    IPAddr numeric{};
    if (Isolated() || IPAddrSetIP(&numeric, hostPart.c_str())) {
      uint32_t bits = 1000;
      IPAddr masked{};
      if (IPAddrSetIPMask(&masked, &bits, text.c_str())) {
        Check(bits <= IPAddrGetFamilySize(masked.family));
      }
    }
  }
  QVErrorClear();
  return 0;
}
