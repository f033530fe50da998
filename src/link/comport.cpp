// The port adapter: the process's one serial connection behind a handle-style
// function interface. The board's loader runs its line at 38400 baud, 8N1,
// and needs a pause after every write before it can take more, so both the
// settings and the pacing are fixed here rather than left to callers.
#include "link/comport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "io/ioConnection.h"
#include "io/ioSerialConnection.h"
#include "link/port_hints.h"
#include "link/wire_trace.h"

IoConnection* _ioConnection = nullptr;

namespace {
int gReadTimeoutMs = kReadTimeoutMs;
bool gHangupReported = false;  // for the connection held now
int gTracedHandshakes = 0;     // the TLS handshakes of that connection in the trace
IoPortAddress gSelected;       // the run's port, parsed where it entered

// The line settings of the board's serial console.
constexpr int kLineSpeed = 38400;
constexpr const char* kLineParity = "none";
constexpr int kLineDataBits = 8;
constexpr int kLineStopBits = 1;
constexpr const char* kLineMode = "rw";
constexpr bool kLineBlocking = true;

// What the connection says about its latest failed transfer, for the trace.
std::string failureOf(const IoConnection* connection) {
  if (connection == nullptr || !connection->isValid()) return "port not open";
  const int error = connection->lastError();
  if (error != 0) return std::strerror(error);
  return connection->isEof() ? "the line hung up" : "nothing taken";
}

void traceOpen(bool opened) {
  const std::string path =
      _ioConnection->address().isKnown() ? _ioConnection->address().shown() : _ioConnection->port();
  if (opened) {
    std::string detail = _ioConnection->isLowLatency() ? ": low latency" : "";
    // A session held through the reboot is the same one: its handshake is
    // traced once.
    const tls::Peer* peer = _ioConnection->tlsPeer();
    if (peer != nullptr && _ioConnection->tlsHandshakes() != gTracedHandshakes) {
      gTracedHandshakes = _ioConnection->tlsHandshakes();
      detail = ": " + peer->version + " " + peer->cipher + ", server certificate sha256 " +
               peer->serverSha256;
    }
    traceEvent("open " + path + detail);
  } else {
    const int error = _ioConnection->openError();
    if (error == ESTALE) {
      traceEvent("open " + path + " failed: it now leads to another device than " +
                 _ioConnection->expectedDevice().text());
      return;
    }
    traceEvent("open " + path + " failed" +
               (error != 0 ? std::string(": ") + std::strerror(error) : ""));
  }
}

void traceRead(const uint8_t* buffer, ssize_t count) {
  if (count > 0) {
    traceBytes(TraceDirection::kReceived, buffer, static_cast<size_t>(count));
  } else if (count == 0 && !_ioConnection->isEof()) {
    traceEvent("read: nothing within " + std::to_string(gReadTimeoutMs) + " ms");
  } else if (count == 0) {
    traceEvent("read: end of file, the line hung up");
  } else {
    traceEvent("read failed: " + failureOf(_ioConnection));
  }
}

void traceWrite(const uint8_t* buffer, uint32_t wanted, ssize_t count) {
  if (count > 0) traceBytes(TraceDirection::kSent, buffer, static_cast<size_t>(count));
  if (count < 0) {
    traceEvent("write failed: " + failureOf(_ioConnection));
  } else if (static_cast<uint32_t>(count) < wanted) {
    traceEvent("write: " + std::to_string(count) + " of " + std::to_string(wanted) +
               " bytes taken" + (count == 0 ? ", " + failureOf(_ioConnection) : ""));
  }
}

// A port that hangs up mid-run (the adapter pulled out) fails every later
// transfer within moments; say once why, after the connection's own notices.
void noticeHangup(ssize_t count, bool reading) {
  if (gHangupReported || _ioConnection == nullptr || !_ioConnection->isValid()) return;
  const IoConnection& connection = *_ioConnection;
  const int error = connection.lastError();
  const bool endOfFile = reading && count == 0 && connection.isEof();
  // A network port whose server went away fails its writes with EPIPE or
  // ECONNRESET.
  const bool deviceGone = count < 0 && (error == EIO || error == ENXIO || error == ENODEV ||
                                        error == EPIPE || error == ECONNRESET);
  if (!endOfFile && !deviceGone) return;
  gHangupReported = true;
  std::fflush(stdout);
  std::fputs(hangupHint(connection.address(), connection.tlsFailure()).c_str(), stderr);
}

void releaseConnection() {
  if (_ioConnection == nullptr) return;
  if (wireTraceOn() && _ioConnection->isValid()) {
    traceEvent("close " + _ioConnection->address().shown());
  }
  _ioConnection->close();
  delete _ioConnection;
  _ioConnection = nullptr;
}
}  // namespace

void printPortHint() {
  if (_ioConnection == nullptr) return;
  // After the reboot the device the run started on may have come back
  // under another name.
  std::string hint = reopenHint(_ioConnection->address(), _ioConnection->openError(),
                                _ioConnection->expectedDevice());
  if (hint.empty()) {
    hint = portHint(_ioConnection->address(), _ioConnection->openError(), {},
                    _ioConnection->tlsFailure());
  }
  if (hint.empty()) return;
  std::fflush(stdout);
  std::fputs(hint.c_str(), stderr);
}

int readTimeoutMs() { return gReadTimeoutMs; }

void setReadTimeoutForTests(int ms) { gReadTimeoutMs = ms; }

bool selectComPort(const char* portName, std::string* why) {
  IoPortAddress address;
  if (!IoPortAddress::parse(portName, &address, why)) return false;
  gSelected = address;
  return true;
}

const char* comPortForms() { return IoPortAddress::forms(); }

bool comPortClaimKeys(const char* portName, std::vector<std::string>* keys, std::string* why) {
  IoPortAddress address;
  return IoPortAddress::parse(portName, &address, why) &&
         IoConnection::claimKeysOf(address, keys, why);
}

std::string comPortDeviceText(const char* portName) {
  IoPortAddress address;
  std::string why;
  if (!IoPortAddress::parse(portName, &address, &why) || address.kind != IoPortAddress::KIND_DEVICE)
    return "";
  struct stat node;
  if (stat(address.path.c_str(), &node) != 0) return "";
  const IoDeviceIdentity identity = IoDeviceIdentity::of(node);
  return identity.isKnown() ? identity.text() : "";
}

namespace {
// Opens the held connection, then the adapter's own part: the flush, the
// trace.
long openHeld() {
  _ioConnection->setParameters(kLineSpeed, kLineParity, kLineDataBits, kLineStopBits, kLineMode,
                               kLineBlocking);
  const bool opened = _ioConnection->open();
  // Whatever the board sent before we listened (or a half-configured line
  // holds) is not a reply to anything we will send.
  if (_ioConnection->isValid()) _ioConnection->flush();
  gHangupReported = false;
  if (wireTraceOn()) traceOpen(opened);
  return opened ? 0 : 1;
}
}  // namespace

long openComPort(const char* inComPortName, uint32_t /*inBaudRate*/,
                 HANDLE* /*outComPortHandleP*/) {
  startWireTraceFromEnvironment();
  releaseConnection();
  gTracedHandshakes = 0;
  IoPortAddress address = gSelected;
  std::string why;
  if (inComPortName == nullptr || address.text != inComPortName) {
    if (!IoPortAddress::parse(inComPortName, &address, &why)) address = IoPortAddress();
  }
  _ioConnection = IoConnection::create(address);
  if (_ioConnection == nullptr) {
    // A name no kind of port takes: a device connection refuses it in its
    // open, with the notice that says why, as any other port that cannot be
    // opened.
    _ioConnection = new IoSerialConnection();
    _ioConnection->setPort(inComPortName != nullptr ? inComPortName : "");
  }
  return openHeld();
}

long reopenComPort(HANDLE inComH) {
  startWireTraceFromEnvironment();
  if (_ioConnection == nullptr || !_ioConnection->holdsClaim()) {
    closeComPort(inComH);
    return 1;
  }
  return openHeld();
}

long initializeComPort(HANDLE /*inComH*/, uint32_t /*inBaudRate*/) { return 0; }

long flushComPort(HANDLE /*inComH*/) {
  if (_ioConnection != nullptr && _ioConnection->isValid()) _ioConnection->flush();
  return 0;
}

long closeComPort(HANDLE /*inComH*/) {
  releaseConnection();
  return 0;
}

long drainComPort(HANDLE /*inComH*/) {
  if (_ioConnection == nullptr || !_ioConnection->isValid()) return 0;
  const bool drained = _ioConnection->drainOutput(kDrainWaitMs) == 0;
  if (wireTraceOn() && !drained) {
    traceEvent("drain: output not gone within " + std::to_string(kDrainWaitMs) + " ms");
  }
  _ioConnection->discardInput();
  return 0;
}

long closeComPortKeepingClaim(HANDLE inComH) {
  if (_ioConnection == nullptr || !_ioConnection->isValid()) return closeComPort(inComH);
  _ioConnection->holdClaim();
  if (wireTraceOn()) {
    // A device is closed while the board is away; a network session stays.
    traceEvent((_ioConnection->isValid() ? "hold " : "close ") + _ioConnection->address().shown());
  }
  return 0;
}

bool comPortTlsPeer(ComPortTls* facts) {
  if (_ioConnection == nullptr || _ioConnection->tlsPeer() == nullptr) return false;
  const tls::Peer& peer = *_ioConnection->tlsPeer();
  facts->version = peer.version;
  facts->cipher = peer.cipher;
  facts->serverSha256 = peer.serverSha256;
  facts->handshakes = _ioConnection->tlsHandshakes();
  return true;
}

bool comPortLeadsElsewhere() {
  return _ioConnection != nullptr && !_ioConnection->isValid() &&
         _ioConnection->openError() == ESTALE;
}

long readComPort(HANDLE /*inComH*/, uint8_t* ioBuffer, uint32_t inBytesToRead,
                 int32_t* outBytesReadP) {
  // Without a connection (a caller broke the order) the read fails as it
  // would on a closed port instead of crashing.
  const ssize_t count =
      _ioConnection != nullptr ? _ioConnection->read(ioBuffer, inBytesToRead, gReadTimeoutMs) : -1;
  *outBytesReadP = static_cast<int32_t>(count);
  if (wireTraceOn()) traceRead(ioBuffer, count);
  if (count <= 0) noticeHangup(count, true);
  return 0;
}

long readComPortUntil(HANDLE /*inComH*/, uint8_t* ioBuffer, uint32_t inBytesToRead,
                      bool (*isWhole)(const uint8_t* bytes, int32_t count),
                      int32_t* outBytesReadP) {
  ssize_t count = _ioConnection != nullptr ? 0 : -1;
  while (count >= 0 && static_cast<uint32_t>(count) < inBytesToRead) {
    // Wait for the next byte, then take everything that has come with it:
    // a reply is judged whole on all that has arrived, so bytes past the end
    // its length byte gives keep the read going as before.
    const ssize_t first = _ioConnection->read(ioBuffer + count, 1, gReadTimeoutMs);
    if (first <= 0) {
      if (first < 0) count = -1;
      break;  // silence, or the line hung up
    }
    count += first;
    if (static_cast<uint32_t>(count) < inBytesToRead) {
      const ssize_t more =
          _ioConnection->read(ioBuffer + count, inBytesToRead - static_cast<uint32_t>(count), 0);
      count = more < 0 ? -1 : count + more;
    }
    if (count > 0 && isWhole(ioBuffer, static_cast<int32_t>(count))) break;
  }
  *outBytesReadP = static_cast<int32_t>(count);
  if (wireTraceOn()) traceRead(ioBuffer, count);
  // A hang-up met after some bytes came ends the read with them; it is told
  // now, as a read that met it first would tell it.
  if (count <= 0 || _ioConnection->isEof()) noticeHangup(count > 0 ? 0 : count, true);
  return 0;
}

long writeComPort(HANDLE /*inComH*/, const uint8_t* inBuffer, uint32_t inBytesToWrite,
                  int32_t* outBytesWrittenP) {
  const ssize_t count =
      _ioConnection != nullptr ? _ioConnection->write(inBuffer, inBytesToWrite) : -1;
  *outBytesWrittenP = static_cast<int32_t>(count);
  if (wireTraceOn()) traceWrite(inBuffer, inBytesToWrite, count);
  if (count <= 0) noticeHangup(count, false);
  // The loader needs this pause after every frame, whether or not it went
  // out; the system sleep is used directly so no test scale applies.
  usleep(kWritePauseUs);
  return 0;
}

long readComPortWithin(HANDLE /*inComH*/, uint8_t* ioBuffer, uint32_t inBytesToRead, int timeoutMs,
                       int32_t* outBytesReadP) {
  const ssize_t count =
      _ioConnection != nullptr
          ? _ioConnection->read(ioBuffer, inBytesToRead, timeoutMs < 0 ? 0 : timeoutMs)
          : -1;
  *outBytesReadP = static_cast<int32_t>(count);
  if (wireTraceOn()) {
    // A look at what has already arrived that finds nothing is no event.
    if (count > 0) {
      traceBytes(TraceDirection::kReceived, ioBuffer, static_cast<size_t>(count));
    } else if (count < 0 || _ioConnection->isEof()) {
      traceRead(ioBuffer, count);
    } else if (timeoutMs > 0) {
      traceEvent("read: nothing within " + std::to_string(timeoutMs) + " ms");
    }
  }
  if (count <= 0) noticeHangup(count, true);
  return 0;
}
