// What every kind of connection shares: the address, the claim, the opening
// line and the notices of a refused open or transfer, and the one factory.
#include "io/ioConnection.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "io/ioNetworkConnect.h"
#include "io/ioNetworkConnection.h"
#include "io/ioPortLock.h"
#include "io/ioSerialConnection.h"
#include "io/ioUtils.h"

namespace {
constexpr const char* kOpenModule = "ioSerialConnectionLinux";
constexpr const char* kOpenLevel = "ERROR  ";  // padded to the width of "WARNING"
constexpr const char* kTransferModule = "ioSerialConnection";
constexpr const char* kTransferLevel = "WARNING";
}  // namespace

IoConnection* IoConnection::create(const IoPortAddress& address) {
  IoConnection* connection = nullptr;
  switch (address.kind) {
    case IoPortAddress::KIND_DEVICE:
      connection = new IoSerialConnection();
      break;
    case IoPortAddress::KIND_RFC2217:
    case IoPortAddress::KIND_TCP:
      connection = new IoNetworkConnection();
      break;
    default:
      return nullptr;
  }
  connection->setAddress(address);
  return connection;
}

bool IoConnection::claimKeysOf(const IoPortAddress& address, std::vector<std::string>* keys,
                               std::string* why) {
  keys->clear();
  if (address.kind == IoPortAddress::KIND_DEVICE) {
    const std::string key = IoSerialConnection::claimKeyOf(address.path);
    keys->push_back(key.empty() ? address.path : key);
    return true;
  }
  if (!address.isNetwork()) {
    *why = "not a port";
    return false;
  }
  std::vector<net::Endpoint> endpoints;
  int error = 0;
  if (!net::resolve(address, &endpoints, &error, why)) return false;
  *keys = net::claimKeys(endpoints, address.port);
  return true;
}

IoConnection::IoConnection() = default;

// The kinds close their own port in their destructors; the locks go here.
IoConnection::~IoConnection() = default;

void IoConnection::setAddress(const IoPortAddress& address) {
  address_ = address;
  setPort(address.text.c_str());
}

int IoConnection::takeLastError() {
  const int error = lastError_;
  lastError_ = 0;
  return error;
}

bool IoConnection::open() {
  const bool reopen = holdsClaim_;
  if (!reopen) {
    close();
    identity_ = IoDeviceIdentity();
  }
  openError_ = 0;
  if (port()[0] == '\0') {
    ioSetModule(kOpenModule);
    ioSetLevel(kOpenLevel);
    ioPostNotify("Invalid port name.");
    return false;
  }
  std::printf("Opening port %s.\r\n", port());
  // A caller of the library that only named the port (setPort) has it taken
  // apart here, once per name.
  if (address_.text != port()) {
    std::string why;
    int error = 0;
    if (!IoPortAddress::parse(port(), &address_, &why, &error)) {
      address_ = IoPortAddress();
      return refuseOpen(error, why);
    }
  }
  if (!openPort(reopen)) return false;
  holdsClaim_ = false;
  return true;
}

bool IoConnection::mayTransfer(const char* direction) {
  if (isValid() && !isEof_) return true;
  ioSetModule(kTransferModule);
  ioSetLevel(kTransferLevel);
  ioPostNotify("Error %s port %s: %s.", direction, port(), isValid() ? "EOF" : "invalid handle");
  return false;
}

bool IoConnection::refuseOpen(int error, const std::string& text) {
  openError_ = error;
  ioSetModule(kOpenModule);
  ioSetLevel(kOpenLevel);
  ioPostNotify("Error opening port %s : %s.", port(), text.c_str());
  return false;
}

bool IoConnection::claim(const std::vector<std::string>& keys, Claim* taken) {
  taken->clear();
  for (const std::string& key : keys) {
    std::shared_ptr<IoPortLock> lock;
    for (const auto& held : locks_) {
      if (held->canonicalPath() == key) lock = held;
    }
    if (lock == nullptr) {
      int error = 0;
      lock = IoPortLock::acquire(key, &error);
      if (error == EBUSY) {
        taken->clear();
        return refuseOpen(EBUSY, std::strerror(EBUSY));
      }
      // Without a usable lock directory (error 0) the port's own claim is
      // all there is: a second boardctl is then kept out only while the
      // port is open.
      if (lock == nullptr) continue;
    }
    taken->push_back(std::move(lock));
  }
  return true;
}

void IoConnection::adoptClaim(Claim taken, bool held) {
  locks_ = std::move(taken);
  holdsClaim_ = held;
}

const IoDeviceIdentity& IoConnection::expectedDevice() const {
  static const IoDeviceIdentity kUnknown;
  return kUnknown;
}

int IoConnection::awaitDrained(int waitMs, const std::function<int()>& queued) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    const int left = queued();
    if (left <= 0) return left;
    if (std::chrono::steady_clock::now() >= deadline) {
      errno = ETIMEDOUT;
      return -1;
    }
    ::usleep(1000);
  }
}

void IoConnection::releaseClaim() {
  locks_.clear();
  holdsClaim_ = false;
}
