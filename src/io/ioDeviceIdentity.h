// What tells one serial device from another when a name may lead elsewhere
// between two opens. Device names are handed out again: a pseudo-terminal's
// /dev/pts/N goes to the next program that asks for one once its owner is
// gone, and a USB adapter that drops off the bus while the board reboots may
// come back as another ttyUSBn while a second adapter takes its old number.
//  - A pseudo-terminal: its device number and the change time of its node,
//    which devpts sets when it makes the node; a recycled /dev/pts/N has the
//    same number and a new time.
//  - A device the kernel shows in sysfs: for a USB adapter, its vendor,
//    product, serial number and interface (the same adapter on any port and
//    under any ttyUSBn); without a serial number, its place on the buses (the
//    sysfs path of /sys/dev/char/MAJ:MIN/device), which stays while it stays
//    plugged into the same socket.
//  - Anything else: its device number.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

struct IoDeviceIdentity {
  enum Kind { KIND_UNDEFINED = -1, KIND_PSEUDO_TERMINAL, KIND_SYSFS, KIND_DEVICE_NUMBER };

  Kind kind = KIND_UNDEFINED;
  dev_t device = 0;    // st_rdev of the node
  std::string detail;  // the node's change time, or what sysfs tells (see above)

  // The identity of the character device node `node` (as stat or fstat gave
  // it), looking into `sysDevChar` (normally /sys/dev/char) for devices the
  // kernel shows there. KIND_UNDEFINED for a node that is no character device.
  static IoDeviceIdentity of(const struct stat& node,
                             const std::string& sysDevChar = "/sys/dev/char");

  // The identity of the device node at `path` (a link is followed), as of()
  // gives it; KIND_UNDEFINED when there is no such node.
  static IoDeviceIdentity at(const std::string& path,
                             const std::string& sysDevChar = "/sys/dev/char");

  bool isKnown() const { return kind != KIND_UNDEFINED; }

  // The same device: same kind, and for sysfs devices the same detail
  // whatever the device number; for the others the same number and detail.
  bool sameDeviceAs(const IoDeviceIdentity& other) const;

  // One line for messages and traces, e.g. "pty 136:3 changed 1700000000.123456789".
  std::string text() const;
};
