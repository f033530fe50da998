// The RFC 2217 session of a network port, and what a server says first.
//
// A device server admits one client per port. ser2net accepts a second one,
// sends it "Port already in use" (after its own Telnet requests on an
// rfc2217 port) and hangs up; a station whose own serial device cannot be
// opened says so the same way. So a connection the server closes while the
// open still waits for it is a refused port, refused before any byte of the
// board's protocol goes out; on a raw port, the open waits a moment (a few
// round trips) for that to happen.
//
// A server may also hang up while the open still sends (the next Telnet
// answer, the next line setting): the send then fails on its reset before
// the words that came with the close are read. They are read then, and they
// decide, whichever call met the close.
//
// ser2net keeps one client to a line, through whichever of its ports the
// line has: a client of another port is told "Port's device already in use".
// It lets go of the line a moment after its client leaves, so the run that
// follows another on the line's other port is told so too; the open tries
// again for a moment before it believes it.
//
// That moment also tells the wrong door: a Telnet server opens with its
// option requests, which a raw connection would hand to the board as data
// and the board's answers would come back garbled. A tcp:// port that opens
// with Telnet is refused before anything is sent.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "io/ioNetworkConnect.h"
#include "io/ioNetworkConnection.h"
#include "io/ioUtils.h"
#include "text/big_endian.h"

namespace {

constexpr const char* kOpenModule = "ioSerialConnectionLinux";
constexpr const char* kOpenLevel = "ERROR  ";  // padded to the width of "WARNING"

int gAnswerWaitMs = IoNetworkConnection::kAnswerWaitMs;
int gRefusalWaitMs = IoNetworkConnection::kRefusalWaitMs;

using Clock = net::Clock;
using net::isHangup;
using net::msUntil;

// Names of the values a server may report, for the notices.
std::string parityWord(uint8_t value) {
  static const char* const kWords[] = {"?", "none", "odd", "even", "mark", "space"};
  return value < 6 ? kWords[value] : std::to_string(value);
}
std::string flowWord(uint8_t value) {
  switch (value) {
    case 1:
      return "none";
    case 2:
      return "XON/XOFF";
    case 3:
      return "hardware";
    default:
      return std::to_string(value);
  }
}

// Words of a server that cannot open its own serial device.
bool saysDeviceMissing(const std::string& words) {
  static const char* const kPhrases[] = {"open failure", "could not open", "no such device",
                                         "no such file"};
  for (const char* phrase : kPhrases) {
    if (strcasestr(words.c_str(), phrase) != nullptr) return true;
  }
  return false;
}

// Words of a server whose line is held through another of its ports (or
// was, a moment ago), as against "Port already in use" for this port.
bool saysLineInUse(const std::string& words) {
  return strcasestr(words.c_str(), "device already in use") != nullptr;
}

// True when `bytes` open as a Telnet command stream: IAC, then a
// negotiation verb or the start of a subnegotiation. *complete is false when
// too few bytes have come to tell.
bool opensWithTelnet(const std::vector<uint8_t>& bytes, bool* complete) {
  *complete = bytes.size() >= 2;
  if (bytes.empty() || bytes[0] != telnet::IAC) {
    *complete = !bytes.empty();
    return false;
  }
  return bytes.size() >= 2 && bytes[1] >= telnet::SB && bytes[1] <= telnet::DONT;
}

// The setting a server made instead of `value` (its `answer` to
// `command`), in words: "server set 9600 baud, not 38400".
std::string otherSetting(uint8_t command, const std::vector<uint8_t>& value,
                         std::vector<uint8_t> answer) {
  answer.resize(std::max(answer.size(), value.size()), 0);
  switch (command) {
    case telnet::CPO_SET_BAUDRATE: {
      // The value asked for is the descriptor's speed: -1 when undefined.
      return "server set " + std::to_string(bigEndian32(answer.data())) + " baud, not " +
             std::to_string(static_cast<int32_t>(bigEndian32(value.data())));
    }
    case telnet::CPO_SET_DATASIZE:
      return "server set " + std::to_string(answer[0]) + " data bits, not " +
             std::to_string(value[0]);
    case telnet::CPO_SET_PARITY:
      return "server set parity " + parityWord(answer[0]) + ", not " + parityWord(value[0]);
    case telnet::CPO_SET_STOPSIZE:
      return "server set " + std::string(answer[0] == 3 ? "1.5" : std::to_string(answer[0])) +
             " stop bits, not " + std::to_string(value[0]);
    default:
      return "server set flow control " + flowWord(answer[0]) + ", not " + flowWord(value[0]);
  }
}

}  // namespace

void IoNetworkConnection::setSessionWaitsForTests(int answerMs, int refusalMs) {
  gAnswerWaitMs = answerMs > 0 ? answerMs : IoNetworkConnection::kAnswerWaitMs;
  gRefusalWaitMs = refusalMs > 0 ? refusalMs : IoNetworkConnection::kRefusalWaitMs;
}

bool IoNetworkConnection::startSession() {
  if (address().kind == IoPortAddress::KIND_TCP) return awaitFirstWords();
  if (!negotiate()) return false;
  if (!configure()) {
    if (lineInUse_) {
      closeSocket();
      return false;
    }
    ioSetModule(kOpenModule);
    ioSetLevel(kOpenLevel);
    ioPostNotify("Error configuring port %s.", port());
    closeSocket();
    return false;
  }
  return true;
}

std::string IoNetworkConnection::serverWords() const {
  std::string words;
  for (size_t i = pendingStart_; i < pending_.size() && words.size() < 80; ++i) {
    const uint8_t c = pending_[i];
    if (c >= 0x20 && c < 0x7F) {
      words += static_cast<char>(c);
    } else if (!words.empty() && words.back() != ' ') {
      words += ' ';
    }
  }
  while (!words.empty() && words.back() == ' ') words.pop_back();
  return words;
}

std::string IoNetworkConnection::closedRefusal(int* error) {
  takeLastWords();
  const std::string words = serverWords();
  // Closed without a word: a TLS station refusing this client, or a TLS
  // port given a plain URL.
  if (words.empty() && tls_ != nullptr && tls_->askedForClientCertificate()) {
    *error = EACCES;
    if (tls_->sentClientCertificate().empty()) {
      tlsFailure_ = tls::Failure::kClientCertMissing;
      return "the server asked for a client certificate, none is set, and it closed the "
             "connection";
    }
    tlsFailure_ = tls::Failure::kClientCertRefused;
    return "the server closed the connection after the TLS handshake: it refuses the client "
           "certificate " +
           tls_->sentClientCertificate();
  }
  if (bytesFromServer_ == 0 && !address().tls && address().kind == IoPortAddress::KIND_RFC2217) {
    *error = ECONNABORTED;
    tlsFailure_ = tls::Failure::kPlainToTls;
    return "the server closed the connection without a word on the Telnet opening";
  }
  const std::string quoted = words.empty() ? "" : " (\"" + words + "\")";
  if (saysDeviceMissing(words)) {
    *error = ENODEV;
    return "the server cannot open its serial device" + quoted;
  }
  *error = EBUSY;
  std::string text =
      std::string(std::strerror(EBUSY)) + ": the server closed the connection" + quoted;
  if (saysLineInUse(words)) {
    lineInUse_ = mayRetryLine_;
    if (lineAttempts_ > 1) text += " at each of " + std::to_string(lineAttempts_) + " attempts";
  }
  return text;
}

bool IoNetworkConnection::failClosed() {
  int error = 0;
  const std::string text = closedRefusal(&error);
  if (lineInUse_) {
    closeSocket();
    return false;
  }
  return fail(error, text);
}

bool IoNetworkConnection::awaitFirstWords() {
  // ser2net writes its refusal, and a Telnet server its opening requests,
  // the moment it accepts (within 1 ms; sredird under socat about 12 ms
  // later, after its fork), so they are here within one round trip after
  // that; a few round trips more cover a slow server. The wait is paid by
  // every raw open, so it is kept to a few times what servers take.
  const int waitMs = std::min(gRefusalWaitMs, 60 + 4 * connectMs_);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    int error = 0;
    const Intake got = intake(msUntil(deadline), &error);
    bool told = false;
    if (opensWithTelnet(pending_, &told)) {
      return fail(EPROTONOSUPPORT,
                  "the server speaks Telnet, not raw TCP (an RFC 2217 port is named " +
                      address().urlAs(IoPortAddress::KIND_RFC2217, address().tls) + ")");
    }
    if (got == Intake::kSilence) return true;
    if (got == Intake::kFailed && !isHangup(error)) return fail(error, std::strerror(error));
    if (got != Intake::kBytes) break;
    // A board that talks on its own keeps the socket busy: still no refusal.
    if (told && Clock::now() >= deadline) return true;
    if (Clock::now() >= deadline + std::chrono::milliseconds(gRefusalWaitMs)) return true;
  }
  return failClosed();
}

bool IoNetworkConnection::sendPurge(uint8_t what) {
  std::vector<uint8_t> purge;
  telnet::comPortCommand(telnet::CPO_PURGE_DATA, {what}, &purge);
  int error = 0;
  if (sendAll(purge, &error)) return true;
  errno = error;
  return false;
}

bool IoNetworkConnection::negotiate() {
  int error = 0;
  if (!sendAll(codec_.start(), &error)) {
    return isHangup(error) ? failClosed() : fail(error, std::strerror(error));
  }
  const auto settled = [this] {
    using telnet::OptionState;
    const auto decided = [](OptionState state) { return state != OptionState::kRequested; };
    return decided(codec_.local(telnet::OPT_COM_PORT)) &&
           decided(codec_.local(telnet::OPT_BINARY)) && decided(codec_.remote(telnet::OPT_BINARY));
  };
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(gAnswerWaitMs);
  while (!settled()) {
    Intake got = intake(msUntil(deadline), &error);
    // Bytes that never settle it (a raw port's chatter) end the wait too.
    if (got == Intake::kBytes && !settled() && Clock::now() >= deadline) got = Intake::kSilence;
    if (got == Intake::kSilence) {
      return fail(EPROTO, "no answer to the Telnet negotiation within " +
                              std::to_string(gAnswerWaitMs) + " ms (a raw TCP port is named " +
                              IoPortAddress::schemeOf(IoPortAddress::KIND_TCP, address().tls) +
                              "://HOST:PORT)");
    }
    if (got == Intake::kClosed || (got == Intake::kFailed && isHangup(error))) {
      return failClosed();
    }
    if (got == Intake::kFailed) return fail(error, std::strerror(error));
  }
  if (codec_.local(telnet::OPT_COM_PORT) != telnet::OptionState::kOn) {
    return fail(EPROTO, "the server refuses the COM-PORT-OPTION (RFC 2217)");
  }
  if (codec_.local(telnet::OPT_BINARY) != telnet::OptionState::kOn ||
      codec_.remote(telnet::OPT_BINARY) != telnet::OptionState::kOn) {
    return fail(EPROTO, "the server refuses binary transmission");
  }
  return true;
}

bool IoNetworkConnection::setLine(uint8_t command, const std::vector<uint8_t>& value,
                                  std::string* why) {
  std::vector<uint8_t> request;
  telnet::comPortCommand(command, value, &request);
  int error = 0;
  // ser2net's refusal of a second client can come after its Telnet
  // opening, which may already have settled the negotiation: the close then
  // meets this send or the wait for its answer.
  const auto refused = [&] {
    int refusal = 0;
    *why = closedRefusal(&refusal);
    setOpenError(refusal);
    return false;
  };
  if (!sendAll(request, &error)) {
    if (isHangup(error)) return refused();
    *why = std::strerror(error);
    return false;
  }
  std::vector<uint8_t> answer;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(gAnswerWaitMs);
  while (!codec_.takeAnswer(command, &answer)) {
    Intake got = intake(msUntil(deadline), &error);
    if (got == Intake::kBytes && Clock::now() >= deadline) {
      if (codec_.takeAnswer(command, &answer)) break;
      got = Intake::kSilence;
    }
    if (got == Intake::kSilence) {
      *why = "no acknowledgement within " + std::to_string(gAnswerWaitMs) + " ms";
      return false;
    }
    if (got == Intake::kClosed || (got == Intake::kFailed && isHangup(error))) return refused();
    if (got == Intake::kFailed) {
      *why = std::strerror(error);
      return false;
    }
  }
  // Some servers append bytes to an answer (sredird sends a baud rate as 8
  // bytes); the value is in the first ones.
  if (answer.size() < value.size() || !std::equal(value.begin(), value.end(), answer.begin())) {
    *why = otherSetting(command, value, answer);
    setOpenError(EINVAL);
    return false;
  }
  return true;
}

bool IoNetworkConnection::configure() {
  if (!isValid()) return false;
  if (address().kind != IoPortAddress::KIND_RFC2217) return true;
  const uint32_t baud = static_cast<uint32_t>(speedToInt(speed()));
  const uint8_t parityValue = parity() == PARITY_ODD    ? 2
                              : parity() == PARITY_EVEN ? 3
                                                        : telnet::PARITY_NONE;
  // The order RFC 2217 recommends: an invalid combination never exists on
  // the server's port in between (even parity with 8 data bits, say).
  const struct {
    uint8_t command;
    std::vector<uint8_t> value;
  } kSteps[] = {
      {telnet::CPO_SET_BAUDRATE,
       {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
        static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)}},
      {telnet::CPO_SET_DATASIZE, {static_cast<uint8_t>(sizeToInt(size()))}},
      {telnet::CPO_SET_PARITY, {parityValue}},
      {telnet::CPO_SET_STOPSIZE, {static_cast<uint8_t>(stopBitsToInt(stopBits()))}},
      {telnet::CPO_SET_CONTROL, {telnet::CONTROL_NO_FLOW}},
  };
  for (const auto& step : kSteps) {
    std::string why;
    if (!setLine(step.command, step.value, &why)) {
      if (lineInUse_) return false;  // tried again: no notice
      if (openError() == 0) setOpenError(EPROTO);
      ioSetModule(kOpenModule);
      ioSetLevel(kOpenLevel);
      ioPostNotify("Error configuring port %s: %s.", port(), why.c_str());
      return false;
    }
  }
  return true;
}
