// The serial device nodes of this machine, as /dev and sysfs show them: the
// one walk of those trees that the port hints and --list-ports read. The
// walk finds and reads; the order names are shown in and the words around
// them belong to the caller.
#pragma once

#include <string>
#include <vector>

// Where the serial devices of the machine are looked for. Tests point these
// at a tree of their own.
struct IoSerialPlaces {
  std::string devDir = "/dev";                  // device nodes, serial/by-id links
  std::string sysTtyDir = "/sys/class/tty";     // ttyS*/type: 0 when no UART is behind
  std::string sysDevCharDir = "/sys/dev/char";  // what tells one device from another
};

struct IoSerialNode {
  enum Kind { KIND_USB_SERIAL, KIND_CDC_ACM, KIND_BY_ID, KIND_UART };

  Kind kind = KIND_USB_SERIAL;
  std::string name;    // under devDir: "ttyUSB0", "serial/by-id/usb-FTDI_...-if00-port0"
  std::string target;  // KIND_BY_ID: what the link says ("../../ttyUSB0"); empty when unreadable
};

// The serial device nodes under places.devDir, in no particular order:
// every ttyUSB<n> (KIND_USB_SERIAL) and ttyACM<n> (KIND_CDC_ACM) entry,
// every entry of serial/by-id/ (KIND_BY_ID), and the ttyS<n> whose port type
// in places.sysTtyDir is other than 0 (KIND_UART: a UART is fitted; the
// kernel makes ttyS0..ttyS31 whether or not one is). An entry that is the
// bare prefix ("ttyUSB") is none of them. Empty when devDir cannot be read.
// Nothing is opened.
std::vector<IoSerialNode> ioSerialNodes(const IoSerialPlaces& places);
