// A device server is reached by name or address, and one server port may be
// named many ways: localhost, 127.0.0.1, [::1] and the host's own name all
// lead to a server on this machine. The claim that keeps two boardctl runs
// off one board is therefore made from the addresses a name resolves to,
// not from its spelling.
#include "io/ioNetworkConnect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace net {
namespace {

// The IPv4 address inside an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
bool mappedIpv4(const sockaddr_in6& in6, in_addr* out) {
  if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return false;
  // The last four of the sixteen bytes hold the IPv4 address in network order, so they are copied
  // as they are; a caller that looks at single octets applies ntohl first.
  std::memcpy(&out->s_addr, in6.sin6_addr.s6_addr + 12, 4);
  return true;
}

bool isLoopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(in4.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    in_addr in4;
    if (mappedIpv4(in6, &in4)) return (ntohl(in4.s_addr) >> 24) == 127;
    return IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr);
  }
  return false;
}

// Whether two socket addresses are one host address (ports aside).
bool sameHost(const sockaddr* a, const sockaddr_storage& b) {
  if (a->sa_family != b.ss_family) return false;
  if (a->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
  }
  // getifaddrs also lists entries that are not IP addresses, such as AF_PACKET ones; they match
  // nothing.
  return false;
}

std::string numericHost(const Endpoint& endpoint) {
  char text[INET6_ADDRSTRLEN] = "";
  if (endpoint.family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(endpoint.address).sin_addr, text,
                sizeof text);
    return text;
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(endpoint.address);
  in_addr in4;
  if (mappedIpv4(in6, &in4)) {
    ::inet_ntop(AF_INET, &in4, text, sizeof text);
    return text;
  }
  ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
  return std::string("[") + text + "]";
}

// The name service's addresses of `host`, as an AddressLookup gives them.
int askNameService(const std::string& host, uint16_t port, std::vector<Endpoint>* found) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type it knows.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (resolved != 0) return resolved;
  appendEndpoints(list, found);
  ::freeaddrinfo(list);
  return 0;
}

AddressLookup gLookup = askNameService;
// A test's interface addresses, in place of getifaddrs()'s while set.
bool gInterfacesSet = false;
std::vector<Endpoint> gInterfaces;

// The result is not looked at: an option the kernel refuses leaves the connection usable without
// it.
void setOption(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

// Never negative, because poll() takes a negative time-out as no limit. The cast cuts fractions
// off, so 0.9 ms left already counts as 0.
int msUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// IoNetworkConnection treats these as the end of the session; on a plain TCP port, other receive
// errors are reported while the connection stays open.
bool isHangup(int error) {
  return error == ECONNRESET || error == EPIPE || error == ETIMEDOUT || error == ENOTCONN;
}

void appendEndpoints(const addrinfo* list, std::vector<Endpoint>* found) {
  for (const addrinfo* at = list; at != nullptr; at = at->ai_next) {
    if (at->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint endpoint;
    std::memcpy(&endpoint.address, at->ai_addr, at->ai_addrlen);
    endpoint.length = at->ai_addrlen;
    endpoint.family = at->ai_family;
    endpoint.protocol = at->ai_protocol;
    found->push_back(endpoint);
  }
}

bool resolve(const IoPortAddress& address, std::vector<Endpoint>* endpoints, int* error,
             std::string* why) {
  endpoints->clear();
  const int resolved = gLookup(address.host, address.port, endpoints);
  // EAI_SYSTEM means the cause is in errno, which is read before the message is built, as building
  // it may change errno. If errno is 0, ENXIO stands in, so a failure never reports error 0.
  if (resolved != 0) {
    *error = resolved == EAI_AGAIN ? EAGAIN : resolved == EAI_SYSTEM && errno != 0 ? errno : ENXIO;
    *why = "host " + address.host + " not found (" + ::gai_strerror(resolved) + ")";
    // A lookup may have appended addresses before it failed; the caller gets an empty list.
    endpoints->clear();
    return false;
  }
  return true;
}

void setAddressLookupForTests(AddressLookup lookup) {
  gLookup = lookup != nullptr ? lookup : askNameService;
}

void setInterfaceAddressesForTests(const std::vector<Endpoint>* addresses) {
  // A separate flag lets a test set an empty list, meaning no interfaces, which differs from
  // asking getifaddrs again.
  gInterfacesSet = addresses != nullptr;
  gInterfaces = addresses != nullptr ? *addresses : std::vector<Endpoint>();
}

bool isThisHost(const Endpoint& endpoint) {
  if (isLoopback(endpoint.address)) return true;
  if (gInterfacesSet) {
    return std::any_of(gInterfaces.begin(), gInterfaces.end(), [&](const Endpoint& own) {
      return sameHost(reinterpret_cast<const sockaddr*>(&own.address), endpoint.address);
    });
  }
  ifaddrs* interfaces = nullptr;
  // If the interfaces can't be listed, the address counts as another host's and its claim key
  // carries the numeric address.
  if (::getifaddrs(&interfaces) != 0) return false;
  bool mine = false;
  for (const ifaddrs* at = interfaces; at != nullptr && !mine; at = at->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (at->ifa_addr != nullptr) mine = sameHost(at->ifa_addr, endpoint.address);
  }
  ::freeifaddrs(interfaces);
  return mine;
}

std::vector<std::string> claimKeys(const std::vector<Endpoint>& endpoints, uint16_t port) {
  std::vector<std::string> keys;
  for (const Endpoint& endpoint : endpoints) {
    const std::string host = isThisHost(endpoint) ? "localhost" : numericHost(endpoint);
    const std::string key = "net:" + host + ":" + std::to_string(port);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  // Taken in one order by everyone, whatever order the resolver gave.
  std::sort(keys.begin(), keys.end());
  return keys;
}

int connectFirst(const std::vector<Endpoint>& endpoints, int waitMs, int* error, int* connectMs) {
  const Clock::time_point started = Clock::now();
  // One deadline covers all addresses. With waitMs 3000, a refusal after 5 ms leaves 2995 ms for
  // the next address, while a silent first address uses up everything and the rest are not tried.
  const Clock::time_point deadline = started + std::chrono::milliseconds(waitMs);
  *error = ETIMEDOUT;
  int fd = -1;
  for (const Endpoint& endpoint : endpoints) {
    if (fd != -1) break;
    // Non-blocking, so that connect() returns EINPROGRESS at once and poll() can limit the wait.
    const int candidate =
        ::socket(endpoint.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, endpoint.protocol);
    if (candidate == -1) {
      *error = errno;
      continue;
    }
    int result =
        ::connect(candidate, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length);
    if (result == -1 && errno == EINPROGRESS) {
      pollfd wait = {candidate, POLLOUT, 0};
      int ready;
      do {
        // The time left is worked out again after each signal, so interruptions don't lengthen the
        // wait.
        ready = ::poll(&wait, 1, msUntil(deadline));
      } while (ready == -1 && errno == EINTR);
      if (ready == 0) {
        *error = ETIMEDOUT;
      } else {
        // Ready only means the attempt has ended, well or badly. SO_ERROR writes the outcome
        // straight into *error, replacing any error from an earlier address; 0 means connected.
        socklen_t length = sizeof *error;
        if (ready == -1) {
          *error = errno;
        } else if (::getsockopt(candidate, SOL_SOCKET, SO_ERROR, error, &length) == -1) {
          *error = errno;
        }
        result = *error == 0 ? 0 : -1;
      }
    } else if (result == -1) {
      *error = errno;
    }
    if (result == 0) {
      fd = candidate;
    } else {
      ::close(candidate);
      if (msUntil(deadline) == 0) break;
    }
  }
  // On failure *connectMs is left untouched. On success it counts from the first attempt,
  // including time spent on addresses that failed.
  if (fd == -1) return -1;
  *error = 0;
  *connectMs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  tuneSocket(fd);
  return fd;
}

void tuneSocket(int fd) {
  setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, 1);
  setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, 1);
  // On a silent line the first probe goes out after 1 s and two may go unanswered 1 s apart: 1 + 2
  // x 1 = 3 s at most.
  setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, 2);
  // This option is in milliseconds, whereas the keepalive times above are in seconds.
  setOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, kGoneAfterMs);
}

void acknowledgeAtOnce(int fd) { setOption(fd, IPPROTO_TCP, TCP_QUICKACK, 1); }

}  // namespace net
