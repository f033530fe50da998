// The contract of an open port, whatever carries it: a serial device node
// (io/ioSerialConnection.h) or a port on a serial device server
// (io/ioNetworkConnection.h). The port adapter holds one of these and never
// asks which kind it has; the kinds are siblings, made by create() from a
// parsed address, and share no data.
//
// What every kind keeps to:
//  - open() prints "Opening port <name>.\r\n" on standard output, claims the
//    port for this process alone (a second boardctl on this machine is
//    refused with EBUSY, whatever name it gives the port), and returns true
//    when the port is ready at the descriptor's settings, or false after
//    posting at least one notice (module "ioSerialConnectionLinux", level
//    "ERROR  ") with openError() telling why;
//  - read() waits at most `timeout` ms for each further byte and places the
//    bytes at the start of the buffer; write() returns the count taken or -1;
//    both post "Error <reading|writing> port <name>: invalid handle." or
//    "...: EOF." (module "ioSerialConnection", level "WARNING") and return
//    -1 when no transfer is possible;
//  - holdClaim() ends the transfers for a reboot of the board but keeps the
//    port claimed, so that the next open() comes back to the same port and
//    nobody else can take it in between; close() lets go of everything.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/ioDeviceIdentity.h"
#include "io/ioPortAddress.h"
#include "io/ioSerialDescriptor.h"
#include "io/ioTls.h"

class IoPortLock;

class IoConnection : public IoSerialDescriptor {
 public:
  // A new, closed connection of the kind `address` names (a device or a
  // network port); the caller owns it. Null for an address that is not known.
  static IoConnection* create(const IoPortAddress& address);

  // The names the claim of `address` goes by (what open() locks): a
  // device's canonical path (its path as given when it is not there now), a
  // network server's addresses with this host's as one. False, with *why,
  // when a server's host does not resolve.
  static bool claimKeysOf(const IoPortAddress& address, std::vector<std::string>* keys,
                          std::string* why);

  ~IoConnection() override;

  // Gives the connection its address and port name (the address's text).
  void setAddress(const IoPortAddress& address);
  // The address set by setAddress, or taken from port() by the latest open().
  const IoPortAddress& address() const { return address_; }

  // Opens the port (see the kind's own header for what that takes). Unless
  // a claim is held (holdClaim()), whatever is open is closed first. The
  // opening line is printed for every open, a reopen after holdClaim() too.
  // With an empty port name posts "Invalid port name." and returns false
  // without the opening line. A port name (setPort) that does not parse as
  // an address posts "Error opening port <name> : <why>." with openError()
  // EINVAL.
  bool open();

  // Applies the descriptor's settings to the open port. False (with a
  // notice, except when not open) when they could not be applied.
  virtual bool configure() = 0;

  // Waits until everything written so far has left this host (the serial
  // driver's output queue, or the socket's unacknowledged bytes), at most
  // `waitMs`. 0 once drained, -1 when the wait ran out or failed (errno
  // set). Needs isValid().
  virtual int drainOutput(int waitMs) = 0;

  // Discards what was received and not yet read; written bytes are kept
  // and still go out. 0, or -1 (errno set). Needs isValid().
  virtual int discardInput() = 0;

  // Ends transfers for a reopen of the same port (the board reboots): the
  // port stays claimed (a second boardctl is refused meanwhile), and the
  // next open() comes back only to the port open now (a device name that
  // now leads to another device is refused with ESTALE). Harmless when not
  // open. close() ends the claim.
  virtual void holdClaim() = 0;

  // True while holdClaim() keeps the port claimed for a reopen.
  bool holdsClaim() const { return holdsClaim_; }

  // The errno value of the OS failure met by the latest read, write or open
  // (0 when none). Reading it changes nothing.
  int lastError() const { return lastError_; }
  // lastError(), then resets it to 0, for a caller that consumes the error.
  int takeLastError();

  // True when no transfer is possible: never opened, closed, or end of file.
  bool isEof() const { return isEof_; }

  // Why the latest open() failed: an errno value, or 0 after a successful
  // open or a failure that was no OS error. Not reset by other operations.
  // Every kind uses EBUSY for a port another program holds, ESTALE for a
  // name that leads elsewhere after a reboot, EINVAL for an address or
  // settings the port will not take; the kinds name their others.
  int openError() const { return openError_; }

  // The device the latest successful open() reached; not known before one,
  // nor for a network port.
  const IoDeviceIdentity& deviceIdentity() const { return identity_; }

  // The device a reopen must find behind the port's name (the one open when
  // the claim was first held in this connection's life); not known before
  // that, nor for a network port.
  virtual const IoDeviceIdentity& expectedDevice() const;

  // True when the open port runs with the driver's low-latency flag; false
  // for every other port and when closed.
  virtual bool isLowLatency() const { return false; }

  // A port inside TLS: what its latest handshake settled (null for every
  // other port and before one), why its latest open failed or why its
  // server ended it (kNone when TLS was not the reason), and how many
  // handshakes were made since it was first opened (a server that ended
  // the session through a reboot is verified again).
  virtual const tls::Peer* tlsPeer() const { return nullptr; }
  virtual tls::Failure tlsFailure() const { return tls::Failure::kNone; }
  virtual int tlsHandshakes() const { return 0; }

  // The lock files that hold the port's claim: one for a device, one for
  // each address of a network server. Empty when closed without a held
  // claim, or when the lock directory cannot be used.
  const std::vector<std::shared_ptr<IoPortLock>>& portLocks() const { return locks_; }

 protected:
  IoConnection();

  // The open of the kind, after the checks every kind shares and the opening
  // line. `reopen` is true when a held claim is to be taken up again.
  virtual bool openPort(bool reopen) = 0;

  // The precondition of every transfer: false with the "invalid handle" or
  // "EOF" notice when the connection is not open or has seen end of file.
  // `direction` is "reading" or "writing".
  bool mayTransfer(const char* direction);

  // A failure of open(): the notice "Error opening port <name> : <text>.",
  // openError() = error. Returns false. Closes nothing.
  bool refuseOpen(int error, const std::string& text);

  using Claim = std::vector<std::shared_ptr<IoPortLock>>;
  // Takes the lock files of `keys` (see io/ioPortLock.h) into *taken: true
  // when every key is this connection's (locks it holds already are reused),
  // false with refuseOpen(EBUSY) when another open file holds one. A key
  // whose lock cannot be made (no lock directory) is left to the port's own
  // claim. The claim is the connection's once given to adoptClaim (after
  // setHandle, whose close() lets go of the old one).
  bool claim(const std::vector<std::string>& keys, Claim* taken);
  // Makes `taken` the connection's claim; `held`: it is still held for a
  // reopen (a failure from here on keeps it).
  void adoptClaim(Claim taken, bool held);
  // Lets go of the lock files.
  void releaseClaim();

  // Waits until `queued` (the bytes written that have not left yet, or -1
  // with errno set when that cannot be told) reports 0, asking every
  // millisecond for at most `waitMs`: drainOutput() of every kind. 0 once
  // drained; -1 when `queued` failed or the wait ran out (errno ETIMEDOUT).
  static int awaitDrained(int waitMs, const std::function<int()>& queued);

  void setLastError(int error) { lastError_ = error; }
  void setOpenError(int error) { openError_ = error; }
  void setEof(bool isEof) { isEof_ = isEof; }
  void setIdentity(const IoDeviceIdentity& identity) { identity_ = identity; }
  void setHoldsClaim(bool holds) { holdsClaim_ = holds; }

 private:
  IoPortAddress address_;
  bool isEof_ = true;
  int lastError_ = 0;
  int openError_ = 0;
  bool holdsClaim_ = false;
  IoDeviceIdentity identity_;
  std::vector<std::shared_ptr<IoPortLock>> locks_;
};
