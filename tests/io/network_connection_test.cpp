// Network ports against an in-process server on the loopback interface (a
// thread with a listening socket): what real device servers do (ser2net's
// opening and its refusal of a second client, sredird's long baud answer)
// and what they cannot be made to do (answer with other settings, never
// answer, vanish in the middle of a reply).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "io/ioNetworkConnect.h"
#include "io/ioNetworkConnection.h"
#include "io/ioPortLock.h"
#include "io/ioTelnet.h"
#include "support/capture.h"
#include "support/lookup_without_resolver.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A server for one client. The script runs on its own thread with the
// accepted socket; everything the client sent is in received() after join().
class FakeServer {
 public:
  using Script = std::function<void(int fd, Bytes* received)>;

  // Serves `clients` connections one after the other, each with `script`.
  explicit FakeServer(Script script, int family = AF_INET, int clients = 1) {
    listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address = {};
    socklen_t length;
    if (family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      length = sizeof *in6;
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
      in4->sin_family = AF_INET;
      in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *in4;
    }
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
          ::listen(listener_, 4) == 0 &&
          ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (!ok_) return;
    thread_ = std::thread([this, script, clients] {
      for (int i = 0; i < clients; ++i) {
        pollfd wait = {listener_, POLLIN, 0};
        if (::poll(&wait, 1, 5000) != 1) return;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd == -1) return;
        ++accepted_;
        script(fd, &received_);
        ::close(fd);
      }
    });
  }
  ~FakeServer() {
    join();
    ::close(listener_);
  }
  // Takes no more connections: a server that would have served more.
  void stopAccepting() { ::shutdown(listener_, SHUT_RDWR); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  std::string url(const char* scheme, const char* host = "127.0.0.1") const {
    return std::string(scheme) + "://" + host + ":" + std::to_string(port_);
  }
  const Bytes& received() {
    join();
    return received_;
  }
  // Connections accepted so far.
  int accepted() const { return accepted_; }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
  std::thread thread_;
  Bytes received_;
  std::atomic<int> accepted_{0};
};

// Reads what arrives within `ms` of silence into *received; false when the
// client closed.
bool readFor(int fd, int ms, Bytes* received) {
  for (;;) {
    pollfd wait = {fd, POLLIN, 0};
    if (::poll(&wait, 1, ms) != 1) return true;
    uint8_t buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    received->insert(received->end(), buffer, buffer + got);
  }
}

void sendBytes(int fd, const Bytes& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// The COM-PORT commands in what a client sent, in order: (command, value).
std::vector<std::pair<uint8_t, Bytes>> comPortCommands(const Bytes& raw) {
  std::vector<std::pair<uint8_t, Bytes>> commands;
  for (size_t i = 0; i + 3 < raw.size(); ++i) {
    if (raw[i] != 0xFF || raw[i + 1] != 250 || raw[i + 2] != 44) continue;
    const uint8_t command = raw[i + 3];
    Bytes value;
    size_t j = i + 4;
    for (; j + 1 < raw.size() && !(raw[j] == 0xFF && raw[j + 1] == 240); ++j) {
      value.push_back(raw[j]);
      if (raw[j] == 0xFF) ++j;
    }
    commands.emplace_back(command, value);
    i = j;
  }
  return commands;
}

// The data bytes in what a client sent (Telnet commands stripped).
Bytes dataIn(const Bytes& raw) {
  telnet::Codec server;
  Bytes data, replies;
  server.receive(raw.data(), raw.size(), &data, &replies);
  return data;
}

// An RFC 2217 server in ser2net's manner: its opening requests, then an
// answer to each of the first five COM-PORT commands (the value asked for,
// or the one `answerFor` gives). Returns when five were answered, or false
// when the client went away first.
bool serveNegotiation(int fd, Bytes* received,
                      const std::function<Bytes(uint8_t, const Bytes&)>& answerFor = nullptr) {
  sendBytes(fd, {0xFF, 251,  3,   0xFF, 253,  3,   0xFF, 251,  1,   0xFF, 254,
                 1,    0xFF, 253, 0,    0xFF, 251, 0,    0xFF, 253, 44});
  size_t answered = 0;
  while (answered < 5) {
    if (!readFor(fd, 50, received)) return false;
    const auto commands = comPortCommands(*received);
    for (; answered < commands.size() && answered < 5; ++answered) {
      const Bytes value = answerFor ? answerFor(commands[answered].first, commands[answered].second)
                                    : commands[answered].second;
      Bytes answer;
      telnet::comPortCommand(static_cast<uint8_t>(commands[answered].first + 100), value, &answer);
      sendBytes(fd, answer);
    }
  }
  return true;
}

class NetworkConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IoPortLock::setDirectoryForTests(dir_.root());
    IoNetworkConnection::setWaitsForTests(1000, 300, 100);
    net::setAddressLookupForTests(lookupWithoutResolver);
  }
  void TearDown() override {
    net::setAddressLookupForTests(nullptr);
    IoNetworkConnection::setWaitsForTests(0, 0, 0);
    IoPortLock::setDirectoryForTests("/run/lock");
  }

  // Opens `url` at the tool's settings; the notices go to *err.
  bool openAt(IoNetworkConnection* connection, const std::string& url, std::string* err) {
    connection->setPort(url.c_str());
    connection->setParameters(38400, "none", 8, 1, "rw", true);
    bool opened = false;
    const CapturedOutput output = captureOutput([&] { opened = connection->open(); });
    *err = output.err;
    EXPECT_EQ(output.out, "Opening port " + url + ".\r\n");
    return opened;
  }

  // Opens `url` expecting it to fail with `error` and leave the connection
  // closed; returns the notices.
  std::string openFails(const std::string& url, int error) {
    IoNetworkConnection connection;
    std::string err;
    EXPECT_FALSE(openAt(&connection, url, &err));
    EXPECT_EQ(connection.openError(), error);
    EXPECT_FALSE(connection.isValid());
    return err;
  }

  TempDir dir_{"boardctl-net-test"};
};

TEST_F(NetworkConnectionTest, Rfc2217SetsTheLineInOrderAndCarriesEveryByteValue) {
  Bytes fromClient;
  FakeServer server([&](int fd, Bytes* received) {
    if (!serveNegotiation(fd, received)) return;
    // Every byte value, each 0xFF doubled, cut between the two halves of a
    // doubled 0xFF and with a modem state notice in the middle.
    Bytes all(256);
    std::iota(all.begin(), all.end(), 0);
    Bytes wire;
    telnet::escape(all.data(), 128, &wire);
    wire.insert(wire.end(), {0xFF, 250, 44, 107, 0x30, 0xFF, 240});
    telnet::escape(all.data() + 128, 128, &wire);
    const size_t cut = wire.size() - 1;  // between 0xFF and its double
    sendBytes(fd, Bytes(wire.begin(), wire.begin() + cut));
    usleep(30000);
    sendBytes(fd, Bytes(wire.begin() + cut, wire.end()));
    readFor(fd, 300, received);
  });
  ASSERT_TRUE(server.ok());
  IoNetworkConnection connection;
  std::string err;
  ASSERT_TRUE(openAt(&connection, server.url("rfc2217"), &err)) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(connection.openError(), 0);

  uint8_t got[300] = {};
  EXPECT_EQ(connection.read(got, 256, 1000), 256);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(got[i], i) << "byte " << i;
  Bytes all(256);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(connection.write(all.data(), all.size()), 256);
  connection.close();

  const Bytes& raw = server.received();
  const auto commands = comPortCommands(raw);
  ASSERT_GE(commands.size(), 5u);
  const std::vector<std::pair<uint8_t, Bytes>> expected = {
      {1, {0x00, 0x00, 0x96, 0x00}}, {2, {8}}, {3, {1}}, {4, {1}}, {5, {1}}};
  const std::vector<std::pair<uint8_t, Bytes>> firstFive(commands.begin(), commands.begin() + 5);
  EXPECT_EQ(firstFive, expected);
  EXPECT_EQ(dataIn(raw), all);
  // The server's ECHO was refused.
  const Bytes dontEcho = {0xFF, 254, 1};
  EXPECT_NE(std::search(raw.begin(), raw.end(), dontEcho.begin(), dontEcho.end()), raw.end());
}

TEST_F(NetworkConnectionTest, FlushPurgesTheServerAndDropsWhatArrived) {
  FakeServer server([&](int fd, Bytes* received) {
    if (!serveNegotiation(fd, received)) return;
    sendBytes(fd, {'o', 'l', 'd'});
    readFor(fd, 200, received);  // the purge comes
    sendBytes(fd, {'n', 'e', 'w'});
    readFor(fd, 300, received);
  });
  ASSERT_TRUE(server.ok());
  IoNetworkConnection connection;
  std::string err;
  ASSERT_TRUE(openAt(&connection, server.url("rfc2217"), &err)) << err;
  usleep(100000);  // "old" is here
  EXPECT_EQ(connection.flush(), 0);
  uint8_t got[8] = {};
  EXPECT_EQ(connection.read(got, 3, 1000), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 3), "new");
  connection.close();
  const auto commands = comPortCommands(server.received());
  ASSERT_EQ(commands.size(), 6u);
  EXPECT_EQ(commands[5].first, telnet::CPO_PURGE_DATA);
  EXPECT_EQ(commands[5].second, Bytes{telnet::PURGE_BOTH});
}

TEST_F(NetworkConnectionTest, OtherSettingsFailTheOpenNamingTheSetting) {
  struct Case {
    uint8_t command;
    Bytes answer;
    const char* words;
  } const kCases[] = {
      {1, {0x00, 0x00, 0x25, 0x80}, "server set 9600 baud, not 38400"},
      {2, {7}, "server set 7 data bits, not 8"},
      {3, {3}, "server set parity even, not none"},
      {4, {2}, "server set 2 stop bits, not 1"},
      {5, {2}, "server set flow control XON/XOFF, not none"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.words);
    FakeServer server([&](int fd, Bytes* received) {
      serveNegotiation(fd, received, [&](uint8_t command, const Bytes& value) {
        return command == c.command ? c.answer : value;
      });
      readFor(fd, 300, received);
    });
    ASSERT_TRUE(server.ok());
    const std::string err = openFails(server.url("rfc2217"), EINVAL);
    EXPECT_NE(err.find("ERROR  : ioSerialConnectionLinux > Error configuring port " +
                       server.url("rfc2217") + ": " + c.words + ".\n"),
              std::string::npos)
        << err;
    // Nothing reached the line but the negotiation, and nothing was set
    // after the refused setting.
    const Bytes& raw = server.received();
    EXPECT_TRUE(dataIn(raw).empty());
    EXPECT_EQ(comPortCommands(raw).size(), c.command);
  }
}

TEST_F(NetworkConnectionTest, SredirdsLongBaudAnswerIsTheBaudRate) {
  FakeServer server([&](int fd, Bytes* received) {
    serveNegotiation(fd, received, [](uint8_t command, const Bytes& value) {
      if (command != 1) return value;
      Bytes longer = value;
      longer.insert(longer.end(), 4, 0);
      return longer;
    });
    readFor(fd, 100, received);
  });
  ASSERT_TRUE(server.ok());
  IoNetworkConnection connection;
  std::string err;
  EXPECT_TRUE(openAt(&connection, server.url("rfc2217"), &err)) << err;
}

TEST_F(NetworkConnectionTest, ServerThatNeverAnswersFailsWithinTheWait) {
  FakeServer server([&](int fd, Bytes* received) { readFor(fd, 800, received); });
  ASSERT_TRUE(server.ok());
  IoNetworkConnection connection;
  std::string err;
  EXPECT_FALSE(openAt(&connection, server.url("rfc2217"), &err));
  EXPECT_EQ(connection.openError(), EPROTO);
  EXPECT_FALSE(connection.isValid());
  EXPECT_NE(err.find("no answer to the Telnet negotiation"), std::string::npos) << err;
  EXPECT_TRUE(dataIn(server.received()).empty());
}

TEST_F(NetworkConnectionTest, ServerThatClosesAtOnceIsABusyPort) {
  struct Case {
    const char* scheme;
    Bytes opening;  // what the server sends before its refusal
  } const kCases[] = {
      {"rfc2217", {0xFF, 251, 3, 0xFF, 253, 3, 0xFF, 251, 1, 0xFF, 253, 0, 0xFF, 253, 44}},
      // ser2net's whole opening settles the negotiation before the refusal:
      // the close comes while the line settings are being set.
      {"rfc2217", {0xFF, 251,  3,   0xFF, 253,  3,   0xFF, 251,  1,   0xFF, 254,
                   1,    0xFF, 253, 0,    0xFF, 251, 0,    0xFF, 253, 44}},
      {"tcp", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.scheme);
    FakeServer server([&](int fd, Bytes* received) {
      Bytes words = c.opening;
      const std::string text = "Port already in use\r\n";
      words.insert(words.end(), text.begin(), text.end());
      sendBytes(fd, words);
      readFor(fd, 20, received);
    });
    ASSERT_TRUE(server.ok());
    const std::string err = openFails(server.url(c.scheme), EBUSY);
    EXPECT_NE(err.find("ERROR  : ioSerialConnectionLinux > Error "), std::string::npos) << err;
    EXPECT_NE(err.find(server.url(c.scheme)), std::string::npos) << err;
    EXPECT_NE(err.find("Device or resource busy: the server closed the connection (\"Port "
                       "already in use\")."),
              std::string::npos)
        << err;
    EXPECT_TRUE(dataIn(server.received()).empty());
  }
}

// One server port is one claim, whatever name reaches it, and the claim is
// kept through the reboot with the session itself: no other client gets in
// while the board is away.
TEST_F(NetworkConnectionTest,
       OnePortIsOneClaimWhateverItsSpellingAndItsSessionIsHeldThroughTheReboot) {
  FakeServer server([&](int fd, Bytes* received) { readFor(fd, 3000, received); });
  ASSERT_TRUE(server.ok());
  const std::string port = std::to_string(server.port());
  const std::vector<std::string> otherNames = {"tcp://localhost:" + port, "socket://[::1]:" + port,
                                               "rfc2217://127.0.0.1:" + port,
                                               "TCP://this-host.test:" + port};
  IoNetworkConnection first;
  std::string err;
  ASSERT_TRUE(openAt(&first, server.url("tcp"), &err)) << err;
  const auto expectOthersRefused = [&] {
    for (const std::string& name : otherNames) {
      SCOPED_TRACE(name);
      IoNetworkConnection second;
      EXPECT_FALSE(openAt(&second, name, &err));
      EXPECT_EQ(second.openError(), EBUSY);
      EXPECT_NE(err.find(" : Device or resource busy."), std::string::npos) << err;
    }
  };
  expectOthersRefused();

  first.holdClaim();  // the board reboots
  EXPECT_TRUE(first.holdsClaim());
  EXPECT_TRUE(first.isValid()) << "the session stays open";
  expectOthersRefused();
  ASSERT_TRUE(openAt(&first, server.url("tcp"), &err)) << err;
  EXPECT_FALSE(first.holdsClaim());
  const uint8_t request[] = {'o', 'k'};
  EXPECT_EQ(first.write(request, sizeof request), 2);
  first.close();
  EXPECT_EQ(server.received(), (Bytes{'o', 'k'}));
  EXPECT_EQ(server.accepted(), 1) << "no name but the first reached the server";
}

// What comes while the session is held (the board's banner as it boots, a
// server's Telnet request) is no reply to what the run sends next: the
// reopen drops the data and answers the request, on the same session.
TEST_F(NetworkConnectionTest, ReopenOfAHeldSessionDropsWhatCameMeanwhile) {
  std::atomic<bool> bannerSent{false};
  std::atomic<bool> reopened{false};
  FakeServer server([&](int fd, Bytes* received) {
    if (!serveNegotiation(fd, received)) return;
    readFor(fd, 100, received);  // the client holds the session
    const Bytes banner = {'b', 'o', 'o', 't', 0xFF, 253, 24, 'e', 'd'};  // DO TERMINAL-TYPE
    sendBytes(fd, banner);
    bannerSent = true;
    // Bounded, so that a test that failed before its reopen still ends.
    for (int ms = 0; ms < 5000 && !reopened; ++ms) usleep(1000);
    sendBytes(fd, {'o', 'k'});
    readFor(fd, 300, received);
  });
  ASSERT_TRUE(server.ok());
  IoNetworkConnection connection;
  std::string err;
  ASSERT_TRUE(openAt(&connection, server.url("rfc2217"), &err)) << err;
  connection.holdClaim();
  for (int ms = 0; ms < 5000 && !bannerSent; ++ms) usleep(1000);
  ASSERT_GT(connection.poll(2000), 0) << "the banner has not come";
  ASSERT_TRUE(openAt(&connection, server.url("rfc2217"), &err)) << err;
  reopened = true;
  uint8_t got[16] = {};
  ASSERT_EQ(connection.read(got, 2, 1000), 2);
  EXPECT_EQ(Bytes(got, got + 2), (Bytes{'o', 'k'}));
  connection.close();
  const Bytes& raw = server.received();
  const Bytes wontTerminalType = {0xFF, 252, 24};
  EXPECT_NE(std::search(raw.begin(), raw.end(), wontTerminalType.begin(), wontTerminalType.end()),
            raw.end())
      << "the request was not answered";
  EXPECT_EQ(server.accepted(), 1);
}

// A session the server ends while the board is away (its adapter went with
// the board) is connected anew, under the claim kept meanwhile.
TEST_F(NetworkConnectionTest, SessionTheServerEndedIsConnectedAnewUnderTheSameClaim) {
  int client = 0;
  FakeServer server(
      [&](int fd, Bytes* received) {
        // The first session ends 200 ms in; the second carries the data.
        if (client++ == 0) {
          usleep(200000);
          return;
        }
        readFor(fd, 1000, received);
      },
      AF_INET, 2);
  ASSERT_TRUE(server.ok());
  IoNetworkConnection first;
  std::string err;
  ASSERT_TRUE(openAt(&first, server.url("tcp"), &err)) << err;
  first.holdClaim();
  usleep(400000);  // the server has hung up
  IoNetworkConnection second;
  EXPECT_FALSE(openAt(&second, server.url("tcp", "localhost"), &err));
  EXPECT_EQ(second.openError(), EBUSY) << "the claim outlives the session";
  ASSERT_TRUE(openAt(&first, server.url("tcp"), &err)) << err;
  const uint8_t request[] = {'a', 'g', 'a', 'i', 'n'};
  EXPECT_EQ(first.write(request, sizeof request), 5);
  first.close();
  EXPECT_EQ(server.received(), (Bytes{'a', 'g', 'a', 'i', 'n'}));
  EXPECT_EQ(server.accepted(), 2);
}

// A session connected anew under a held claim is judged by its own words: a
// server that now closes without one (a TLS port, as a plain client meets
// it) is told as such, however much the session before it said.
TEST_F(NetworkConnectionTest, SessionConnectedAnewIsJudgedByItsOwnWords) {
  for (const char* scheme : {"rfc2217", "tcp"}) {
    SCOPED_TRACE(scheme);
    const bool rfc2217 = std::string(scheme) == "rfc2217";
    std::atomic<bool> firstEnded{false};
    int client = 0;
    FakeServer server(
        [&](int fd, Bytes* received) {
          if (client++ == 0) {
            // The first session talks, then its server ends it.
            if (rfc2217 && !serveNegotiation(fd, received)) return;
            sendBytes(fd, {'b', 'o', 'o', 't'});
            readFor(fd, 100, received);
            ::shutdown(fd, SHUT_RDWR);
            firstEnded = true;
            return;
          }
          readFor(fd, 100, received);  // then closes without a word
        },
        AF_INET, 2);
    ASSERT_TRUE(server.ok());
    IoNetworkConnection connection;
    std::string err;
    ASSERT_TRUE(openAt(&connection, server.url(scheme), &err)) << err;
    uint8_t got[8] = {};
    ASSERT_EQ(connection.read(got, 4, 1000), 4);
    connection.holdClaim();
    for (int ms = 0; ms < 5000 && !firstEnded; ++ms) usleep(1000);
    ASSERT_GT(connection.poll(2000), 0) << "the server's close has not come";
    if (rfc2217) {
      EXPECT_FALSE(openAt(&connection, server.url(scheme), &err));
      EXPECT_EQ(connection.openError(), ECONNABORTED) << err;
      EXPECT_NE(err.find("the server closed the connection without a word on the Telnet opening"),
                std::string::npos)
          << err;
    } else {
      ASSERT_TRUE(openAt(&connection, server.url(scheme), &err)) << err;
      const uint8_t request[] = {0x02, 0x05};
      EXPECT_EQ(connection.write(request, sizeof request), 2);
      const CapturedOutput output =
          captureOutput([&] { EXPECT_EQ(connection.read(got, 4, 1000), 0); });
      EXPECT_NE(output.err.find("the server closed the connection"), std::string::npos)
          << output.err;
    }
    EXPECT_EQ(connection.tlsFailure(), tls::Failure::kPlainToTls);
    connection.close();
    EXPECT_EQ(server.accepted(), 2);
  }
}

// The wrong door: a raw connection to a port that speaks Telnet would hand
// the server's negotiation to the board and its answers back garbled. It is
// refused from the server's first bytes, before anything is sent.
TEST_F(NetworkConnectionTest, RawConnectionToATelnetPortIsRefusedBeforeAnyByte) {
  const struct {
    const char* scheme;
    Bytes opening;
  } kCases[] = {
      {"tcp", {0xFF, 251, 3, 0xFF, 253, 3, 0xFF, 251, 1, 0xFF, 254, 1, 0xFF, 253, 0, 0xFF, 251, 0}},
      {"socket", {0xFF, 253, 44}},
      {"tcp", {0xFF, 250, 44, 107, 0x30, 0xFF, 240}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.scheme);
    FakeServer server([&](int fd, Bytes* received) {
      sendBytes(fd, c.opening);
      readFor(fd, 300, received);
    });
    ASSERT_TRUE(server.ok());
    const std::string err = openFails(server.url(c.scheme), EPROTONOSUPPORT);
    EXPECT_NE(err.find("the server speaks Telnet, not raw TCP (an RFC 2217 port is named "
                       "rfc2217://127.0.0.1:" +
                       std::to_string(server.port()) + ")."),
              std::string::npos)
        << err;
    EXPECT_TRUE(server.received().empty())
        << "nothing reaches a port opened through the wrong door";
  }
}

// The same door inside TLS: the notice names the port's TLS URL.
TEST_F(NetworkConnectionTest, RawTlsConnectionToATelnetTlsPortNamesItsTlsUrl) {
  const std::string certs = dir_.path("certs");
  ASSERT_EQ(makeTestCertsIn(certs), "");
  struct TrustedCa {
    explicit TrustedCa(const std::string& file) { ::setenv("BOARDCTL_TLS_CA", file.c_str(), 1); }
    ~TrustedCa() { ::unsetenv("BOARDCTL_TLS_CA"); }
  } const trusted(certs + "/ca.pem");
  FakeServer server([&](int fd, Bytes* received) {
    TlsServer station(certs + "/server.pem", certs + "/server.key");
    if (!station.handshake(fd)) return;
    station.send({0xFF, 251, 3, 0xFF, 253, 3, 0xFF, 251, 1, 0xFF, 253, 44});
    station.readFor(300, received);
  });
  ASSERT_TRUE(server.ok());
  IoNetworkConnection connection;
  std::string err;
  EXPECT_FALSE(openAt(&connection, server.url("tcp+tls"), &err));
  EXPECT_EQ(connection.openError(), EPROTONOSUPPORT);
  const std::string where = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(err, "ERROR  : ioSerialConnectionLinux > Error opening port tcp+tls://" + where +
                     " : the server speaks Telnet, not raw TCP (an RFC 2217 port is named "
                     "rfc2217+tls://" +
                     where + ").\n");
  EXPECT_TRUE(server.received().empty()) << "nothing reaches a port opened through the wrong door";
}

// A station that cannot open its own serial device says so and hangs up;
// that is no busy port.
TEST_F(NetworkConnectionTest, StationThatCannotOpenItsDeviceIsNamed) {
  for (const char* scheme : {"rfc2217", "tcp"}) {
    SCOPED_TRACE(scheme);
    FakeServer server([&](int fd, Bytes* received) {
      const std::string text = "Device open failure: No such file or directory\r\n";
      sendBytes(fd, Bytes(text.begin(), text.end()));
      readFor(fd, 20, received);
    });
    ASSERT_TRUE(server.ok());
    const std::string err = openFails(server.url(scheme), ENODEV);
    EXPECT_NE(err.find("the server cannot open its serial device (\"Device open failure: No such "
                       "file or directory\")."),
              std::string::npos)
        << err;
  }
}

// Before the port is held for a reboot the request must leave: the output
// is drained, and only what the server's port received is purged.
TEST_F(NetworkConnectionTest, DiscardingInputPurgesOnlyWhatTheServerReceived) {
  FakeServer server([&](int fd, Bytes* received) {
    if (!serveNegotiation(fd, received)) return;
    sendBytes(fd, {'o', 'l', 'd'});
    readFor(fd, 300, received);
  });
  ASSERT_TRUE(server.ok());
  IoNetworkConnection connection;
  std::string err;
  ASSERT_TRUE(openAt(&connection, server.url("rfc2217"), &err)) << err;
  const uint8_t request[] = {0x02, 0x05, 0xFF};
  EXPECT_EQ(connection.write(request, sizeof request), 3);
  EXPECT_EQ(connection.drainOutput(1000), 0);
  usleep(100000);  // "old" is here
  EXPECT_EQ(connection.discardInput(), 0);
  uint8_t got[4] = {};
  EXPECT_EQ(connection.read(got, 3, 100), 0) << "what arrived before is gone";
  connection.close();
  const Bytes raw = server.received();
  EXPECT_EQ(dataIn(raw), (Bytes{0x02, 0x05, 0xFF}));
  const auto commands = comPortCommands(raw);
  ASSERT_EQ(commands.size(), 6u);
  EXPECT_EQ(commands[5].first, telnet::CPO_PURGE_DATA);
  EXPECT_EQ(commands[5].second, Bytes{telnet::PURGE_RECEIVED});
}

// A server whose accept queue is full never answers the connect: the open
// ends at its bound.
TEST_F(NetworkConnectionTest, ConnectThatGetsNoAnswerEndsAtItsBound) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // Fill the queue: connections nobody accepts.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), length);
    fillers.push_back(filler);
  }
  usleep(50000);
  IoNetworkConnection connection;
  std::string err;
  EXPECT_FALSE(
      openAt(&connection, "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), &err));
  EXPECT_EQ(connection.openError(), ETIMEDOUT) << err;
  EXPECT_NE(err.find("no answer from 127.0.0.1 within 1000 ms"), std::string::npos) << err;
  for (const int filler : fillers) ::close(filler);
  ::close(listener);
}

TEST_F(NetworkConnectionTest, UnreachableServersAreOpenErrors) {
  // A port nobody listens on: bound, then let go.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  const std::string refused = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  struct Case {
    std::string url;
    std::vector<int> errors;
    const char* words;
  } const kCases[] = {
      {refused, {ECONNREFUSED}, "Connection refused"},
      {"rfc2217://missing-station:2000", {ENXIO}, "host missing-station not found"},
      {"tcp://station-without-dns:2000", {EAGAIN}, "host station-without-dns not found"},
      {"tcp://host:99999", {EINVAL}, "is not a number from 1 to 65535"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    IoNetworkConnection connection;
    std::string err;
    EXPECT_FALSE(openAt(&connection, c.url, &err));
    EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), connection.openError()), c.errors.end())
        << connection.openError();
    EXPECT_NE(err.find("ERROR  : ioSerialConnectionLinux > Error opening port " + c.url + " : "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(c.words), std::string::npos) << err;
    EXPECT_FALSE(connection.isValid());
  }
}

TEST_F(NetworkConnectionTest, RawPortOverIpv6CarriesBytesAsTheyAre) {
  FakeServer server(
      [&](int fd, Bytes* received) {
        usleep(150000);  // past the open's wait for a refusal
        sendBytes(fd, {0xFF, 0xFA, 0x00, 0xFF});
        readFor(fd, 300, received);
      },
      AF_INET6);
  if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  IoNetworkConnection connection;
  std::string err;
  ASSERT_TRUE(openAt(&connection, server.url("tcp", "[::1]"), &err)) << err;
  uint8_t got[8] = {};
  EXPECT_EQ(connection.read(got, 4, 1000), 4);
  EXPECT_EQ(Bytes(got, got + 4), (Bytes{0xFF, 0xFA, 0x00, 0xFF}));
  const uint8_t out[] = {0xFF, 0x00, 0xFF};
  EXPECT_EQ(connection.write(out, sizeof out), 3);
  connection.close();
  EXPECT_EQ(server.received(), (Bytes{0xFF, 0x00, 0xFF}));
}

TEST_F(NetworkConnectionTest, TelnetTrafficNeitherCountsAsDataNorEndsTheWait) {
  FakeServer server([&](int fd, Bytes* received) {
    if (!serveNegotiation(fd, received)) return;
    for (int i = 0; i < 4; ++i) {
      usleep(60000);
      sendBytes(fd, {0xFF, 250, 44, 107, 0x10, 0xFF, 240});  // notices every 60 ms
    }
    sendBytes(fd, {'A'});  // 240 ms after the start, within a 150 ms wait of the last notice
    readFor(fd, 300, received);
  });
  ASSERT_TRUE(server.ok());
  IoNetworkConnection connection;
  std::string err;
  ASSERT_TRUE(openAt(&connection, server.url("rfc2217"), &err)) << err;
  uint8_t got[4] = {};
  // A wait of 150 ms for a byte that comes after 240 ms: the notices in
  // between neither end the wait with 0 nor start it again.
  EXPECT_EQ(connection.read(got, 1, 150), 0);
  EXPECT_EQ(connection.read(got, 1, 1000), 1);
  EXPECT_EQ(got[0], 'A');
  EXPECT_GE(connection.telnetSession().subnegotiations(), 9u);
}

// A server that never falls silent (Telnet notices on an rfc2217 port, a
// chatty board on a raw one) must not hold a read or an open beyond its wait:
// each returns while the stream still runs, which stops only when the client
// writes.
TEST_F(NetworkConnectionTest, EndlessTrafficDoesNotHoldAWaitOpen) {
  for (const char* scheme : {"rfc2217", "tcp"}) {
    SCOPED_TRACE(scheme);
    const bool telnet = std::string(scheme) == "rfc2217";
    std::atomic<bool> streaming{true};
    FakeServer server([&](int fd, Bytes* received) {
      if (telnet && !serveNegotiation(fd, received)) return;
      // On the rfc2217 port one endless subnegotiation: Telnet traffic that
      // any cut between two sends leaves Telnet traffic.
      if (telnet) sendBytes(fd, {0xFF, 250, 44, 107});
      const Bytes chunk(32768, telnet ? 0x10 : '.');
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (std::chrono::steady_clock::now() < end) {
        // No pause, so the socket is never empty; never blocking, so that
        // the client's write is seen once the client stops reading.
        ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        pollfd wait = {fd, POLLIN, 0};
        if (::poll(&wait, 1, 0) == 1) {
          readFor(fd, 0, received);
          if (!dataIn(*received).empty()) break;
        }
      }
      streaming = false;
      readFor(fd, 100, received);
    });
    ASSERT_TRUE(server.ok());
    IoNetworkConnection connection;
    std::string err;
    ASSERT_TRUE(openAt(&connection, server.url(scheme), &err)) << err;
    EXPECT_TRUE(streaming);
    if (telnet) {
      uint8_t got[4] = {};
      EXPECT_EQ(connection.read(got, 1, 100), 0);
      EXPECT_TRUE(streaming);
    }
    const uint8_t stop[] = {'!'};
    EXPECT_EQ(connection.write(stop, sizeof stop), 1);
    server.join();
  }
}

TEST_F(NetworkConnectionTest, ServerGoneMidReplyIsEndOfFile) {
  for (const char* scheme : {"rfc2217", "tcp"}) {
    SCOPED_TRACE(scheme);
    const bool telnet = std::string(scheme) == "rfc2217";
    FakeServer server([&](int fd, Bytes* received) {
      if (telnet && !serveNegotiation(fd, received)) return;
      usleep(150000);
      sendBytes(fd, {'a', 'b', 'c'});
      // Closing: the client's further writes meet a reset.
    });
    ASSERT_TRUE(server.ok());
    IoNetworkConnection connection;
    std::string err;
    ASSERT_TRUE(openAt(&connection, server.url(scheme), &err)) << err;
    uint8_t got[16] = {};
    ssize_t first = 0, second = 0;
    const CapturedOutput output = captureOutput([&] {
      first = connection.read(got, 10, 2000);
      second = connection.read(got, 10, 2000);
    });
    EXPECT_EQ(first, 3);
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(connection.isEof());
    EXPECT_NE(output.err.find("WARNING: ioSerialConnection > Error reading port " +
                              server.url(scheme) + ": "),
              std::string::npos)
        << output.err;
    const uint8_t request[] = {1, 2, 3};
    EXPECT_EQ(
        captureOutput([&] { EXPECT_EQ(connection.write(request, sizeof request), -1); }).err,
        "WARNING: ioSerialConnection > Error writing port " + server.url(scheme) + ": EOF.\n");
    server.join();
  }
}

TEST_F(NetworkConnectionTest, WriteToAVanishedServerFailsWithoutSignal) {
  FakeServer server([&](int fd, Bytes* received) { readFor(fd, 200, received); });
  ASSERT_TRUE(server.ok());
  IoNetworkConnection connection;
  std::string err;
  ASSERT_TRUE(openAt(&connection, server.url("tcp"), &err)) << err;
  server.join();  // the server closed its end
  // The first write after the close still leaves (the server's host answers
  // it with a reset); a later one fails, with no SIGPIPE to end the process.
  const uint8_t request[16] = {};
  ssize_t result = 0;
  for (int i = 0; i < 10 && result >= 0; ++i) {
    result = connection.write(request, sizeof request);
    usleep(20000);
  }
  EXPECT_EQ(result, -1);
  const int error = connection.lastError();
  EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << error;
  EXPECT_TRUE(connection.isEof());
}

// ser2net keeps one client to a line, whichever of its ports it comes
// through, and lets go of the line a moment after that client leaves: the
// run that follows at once on the other port is told "Port's device already
// in use". The open tries again until the line is free; a port of its own
// in use ("Port already in use") is refused at once.
TEST_F(NetworkConnectionTest, LineInUseIsTriedAgainUntilTheServerLetsGoOfIt) {
  const Bytes opening = {0xFF, 251,  3,   0xFF, 253,  3,   0xFF, 251,  1,   0xFF, 254,
                         1,    0xFF, 253, 0,    0xFF, 251, 0,    0xFF, 253, 44};
  const struct {
    const char* scheme;
    const char* words;
    bool triedAgain;
  } kCases[] = {
      {"rfc2217", "\r\nPort's device already in use\r\n", true},
      {"tcp", "Port's device already in use\r\n", true},
      {"rfc2217", "\r\nPort already in use\r\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.scheme) + ": " + c.words);
    const bool telnet = std::string(c.scheme) == "rfc2217";
    int client = 0;
    FakeServer server(
        [&](int fd, Bytes* received) {
          // Busy for two connections, then free.
          if (client++ < 2) {
            Bytes refusal = telnet ? opening : Bytes();
            refusal.insert(refusal.end(), c.words, c.words + std::strlen(c.words));
            sendBytes(fd, refusal);
            readFor(fd, 20, received);
            return;
          }
          Bytes session;  // what the refused ones sent is not this session's
          if (telnet && !serveNegotiation(fd, &session)) return;
          readFor(fd, 300, &session);
        },
        AF_INET, 3);
    ASSERT_TRUE(server.ok());
    IoNetworkConnection connection;
    std::string err;
    const bool opened = openAt(&connection, server.url(c.scheme), &err);
    if (!c.triedAgain) server.stopAccepting();
    server.join();
    if (c.triedAgain) {
      EXPECT_TRUE(opened) << err;
      EXPECT_EQ(err, "");
      EXPECT_EQ(server.accepted(), 3);
      const uint8_t request[] = {'o', 'k'};
      EXPECT_EQ(connection.write(request, sizeof request), 2);
    } else {
      EXPECT_FALSE(opened);
      EXPECT_EQ(connection.openError(), EBUSY);
      EXPECT_EQ(server.accepted(), 1);
    }
    connection.close();
  }
}

// A line that stays in use is refused after the attempts the bound leaves
// room for, with the server's words and how many times they were said.
TEST_F(NetworkConnectionTest, LineThatStaysInUseIsRefusedAfterItsBound) {
  for (const char* scheme : {"rfc2217", "tcp"}) {
    SCOPED_TRACE(scheme);
    // Pauses of 25, 50 and 100 ms fit into 200 ms, the next one does not.
    IoNetworkConnection::setWaitsForTests(1000, 300, 100, 200);
    FakeServer server(
        [&](int fd, Bytes* received) {
          const std::string text = "Port's device already in use\r\n";
          sendBytes(fd, Bytes(text.begin(), text.end()));
          readFor(fd, 20, received);
        },
        AF_INET, 8);
    ASSERT_TRUE(server.ok());
    IoNetworkConnection connection;
    std::string err;
    EXPECT_FALSE(openAt(&connection, server.url(scheme), &err));
    server.stopAccepting();
    server.join();
    EXPECT_EQ(connection.openError(), EBUSY);
    EXPECT_FALSE(connection.isValid());
    EXPECT_GE(server.accepted(), 2);
    EXPECT_LE(server.accepted(), 4);
    EXPECT_EQ(countOf(err, "Error "), 1u) << "one notice for all the attempts: " << err;
    EXPECT_NE(err.find("Device or resource busy: the server closed the connection (\"Port's "
                       "device already in use\") at each of " +
                       std::to_string(server.accepted()) + " attempts."),
              std::string::npos)
        << err;
    EXPECT_TRUE(dataIn(server.received()).empty());
  }
}

// A listening socket on 127.0.0.1; *port gets its number.
int loopbackListener(uint16_t* port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return listener;
}

// Whether a TCP connection with local port `port` on 127.0.0.1 is still in
// the kernel's table (one that met a reset is gone from it).
bool connectionExists(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    if (line.find(std::string(": ") + wanted + " ") != std::string::npos) return true;
  }
  return false;
}

// A client in a process of its own, which the server stops while it sends
// its last words and resets the connection: when the client goes on, words
// and reset are both there, so its next send meets the reset before it has
// read the words. `body` returns what the parent gets from result().
class StoppableClient {
 public:
  explicit StoppableClient(const std::function<std::string()>& body) {
    if (::pipe(fds_) != 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds_[0]);
      const std::string text = body();
      ::write(fds_[1], text.data(), text.size());
      _exit(0);
    }
    ::close(fds_[1]);
  }
  ~StoppableClient() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  bool started() const { return pid_ > 0; }
  bool stop() {
    int status = 0;
    return ::kill(pid_, SIGSTOP) == 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ &&
           WIFSTOPPED(status);
  }
  void resume() { ::kill(pid_, SIGCONT); }
  std::string result() {
    std::string text;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(fds_[0], chunk, sizeof chunk)) > 0) text.append(chunk, chunk + got);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// Sends `last` to the stopped client, then resets the connection (SO_LINGER
// 0), and waits until the client's end has taken the reset.
void sayAndReset(int fd, const Bytes& last) {
  sockaddr_in peer = {};
  socklen_t length = sizeof peer;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
  sendBytes(fd, last);
  const linger now = {1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(fd);
  for (int i = 0; i < 200 && connectionExists(ntohs(peer.sin_port)); ++i) usleep(10000);
}

int acceptWithin(int listener, int ms) {
  pollfd wait = {listener, POLLIN, 0};
  return ::poll(&wait, 1, ms) == 1 ? ::accept(listener, nullptr, nullptr) : -1;
}

// A server that says why it refuses and resets the session before the
// client's next send: the send fails on the reset, and the words, not the
// reset, decide the diagnosis.
TEST_F(NetworkConnectionTest, ServersWordsBeforeAResetDecideTheRefusal) {
  const struct {
    const char* words;
    int error;
    const char* notice;
  } kCases[] = {
      {"\r\nDevice open failure: No such file or directory\r\n", ENODEV,
       "the server cannot open its serial device (\"Device open failure: No such file or "
       "directory\")."},
      {"\r\nPort already in use\r\n", EBUSY,
       "Device or resource busy: the server closed the connection (\"Port already in use\")."},
  };
  // Answers to the client's own requests only: nothing for it to answer, so
  // that the line settings are its next send.
  const Bytes answers = {0xFF, 253, 0, 0xFF, 251, 0, 0xFF, 253, 3, 0xFF, 251, 3, 0xFF, 253, 44};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.words);
    uint16_t port = 0;
    const int listener = loopbackListener(&port);
    ASSERT_NE(listener, -1);
    const std::string url = "rfc2217://127.0.0.1:" + std::to_string(port);
    StoppableClient client([&] {
      IoNetworkConnection connection;
      std::string err;
      const bool opened = openAt(&connection, url, &err);
      return std::to_string(opened) + " " + std::to_string(connection.openError()) + "\n" + err;
    });
    ASSERT_TRUE(client.started());
    const int fd = acceptWithin(listener, 5000);
    ASSERT_NE(fd, -1);
    Bytes received;
    const Bytes willComPort = {0xFF, 251, 44};
    for (int i = 0; i < 40 && std::search(received.begin(), received.end(), willComPort.begin(),
                                          willComPort.end()) == received.end();
         ++i) {
      readFor(fd, 50, &received);
    }
    ASSERT_TRUE(client.stop());
    Bytes last = answers;
    last.insert(last.end(), c.words, c.words + std::strlen(c.words));
    sayAndReset(fd, last);
    client.resume();
    const std::string result = client.result();
    ::close(listener);
    EXPECT_EQ(result.substr(0, result.find('\n')), "0 " + std::to_string(c.error)) << result;
    EXPECT_NE(result.find("Error configuring port " + url + ": " + c.notice), std::string::npos)
        << result;
  }
}

// The same in the middle of a run: a server that sends data and a Telnet
// request and resets before the answer can go. The data is read before the
// end of file.
TEST_F(NetworkConnectionTest, DataBeforeAResetIsReadBeforeTheEndOfFile) {
  uint16_t port = 0;
  const int listener = loopbackListener(&port);
  ASSERT_NE(listener, -1);
  const std::string url = "rfc2217://127.0.0.1:" + std::to_string(port);
  StoppableClient client([&] {
    IoNetworkConnection connection;
    std::string err;
    if (!openAt(&connection, url, &err)) return std::string("not opened");
    uint8_t got[16] = {};
    ssize_t first = 0, second = 0;
    captureOutput([&] {
      first = connection.read(got, 10, 2000);
      second = connection.read(got + 8, 4, 2000);
    });
    return std::to_string(first) + " " +
           std::string(reinterpret_cast<char*>(got), first > 0 ? static_cast<size_t>(first) : 0) +
           " " + std::to_string(second) + " eof " + std::to_string(connection.isEof());
  });
  ASSERT_TRUE(client.started());
  const int fd = acceptWithin(listener, 5000);
  ASSERT_NE(fd, -1);
  Bytes received;
  ASSERT_TRUE(serveNegotiation(fd, &received));
  readFor(fd, 100, &received);  // the client waits for data now
  ASSERT_TRUE(client.stop());
  sayAndReset(fd, {'a', 'b', 'c', 0xFF, 253, 1});  // and DO ECHO, to be refused
  client.resume();
  EXPECT_EQ(client.result(), "3 abc 0 eof 1");
  ::close(listener);
}

}  // namespace
