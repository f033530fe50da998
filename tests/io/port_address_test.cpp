// Port names taken apart: what every kind of port is, and what no kind takes.
#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "io/ioConnection.h"
#include "io/ioNetworkConnect.h"
#include "io/ioNetworkConnection.h"
#include "io/ioPortAddress.h"
#include "io/ioSerialConnection.h"
#include "support/lookup_without_resolver.h"

namespace {

// Tables of port names go through IoPortAddress::parse, and the addresses it yields go on to the
// two steps built on them: IoConnection::create, which picks the connection class, and
// IoConnection::claimKeysOf, which turns an address into the strings a port is claimed by. The
// claim tests put their own answers in place of the address lookup, and the last one replaces the
// list of interface addresses too. Those replacements are shared state, so a guard object installs
// them before the first claimKeysOf call and takes them out when the test's scope ends.
TEST(PortAddress, IsTakenApartExactlyOrRefused) {
  // One row per name. For a refused name the host, port and shown columns are fillers that are not
  // compared. Rows are filled by position, so a row that gives says has to spell out tls before
  // it.
  struct Case {
    const char* name;
    IoPortAddress::Kind kind;  // KIND_UNDEFINED: refused
    // For a network name this is the host without brackets, so "[::1]" is expected as "::1". For a
    // device it is the whole path: a name without a leading slash gets "/dev/" in front, even if
    // it has slashes further on.
    const char* hostOrPath;
    uint16_t port;
    const char* shown;
    bool tls = false;
    // The empty default is found at position 0 of any string, so rows without a text ask only that
    // some reason is given.
    const char* says = "";  // refused: a part of why
  } const kCases[] = {
      {"ttyUSB0", IoPortAddress::KIND_DEVICE, "/dev/ttyUSB0", 0, "/dev/ttyUSB0"},
      {"/dev/ttyUSB0", IoPortAddress::KIND_DEVICE, "/dev/ttyUSB0", 0, "/dev/ttyUSB0"},
      {"serial/by-id/usb-FTDI-if00", IoPortAddress::KIND_DEVICE, "/dev/serial/by-id/usb-FTDI-if00",
       0, "/dev/serial/by-id/usb-FTDI-if00"},
      {"COM1", IoPortAddress::KIND_DEVICE, "/dev/COM1", 0, "/dev/COM1"},
      {"rfc2217://localhost:2000", IoPortAddress::KIND_RFC2217, "localhost", 2000,
       "rfc2217://localhost:2000"},
      {"tcp://10.0.0.7:4001", IoPortAddress::KIND_TCP, "10.0.0.7", 4001, "tcp://10.0.0.7:4001"},
      {"socket://10.0.0.7:4001", IoPortAddress::KIND_TCP, "10.0.0.7", 4001, "tcp://10.0.0.7:4001"},
      {"TCP://Board-7.lab_net:65535", IoPortAddress::KIND_TCP, "Board-7.lab_net", 65535,
       "tcp://board-7.lab_net:65535"},
      {"rfc2217://[::1]:2000", IoPortAddress::KIND_RFC2217, "::1", 2000, "rfc2217://[::1]:2000"},
      {"tcp://host:00080", IoPortAddress::KIND_TCP, "host", 80, "tcp://host:80"},
      {"", IoPortAddress::KIND_UNDEFINED, "", 0, ""},
      {"telnet://host:2001", IoPortAddress::KIND_UNDEFINED, "", 0, ""},
      {"ssh://host:22", IoPortAddress::KIND_UNDEFINED, "", 0, ""},
      {"://host:22", IoPortAddress::KIND_UNDEFINED, "", 0, ""},
      {"tcp://host:1", IoPortAddress::KIND_TCP, "host", 1, "tcp://host:1"},
      {"tcp://host:0", IoPortAddress::KIND_UNDEFINED, "", 0, ""},
      {"tcp://host:000080", IoPortAddress::KIND_UNDEFINED, "", 0, ""},  // 6 digits
      {"tcp://host:-1", IoPortAddress::KIND_UNDEFINED, "", 0, ""},
      {"tcp://host: 80", IoPortAddress::KIND_UNDEFINED, "", 0, ""},
      {"tcp://host:65536", IoPortAddress::KIND_UNDEFINED, "", 0, ""},
      {"tcp://host:123456", IoPortAddress::KIND_UNDEFINED, "", 0, ""},
      {"tcp://host:20x", IoPortAddress::KIND_UNDEFINED, "", 0, ""},
      {"tcp://host:+20", IoPortAddress::KIND_UNDEFINED, "", 0, ""},
      {"tcp://host:", IoPortAddress::KIND_UNDEFINED, "", 0, ""},
      {"tcp://host", IoPortAddress::KIND_UNDEFINED, "", 0, ""},
      {"rfc2217://host", IoPortAddress::KIND_UNDEFINED, "", 0, ""},
      {"tcp://:2000", IoPortAddress::KIND_UNDEFINED, "", 0, ""},
      {"tcp://host:2000/", IoPortAddress::KIND_UNDEFINED, "", 0, ""},
      {"tcp://user@host:2000", IoPortAddress::KIND_UNDEFINED, "", 0, ""},
      {"rfc2217://::1:2000", IoPortAddress::KIND_UNDEFINED, "", 0, ""},
      {"rfc2217://[::1:2000", IoPortAddress::KIND_UNDEFINED, "", 0, ""},
      {"rfc2217://[::1]2000", IoPortAddress::KIND_UNDEFINED, "", 0, ""},
      {"rfc2217://[]:2000", IoPortAddress::KIND_UNDEFINED, "", 0, ""},
      {"rfc2217+tls://station.lab:3001", IoPortAddress::KIND_RFC2217, "station.lab", 3001,
       "rfc2217+tls://station.lab:3001", true},
      {"TCP+TLS://[::1]:3002", IoPortAddress::KIND_TCP, "::1", 3002, "tcp+tls://[::1]:3002", true},
      {"rfc2217+tls://host", IoPortAddress::KIND_UNDEFINED, "", 0, ""},
      {"tls://host:3001", IoPortAddress::KIND_UNDEFINED, "", 0, ""},
      {"rfc2217+ssl://host:3001", IoPortAddress::KIND_UNDEFINED, "", 0, ""},
      {"tcp+tls+tls://host:3001", IoPortAddress::KIND_UNDEFINED, "", 0, ""},
      {"socket+tls://host:3001", IoPortAddress::KIND_UNDEFINED, "", 0, ""},
      // One of our schemes with "://" misspelt is a URL meant, never a device.
      {"rfc2217:/127.0.0.1:2001", IoPortAddress::KIND_UNDEFINED, "", 0, "", false,
       "\"rfc2217:/\" is no \"rfc2217://\": did you mean rfc2217://127.0.0.1:2001"},
      {"rfc2217//127.0.0.1:2001", IoPortAddress::KIND_UNDEFINED, "", 0, "", false,
       "did you mean rfc2217://127.0.0.1:2001"},
      {"tcp:host:4001", IoPortAddress::KIND_UNDEFINED, "", 0, "", false,
       "did you mean tcp://host:4001"},
      {"tcp:///host:4001", IoPortAddress::KIND_UNDEFINED, "", 0, "", false,
       "did you mean tcp://host:4001"},
      {"tcp::/host:4001", IoPortAddress::KIND_UNDEFINED, "", 0, "", false,
       "did you mean tcp://host:4001"},
      {"socket:\\\\host:4001", IoPortAddress::KIND_UNDEFINED, "", 0, "", false,
       "did you mean socket://host:4001"},
      {"Socket:\\host:4001", IoPortAddress::KIND_UNDEFINED, "", 0, "", false,
       "did you mean Socket://host:4001"},
      {"RFC2217+TLS:/[::1]:3001", IoPortAddress::KIND_UNDEFINED, "", 0, "", false,
       "did you mean RFC2217+TLS://[::1]:3001"},
      {"tcp+tls//station.lab:3002", IoPortAddress::KIND_UNDEFINED, "", 0, "", false,
       "did you mean tcp+tls://station.lab:3002"},
      {"rfc2217+tls:station.lab:3001", IoPortAddress::KIND_UNDEFINED, "", 0, "", false,
       "did you mean rfc2217+tls://station.lab:3001"},
      {"tcp:", IoPortAddress::KIND_UNDEFINED, "", 0, "", false, "did you mean tcp://HOST:PORT"},
      {"tcp:/host", IoPortAddress::KIND_UNDEFINED, "", 0, "", false,
       "did you mean tcp://HOST:PORT"},  // no port to name
      // Device names that only start with the letters of a scheme.
      {"tcp", IoPortAddress::KIND_DEVICE, "/dev/tcp", 0, "/dev/tcp"},
      {"tcpdev0", IoPortAddress::KIND_DEVICE, "/dev/tcpdev0", 0, "/dev/tcpdev0"},
      {"rfcomm0", IoPortAddress::KIND_DEVICE, "/dev/rfcomm0", 0, "/dev/rfcomm0"},
      {"rfc2217-bridge0", IoPortAddress::KIND_DEVICE, "/dev/rfc2217-bridge0", 0,
       "/dev/rfc2217-bridge0"},
      {"socket/board7", IoPortAddress::KIND_DEVICE, "/dev/socket/board7", 0, "/dev/socket/board7"},
      {"serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0", IoPortAddress::KIND_DEVICE,
       "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0", 0,
       "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"},
      {"/tmp/tcp:host:4001", IoPortAddress::KIND_DEVICE, "/tmp/tcp:host:4001", 0,
       "/tmp/tcp:host:4001"},
  };
  for (const Case& c : kCases) {
    // All rows run through the same checks, so the trace is what tells which name failed.
    SCOPED_TRACE(c.name);
    // A new address for each row: the isKnown() check on a refused name would otherwise see what
    // an earlier row left there.
    IoPortAddress address;
    std::string why;
    // Starts at 0, so the EINVAL expected of a refusal can only have been set by parse.
    int error = 0;
    const bool ok = IoPortAddress::parse(c.name, &address, &why, &error);
    EXPECT_EQ(ok, c.kind != IoPortAddress::KIND_UNDEFINED) << why;
    if (!ok) {
      EXPECT_FALSE(why.empty());
      EXPECT_NE(why.find(c.says), std::string::npos) << why;
      EXPECT_EQ(error, EINVAL);
      EXPECT_FALSE(address.isKnown()) << "a refused name leaves the address as it was";
      continue;
    }
    EXPECT_EQ(address.kind, c.kind);
    EXPECT_EQ(address.text, c.name);
    // The kind decides which member holds the result: host for a network address, path for a
    // device. Device rows expect port 0.
    EXPECT_EQ(address.isNetwork() ? address.host : address.path, c.hostOrPath);
    EXPECT_EQ(address.port, c.port);
    EXPECT_EQ(address.shown(), c.shown);
    EXPECT_EQ(address.tls, c.tls);
  }
}

// The two casts are expected to give opposite answers, so each name must yield one of the two
// classes and not the other. This separates network from device only; rfc2217, tcp and their tls
// forms all count as network.
TEST(PortAddress, FactoryMakesTheKindTheAddressNames) {
  const struct {
    const char* name;
    bool network;
  } kCases[] = {{"ttyUSB0", false},     {"/dev/pts/3", false},   {"tcp://h:1", true},
                {"socket://h:1", true}, {"rfc2217://h:1", true}, {"rfc2217+tls://h:1", true},
                {"tcp+tls://h:1", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    IoPortAddress address;
    std::string why;
    // Fatal, because create below needs a parsed address; a failure here ends the whole test, not
    // just this row.
    ASSERT_TRUE(IoPortAddress::parse(c.name, &address, &why)) << why;
    std::unique_ptr<IoConnection> connection(IoConnection::create(address));
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(dynamic_cast<IoNetworkConnection*>(connection.get()) != nullptr, c.network);
    EXPECT_EQ(dynamic_cast<IoSerialConnection*>(connection.get()) != nullptr, !c.network);
    EXPECT_STREQ(connection->port(), c.name);
  }
  // An address that was never parsed has no kind, and the factory answers with null instead of
  // falling back to some default class.
  EXPECT_EQ(IoConnection::create(IoPortAddress()), nullptr);
}

// The claim of a port goes by where it leads, not by how it is spelled.
TEST(PortAddress, ClaimKeysOfOnePortAreOneWhateverTheSpelling) {
  // The host's own name is this-host.test, and no resolver is asked.
  struct NoResolver {
    NoResolver() { net::setAddressLookupForTests(lookupWithoutResolver); }
    // Runs on an early return from a failed ASSERT too, so the replacement does not leak into
    // tests that run later in the same process.
    ~NoResolver() { net::setAddressLookupForTests(nullptr); }
  } const noResolver;
  // The checks inside are EXPECTs because the ASSERT macros work only in functions returning void.
  // After a failure the keys are still returned, but the test is already marked as failed.
  const auto keysOf = [](const std::string& name) {
    IoPortAddress address;
    std::string why;
    std::vector<std::string> keys;
    EXPECT_TRUE(IoPortAddress::parse(name.c_str(), &address, &why)) << why;
    EXPECT_TRUE(IoConnection::claimKeysOf(address, &keys, &why)) << name << ": " << why;
    return keys;
  };
  const std::vector<std::string> local = keysOf("tcp://127.0.0.1:2004");
  // Fatal, since the comparisons below are made against this value. The key holds no scheme, and
  // the loopback address has become "localhost".
  ASSERT_EQ(local, std::vector<std::string>{"net:localhost:2004"});
  // These vary scheme, tls, letter case, address family and a leading zero in the port ("02004" is
  // 2004); none of that may reach the key.
  for (const std::string& name :
       {std::string("rfc2217://localhost:2004"), std::string("socket://[::1]:2004"),
        std::string("TCP://LOCALHOST:02004"), std::string("rfc2217+tls://127.0.0.1:2004"),
        std::string("rfc2217://this-host.test:2004")}) {
    EXPECT_EQ(keysOf(name), local) << name;
  }
  EXPECT_NE(keysOf("tcp://127.0.0.1:2005"), local) << "another port of the server";
  // An address that is not this host's keeps its numeric form in the key; an IPv6 one is
  // bracketed, which keeps its colons apart from the one before the port.
  EXPECT_EQ(keysOf("tcp://10.251.0.7:2004"), std::vector<std::string>{"net:10.251.0.7:2004"});
  EXPECT_EQ(keysOf("tcp://[fd00:251::7]:2004"), std::vector<std::string>{"net:[fd00:251::7]:2004"});
  // A device that is not there is named by its path, in either spelling.
  EXPECT_EQ(keysOf("boardctl-no-such-tty"), keysOf("/dev/boardctl-no-such-tty"));
}

// A resolver's answers for names with several addresses, in its order, and
// a host whose interfaces have 10.251.0.4 and fd00:251::4 besides the
// loopback ones: the claim's paths run whatever this host's resolver and
// interfaces are. Private addresses, fed through the seams: none is dialled.
int lookupOfManyAddresses(const std::string& host, uint16_t port,
                          std::vector<net::Endpoint>* found) {
  static const std::map<std::string, std::vector<std::string>> kNames = {
      {"loopback.test", {"127.0.0.2", "127.255.0.1", "::ffff:127.0.0.3", "::1"}},
      {"ends-in-127.test", {"10.1.2.127", "::ffff:10.1.2.127"}},
      {"own.test", {"10.251.0.4", "fd00:251::4", "127.0.0.1"}},
      {"neighbour.test", {"10.251.0.5", "fd00:251::5"}},
      {"many.test",
       {"10.251.0.9", "fd00:251::7", "10.251.0.10", "10.251.0.9", "10.0.0.1", "10.251.0.4"}},
  };
  const auto at = kNames.find(host);
  // A name outside the table fails with a getaddrinfo error code and leaves found untouched.
  if (at == kNames.end()) return EAI_NONAME;
  for (const std::string& numeric : at->second) {
    // Endpoints are added in table order, repeats included, so sorting and dropping duplicates is
    // left to claimKeysOf. The first error stops the loop.
    const int error = addNumericEndpoint(numeric, port, found);
    if (error != 0) return error;
  }
  return 0;
}

// The claim keys: each address once, sorted whatever order the resolver
// gave, and every address of this host (any loopback one, IPv4-mapped too,
// or one of its interfaces) one key, so that the same server port is one
// claim by any of its names.
TEST(PortAddress, ClaimKeysAreTheSortedDistinctAddressesWithThisHostAsOne) {
  struct Seams {
    Seams() {
      std::vector<net::Endpoint> own;
      // Interface addresses are given port 0 while the looked-up ones carry 2004, so own.test can
      // become "localhost" only if the two are matched by address alone.
      EXPECT_EQ(addNumericEndpoint("10.251.0.4", 0, &own), 0);
      EXPECT_EQ(addNumericEndpoint("fd00:251::4", 0, &own), 0);
      net::setInterfaceAddressesForTests(&own);
      net::setAddressLookupForTests(lookupOfManyAddresses);
    }
    // Both replacements are taken out together, also when the ASSERT in the loop leaves the test
    // early.
    ~Seams() {
      net::setAddressLookupForTests(nullptr);
      net::setInterfaceAddressesForTests(nullptr);
    }
  } const seams;
  const struct {
    const char* host;
    // In ends-in-127.test the IPv4-mapped answer folds into the plain one, giving a single key. In
    // own.test two interface addresses and a loopback one fold into "localhost".
    std::vector<std::string> keys;
  } kCases[] = {
      {"loopback.test", {"net:localhost:2004"}},
      {"ends-in-127.test", {"net:10.1.2.127:2004"}},  // no loopback address, once
      {"own.test", {"net:localhost:2004"}},
      {"neighbour.test", {"net:10.251.0.5:2004", "net:[fd00:251::5]:2004"}},
      {"many.test",
       {"net:10.0.0.1:2004", "net:10.251.0.10:2004", "net:10.251.0.9:2004",
        "net:[fd00:251::7]:2004", "net:localhost:2004"}},
  };
  for (const auto& c : kCases) {
    IoPortAddress address;
    std::string why;
    ASSERT_TRUE(
        IoPortAddress::parse(("tcp://" + std::string(c.host) + ":2004").c_str(), &address, &why))
        << why;
    std::vector<std::string> keys;
    EXPECT_TRUE(IoConnection::claimKeysOf(address, &keys, &why)) << c.host << ": " << why;
    // Comparing whole vectors checks order and count as well, so a repeated or misplaced key
    // fails.
    EXPECT_EQ(keys, c.keys) << c.host;
  }
}

}  // namespace
