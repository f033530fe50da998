// An open serial line: opens the port's device node ("/dev/" + port(), or
// port() itself when it starts with "/"), claims it for this process alone,
// puts the line into raw mode with the descriptor's settings, and reads and
// writes bytes. Reads wait for
// input with a time-out; both directions move at most one block of the
// node's preferred size (st_blksize) per OS call, straight into the caller's
// buffer. Failures are posted as notices on standard error through ioUtils
// (open/configure: "ERROR  " from "ioSerialConnectionLinux"; read/write:
// "WARNING" from "ioSerialConnection") and returned as false or -1; the OS
// error number of the latest operation is kept for lastError().
//
// States: Closed (no handle, isEof() true) -> open() -> Open (isEof() false;
// configured, or not when configure() failed) -> end of file seen (isEof()
// true, transfers refused) -> close() or the next open().
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "io/ioDeviceIdentity.h"
#include "io/ioSerialDescriptor.h"

class IoPortLock;

class IoSerialConnection : public IoSerialDescriptor {
 public:
  // Raw-mode read timer (VTIME) in tenths of a second: 2.0 s.
  static constexpr int DEFAULT_TIMER = 20;

  // Longest device path open() builds: "/dev/" and at most 506 characters of
  // port name, or a name starting with "/" of at most 511. A longer name is
  // refused, never cut (see open()).
  static constexpr size_t kMaxDevicePath = 511;

  // The device node of port name `port`: the name itself when it starts with
  // "/" (as users type /dev/ttyUSB0), else "/dev/" + name (ttyUSB0,
  // serial/by-id/...). Empty when the path would exceed kMaxDevicePath. A
  // network port (rfc2217://, tcp://) has no node: its name as it stands.
  static std::string devicePathOf(const char* port);

  // A new, closed connection of the kind port name `portName` asks for: a
  // network port (rfc2217://HOST:PORT or tcp://HOST:PORT, see
  // io/ioNetworkConnection.h) or a device node (this class). The caller owns
  // it.
  static IoSerialConnection* forPort(const char* portName);

  // Closed; settings at the IoSerialDescriptor defaults; VMIN 1, VTIME 20,
  // modem control lines ignored.
  IoSerialConnection();

  // Closes an open port.
  ~IoSerialConnection() override;

  // Closes whatever is open, prints "Opening port <name>.\r\n" on standard
  // output and opens devicePathOf(name) (O_RDONLY, O_WRONLY or O_RDWR from
  // the mode, plus O_NONBLOCK when not blocking; no other flag). Before the
  // node is opened, the port's lock file is taken (see io/ioPortLock.h:
  // other boardctl processes honour it even while the port is closed for a
  // reboot), and when expectDevice() was given an identity, the name must
  // still lead to that device. Then, before the line is touched, claims the
  // port: an advisory flock(LOCK_EX | LOCK_NB) on the node, the lock
  // terminal programs and serial libraries honour, and TIOCEXCL, which keeps
  // other non-root programs from opening it at all. Asks the driver for low
  // latency (see isLowLatency()), then configures the line. Returns true
  // when open and configured: isEof() false, lastError() 0, openError() 0,
  // deviceIdentity() the device's. Returns false after posting at least one
  // notice, with openError() telling why:
  //  - empty name: "Invalid port name." (no opening line); openError() 0;
  //  - a path longer than kMaxDevicePath: "Error opening port <name> : File
  //    name too long." (nothing opened, never a truncated path);
  //  - OS open or fstat failure: its notice with the OS text; the connection
  //    stays Closed; openError() is the errno (EACCES, ENOENT, EBUSY, ...);
  //  - the port or its lock file is locked by another program or connection:
  //    "Error opening port <name> : Device or resource busy."; nothing was
  //    written to or set on the line, the connection stays Closed;
  //    openError() EBUSY;
  //  - the name leads to another device than expectDevice() names: "Error
  //    opening port <name> : it now leads to another device."; nothing was
  //    written to or set on that device, the connection stays Closed;
  //    openError() ESTALE;
  //  - configure() failure: its own notice, then "Error configuring port
  //    <name>."; the port stays open (isValid() true) with the line as it
  //    was; openError() is the OS error of configure, or 0.
  // The lock file is held while the port is open (and by whoever kept
  // portLock()), and given up by close() otherwise.
  virtual bool open();

  // Applies the settings to the open line in raw mode (see the .cpp for the
  // flags). False without a notice when not open; false with a notice for
  // RS422, 76800 bps, or a failing tcgetattr/tcsetattr (the line is then left
  // as it was). True when applied.
  virtual bool configure();

  // Reads up to `nbytes` bytes into `buffer`, waiting at most `timeout` ms
  // (negative: no wait, the read blocks as the open mode says) for each
  // further input. Returns:
  //  - nbytes when all arrived (at once, without waiting further);
  //  - a smaller count, possibly 0, when a wait passed in silence (no notice,
  //    lastError() 0) or end of file came after some bytes;
  //  - 0 with a notice when end of file came first; isEof() is then true;
  //  - -1 with a notice when not open, after end of file, or when poll fails;
  //    -1 without a notice when the OS read fails (lastError() gives errno).
  // nbytes 0 returns 0 at once. The bytes lie at the start of `buffer` in
  // arrival order.
  ssize_t read(void* buffer, size_t nbytes, int timeout) override;

  // Writes `nbytes` bytes. Returns nbytes when the OS took them all; -1 with
  // a notice when not open or after end of file; -1 without a notice on an
  // OS failure (lastError() gives errno); on a port opened without blocking,
  // the count taken so far (possibly 0) when the OS would block; 0 with a
  // notice when the device accepts nothing at all (isEof() is then true).
  ssize_t write(const void* buffer, size_t nbytes) override;

  // Gives up the TIOCEXCL claim (while the node is still open, so that the
  // port does not stay barred when another process keeps it open), then
  // IoDescriptor::close, which also drops the flock, and lets go of the lock
  // file (it stays held while portLock() is kept elsewhere); isEof() is then
  // true. Harmless when closed.
  void close() override;

  // The errno value of the OS failure met by the latest read, write or open
  // (0 when none). Reading it changes nothing.
  int lastError() const;
  // lastError(), then resets it to 0, for a caller that consumes the error.
  int takeLastError();

  // True when no transfer is possible: never opened, closed, or end of file.
  bool isEof() const;

  // Why the latest open() failed: an errno value (EACCES, ENOENT, ENXIO,
  // EBUSY for a port held by another program, ...), or 0 after a successful
  // open or a failure that was no OS error. Not reset by other operations.
  int openError() const { return openError_; }

  // The device the latest successful open() reached (see
  // io/ioDeviceIdentity.h); not known before one.
  const IoDeviceIdentity& deviceIdentity() const { return identity_; }

  // Makes every later open() refuse (ESTALE, above) a port whose name now
  // leads to a device other than `expected`; an identity that is not known
  // lifts the check.
  void expectDevice(const IoDeviceIdentity& expected) { expected_ = expected; }

  // The lock file held for the open port; null when closed, or when the lock
  // directory cannot be used. Whoever keeps a copy keeps the port claimed
  // after close().
  std::shared_ptr<IoPortLock> portLock() const { return portLock_; }

  // A lock this process holds already (portLock() of an earlier connection
  // on the same port), for later open()s to use when the port's canonical
  // path is still the lock's, instead of finding it busy.
  void keepPortLock(std::shared_ptr<IoPortLock> lock) { keptLock_ = std::move(lock); }

  // True when the open port runs with the driver's low-latency flag
  // (ASYNC_LOW_LATENCY), which USB adapters turn into a 1 ms latency timer
  // instead of holding short replies back for 16 ms. False for ports that
  // do not have the flag (a pseudo-terminal), and when closed.
  bool isLowLatency() const { return isLowLatency_; }

  void setTimer(int tenths) { timer_ = tenths; }
  int timer() const { return timer_; }
  void setMinPacketSize(int bytes) { minPacketSize_ = bytes; }
  int minPacketSize() const { return minPacketSize_; }

  // Diagnostic printouts on standard output: the settings (dump of the
  // descriptor), the node's file status, and all three plus the connection
  // state. None resets lastError().
  void dump() const;
  void dumpParameters() const;
  void dumpFileStats() const;

 protected:
  // The precondition of every transfer, shared by every kind of connection:
  // false with the "Error <direction> port <name>: invalid handle." or
  // "...: EOF." notice (WARNING, ioSerialConnection) when the connection is
  // not open or has seen end of file; true when a transfer may go ahead.
  // `direction` is "reading" or "writing".
  bool mayTransfer(const char* direction);

  // The state other kinds of connection (io/ioNetworkConnection.h) keep
  // under the same contract.
  bool isEof_;
  bool isLocal_;
  int minPacketSize_;
  int timer_;
  int lastError_;
  struct stat fileStat_;
  int openError_ = 0;
  bool isExclusive_ = false;  // TIOCEXCL set by open(), to be given up by close()
  bool isLowLatency_ = false;
  IoDeviceIdentity identity_;
  IoDeviceIdentity expected_;
  std::shared_ptr<IoPortLock> portLock_;
  std::shared_ptr<IoPortLock> keptLock_;

 private:
  // Takes the lock file of the node at `path` (see open()) into *lock (null
  // when the name leads nowhere or the lock directory cannot be used).
  // `node` is the node's status when stat() found it, else null: a
  // pseudo-terminal's lock also carries the node's creation time, so that a
  // recycled /dev/pts/N is not taken for the one an earlier run still holds.
  // False, with openError_ EBUSY and the notice posted, when another open
  // file holds it.
  bool lockPortFile(const std::string& path, const struct stat* node,
                    std::shared_ptr<IoPortLock>* lock);
  // False, with openError_ ESTALE and the notice posted, when `node` is not
  // the expected device.
  bool isExpectedDevice(const struct stat& node);
  // A failure of open() that leaves the connection Closed: the notice
  // "Error opening port <name> : <text>.", openError_ = error.
  bool refuseOpen(int error, const char* text);

  // Gives up the TIOCEXCL claim of the open port (part of close()).
  void releasePort();
};
