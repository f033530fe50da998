// Serial ports on the network. A device server (ser2net, sredird, a
// terminal server) keeps the serial line and relays its bytes over TCP; the
// board's protocol is stop-and-wait, so every request is a small segment
// that must leave at once: TCP_NODELAY, or Nagle's algorithm and the peer's
// delayed acknowledgements add up to 40 ms to each exchange.
//
// A device server admits one client per port. ser2net accepts a second one,
// sends it "Port already in use" (after its own Telnet requests on an
// rfc2217 port) and hangs up. So a connection the server closes while the
// open still waits for it is a busy port, refused before any byte of the
// board's protocol goes out; on a raw port, the open waits a moment (a few
// round trips) for that to happen.
//
// The read contract is the serial line's: a wait of `timeout` ms for each
// further byte of data. Telnet traffic (acknowledgements, the modem state
// notices sredird and ser2net send on their own) comes in between and must
// neither count as data nor end the wait early.
#include "io/ioNetworkConnection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "io/ioHandleLinux.h"
#include "io/ioPortLock.h"
#include "io/ioUtils.h"

namespace {

constexpr const char* kOpenModule = "ioSerialConnectionLinux";
constexpr const char* kOpenLevel = "ERROR  ";  // padded to the width of "WARNING"
constexpr const char* kTransferModule = "ioSerialConnection";
constexpr const char* kTransferLevel = "WARNING";
constexpr size_t kIntakeBytes = 4096;
constexpr int kMostFlushIntakes = 64;  // a port that never falls silent is not drained forever

int gConnectWaitMs = IoNetworkConnection::kConnectWaitMs;
int gAnswerWaitMs = IoNetworkConnection::kAnswerWaitMs;
int gRefusalWaitMs = IoNetworkConnection::kRefusalWaitMs;

void openNotice() {
  ioSetModule(kOpenModule);
  ioSetLevel(kOpenLevel);
}
void transferNotice() {
  ioSetModule(kTransferModule);
  ioSetLevel(kTransferLevel);
}

using Clock = std::chrono::steady_clock;

int msUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

struct Scheme {
  const char* prefix;
  IoNetworkConnection::Kind kind;
};
constexpr Scheme kSchemes[] = {
    {"rfc2217://", IoNetworkConnection::KIND_RFC2217},
    {"tcp://", IoNetworkConnection::KIND_TCP},
};

const Scheme* schemeOf(const char* name) {
  for (const Scheme& scheme : kSchemes) {
    if (strncasecmp(name, scheme.prefix, std::strlen(scheme.prefix)) == 0) return &scheme;
  }
  return nullptr;
}

// The errors that mean the server is gone: the line has hung up.
bool isHangup(int error) {
  return error == ECONNRESET || error == EPIPE || error == ETIMEDOUT || error == ENOTCONN;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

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

}  // namespace

IoSerialConnection* IoSerialConnection::forPort(const char* portName) {
  if (portName != nullptr && IoNetworkConnection::isNetworkPortName(portName)) {
    return new IoNetworkConnection();
  }
  return new IoSerialConnection();
}

std::string IoNetworkConnection::Address::key() const {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(kind == KIND_RFC2217 ? "rfc2217://" : "tcp://") + lower(shown) + ":" +
         std::to_string(port);
}

bool IoNetworkConnection::isNetworkPortName(const char* portName) {
  return schemeOf(portName) != nullptr;
}

bool IoNetworkConnection::parsePortName(const char* portName, Address* address, std::string* why) {
  const Scheme* scheme = schemeOf(portName);
  if (scheme == nullptr) {
    *why = "not a network port name";
    return false;
  }
  const std::string rest = portName + std::strlen(scheme->prefix);
  std::string host;
  size_t colon;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) {
      *why = "no ']' after the IPv6 address";
      return false;
    }
    host = rest.substr(1, close - 1);
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
      *why = "\"" + host + "\" is no IPv6 address";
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
    host = rest.substr(0, colon);
    if (rest.find(':', colon + 1) != std::string::npos) {
      *why = "an IPv6 address goes in brackets, as in [::1]:2000";
      return false;
    }
    if (host.empty()) {
      *why = "no host before :PORT";
      return false;
    }
    // Letters, digits, '-', '.' and '_' make every host name and IPv4
    // address; anything else (a path, user@, a space) is refused.
    for (const char c : host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') {
        *why = "\"" + host + "\" is no host name";
        return false;
      }
    }
  }
  const std::string digits = rest.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    *why = "port \"" + digits + "\" is not a number from 1 to 65535";
    return false;
  }
  const unsigned long number = std::stoul(digits);
  if (number < 1 || number > 65535) {
    *why = "port \"" + digits + "\" is not a number from 1 to 65535";
    return false;
  }
  address->kind = scheme->kind;
  address->host = host;
  address->port = static_cast<uint16_t>(number);
  return true;
}

void IoNetworkConnection::setWaitsForTests(int connectMs, int answerMs, int refusalMs) {
  gConnectWaitMs = connectMs > 0 ? connectMs : kConnectWaitMs;
  gAnswerWaitMs = answerMs > 0 ? answerMs : kAnswerWaitMs;
  gRefusalWaitMs = refusalMs > 0 ? refusalMs : kRefusalWaitMs;
}

IoNetworkConnection::IoNetworkConnection() = default;

IoNetworkConnection::~IoNetworkConnection() { IoNetworkConnection::close(); }

int IoNetworkConnection::socketFd() const {
  return static_cast<const IoHandleLinux&>(handle()).Id();
}

bool IoNetworkConnection::fail(int error, const std::string& text) {
  openError_ = error;
  openNotice();
  ioPostNotify("Error opening port %s : %s.", port(), text.c_str());
  IoSerialConnection::close();
  return false;
}

void IoNetworkConnection::close() {
  IoSerialConnection::close();
  codec_ = telnet::Codec();
  pending_.clear();
  pendingStart_ = 0;
  peerClosed_ = false;
  peerError_ = 0;
}

bool IoNetworkConnection::open() {
  close();
  openError_ = 0;
  if (port()[0] == '\0') {
    openNotice();
    ioPostNotify("Invalid port name.");
    return false;
  }
  std::printf("Opening port %s.\r\n", port());
  std::string why;
  if (!parsePortName(port(), &address_, &why)) {
    return fail(EINVAL, why + " (a network port is rfc2217://HOST:PORT or tcp://HOST:PORT)");
  }
  std::shared_ptr<IoPortLock> lock;
  const std::string key = address_.key();
  if (keptLock_ != nullptr && keptLock_->canonicalPath() == key) {
    lock = keptLock_;
  } else {
    int error = 0;
    lock = IoPortLock::acquire(key, &error);
    if (error == EBUSY) return fail(EBUSY, std::strerror(EBUSY));
  }
  if (!connectSocket()) return false;
  portLock_ = std::move(lock);
  isEof_ = false;
  lastError_ = 0;
  if (address_.kind == KIND_TCP) return awaitRefusal();
  if (!negotiate()) return false;
  if (!configure()) {
    openNotice();
    ioPostNotify("Error configuring port %s.", port());
    IoSerialConnection::close();
    return false;
  }
  return true;
}

bool IoNetworkConnection::connectSocket() {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(address_.port);
  const int resolved = ::getaddrinfo(address_.host.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0) {
    const int error = resolved == EAI_AGAIN                  ? EAGAIN
                      : resolved == EAI_SYSTEM && errno != 0 ? errno
                                                             : ENXIO;
    return fail(error, "host " + address_.host + " not found (" + ::gai_strerror(resolved) + ")");
  }
  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = started + std::chrono::milliseconds(gConnectWaitMs);
  int error = ETIMEDOUT;
  int fd = -1;
  for (const addrinfo* at = found; at != nullptr && fd == -1; at = at->ai_next) {
    const int candidate =
        ::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
    if (candidate == -1) {
      error = errno;
      continue;
    }
    int result = ::connect(candidate, at->ai_addr, at->ai_addrlen);
    if (result == -1 && errno == EINPROGRESS) {
      pollfd wait = {candidate, POLLOUT, 0};
      int ready;
      do {
        ready = ::poll(&wait, 1, msUntil(deadline));
      } while (ready == -1 && errno == EINTR);
      if (ready == 0) {
        error = ETIMEDOUT;
      } else {
        socklen_t length = sizeof error;
        if (ready == -1) {
          error = errno;
        } else if (::getsockopt(candidate, SOL_SOCKET, SO_ERROR, &error, &length) == -1) {
          error = errno;
        }
        result = error == 0 ? 0 : -1;
      }
    } else if (result == -1) {
      error = errno;
    }
    if (result == 0) {
      fd = candidate;
    } else {
      ::close(candidate);
      if (msUntil(deadline) == 0) break;
    }
  }
  ::freeaddrinfo(found);
  if (fd == -1) {
    if (error == ETIMEDOUT) {
      return fail(ETIMEDOUT, std::string(std::strerror(ETIMEDOUT)) + " (no answer from " +
                                 address_.host + " within " + std::to_string(gConnectWaitMs) +
                                 " ms)");
    }
    return fail(error, std::strerror(error));
  }
  connectMs_ = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (isBlocking()) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  setHandle(IoHandleLinux::create(fd));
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

std::string IoNetworkConnection::busyText() const {
  const std::string words = serverWords();
  return std::string(std::strerror(EBUSY)) + ": the server closed the connection" +
         (words.empty() ? "" : " (\"" + words + "\")");
}

bool IoNetworkConnection::awaitRefusal() {
  // ser2net writes its refusal the moment it accepts, so it is here about
  // one round trip after the connect; a few round trips more cover a slow
  // server.
  const int waitMs = std::min(gRefusalWaitMs, 50 + 4 * connectMs_);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    int error = 0;
    const Intake got = intake(msUntil(deadline), &error);
    if (got == Intake::kSilence) return true;
    if (got == Intake::kFailed && !isHangup(error)) return fail(error, std::strerror(error));
    if (got != Intake::kBytes) break;
    // A board that talks on its own keeps the socket busy: still no refusal.
    if (Clock::now() >= deadline) return true;
  }
  return fail(EBUSY, busyText());
}

bool IoNetworkConnection::negotiate() {
  int error = 0;
  if (!sendAll(codec_.start(), &error)) return fail(error, std::strerror(error));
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
                              std::to_string(gAnswerWaitMs) +
                              " ms (a raw TCP port is named tcp://HOST:PORT)");
    }
    if (got == Intake::kClosed || (got == Intake::kFailed && isHangup(error))) {
      return fail(EBUSY, busyText());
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
  if (!sendAll(request, &error)) {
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
    if (got == Intake::kClosed || (got == Intake::kFailed && isHangup(error))) {
      // ser2net's refusal of a second client can come after its Telnet
      // opening, which may already have settled the negotiation.
      *why = busyText();
      openError_ = EBUSY;
      return false;
    }
    if (got == Intake::kFailed) {
      *why = std::strerror(error);
      return false;
    }
  }
  // Some servers append bytes to an answer (sredird sends a baud rate as 8
  // bytes); the value is in the first ones.
  if (answer.size() < value.size() || !std::equal(value.begin(), value.end(), answer.begin())) {
    answer.resize(std::max(answer.size(), value.size()), 0);
    switch (command) {
      case telnet::CPO_SET_BAUDRATE: {
        const uint32_t baud = (uint32_t{answer[0]} << 24) | (uint32_t{answer[1]} << 16) |
                              (uint32_t{answer[2]} << 8) | answer[3];
        *why = "server set " + std::to_string(baud) + " baud, not " +
               std::to_string(speedToInt(speed()));
        break;
      }
      case telnet::CPO_SET_DATASIZE:
        *why = "server set " + std::to_string(answer[0]) + " data bits, not " +
               std::to_string(value[0]);
        break;
      case telnet::CPO_SET_PARITY:
        *why = "server set parity " + parityWord(answer[0]) + ", not " + parityWord(value[0]);
        break;
      case telnet::CPO_SET_STOPSIZE:
        *why = "server set " + std::string(answer[0] == 3 ? "1.5" : std::to_string(answer[0])) +
               " stop bits, not " + std::to_string(value[0]);
        break;
      default:
        *why = "server set flow control " + flowWord(answer[0]) + ", not " + flowWord(value[0]);
        break;
    }
    openError_ = EINVAL;
    return false;
  }
  return true;
}

bool IoNetworkConnection::configure() {
  if (!isValid()) return false;
  if (address_.kind != KIND_RFC2217) return true;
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
      if (openError_ == 0) openError_ = EPROTO;
      openNotice();
      ioPostNotify("Error configuring port %s: %s.", port(), why.c_str());
      return false;
    }
  }
  return true;
}

IoNetworkConnection::Intake IoNetworkConnection::intake(int waitMs, int* error) {
  if (peerClosed_) return Intake::kClosed;
  const int ready = poll(waitMs);
  if (ready == -1) {
    *error = errno;
    return Intake::kFailed;
  }
  if (ready == 0) return Intake::kSilence;
  uint8_t raw[kIntakeBytes];
  ssize_t got;
  do {
    got = ::recv(socketFd(), raw, sizeof raw, MSG_DONTWAIT);
  } while (got == -1 && errno == EINTR);
  if (got == -1) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Intake::kBytes;  // nothing after all
    *error = errno;
    if (isHangup(*error)) {
      peerClosed_ = true;
      peerError_ = *error;
    }
    return Intake::kFailed;
  }
  if (got == 0) {
    peerClosed_ = true;
    return Intake::kClosed;
  }
  if (pendingStart_ == pending_.size()) {
    pending_.clear();
    pendingStart_ = 0;
  }
  if (address_.kind != KIND_RFC2217) {
    pending_.insert(pending_.end(), raw, raw + got);
    return Intake::kBytes;
  }
  std::vector<uint8_t> replies;
  codec_.receive(raw, static_cast<size_t>(got), &pending_, &replies);
  if (!replies.empty()) {
    int sendError = 0;
    if (!sendAll(replies, &sendError)) {
      *error = sendError;
      return Intake::kFailed;
    }
  }
  return Intake::kBytes;
}

bool IoNetworkConnection::sendAll(const std::vector<uint8_t>& bytes, int* error) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t put = ::send(socketFd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (put == -1) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A port opened without blocking: wait until the socket takes more.
        pollfd wait = {socketFd(), POLLOUT, 0};
        ::poll(&wait, 1, -1);
        continue;
      }
      *error = errno;
      return false;
    }
    sent += static_cast<size_t>(put);
  }
  return true;
}

ssize_t IoNetworkConnection::read(void* buffer, size_t nbytes, int timeout) {
  lastError_ = 0;
  if (!mayTransfer("reading")) return -1;
  uint8_t* at = static_cast<uint8_t*>(buffer);
  size_t total = 0;
  while (total < nbytes) {
    if (pendingStart_ < pending_.size()) {
      const size_t take = std::min(nbytes - total, pending_.size() - pendingStart_);
      std::memcpy(at + total, pending_.data() + pendingStart_, take);
      pendingStart_ += take;
      total += take;
      continue;
    }
    // A new wait for the next data byte; Telnet traffic inside it does not
    // start it again.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
    int error = 0;
    Intake got = intake(timeout < 0 ? -1 : msUntil(deadline), &error);
    while (got == Intake::kBytes && pendingStart_ == pending_.size()) {
      // Only Telnet traffic so far; a server that sends nothing else
      // without pause must not hold the read beyond its wait.
      if (timeout >= 0 && Clock::now() >= deadline) {
        got = Intake::kSilence;
        break;
      }
      got = intake(timeout < 0 ? -1 : msUntil(deadline), &error);
    }
    if (got == Intake::kBytes) continue;
    if (got == Intake::kSilence) break;
    if (got == Intake::kFailed && !peerClosed_) {
      lastError_ = error;  // as an OS read failure: no notice, the caller asks lastError()
      return -1;
    }
    // The server closed or reset the connection: the line has hung up.
    if (total > 0) break;
    transferNotice();
    ioPostNotify("Error reading port %s: %s.", port(),
                 peerError_ != 0 ? std::strerror(peerError_) : "the server closed the connection");
    isEof_ = true;
    lastError_ = peerError_;
    return 0;
  }
  return static_cast<ssize_t>(total);
}

ssize_t IoNetworkConnection::write(const void* buffer, size_t nbytes) {
  lastError_ = 0;
  if (!mayTransfer("writing")) return -1;
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  std::vector<uint8_t> wire;
  if (address_.kind == KIND_RFC2217) {
    telnet::escape(bytes, nbytes, &wire);
  } else {
    wire.assign(bytes, bytes + nbytes);
  }
  int error = 0;
  if (!sendAll(wire, &error)) {
    lastError_ = error;
    if (isHangup(error)) isEof_ = true;
    return -1;
  }
  return static_cast<ssize_t>(nbytes);
}

int IoNetworkConnection::flush() {
  assert(isValid());
  int result = 0;
  if (address_.kind == KIND_RFC2217) {
    std::vector<uint8_t> purge;
    telnet::comPortCommand(telnet::CPO_PURGE_DATA, {telnet::PURGE_BOTH}, &purge);
    int error = 0;
    if (!sendAll(purge, &error)) {
      errno = error;
      result = -1;
    }
  }
  // What already arrived here is discarded as a serial driver discards its
  // input queue; Telnet commands in it are still answered.
  int error = 0;
  for (int i = 0; i < kMostFlushIntakes && intake(0, &error) == Intake::kBytes; ++i) {
  }
  pending_.clear();
  pendingStart_ = 0;
  return result;
}
