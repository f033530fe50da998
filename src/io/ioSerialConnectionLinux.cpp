// Opening and configuring a serial line on Linux.
//
// The termios interface mixes unrelated things in four flag words and the
// control-character array, and a device keeps whatever settings the last
// program left on it. So configure() rebuilds the input, output, local and
// control flags from scratch instead of patching them: the line always ends
// up raw (no echo, no signal characters, no CR/NL translation, no software
// flow control, no output processing), receiving, ignoring the modem lines,
// with exactly the character size, parity and stop bits asked for. Only the
// line discipline and the other control characters are kept as read.
//
// The device is opened without O_NOCTTY, as the tool always has. Started from
// a shell the tool is no session leader, so the port cannot become its
// controlling terminal; and CLOCAL keeps a dropped carrier from hanging up
// the line.
//
// Nothing in the kernel stops two programs from opening one serial port, and
// two programs on one line corrupt each other's transfers. So the port is
// claimed right after it is opened, before its settings are touched or its
// queues flushed: with flock(), which terminal programs and serial libraries
// check, and with TIOCEXCL, which makes the kernel refuse further opens by
// anyone without CAP_SYS_ADMIN. The exclusive flag belongs to the tty, not to
// our descriptor, so close() clears it first; otherwise a process that keeps
// the port open (a simulator, a getty) would bar our own reopen after a
// reboot. Both claims go with the descriptor, so a port closed while the
// board reboots would be free for anyone; the lock file (io/ioPortLock.h),
// taken before the node is opened, keeps other boardctl processes out then
// too. And since the name may lead elsewhere after the reboot (a recycled
// /dev/pts/N, a renumbered ttyUSBn), a reopen first checks that it still
// leads to the device the run started on (io/ioDeviceIdentity.h).
//
// USB adapters hold short input back until their latency timer runs out (16
// ms on FTDI chips), and every exchange with the board is a request and a
// short reply. The driver's low-latency flag, which any user may set, turns
// the timer down to 1 ms. Ports without the flag (pseudo-terminals) refuse
// the request, and that is fine: the flag only ever saves time.
#include <fcntl.h>
#include <limits.h>
#include <linux/serial.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "io/ioHandleLinux.h"
#include "io/ioPortLock.h"
#include "io/ioSerialConnection.h"
#include "io/ioUtils.h"

namespace {
constexpr const char* kModule = "ioSerialConnectionLinux";
constexpr const char* kLevel = "ERROR  ";  // padded to the width of "WARNING"

void setNoticeSource() {
  ioSetModule(kModule);
  ioSetLevel(kLevel);
}

using Serial = IoSerialDescriptor;

tcflag_t TermioSize(Serial::Size size) {
  switch (size) {
    case Serial::SIZE_5:
      return CS5;
    case Serial::SIZE_6:
      return CS6;
    case Serial::SIZE_7:
      return CS7;
    default:
      return CS8;
  }
}

tcflag_t TermioStopBits(Serial::StopBits stopBits) {
  return stopBits == Serial::STOPBITS_1 ? 0 : CSTOPB;
}

tcflag_t TermioParity(Serial::Parity parity) {
  switch (parity) {
    case Serial::PARITY_NONE:
      return 0;
    case Serial::PARITY_ODD:
      return PARENB | PARODD;
    default:
      return PARENB;
  }
}

tcflag_t TermioLocal(bool isLocal) { return isLocal ? CLOCAL : 0; }

// The speed constants in the order of the Speed enumeration (SPEED_76800 has
// none: configure() refuses it before it gets here).
struct SpeedEntry {
  Serial::Speed speed;
  speed_t constant;
};
constexpr SpeedEntry kSpeedConstants[] = {
    {Serial::SPEED_50, B50},       {Serial::SPEED_75, B75},         {Serial::SPEED_110, B110},
    {Serial::SPEED_134, B134},     {Serial::SPEED_150, B150},       {Serial::SPEED_200, B200},
    {Serial::SPEED_300, B300},     {Serial::SPEED_600, B600},       {Serial::SPEED_1200, B1200},
    {Serial::SPEED_1800, B1800},   {Serial::SPEED_2400, B2400},     {Serial::SPEED_4800, B4800},
    {Serial::SPEED_9600, B9600},   {Serial::SPEED_19200, B19200},   {Serial::SPEED_38400, B38400},
    {Serial::SPEED_57600, B57600}, {Serial::SPEED_115200, B115200},
};

// Any speed without a constant of its own runs at 115200.
speed_t TermioSpeed(Serial::Speed speed) {
  for (const SpeedEntry& entry : kSpeedConstants) {
    if (entry.speed == speed) return entry.constant;
  }
  return B115200;
}

int openFlags(Serial::Mode mode, bool isBlocking) {
  int flags;
  switch (mode) {
    case Serial::MODE_WRITE_ONLY:
      flags = O_WRONLY;
      break;
    case Serial::MODE_READ_WRITE:
      flags = O_RDWR;
      break;
    default:
      flags = O_RDONLY;
      break;
  }
  if (!isBlocking) flags |= O_NONBLOCK;
  return flags;
}

// Locks the port for this process and bars further opens. False when another
// program holds the lock. `exclusive` tells whether TIOCEXCL was set.
bool claimPort(int fd, bool* exclusive) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK) return false;
  // Other flock failures (a file system without locks) leave the port
  // unlocked rather than unusable.
  *exclusive = ::ioctl(fd, TIOCEXCL) == 0;
  return true;
}

// Sets the driver's low-latency flag unless it is set already. True when the
// port runs with it afterwards.
// errno is left as it was: a refusal here is no failure of the open, and the
// end-of-file notices of later transfers report whatever errno holds.
bool requestLowLatency(int fd) {
  const int savedErrno = errno;
  struct serial_struct serial = {};
  bool isLow = false;
  if (::ioctl(fd, TIOCGSERIAL, &serial) == 0) {
    isLow = (serial.flags & ASYNC_LOW_LATENCY) != 0;
    if (!isLow) {
      // Some drivers (cdc_acm) take the request and keep only what they
      // know of it: the flag counts once the driver reads it back.
      serial.flags |= ASYNC_LOW_LATENCY;
      struct serial_struct now = {};
      isLow = ::ioctl(fd, TIOCSSERIAL, &serial) == 0 && ::ioctl(fd, TIOCGSERIAL, &now) == 0 &&
              (now.flags & ASYNC_LOW_LATENCY) != 0;
    }
  }
  errno = savedErrno;
  return isLow;
}
}  // namespace

std::string IoSerialConnection::claimKeyOf(const std::string& path) {
  // The lock is named after where the name leads, so that ttyUSB0,
  // /dev/ttyUSB0 and a serial/by-id link to it are one port. A name that
  // leads nowhere now has no key: its open fails anyway.
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return "";
  std::string key = resolved;
  // /dev/pts/N goes to the next program that asks for a pseudo-terminal as
  // soon as its owner lets go, while a run that used the old one may still
  // hold its lock (waiting for a board that never comes back): the lock of
  // a pseudo-terminal is that of this one terminal, not of its number.
  struct stat node = {};
  if (::stat(resolved, &node) == 0) {
    const IoDeviceIdentity identity = IoDeviceIdentity::of(node);
    if (identity.kind == IoDeviceIdentity::KIND_PSEUDO_TERMINAL) key += "@" + identity.detail;
  }
  return key;
}

void IoSerialConnection::closeNode() {
  if (isExclusive_ && isValid()) {
    ::ioctl(static_cast<const IoHandleLinux&>(handle()).Id(), TIOCNXCL);
  }
  isExclusive_ = false;
  isLowLatency_ = false;
  IoDescriptor::close();
}

bool IoSerialConnection::isExpectedDevice(const struct stat& node) {
  if (!expected_.isKnown() || IoDeviceIdentity::of(node).sameDeviceAs(expected_)) return true;
  return refuseOpen(ESTALE, "it now leads to another device");
}

bool IoSerialConnection::openPort(bool reopen) {
  const int flags = openFlags(mode(), isBlocking());
  const std::string& path = address().path;
  // Checked on the node before it is opened: opening a serial port already
  // raises its modem lines, which some boards take as a reset.
  struct stat node = {};
  const bool found = ::stat(path.c_str(), &node) == 0;
  if (found && !isExpectedDevice(node)) return false;
  // Held here until the handle is set: setHandle() closes first, and
  // close() lets go of the claim. A failure before then leaves a reopen's
  // claim as it was, for the next attempt.
  Claim taken;
  if (found) {
    const std::string key = claimKeyOf(path);
    if (!key.empty() && !claim({key}, &taken)) return false;
  }
  const int fd = ::open(path.c_str(), flags);
  if (fd == -1) {
    const int error = errno;
    return refuseOpen(error, std::strerror(error));
  }
  if (::fstat(fd, &fileStat_) == -1) {
    const int error = errno;
    ::close(fd);
    setOpenError(error);
    setNoticeSource();
    ioPostNotify("Error retrieving port %s file stats : %s", port(), std::strerror(error));
    return false;
  }
  // The name may have been handed to another device between the check and
  // the open.
  if (!isExpectedDevice(fileStat_)) {
    ::close(fd);
    return false;
  }
  bool exclusive = false;
  if (!claimPort(fd, &exclusive)) {
    // Another program holds the line: leave it exactly as it is, queues
    // included, and give the descriptor back.
    ::close(fd);
    return refuseOpen(EBUSY, std::strerror(EBUSY));
  }
  setHandle(IoHandleLinux::create(fd));
  adoptClaim(std::move(taken), reopen);
  setIdentity(IoDeviceIdentity::of(fileStat_));
  isExclusive_ = exclusive;
  setEof(false);
  setLastError(0);  // from here on, lastError() reports this open's own OS failures
  isLowLatency_ = requestLowLatency(fd);

  if (!configure()) {
    setOpenError(lastError());
    setNoticeSource();
    ioPostNotify("Error configuring port %s.", port());
    return false;
  }
  return true;
}

int IoSerialConnection::drainOutput(int waitMs) {
  assert(isValid());
  const int fd = static_cast<const IoHandleLinux&>(handle()).Id();
  // tcdrain() has no time-out of its own: a line held by flow control would
  // hold it for ever. The output queue is watched instead; a driver that
  // cannot tell its queue is left to tcdrain().
  return awaitDrained(waitMs, [fd] {
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) == -1) return ::tcdrain(fd) == 0 ? 0 : -1;
    return queued;
  });
}

int IoSerialConnection::discardInput() {
  assert(isValid());
  return ::tcflush(static_cast<const IoHandleLinux&>(handle()).Id(), TCIFLUSH);
}

bool IoSerialConnection::configure() {
  if (!isValid()) return false;
  if (interface() == INTERFACE_RS422) {
    setNoticeSource();
    ioPostNotify("Error configuring port %s to RS422: %s.", port(), "interface not supported");
    return false;
  }
  if (speed() == SPEED_76800) {
    setNoticeSource();
    ioPostNotify("Error configuring port %s to 76800 bps: %s.", port(), "line speed not supported");
    return false;
  }
  const int fd = static_cast<const IoHandleLinux&>(handle()).Id();
  struct termios settings;
  if (::tcgetattr(fd, &settings) == -1) {
    setLastError(errno);
    setNoticeSource();
    ioPostNotify("Error retrieving port %s settings: %s.", port(), std::strerror(lastError()));
    return false;
  }
  settings.c_iflag = IGNBRK | IGNPAR;  // drop breaks and garbled bytes; nothing else
  settings.c_oflag = 0;
  settings.c_lflag = 0;
  // The old control flags go, input-speed bits included: with those clear the
  // line receives at its output speed.
  settings.c_cflag = CREAD | TermioSize(size()) | TermioLocal(isLocal_) |
                     TermioStopBits(stopBits()) | TermioParity(parity());
  settings.c_cc[VMIN] = static_cast<cc_t>(minPacketSize_ & 0xFF);
  settings.c_cc[VTIME] = static_cast<cc_t>(timer_ & 0xFF);
  ::cfsetospeed(&settings, TermioSpeed(speed()));
  if (::tcsetattr(fd, TCSANOW, &settings) == -1) {
    setLastError(errno);
    setNoticeSource();
    ioPostNotify("Error setting port %s parameters: %s.", port(), std::strerror(lastError()));
    return false;
  }
  return true;
}
