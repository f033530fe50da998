// An open serial line on a device node, one kind of IoConnection
// (io/ioConnection.h): opens the port's device node (the address's path:
// "/dev/" + name, or the name itself when it starts with "/"), claims it for
// this process alone,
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
#include <string>

#include "io/ioConnection.h"

class IoSerialConnection : public IoConnection {
 public:
  // Raw-mode read timer (VTIME) in tenths of a second: 2.0 s.
  static constexpr int DEFAULT_TIMER = 20;

  // Closed; settings at the IoSerialDescriptor defaults; VMIN 1, VTIME 20,
  // modem control lines ignored.
  IoSerialConnection();

  // Closes an open port.
  ~IoSerialConnection() override;

  // The claim key of the device at `path` (see open()): the node's canonical
  // path, and for a pseudo-terminal also its creation time, so that a
  // recycled /dev/pts/N is not taken for the one an earlier run still holds.
  // Empty when the name leads nowhere now.
  static std::string claimKeyOf(const std::string& path);

  // open() (io/ioConnection.h) for a device: opens the address's path
  // (O_RDONLY, O_WRONLY or O_RDWR from the mode, plus O_NONBLOCK when not
  // blocking; no other flag). Before the node is opened, the port's lock
  // file is taken (see io/ioPortLock.h: other boardctl processes honour it
  // even while the port is closed for a reboot), and after holdClaim() the
  // name must still lead to the device open then. Then, before the line is
  // touched, claims the port: an advisory flock(LOCK_EX | LOCK_NB) on the
  // node, the lock terminal programs and serial libraries honour, and
  // TIOCEXCL, which keeps other non-root programs from opening it at all.
  // Asks the driver for low latency (see isLowLatency()), then configures
  // the line. True when open and configured: isEof() false, lastError() 0,
  // openError() 0, deviceIdentity() the device's. False after posting at
  // least one notice, with openError() telling why:
  //  - OS open or fstat failure: its notice with the OS text; the connection
  //    stays Closed; openError() is the errno (EACCES, ENOENT, EBUSY, ...);
  //  - the port or its lock file is locked by another program or connection:
  //    "Error opening port <name> : Device or resource busy."; nothing was
  //    written to or set on the line, the connection stays Closed;
  //    openError() EBUSY;
  //  - after holdClaim(), the name leads to another device: "Error opening
  //    port <name> : it now leads to another device."; nothing was written
  //    to or set on that device, the connection stays Closed; openError()
  //    ESTALE;
  //  - configure() failure: its own notice, then "Error configuring port
  //    <name>."; the port stays open (isValid() true) with the line as it
  //    was; openError() is the OS error of configure, or 0.

  // Applies the settings to the open line in raw mode (see the .cpp for the
  // flags). False without a notice when not open; false with a notice for
  // RS422, 76800 bps, or a failing tcgetattr/tcsetattr (the line is then left
  // as it was). True when applied.
  bool configure() override;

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

  // tcdrain(), bounded: the driver has sent what was written (a
  // pseudo-terminal: the other end has been handed it).
  int drainOutput(int waitMs) override;

  // tcflush(TCIFLUSH): the input queue only.
  int discardInput() override;

  // Closes the node, keeping the lock file and the device the next open()
  // must find behind the name (the first one held in this connection's
  // life: a second reboot in one run keeps the device the run started on).
  void holdClaim() override;

  // Gives up the TIOCEXCL claim (while the node is still open, so that the
  // port does not stay barred when another process keeps it open), then
  // IoDescriptor::close, which also drops the flock, and lets go of the lock
  // file; isEof() is then true. Harmless when closed.
  void close() override;

  // True when the open port runs with the driver's low-latency flag
  // (ASYNC_LOW_LATENCY), which USB adapters turn into a 1 ms latency timer
  // instead of holding short replies back for 16 ms. False for ports that
  // do not have the flag (a pseudo-terminal), and when closed.
  bool isLowLatency() const override { return isLowLatency_; }

  // Makes every later open() refuse (ESTALE, above) a port whose name now
  // leads to a device other than `expected`; an identity that is not known
  // lifts the check. holdClaim() sets it to the device open then.
  void expectDevice(const IoDeviceIdentity& expected) { expected_ = expected; }
  const IoDeviceIdentity& expectedDevice() const override { return expected_; }

  // The raw-mode read timer (VTIME) and minimum count (VMIN) that
  // configure() applies; the tool keeps the defaults.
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
  bool openPort(bool reopen) override;

 private:
  // False, with openError() ESTALE and the notice posted, when `node` is not
  // the expected device.
  bool isExpectedDevice(const struct stat& node);
  // Gives up the TIOCEXCL claim and the descriptor (part of close() and
  // holdClaim()).
  void closeNode();
  // What read() or write() returns when its OS call for a block moved
  // `moved` bytes (-1 or 0) after `total` had moved: the bytes so far, or -1
  // or 0 with lastError() set; a line that closed before any byte is marked
  // at its end and the notice posted ("Error reading port ...").
  ssize_t stoppedTransfer(ssize_t moved, size_t total, const char* direction);

  bool isLocal_;
  int minPacketSize_;
  int timer_;
  struct stat fileStat_;
  bool isExclusive_ = false;  // TIOCEXCL set by open(), to be given up by close()
  bool isLowLatency_ = false;
  IoDeviceIdentity expected_;
};
