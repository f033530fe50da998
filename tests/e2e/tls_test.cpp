// Network ports inside TLS, end to end: the real boardctl binary reaches a
// boardsim board through ser2net's ssl accepters, with keys and certificates
// made for each test (tests/support/make_test_certs.sh). What holds for the
// plain ports holds inside TLS too (network_test.cpp runs its cases over
// both TLS ports); this file holds what is TLS's own: what the run files of
// the session, and every way a station can fail its verification or refuse
// this client, each a port that cannot be opened, with its hint, before a
// byte of the board's protocol is sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "network_fixture.h"
#include "support/json_lines.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

class TlsTest : public testing::Test {
 protected:
  void SetUp() override {
    certs_ = dir_.path("certs");
    const std::string error = makeTestCerts(certs_);
    ASSERT_EQ(error, "") << error;
  }

  // A folder of its own for each case.
  std::string caseDir(const std::string& name) const {
    const std::string dir = dir_.path(name);
    mkdir(dir.c_str(), 0755);
    return dir;
  }

  // boardctl on `url`, with `env` (NAME=VALUE) in its environment.
  static ProcessResult boardctl(const std::vector<std::string>& env, const std::string& url,
                                const std::vector<std::string>& args, int timeLimitMs = 60000) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {kBoardctl, "-c", url});
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, "", timeLimitMs);
  }

  std::string cert(const std::string& file) const { return certs_ + "/" + file; }
  std::string ca() const { return "BOARDCTL_TLS_CA=" + cert("ca.pem"); }

  // The SHA-256 of a certificate's DER bytes, as openssl computes it.
  std::string fingerprintOf(const std::string& pem) const {
    const ProcessResult r = runProcess(
        {"/bin/sh", "-c", "openssl x509 -in '" + pem + "' -outform DER | sha256sum | cut -c1-64"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return r.out.substr(0, 64);
  }
  // The same in the form openssl prints with -fingerprint: "AB:CD:...".
  std::string opensslFingerprintOf(const std::string& pem) const {
    const ProcessResult r = runProcess(
        {findProgram("openssl"), "x509", "-in", pem, "-noout", "-fingerprint", "-sha256"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return r.out.substr(r.out.find('=') + 1, 95);
  }

  TempDir dir_{"boardctl-tls"};
  std::string certs_;
};

// Runs each of `count` cases on a thread of its own, all at once.
void inParallel(size_t count, const std::function<void(size_t)>& body) {
  std::vector<std::future<void>> cases;
  for (size_t i = 0; i < count; ++i) {
    cases.push_back(std::async(std::launch::async, [&body, i] { body(i); }));
  }
  for (auto& c : cases) c.get();
}

// A run through the reboot files the session it set up: the version, the
// cipher and the server certificate's SHA-256 on the open's record line and
// on the trace's open line. The session is held through the reboot (one
// handshake), and the trace shows the board's protocol inside TLS.
TEST_F(TlsTest, RecordAndTraceNameTheSessionAndTheDataInsideIt) {
  ServedBoard board(Server::kSer2netRfc2217Tls, caseDir("board"));
  board.setCertificateDir(certs_);
  SimOptions options;
  options.awayMs = 1000;
  ASSERT_EQ(board.start(options), "");
  const Bytes data = patternBytes(3000, 7);
  const std::string in = board.dir() + "/in.bin";
  ASSERT_TRUE(writeFile(in, data));
  const std::string record = board.dir() + "/record.jsonl";
  const std::string trace = board.dir() + "/trace.log";
  const ProcessResult r = boardctl({ca(), "BOARDCTL_RECORD=" + record, "BOARDCTL_TRACE=" + trace},
                                   board.url(), {"-w", "400", "-1", in});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err << board.serverLog();
  EXPECT_NE(r.out.find("Rebooted."), std::string::npos) << r.out;
  EXPECT_EQ(board.sim().readDataFlash(0x400, data.size()), data);

  const std::string sha256 = fingerprintOf(cert("server.pem"));
  ASSERT_EQ(sha256.size(), 64u);
  const JsonLines lines = readJsonLines(record);
  int filed = 0;
  for (const JsonObject& line : lines.lines) {
    if (line.count("tls") == 0) continue;
    ++filed;
    EXPECT_EQ(line.at("name"), jsonText("opening the port"));
    const std::string& tls = line.at("tls");
    EXPECT_TRUE(tls.find("\"version\":\"TLS1.3\"") != std::string::npos ||
                tls.find("\"version\":\"TLS1.2\"") != std::string::npos)
        << tls;
    EXPECT_NE(tls.find("\"server_sha256\":\"" + sha256 + "\""), std::string::npos) << tls;
    EXPECT_NE(tls.find("\"cipher\":\""), std::string::npos) << tls;
  }
  EXPECT_EQ(filed, 1) << "one handshake, filed once: the session is held through the reboot";

  const std::string traced = readText(trace);
  EXPECT_NE(traced.find("-- open " + board.url() + ": TLS1."), std::string::npos) << traced;
  EXPECT_NE(traced.find("server certificate sha256 " + sha256), std::string::npos) << traced;
  // The requests as the board reads them: the reboot, then the write's blocks.
  EXPECT_NE(traced.find(" | reboot"), std::string::npos) << traced;
  EXPECT_NE(traced.find(" TX 02 "), std::string::npos) << traced;
  // Opened, held through the reboot, opened again: one handshake traced.
  EXPECT_EQ(countOf(traced, "-- open " + board.url()), 2u) << traced;
  EXPECT_EQ(countOf(traced, "server certificate sha256 "), 1u) << traced;
}

// Stations that admit a client by its certificate, a certificate pinned
// instead of an authority, and a station reached by its DNS name.
TEST_F(TlsTest, AdmittedClientsPinnedCertificatesAndNamesRunByteForByte) {
  const std::string pin = "BOARDCTL_TLS_PIN=" + opensslFingerprintOf(cert("server.pem"));
  const std::string clientCert = "BOARDCTL_TLS_CERT=" + cert("client.pem");
  const std::string clientKey = "BOARDCTL_TLS_KEY=" + cert("client.key");
  const struct Case {
    const char* name;
    Server server;
    bool raw;
    const char* host;
    std::vector<std::string> env;
  } kCases[] = {
      {"client certificate, rfc2217+tls",
       Server::kSer2netRfc2217TlsClientAuth,
       false,
       "127.0.0.1",
       {ca(), clientCert, clientKey}},
      {"client certificate, tcp+tls",
       Server::kSer2netRfc2217TlsClientAuth,
       true,
       "127.0.0.1",
       {ca(), clientCert, clientKey}},
      {"pinned, no authority", Server::kSer2netRawTls, true, "127.0.0.1", {pin}},
      {"by its DNS name", Server::kSer2netRfc2217Tls, false, "localhost", {ca()}},
  };
  inParallel(std::size(kCases), [&](size_t i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    ServedBoard board(c.server, caseDir("ok" + std::to_string(i)));
    board.setCertificateDir(certs_);
    const std::string error = board.start();
    if (!error.empty()) {
      ADD_FAILURE() << error;
      return;
    }
    const Bytes contents = patternBytes(4000, 11 + static_cast<uint32_t>(i));
    EXPECT_TRUE(board.sim().writeDataFlash(0x2000, contents));
    const std::string url = c.raw ? board.tlsRawUrl(c.host) : board.tlsRfc2217Url(c.host);
    const std::string out = board.dir() + "/out.bin";
    const ProcessResult r = boardctl(c.env, url, {"-n", "-r", "2000", "4000", out});
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err << board.serverLog();
    EXPECT_EQ(readBytes(out), contents);
  });
}

// Every way a TLS port fails is a port that cannot be opened: the notice
// says what was found, one hint says what to change, the status is 255, and
// nothing of the board's protocol reaches the board.
TEST_F(TlsTest, EachFailureIsAPortThatCannotBeOpenedWithItsOwnHint) {
  // A client key any user may read, for the key check.
  const std::string openKey = cert("open.key");
  ASSERT_EQ(runProcess({"/bin/cp", cert("client.key"), openKey}).exitStatus, 0);
  ASSERT_EQ(chmod(openKey.c_str(), 0644), 0);
  const std::string otherPin =
      "BOARDCTL_TLS_PIN=sha256:" + fingerprintOf(cert("server-other-ca.pem"));

  enum class Door { kTlsRfc2217, kTlsRaw, kPlainRfc2217, kPlainRaw };
  const struct Case {
    const char* name;
    Server server;
    const char* serverCert;
    Door door;
    std::vector<std::string> env;
    std::string notice;    // a part of the notice "Error opening port URL : ..."
    std::string hint;      // a part of the one hint line
    bool boardHearsNoise;  // a TLS hello that reached a plain port's line
  } kCases[] = {
      {"an authority not trusted",
       Server::kSer2netRfc2217Tls,
       "server-other-ca",
       Door::kTlsRfc2217,
       {ca()},
       "the server's certificate (for 127.0.0.1, localhost) is signed by an authority not "
       "trusted here (CN=",
       "name its CA certificate in BOARDCTL_TLS_CA",
       false},
      {"the system's authorities only",
       Server::kSer2netRawTls,
       "server",
       Door::kTlsRaw,
       {},
       "is signed by an authority not trusted here",
       "BOARDCTL_TLS_CA",
       false},
      {"a certificate for another name",
       Server::kSer2netRawTls,
       "server-other-name",
       Door::kTlsRaw,
       {ca()},
       "the server's certificate is for other.example, not 127.0.0.1",
       "give it a certificate for 127.0.0.1",
       false},
      {"an expired certificate",
       Server::kSer2netRfc2217Tls,
       "server-expired",
       Door::kTlsRfc2217,
       {ca()},
       "the server's certificate expired on 2020-01-02",
       "valid now",
       false},
      {"a certificate not valid yet",
       Server::kSer2netRfc2217Tls,
       "server-future",
       Door::kTlsRfc2217,
       {ca()},
       "the server's certificate is not valid before 2045-01-01",
       "this host's clock",
       false},
      {"a pin of another certificate",
       Server::kSer2netRawTls,
       "server",
       Door::kTlsRaw,
       {otherPin},
       "is none of those pinned",
       "compare the fingerprint",
       false},
      {"no client certificate",
       Server::kSer2netRfc2217TlsClientAuth,
       "server",
       Door::kTlsRfc2217,
       {ca()},
       "the server asked for a client certificate, none is set, and it closed the connection",
       "set BOARDCTL_TLS_CERT and BOARDCTL_TLS_KEY",
       false},
      {"no client certificate, raw",
       Server::kSer2netRfc2217TlsClientAuth,
       "server",
       Door::kTlsRaw,
       {ca()},
       "the server asked for a client certificate, none is set",
       "set BOARDCTL_TLS_CERT",
       false},
      {"a client certificate not allowed",
       Server::kSer2netRfc2217TlsClientAuth,
       "server",
       Door::kTlsRfc2217,
       {ca(), "BOARDCTL_TLS_CERT=" + cert("client-other.pem"),
        "BOARDCTL_TLS_KEY=" + cert("client-other.key")},
       "it refuses the client certificate " + cert("client-other.pem"),
       "allowed_certs",
       false},
      {"a client key others may read",
       Server::kSer2netRfc2217TlsClientAuth,
       "server",
       Door::kTlsRfc2217,
       {ca(), "BOARDCTL_TLS_CERT=" + cert("client.pem"), "BOARDCTL_TLS_KEY=" + openKey},
       "BOARDCTL_TLS_KEY: " + openKey + " may be read by others (mode 0644)",
       "chmod 600",
       false},
      {"a TLS URL on a plain RFC 2217 port",
       Server::kSer2netRfc2217,
       "server",
       Door::kTlsRfc2217,
       {ca()},
       "the server speaks Telnet without TLS",
       "a plain port is named rfc2217://",
       true},
      {"a TLS URL on a plain raw port",
       Server::kSer2netRaw,
       "server",
       Door::kTlsRaw,
       {ca()},
       "no TLS answer within 3000 ms",
       "a plain port is named tcp://",
       true},
      {"a plain URL on a TLS RFC 2217 port",
       Server::kSer2netRfc2217Tls,
       "server",
       Door::kPlainRfc2217,
       {ca()},
       "the server closed the connection without a word on the Telnet opening",
       "as a TLS port does for a plain client: if it is one, name it rfc2217+tls://",
       false},
  };
  inParallel(std::size(kCases), [&](size_t i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    ServedBoard board(c.server, caseDir("case" + std::to_string(i)));
    board.setCertificateDir(certs_);
    board.setServerCertificate(c.serverCert);
    const std::string error = board.start();
    if (!error.empty()) {
      ADD_FAILURE() << error;
      return;
    }
    // A plain server's ports have TLS names too: its URL with +tls.
    const auto tlsOf = [](const std::string& url) {
      return url.substr(0, url.find("://")) + "+tls" + url.substr(url.find("://"));
    };
    std::string url;
    switch (c.door) {
      case Door::kTlsRfc2217:
        url = servesTls(c.server) ? board.tlsRfc2217Url() : tlsOf(board.plainRfc2217Url());
        break;
      case Door::kTlsRaw:
        url = servesTls(c.server) ? board.tlsRawUrl() : tlsOf(board.plainRawUrl());
        break;
      case Door::kPlainRfc2217:
        url = "rfc2217" + board.tlsRfc2217Url().substr(board.tlsRfc2217Url().find("://"));
        break;
      case Door::kPlainRaw:
        url = "tcp" + board.tlsRawUrl().substr(board.tlsRawUrl().find("://"));
        break;
    }
    const std::string in = board.dir() + "/in.bin";
    EXPECT_TRUE(writeFile(in, patternBytes(300, 23)));
    const ProcessResult r = boardctl(c.env, url, {"-n", "-w", "400", "-1", in}, 20000);
    EXPECT_EQ(r.exitStatus, 255) << r.out << r.err << board.serverLog();
    const std::string refusal = "***ERROR: Could not open serial port " + url + "\n";
    EXPECT_TRUE(r.out.size() >= refusal.size() &&
                r.out.compare(r.out.size() - refusal.size(), refusal.size(), refusal) == 0)
        << r.out;
    const size_t notice = r.err.find("Error opening port " + url + " : ");
    EXPECT_NE(notice, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.notice, notice), std::string::npos) << r.err;
    EXPECT_EQ(countOf(r.err, "\nhint: "), 1u) << r.err;
    EXPECT_NE(r.err.find(c.hint), std::string::npos) << r.err;
    board.sim().stop();
    const BoardRecord seen = board.sim().record();
    EXPECT_EQ(seen.requests, 0u) << "the board's protocol reached the board";
    if (!c.boardHearsNoise) {
      EXPECT_EQ(seen.garbageBytes, 0u);
    }
  });
}

// A TLS variable that names a file of the other kind (openssl's own PEM
// files, swapped as a user swaps them) is a port that cannot be opened,
// named as such before anything is connected: the port given is a socket of
// the test's own that no connection may reach.
TEST_F(TlsTest, AFileOfTheOtherKindIsNamedBeforeAnythingIsConnected) {
  // The client's certificate copied and made its owner's alone, as a user
  // does who named it as the key and was told it may be read by others.
  const std::string certAsKey = cert("cert-as.key");
  ASSERT_EQ(runProcess({"/bin/cp", cert("client.pem"), certAsKey}).exitStatus, 0);
  ASSERT_EQ(chmod(certAsKey.c_str(), 0600), 0);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string where = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  const struct {
    const char* name;
    const char* scheme;
    std::vector<std::string> env;
    std::string notice;
  } kCases[] = {
      {"the client's certificate and key swapped",
       "rfc2217+tls://",
       {ca(), "BOARDCTL_TLS_CERT=" + cert("client.key"), "BOARDCTL_TLS_KEY=" + cert("client.pem")},
       "BOARDCTL_TLS_CERT and BOARDCTL_TLS_KEY are the wrong way round: BOARDCTL_TLS_CERT names "
       "a private key (" +
           cert("client.key") + "), BOARDCTL_TLS_KEY a certificate (" + cert("client.pem") + ")"},
      {"a certificate as the key, its owner's alone",
       "tcp+tls://",
       {ca(), "BOARDCTL_TLS_CERT=" + cert("client.pem"), "BOARDCTL_TLS_KEY=" + certAsKey},
       "BOARDCTL_TLS_KEY: " + certAsKey + " holds a certificate, not a private key"},
      {"the key as the certificate",
       "rfc2217+tls://",
       {ca(), "BOARDCTL_TLS_CERT=" + cert("client.key"), "BOARDCTL_TLS_KEY=" + cert("client.key")},
       "BOARDCTL_TLS_CERT: " + cert("client.key") + " holds a private key, not a certificate"},
      {"a key as the CA certificates",
       "tcp+tls://",
       {"BOARDCTL_TLS_CA=" + cert("ca.key")},
       "BOARDCTL_TLS_CA: " + cert("ca.key") + " holds a private key, not CA certificates"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string url = c.scheme + where;
    const ProcessResult r = boardctl(c.env, url, {"-n", "-q", "WAIT 0"}, 20000);
    EXPECT_EQ(r.exitStatus, 255) << r.out << r.err;
    EXPECT_NE(r.out.find("***ERROR: Could not open serial port " + url + "\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("Error opening port " + url + " : " + c.notice + "."), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\nhint: BOARDCTL_TLS_CA names a PEM file of CA certificates"),
              std::string::npos)
        << r.err;
    const int reached = accept(listener, nullptr, nullptr);
    if (reached >= 0) close(reached);
    EXPECT_LT(reached, 0) << "the run connected to " << where;
  }
  close(listener);
}

// A plain raw URL on a TLS port cannot be told at the open (a raw port says
// nothing either, and nothing may be sent to find out): the server drops
// the first request and hangs up, the run ends as a line that hung up, and
// the hint names the TLS URL. Nothing reaches the board.
TEST_F(TlsTest, PlainRawUrlOnATlsPortEndsAtTheFirstRequestNamingTheTlsUrl) {
  ServedBoard board(Server::kSer2netRawTls, caseDir("board"));
  board.setCertificateDir(certs_);
  ASSERT_EQ(board.start(), "");
  const std::string url = "tcp" + board.tlsRawUrl().substr(board.tlsRawUrl().find("://"));
  const std::string out = board.dir() + "/out.bin";
  const ProcessResult r = boardctl({}, url, {"-n", "-r", "0", "264", out}, 20000);
  EXPECT_EQ(r.exitStatus, 7) << r.out << r.err << board.serverLog();
  EXPECT_NE(r.err.find("hint: 127.0.0.1:" + std::to_string(board.port()) +
                       " closed the connection without a word, as a TLS port does for a plain "
                       "client: if it is one, name it " +
                       board.tlsRawUrl()),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(readBytes(out).empty());
  board.sim().stop();
  EXPECT_EQ(board.sim().record().requests, 0u);
}

}  // namespace
}  // namespace e2e
