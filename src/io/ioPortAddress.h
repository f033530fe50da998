// Where a port is: what the user typed after -c, taken apart once. Every
// part of the tool that needs to know which port it has (the connection
// that opens it, the claim, the trace, the hints) reads this value and never
// looks at the text again.
//
// Two kinds of address:
//  - a device node: a name under /dev (ttyUSB0, pts/7, serial/by-id/...) or
//    a path starting with "/";
//  - a port on a serial device server, SCHEME://HOST:PORT, where SCHEME is
//    rfc2217 (Telnet with the COM-PORT-OPTION of RFC 2217), or tcp or
//    socket (a raw socket whose bytes are the line's; socket:// is the name
//    serial scripting libraries use for it); rfc2217+tls and tcp+tls are
//    the same inside TLS (io/ioTls.h). The scheme is read without
//    regard to case. HOST is a name, an IPv4 address or an IPv6 address in
//    brackets ([::1]:2000); PORT is 1..65535 in decimal.
// Any other SCHEME:// (telnet://, ssh://, ...) is refused, never taken for a
// device name; so is one of ours with "://" misspelt ("rfc2217:/h:1",
// "tcp//h:1", "tcp:h:1"), with the URL it was meant to be.
#pragma once

#include <cstdint>
#include <string>

struct IoPortAddress {
  enum Kind { KIND_UNDEFINED = -1, KIND_DEVICE = 0, KIND_RFC2217 = 1, KIND_TCP = 2 };

  // Longest device path: "/dev/" and at most 506 characters of name, or a
  // name starting with "/" of at most 511. A longer one is refused, never cut.
  static constexpr size_t kMaxDevicePath = 511;

  Kind kind = KIND_UNDEFINED;
  std::string text;   // as given, for the messages the user reads
  std::string path;   // KIND_DEVICE: the node's path
  std::string host;   // network: without the brackets of an IPv6 address
  uint16_t port = 0;  // network
  bool tls = false;   // network: inside TLS

  // Takes `text` apart. False, with *why saying what is wrong (one phrase,
  // no full stop), when it is empty, a device path too long to open, an
  // unknown scheme, a scheme of ours whose "://" is misspelt (*why then
  // says "did you mean SCHEME://HOST:PORT", naming the host and port given
  // when they are whole), or a network address that is not exactly
  // SCHEME://HOST:PORT: nothing is guessed from a name that is cut or has
  // anything more. *address is left as it was on failure. *error (when
  // given) gets ENAMETOOLONG for the path too long, EINVAL for the rest.
  static bool parse(const char* text, IoPortAddress* address, std::string* why,
                    int* error = nullptr);

  // The forms parse() takes, for the line that follows a refusal.
  static const char* forms();

  bool isKnown() const { return kind != KIND_UNDEFINED; }
  bool isNetwork() const { return kind == KIND_RFC2217 || kind == KIND_TCP; }

  // HOST:PORT of a network address ([HOST]:PORT for IPv6, the host in lower
  // case); the path of a device.
  std::string where() const;

  // The name traces and hints show: the device's path, or the URL with the
  // scheme as the connection speaks it ("tcp://" for socket:// too).
  std::string shown() const;

  // The scheme of network kind `networkKind` as shown ("rfc2217+tls" with TLS).
  static std::string schemeOf(Kind networkKind, bool withTls);
  // This address's host and port under that scheme ("tcp+tls://h:1"), for
  // messages that name the other door of the same server.
  std::string urlAs(Kind other, bool withTls) const;
};
