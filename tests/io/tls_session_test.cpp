// The verification of a station in the handshake: a session over a socket
// pair with a GnuTLS station of the test's own, presenting the certificates
// that make_test_certs.sh makes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "io/ioPortAddress.h"
#include "io/ioTls.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"
#include "text/hex_text.h"

namespace {

class TlsSessionTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("boardctl-tls-session");
    made_ = makeTestCertsIn(dir_->path("certs"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(made_, ""); }

  static std::string cert(const std::string& file) { return dir_->path("certs/" + file); }

  struct Outcome {
    bool started = false;
    std::string why;
    tls::Failure failure = tls::Failure::kNone;
    int error = 0;
  };

  // A session with the station of 127.0.0.1 presenting `stem`.pem.
  static Outcome startWith(const std::string& stem, const tls::Settings& settings) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::thread station([&] {
      TlsServer server(cert(stem + ".pem"), cert(stem + ".key"));
      server.handshake(fds[1]);
    });
    IoPortAddress address;
    std::string why;
    EXPECT_TRUE(IoPortAddress::parse("tcp+tls://127.0.0.1:2000", &address, &why)) << why;
    Outcome outcome;
    tls::Session session;
    outcome.started = session.start(fds[0], address, settings, 5000, &outcome.why, &outcome.failure,
                                    &outcome.error);
    ::shutdown(fds[0], SHUT_RDWR);  // a station still waiting ends its handshake
    station.join();
    ::close(fds[0]);
    ::close(fds[1]);
    return outcome;
  }

  static TempDir* dir_;
  static std::string made_;
};

TempDir* TlsSessionTest::dir_ = nullptr;
std::string TlsSessionTest::made_;

// A pin is the whole fingerprint: one that differs from the certificate's
// in any byte is another certificate's, however much of it agrees.
TEST_F(TlsSessionTest, APinMatchesOnlyTheWholeFingerprint) {
  const tls::Fingerprint own = certificateSha256(cert("server.pem"));
  ASSERT_NE(own, tls::Fingerprint{});
  const auto changed = [&own](size_t from, size_t to) {
    tls::Fingerprint pin = own;
    for (size_t i = from; i < to; ++i) pin[i] ^= 0x5A;
    return pin;
  };
  const struct {
    const char* name;
    std::vector<tls::Fingerprint> pins;
    bool started;
  } kCases[] = {
      {"its own", {own}, true},
      {"its first 8 bytes, others after", {changed(8, 32)}, false},
      {"all but its last byte", {changed(31, 32)}, false},
      {"all but its first byte", {changed(0, 1)}, false},
      {"another's, then its own", {changed(8, 32), own}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    tls::Settings settings;
    settings.pins = c.pins;
    const Outcome outcome = startWith("server", settings);
    EXPECT_EQ(outcome.started, c.started) << outcome.why;
    if (c.started) continue;
    EXPECT_EQ(outcome.failure, tls::Failure::kPinMismatch);
    EXPECT_EQ(outcome.error, EACCES);
    EXPECT_EQ(outcome.why, "the server's certificate (SHA-256 " + lowerHex(own.data(), own.size()) +
                               ") is none of those pinned");
  }
}

// A certificate from a trusted authority, for the right name and valid now,
// is still refused when its key is not for a TLS server.
TEST_F(TlsSessionTest, AServerCertificateMustBeForATlsServer) {
  const struct {
    const char* stem;
    bool started;
  } kCases[] = {
      {"server", true},
      {"server-client-only", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stem);
    tls::Settings settings;
    settings.caFile = cert("ca.pem");
    const Outcome outcome = startWith(c.stem, settings);
    EXPECT_EQ(outcome.started, c.started) << outcome.why;
    if (c.started) continue;
    EXPECT_EQ(outcome.failure, tls::Failure::kUntrusted);
    EXPECT_EQ(outcome.error, EACCES);
    EXPECT_EQ(outcome.why,
              "the server's certificate is not for a TLS server (its extended key usage lacks "
              "serverAuth)");
  }
}

// A server that does not answer in TLS is told by its first bytes, whether
// the handshake ends on them, on the server's close, or on its silence: a
// Telnet server opens with IAC.
TEST(TlsSessionFirstBytesTest, AServerThatDoesNotAnswerInTlsIsToldByItsFirstBytes) {
  const std::vector<uint8_t> kTelnetOpening = {0xFF, 251, 3, 0xFF, 253, 3,
                                               0xFF, 251, 1, 0xFF, 253, 44};
  const std::string kRefusal = "Port already in use\r\n";
  const struct {
    const char* name;
    std::vector<uint8_t> said;
    bool closes;
    std::string why;
  } kCases[] = {
      {"a Telnet opening", kTelnetOpening, false, "the server speaks Telnet without TLS"},
      {"a Telnet request, then the close",
       {0xFF, 251, 3},
       true,
       "the server speaks Telnet without TLS"},
      {"a Telnet request, then silence",
       {0xFF, 251, 3},
       false,
       "the server speaks Telnet without TLS"},
      {"words", std::vector<uint8_t>(kRefusal.begin(), kRefusal.end()), true,
       "the server does not answer in TLS"},
      {"two letters, then silence", {'P', 'o'}, false, "the server does not answer in TLS"},
      {"silence", {}, false, "no TLS answer within 200 ms"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    if (!c.said.empty()) {
      ASSERT_EQ(::send(fds[1], c.said.data(), c.said.size(), 0),
                static_cast<ssize_t>(c.said.size()));
    }
    if (c.closes) ::shutdown(fds[1], SHUT_WR);
    IoPortAddress address;
    std::string why;
    ASSERT_TRUE(IoPortAddress::parse("tcp+tls://127.0.0.1:2000", &address, &why)) << why;
    tls::Settings settings;
    settings.pins = {tls::Fingerprint{}};  // nothing is verified: no certificate comes
    tls::Session session;
    tls::Failure failure = tls::Failure::kNone;
    int error = 0;
    EXPECT_FALSE(session.start(fds[0], address, settings, 200, &why, &failure, &error));
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(failure, tls::Failure::kNotTls);
    EXPECT_EQ(error, EPROTO);
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

}  // namespace
