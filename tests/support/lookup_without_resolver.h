// A name service for tests that asks no resolver (net::setAddressLookupForTests):
// nothing a test resolves leaves this host, whatever /etc/hosts holds.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "io/ioNetworkConnect.h"

// A numeric address of this host that is not a loopback one, when it has
// one (else 127.0.0.1): what the host's own name leads to.
inline std::string ownAddressForTests() {
  std::string found = "127.0.0.1";
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return found;
  for (const ifaddrs* at = interfaces; at != nullptr; at = at->ifa_next) {
    if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET) continue;
    const in_addr address = reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr;
    if ((ntohl(address.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    found = text;
    break;
  }
  ::freeifaddrs(interfaces);
  return found;
}

// The endpoint of a numeric address ("10.251.0.7", "::1", "::ffff:10.1.2.4"),
// appended to *found as getaddrinfo reads it; 0, or its EAI_ error.
inline int addNumericEndpoint(const std::string& numeric, uint16_t port,
                              std::vector<net::Endpoint>* found) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int resolved = ::getaddrinfo(numeric.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (resolved != 0) return resolved;
  net::appendEndpoints(list, found);
  ::freeaddrinfo(list);
  return 0;
}

// Numeric addresses as getaddrinfo reads them, localhost, the host's own
// name as this-host.test (in any case, as names go), and two names that
// fail as a missing host (missing-station) and an unreachable name service
// (station-without-dns) do. Any other name is not found.
inline int lookupWithoutResolver(const std::string& host, uint16_t port,
                                 std::vector<net::Endpoint>* found) {
  static const std::string self = ownAddressForTests();
  const auto is = [&host](const char* name) { return ::strcasecmp(host.c_str(), name) == 0; };
  if (is("missing-station")) return EAI_NONAME;
  if (is("station-without-dns")) return EAI_AGAIN;
  const std::string numeric = is("localhost") ? "127.0.0.1" : is("this-host.test") ? self : host;
  return addNumericEndpoint(numeric, port, found);
}
