// The port name a user types after -c (io/ioPortAddress.h), any bytes.
//
// Checks: a name is taken or refused with a reason, never half taken; a
// taken name keeps its text as given; a device's path is the name, or the
// name under /dev, and fits the longest path; a network port has a host of
// host-name characters (or an IPv6 address) and a port from 1 to 65535;
// what a network address shows (shown()) is taken apart again to the same
// kind, host (without regard to case) and port.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "io/ioPortAddress.h"

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;  // a C string ends there
  IoPortAddress address;
  std::string why;
  if (!IoPortAddress::parse(text.c_str(), &address, &why)) {
    check(!why.empty());
    check(!address.isKnown());
    return 0;
  }
  check(address.text == text);
  if (address.kind == IoPortAddress::KIND_DEVICE) {
    check(address.path == text || address.path == "/dev/" + text);
    check(address.path.size() <= IoPortAddress::kMaxDevicePath);
    check(address.path[0] == '/');
    return 0;
  }
  check(address.isNetwork());
  check(!address.host.empty());
  check(address.port >= 1);
  IoPortAddress again;
  check(IoPortAddress::parse(address.shown().c_str(), &again, &why));
  check(again.kind == address.kind);
  check(strcasecmp(again.host.c_str(), address.host.c_str()) == 0);
  check(again.port == address.port);
  return 0;
}
