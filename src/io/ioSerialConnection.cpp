// The transfers of an open serial line. Both directions move one block of the
// node's preferred size per OS call and fill or drain the caller's buffer in
// place. A read waits with poll() before each block, so the time-out bounds
// every wait for further input, not the whole call: a reply that keeps
// trickling in is read to its end, and a read returns the moment its last
// expected byte is there.
#include "io/ioSerialConnection.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "io/ioUtils.h"

namespace {
constexpr const char* kModule = "ioSerialConnection";
constexpr const char* kLevel = "WARNING";

void setNoticeSource() {
  ioSetModule(kModule);
  ioSetLevel(kLevel);
}

// Bytes per OS call: the node's preferred block, or the whole request when
// the node reports none.
size_t blockSizeOf(const struct stat& fileStat, size_t nbytes) {
  return fileStat.st_blksize > 0 ? static_cast<size_t>(fileStat.st_blksize) : nbytes;
}
}  // namespace

IoSerialConnection::IoSerialConnection()
    : isLocal_(true), minPacketSize_(1), timer_(DEFAULT_TIMER), fileStat_() {}

IoSerialConnection::~IoSerialConnection() { IoSerialConnection::close(); }

ssize_t IoSerialConnection::read(void* buffer, size_t nbytes, int timeout) {
  setLastError(0);  // the error a caller reads afterwards is this read's alone
  if (!mayTransfer("reading")) return -1;
  size_t blockSize = blockSizeOf(fileStat_, nbytes);
  size_t total = 0;
  size_t wanted = nbytes;
  char* at = static_cast<char*>(buffer);
  while (wanted > 0) {
    if (timeout >= 0) {
      const int ready = poll(timeout);
      if (ready == -1) {
        setNoticeSource();
        ioPostNotify("Error polling port %s: %s", port(), std::strerror(errno));
        return -1;
      }
      if (ready == 0) return static_cast<ssize_t>(total);  // silence: the reply ends here
    }
    if (wanted < blockSize) blockSize = wanted;
    const ssize_t got = IoDescriptor::read(at, blockSize, timeout);
    if (got <= 0) return stoppedTransfer(got, total, "reading");
    total += static_cast<size_t>(got);
    wanted -= static_cast<size_t>(got);
    at += got;
  }
  return static_cast<ssize_t>(total);
}

ssize_t IoSerialConnection::write(const void* buffer, size_t nbytes) {
  setLastError(0);  // the error a caller reads afterwards is this write's alone
  if (!mayTransfer("writing")) return -1;
  size_t blockSize = blockSizeOf(fileStat_, nbytes);
  size_t total = 0;
  size_t remaining = nbytes;
  const char* from = static_cast<const char*>(buffer);
  while (remaining > 0) {
    if (remaining < blockSize) blockSize = remaining;
    const ssize_t put = IoDescriptor::write(from, blockSize);
    if (put <= 0) return stoppedTransfer(put, total, "writing");
    total += static_cast<size_t>(put);
    remaining -= static_cast<size_t>(put);
    from += put;
  }
  return static_cast<ssize_t>(total);
}

ssize_t IoSerialConnection::stoppedTransfer(ssize_t moved, size_t total, const char* direction) {
  if (moved == -1) {
    // A port opened without blocking has no byte or no room: report what
    // moved, so a caller that resends never repeats bytes already on the line.
    if (errno == EAGAIN) {
      setLastError(0);
      return static_cast<ssize_t>(total);
    }
    setLastError(errno);
    return -1;
  }
  if (total > 0) return static_cast<ssize_t>(total);
  const int error = errno;  // a zero-byte transfer sets none of its own
  setNoticeSource();
  ioPostNotify("Error %s port %s: %s.", direction, port(), std::strerror(error));
  setEof(true);
  setLastError(error);
  return 0;
}

void IoSerialConnection::close() {
  closeNode();
  setEof(true);
  releaseClaim();
}

void IoSerialConnection::holdClaim() {
  if (!isValid()) return;
  // A second reboot in one run keeps the first device: it is the one the
  // run started on.
  if (!expected_.isKnown()) expected_ = deviceIdentity();
  closeNode();
  setEof(true);
  setHoldsClaim(true);
}

void IoSerialConnection::dumpParameters() const { IoSerialDescriptor::dump(); }

void IoSerialConnection::dumpFileStats() const {
  std::printf(
      "\nFile stats: \n==========================================\n"
      "  filename             : %s\n  mode                 : %u\n"
      "  inode                : %lu\n  device ID            : %llu\n"
      "  owner ID             : %d\n  group ID             : %d\n"
      "  file size            : %ld\n",
      port(), static_cast<unsigned>(fileStat_.st_mode),
      static_cast<unsigned long>(fileStat_.st_ino),
      static_cast<unsigned long long>(fileStat_.st_rdev), static_cast<int>(fileStat_.st_uid),
      static_cast<int>(fileStat_.st_gid), static_cast<long>(fileStat_.st_size));
}

void IoSerialConnection::dump() const {
  dumpParameters();
  dumpFileStats();
  std::printf(
      "\nSerial Connection State Dump: \n==========================================\n"
      "  isEof_         : %s\n  isLocal_       : %s\n  minPacketSize_ : %d\n"
      "  timer_         : %d\n  lastError_     : %d\n",
      isEof() ? "true" : "false", isLocal_ ? "true" : "false", minPacketSize_, timer_, lastError());
}
