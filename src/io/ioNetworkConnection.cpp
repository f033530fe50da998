// Serial ports on the network: open, close and the transfers. A device
// server (ser2net, sredird, a terminal server) keeps the serial line and
// relays its bytes over TCP; the board's protocol is stop-and-wait, so every
// request is a small segment that must leave at once, and every reply must
// be acknowledged at once (see io/ioNetworkConnect.h).
//
// The read contract is the serial line's: a wait of `timeout` ms for each
// further byte of data. Telnet traffic (acknowledgements, the modem state
// notices sredird and ser2net send on their own) comes in between and must
// neither count as data nor end the wait early.
//
// The board reboots in the middle of most runs, and a device server hands
// its port to whoever connects next once a client lets go. So the session is
// kept through the reboot (holdClaim) and connected anew only when the
// server ends it.
#include "io/ioNetworkConnection.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "io/ioHandleLinux.h"
#include "io/ioNetworkConnect.h"
#include "io/ioUtils.h"

namespace {

constexpr const char* kTransferModule = "ioSerialConnection";
constexpr const char* kTransferLevel = "WARNING";
constexpr size_t kIntakeBytes = 4096;
constexpr int kMostFlushIntakes = 64;  // a port that never falls silent is not drained forever

int gConnectWaitMs = IoNetworkConnection::kConnectWaitMs;
int gLineRetryMs = IoNetworkConnection::kLineInUseRetryMs;
// The first pause before a line in use is tried again; each next one is
// twice as long. ser2net frees the line within about 10 ms of its client's
// leaving on a pseudo-terminal, about 0.2 s on a USB adapter.
constexpr int kFirstLinePauseMs = 25;

using Clock = net::Clock;
using net::isHangup;
using net::msUntil;

}  // namespace

// The session's waits live with the session; the connect's here.
void IoNetworkConnection::setWaitsForTests(int connectMs, int answerMs, int refusalMs,
                                           int lineRetryMs) {
  gConnectWaitMs = connectMs > 0 ? connectMs : kConnectWaitMs;
  gLineRetryMs = lineRetryMs > 0 ? lineRetryMs : kLineInUseRetryMs;
  setSessionWaitsForTests(answerMs, refusalMs);
}

IoNetworkConnection::IoNetworkConnection() = default;

IoNetworkConnection::~IoNetworkConnection() { IoNetworkConnection::close(); }

int IoNetworkConnection::socketFd() const {
  return static_cast<const IoHandleLinux&>(handle()).Id();
}

bool IoNetworkConnection::fail(int error, const std::string& text) {
  refuseOpen(error, text);
  closeSocket();
  return false;
}

void IoNetworkConnection::closeSocket() {
  if (tls_ != nullptr) {
    tls_->end();
    tls_.reset();
  }
  IoDescriptor::close();
  setEof(true);
  codec_ = telnet::Codec();
  pending_.clear();
  pendingStart_ = 0;
  peerClosed_ = false;
  peerError_ = 0;
  bytesFromServer_ = 0;
}

void IoNetworkConnection::close() {
  closeSocket();
  releaseClaim();
}

void IoNetworkConnection::holdClaim() {
  if (!isValid()) return;
  setHoldsClaim(true);
}

bool IoNetworkConnection::openPort(bool reopen) {
  if (reopen && isValid()) {
    if (resumeSession()) return true;
    closeSocket();  // the server ended it: connect anew under the same claim
  }
  tlsFailure_ = tls::Failure::kNone;
  const IoPortAddress& where = address();
  std::vector<net::Endpoint> endpoints;
  int error = 0;
  std::string why;
  tls::Settings settings;
  if (where.tls && !tls::Settings::fromEnvironment(&settings, &why, &tlsFailure_)) {
    return fail(EINVAL, why);
  }
  if (!net::resolve(where, &endpoints, &error, &why)) return fail(error, why);
  const Clock::time_point retryEnd = Clock::now() + std::chrono::milliseconds(gLineRetryMs);
  int pauseMs = kFirstLinePauseMs;
  for (lineAttempts_ = 1;; ++lineAttempts_) {
    // Held here until the handle is set: setHandle() closes first, and
    // close() lets go of the claim. A failure before then leaves a reopen's
    // claim as it was, for the next attempt. An attempt again after a line
    // in use finds the claim still the connection's.
    Claim taken;
    if (!claim(net::claimKeys(endpoints, where.port), &taken)) return false;
    const int fd = net::connectFirst(endpoints, gConnectWaitMs, &error, &connectMs_);
    if (fd == -1) {
      if (error == ETIMEDOUT) {
        return fail(ETIMEDOUT, std::string(std::strerror(ETIMEDOUT)) + " (no answer from " +
                                   where.host + " within " + std::to_string(gConnectWaitMs) +
                                   " ms)");
      }
      return fail(error, std::strerror(error));
    }
    if (!isBlocking()) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    setHandle(IoHandleLinux::create(fd));
    adoptClaim(std::move(taken), reopen);
    setEof(false);
    setLastError(0);
    mayRetryLine_ = Clock::now() + std::chrono::milliseconds(pauseMs) < retryEnd;
    lineInUse_ = false;
    const bool started = (!where.tls || startTls(settings)) && startSession();
    mayRetryLine_ = false;  // a configure() of the open port tries once
    if (started) return true;
    if (!lineInUse_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    pauseMs *= 2;
  }
  if (!reopen) releaseClaim();
  return false;
}

bool IoNetworkConnection::startTls(const tls::Settings& settings) {
  tls_ = std::make_unique<tls::Session>();
  std::string why;
  int error = 0;
  if (!tls_->start(socketFd(), address(), settings, gConnectWaitMs, &why, &tlsFailure_, &error)) {
    tls_.reset();  // no close notice for a session that never began
    return fail(error, why);
  }
  ++tlsHandshakes_;
  return true;
}

ssize_t IoNetworkConnection::receiveSome(uint8_t* buffer, size_t size, int* error) {
  if (tls_ != nullptr) return tls_->receive(buffer, size, error);
  ssize_t got;
  do {
    got = ::recv(socketFd(), buffer, size, MSG_DONTWAIT);
  } while (got == -1 && errno == EINTR);
  if (got == -1) *error = errno == EWOULDBLOCK ? EAGAIN : errno;
  return got;
}

bool IoNetworkConnection::resumeSession() {
  // What the board said while it rebooted (its banner) and whatever the
  // server sent meanwhile is dropped now.
  const Intake last = dropReceived();
  if (last == Intake::kClosed || last == Intake::kFailed) return false;
  setEof(false);
  setLastError(0);
  return true;
}

IoNetworkConnection::Intake IoNetworkConnection::dropReceived() {
  int error = 0;
  Intake got = Intake::kBytes;
  for (int i = 0; i < kMostFlushIntakes && got == Intake::kBytes; ++i) got = intake(0, &error);
  pending_.clear();
  pendingStart_ = 0;
  return got;
}

IoNetworkConnection::Intake IoNetworkConnection::intake(int waitMs, int* error) {
  if (peerClosed_) return Intake::kClosed;
  // TLS may hold decrypted data already: then the socket is not waited on.
  if (tls_ == nullptr || tls_->pending() == 0) {
    const int ready = poll(waitMs);
    if (ready == -1) {
      *error = errno;
      return Intake::kFailed;
    }
    if (ready == 0) return Intake::kSilence;
  }
  uint8_t raw[kIntakeBytes];
  const ssize_t got = receiveSome(raw, sizeof raw, error);
  if (got == -1) {
    if (*error == EAGAIN) return Intake::kBytes;  // nothing (whole) after all
    // A TLS session that failed its record check cannot go on either.
    if (isHangup(*error) || tls_ != nullptr) {
      peerClosed_ = true;
      peerError_ = *error;
    }
    return Intake::kFailed;
  }
  if (got == 0) {
    peerClosed_ = true;
    return Intake::kClosed;
  }
  bytesFromServer_ += static_cast<size_t>(got);
  net::acknowledgeAtOnce(socketFd());
  if (pendingStart_ == pending_.size()) {
    pending_.clear();
    pendingStart_ = 0;
  }
  if (address().kind != IoPortAddress::KIND_RFC2217) {
    pending_.insert(pending_.end(), raw, raw + got);
    return Intake::kBytes;
  }
  std::vector<uint8_t> replies;
  codec_.receive(raw, static_cast<size_t>(got), &pending_, &replies);
  if (!replies.empty()) {
    int sendError = 0;
    if (!sendAll(replies, &sendError)) {
      *error = sendError;
      if (isHangup(sendError)) {
        peerClosed_ = true;
        peerError_ = sendError;
      }
      return Intake::kFailed;
    }
  }
  return Intake::kBytes;
}

void IoNetworkConnection::takeLastWords() {
  // A receive gives what came before the reset or the close, and then
  // fails or ends; a failed send has not looked at all.
  uint8_t raw[kIntakeBytes];
  int error = 0;
  for (int i = 0; i < kMostFlushIntakes; ++i) {
    const ssize_t got = receiveSome(raw, sizeof raw, &error);
    if (got <= 0) break;
    bytesFromServer_ += static_cast<size_t>(got);
    if (address().kind != IoPortAddress::KIND_RFC2217) {
      pending_.insert(pending_.end(), raw, raw + got);
      continue;
    }
    std::vector<uint8_t> unanswered;  // nobody is left to answer
    codec_.receive(raw, static_cast<size_t>(got), &pending_, &unanswered);
  }
  peerClosed_ = true;
}

bool IoNetworkConnection::sendAll(const std::vector<uint8_t>& bytes, int* error) {
  if (tls_ != nullptr) return tls_->send(bytes.data(), bytes.size(), error);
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
  setLastError(0);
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
      setLastError(error);  // as an OS read failure: no notice, the caller asks lastError()
      return -1;
    }
    // The server closed or reset the connection: the line has hung up, once
    // what it sent before is read (a failed send of a Telnet answer comes
    // with data not read yet, or still in the socket).
    takeLastWords();
    if (pendingStart_ < pending_.size()) continue;
    if (total > 0) break;
    // A TLS port closes on the first plain request without a word.
    if (!address().tls && bytesFromServer_ == 0) tlsFailure_ = tls::Failure::kPlainToTls;
    ioSetModule(kTransferModule);
    ioSetLevel(kTransferLevel);
    ioPostNotify("Error reading port %s: %s.", port(),
                 peerError_ != 0 ? std::strerror(peerError_) : "the server closed the connection");
    setEof(true);
    setLastError(peerError_);
    return 0;
  }
  return static_cast<ssize_t>(total);
}

ssize_t IoNetworkConnection::write(const void* buffer, size_t nbytes) {
  setLastError(0);
  if (!mayTransfer("writing")) return -1;
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  std::vector<uint8_t> wire;
  if (address().kind == IoPortAddress::KIND_RFC2217) {
    telnet::escape(bytes, nbytes, &wire);
  } else {
    wire.assign(bytes, bytes + nbytes);
  }
  int error = 0;
  if (!sendAll(wire, &error)) {
    setLastError(error);
    if (isHangup(error)) setEof(true);
    return -1;
  }
  return static_cast<ssize_t>(nbytes);
}

int IoNetworkConnection::discard(uint8_t purge) {
  assert(isValid());
  const int result = address().kind == IoPortAddress::KIND_RFC2217 && !sendPurge(purge) ? -1 : 0;
  const int saved = errno;
  // What already arrived here is discarded as a serial driver discards its
  // input queue.
  dropReceived();
  errno = saved;
  return result;
}

int IoNetworkConnection::flush() { return discard(telnet::PURGE_BOTH); }

int IoNetworkConnection::discardInput() { return discard(telnet::PURGE_RECEIVED); }

int IoNetworkConnection::drainOutput(int waitMs) {
  assert(isValid());
  const int fd = socketFd();
  return awaitDrained(waitMs, [fd] {
    int unacknowledged = 0;
    return ::ioctl(fd, SIOCOUTQ, &unacknowledged) == -1 ? -1 : unacknowledged;
  });
}
