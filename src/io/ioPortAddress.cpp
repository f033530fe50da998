#include "io/ioPortAddress.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "text/digits.h"

namespace {

constexpr const char* kDevicePrefix = "/dev/";
constexpr const char* kSchemeEnd = "://";

// One accepted scheme and what it sets in the address. Two names may share a kind: "socket" and
// "tcp" give equal rows, so the typed spelling survives only in the address's text.
struct Scheme {
  const char* name;
  IoPortAddress::Kind kind;
  bool tls;
};
constexpr Scheme kSchemes[] = {
    {"rfc2217", IoPortAddress::KIND_RFC2217, false},
    {"tcp", IoPortAddress::KIND_TCP, false},
    {"socket", IoPortAddress::KIND_TCP, false},
    {"rfc2217+tls", IoPortAddress::KIND_RFC2217, true},
    {"tcp+tls", IoPortAddress::KIND_TCP, true},
};

// The cast to unsigned char matters: std::tolower is undefined for a negative value other than
// EOF, which a plain char above 0x7F can be.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool isHostNameCharacter(char c) {
  // Letters, digits, '-', '.' and '_' make every host name and IPv4
  // address; anything else (a path, user@, a space) is refused.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// PORT: 1 to 5 decimal digits, 1..65535, nothing else.
bool readPortNumber(const std::string& digits, uint16_t* port, std::string* why) {
  constexpr size_t kMaxPortDigits = 5;
  uint64_t number = 0;
  if (!readDigits(digits, 10, kMaxPortDigits, &number) || number < 1 || number > 65535) {
    *why = "port \"" + digits + "\" is not a number from 1 to 65535";
    return false;
  }
  *port = static_cast<uint16_t>(number);
  return true;
}

// HOST:PORT after the scheme.
bool parseHostAndPort(const std::string& rest, std::string* host, uint16_t* port,
                      std::string* why) {
  size_t colon;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) {
      *why = "no ']' after the IPv6 address";
      return false;
    }
    *host = rest.substr(1, close - 1);
    if (host->empty() || host->find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
      *why = "\"" + *host + "\" is no IPv6 address";
      return false;
    }
    colon = close + 1;
    if (colon >= rest.size() || rest[colon] != ':') {
      *why = "no :PORT after the host";
      return false;
    }
  } else {
    colon = rest.find(':');
    if (colon == std::string::npos) {
      *why = "no :PORT after the host";
      return false;
    }
    *host = rest.substr(0, colon);
    // Tested before the empty host, so that "::1", whose first colon is at 0, gets the advice
    // about brackets and not "no host".
    if (rest.find(':', colon + 1) != std::string::npos) {
      *why = "an IPv6 address goes in brackets, as in [::1]:2000";
      return false;
    }
    if (host->empty()) {
      *why = "no host before :PORT";
      return false;
    }
    for (const char c : *host) {
      if (!isHostNameCharacter(c)) {
        *why = "\"" + *host + "\" is no host name";
        return false;
      }
    }
  }
  // With nothing after the colon, substr gives an empty string, which readPortNumber() refuses.
  return readPortNumber(rest.substr(colon + 1), port, why);
}

// A name that starts with one of our schemes and then spells "://" wrong
// ("rfc2217:/h:1", "rfc2217//h:1", "tcp:h:1", "tcp:\\h:1", "tcp:///h:1") was
// meant as a URL; taken as a device it would only end in "there is no
// /dev/rfc2217//h:1". True, with *why naming the URL meant, for such a name.
// Only ':', '/' and '\' right after the scheme count, so ttyS0, tcpdev0 and
// rfcomm0 stay devices, and so does one '/' alone: a folder under /dev
// (socket/...).
bool missesSchemeEnd(const std::string& given, std::string* why) {
  for (const Scheme& scheme : kSchemes) {
    const size_t length = std::strlen(scheme.name);
    if (given.size() <= length || strncasecmp(given.c_str(), scheme.name, length) != 0) continue;
    const size_t colons = given.find_first_not_of(':', length);
    const size_t slashes =
        colons == std::string::npos ? given.size() : given.find_first_not_of("/\\", colons);
    const size_t restAt = slashes == std::string::npos ? given.size() : slashes;
    const std::string separator = given.substr(length, restAt - length);
    if (separator.empty() || separator == kSchemeEnd || separator == "/") continue;
    const std::string spelled = given.substr(0, length);
    std::string host;
    uint16_t port = 0;
    std::string unused;
    const std::string rest = given.substr(restAt);
    const bool whole = parseHostAndPort(rest, &host, &port, &unused);
    *why = "\"" + given.substr(0, restAt) + "\" is no \"" + spelled + "://\": did you mean " +
           spelled + kSchemeEnd + (whole ? rest : "HOST:PORT");
    return true;
  }
  return false;
}

}  // namespace

const char* IoPortAddress::forms() {
  return "a port is a device (ttyUSB0, /dev/ttyUSB0, serial/by-id/...), rfc2217://HOST:PORT, "
         "tcp://HOST:PORT or socket://HOST:PORT, or rfc2217+tls:// or tcp+tls:// for TLS";
}

bool IoPortAddress::parse(const char* text, IoPortAddress* address, std::string* why, int* error) {
  int unused = 0;
  if (error == nullptr) error = &unused;
  *error = EINVAL;
  const std::string given = text != nullptr ? text : "";
  if (given.empty()) {
    *why = "no port name";
    return false;
  }
  if (missesSchemeEnd(given, why)) return false;
  IoPortAddress parsed;
  parsed.text = given;
  const size_t schemeEnd = given.find(kSchemeEnd);
  // A scheme is letters, digits, '+', '-' and '.' before "://"; a device
  // path never has "://" in it, so anything with one is a URL.
  if (schemeEnd != std::string::npos) {
    const std::string scheme = given.substr(0, schemeEnd);
    const Scheme* known = nullptr;
    for (const Scheme& candidate : kSchemes) {
      if (strcasecmp(scheme.c_str(), candidate.name) == 0) known = &candidate;
    }
    if (known == nullptr) {
      *why = "\"" + scheme + "://\" is no kind of port this tool opens";
      return false;
    }
    parsed.kind = known->kind;
    parsed.tls = known->tls;
    if (!parseHostAndPort(given.substr(schemeEnd + std::strlen(kSchemeEnd)), &parsed.host,
                          &parsed.port, why)) {
      return false;
    }
  } else {
    parsed.kind = KIND_DEVICE;
    parsed.path = given[0] == '/' ? given : kDevicePrefix + given;
    // A name that does not fit is refused rather than cut: a cut name would
    // open some other device.
    if (parsed.path.size() > kMaxDevicePath) {
      *why = std::strerror(ENAMETOOLONG);
      *error = ENAMETOOLONG;
      return false;
    }
  }
  *address = std::move(parsed);
  return true;
}

std::string IoPortAddress::where() const {
  if (!isNetwork()) return path;
  // A colon in the host marks IPv6, since parse() lets none into other hosts. The brackets it
  // removed return here: "::1" with port 2000 gives "[::1]:2000".
  const std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return lower(shownHost) + ":" + std::to_string(port);
}

std::string IoPortAddress::schemeOf(Kind networkKind, bool withTls) {
  return std::string(networkKind == KIND_RFC2217 ? "rfc2217" : "tcp") + (withTls ? "+tls" : "");
}

std::string IoPortAddress::urlAs(Kind other, bool withTls) const {
  return schemeOf(other, withTls) + "://" + where();
}

std::string IoPortAddress::shown() const {
  if (isNetwork()) return urlAs(kind, tls);
  return kind == KIND_DEVICE ? path : text;
}
