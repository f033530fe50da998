// Reading sysfs: /sys/dev/char/MAJ:MIN links to the tty's class device; its
// "device" link leads to the hardware behind it. For usb-serial adapters
// (ttyUSBn) that is the port under the USB interface, for CDC-ACM (ttyACMn)
// the interface itself; the USB device, with idVendor, idProduct and serial,
// is the nearest directory above that has an idVendor file. An interface
// directory is named "<bus>-<ports>:<configuration>.<interface>", which tells
// the ports of a two-port adapter apart.
#include "io/ioDeviceIdentity.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace {

// Majors of UNIX98 pseudo-terminal slaves (136 to 143).
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;

std::string firstLineOf(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

bool exists(const std::string& file) { return ::access(file.c_str(), F_OK) == 0; }

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

std::string lastPartOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// What sysfs tells about the hardware behind `hardware` (a resolved path):
// a USB adapter's vendor, product, serial number and interface; else its
// place on the buses: the USB interface's path (the ttyUSBn below it is a
// number handed out again, not a place), or the path itself.
std::string sysfsDetail(const std::string& hardware) {
  std::string interfaceDir;
  for (std::string dir = hardware; !dir.empty(); dir = parentOf(dir)) {
    const std::string part = lastPartOf(dir);
    if (interfaceDir.empty() && part.find(':') != std::string::npos &&
        exists(dir + "/bInterfaceNumber")) {
      interfaceDir = dir;
    }
    if (exists(dir + "/idVendor")) {
      const std::string serial = firstLineOf(dir + "/serial");
      if (serial.empty()) break;  // no serial number: the place on the bus is all there is
      const std::string interface = lastPartOf(interfaceDir);
      return "usb " + firstLineOf(dir + "/idVendor") + ":" + firstLineOf(dir + "/idProduct") +
             " serial " + serial +
             (interfaceDir.empty() ? "" : " interface " + interface.substr(interface.find(':')));
    }
  }
  return "path " + (interfaceDir.empty() ? hardware : interfaceDir);
}

}  // namespace

IoDeviceIdentity IoDeviceIdentity::of(const struct stat& node, const std::string& sysDevChar) {
  IoDeviceIdentity identity;
  if (!S_ISCHR(node.st_mode)) return identity;
  identity.device = node.st_rdev;
  const unsigned major = ::major(node.st_rdev);
  if (major >= kPtySlaveMajorFirst && major <= kPtySlaveMajorLast) {
    identity.kind = KIND_PSEUDO_TERMINAL;
    identity.detail =
        std::to_string(node.st_ctim.tv_sec) + "." + std::to_string(node.st_ctim.tv_nsec);
    return identity;
  }
  const std::string link = sysDevChar + "/" + std::to_string(major) + ":" +
                           std::to_string(::minor(node.st_rdev)) + "/device";
  char hardware[PATH_MAX];
  if (::realpath(link.c_str(), hardware) != nullptr) {
    identity.kind = KIND_SYSFS;
    identity.detail = sysfsDetail(hardware);
    return identity;
  }
  identity.kind = KIND_DEVICE_NUMBER;
  return identity;
}

IoDeviceIdentity IoDeviceIdentity::at(const std::string& path, const std::string& sysDevChar) {
  struct stat node = {};
  if (::stat(path.c_str(), &node) != 0) return IoDeviceIdentity();
  return of(node, sysDevChar);
}

bool IoDeviceIdentity::sameDeviceAs(const IoDeviceIdentity& other) const {
  if (kind != other.kind) return false;
  if (kind == KIND_SYSFS) return detail == other.detail;
  return device == other.device && detail == other.detail;
}

std::string IoDeviceIdentity::text() const {
  const std::string number =
      std::to_string(::major(device)) + ":" + std::to_string(::minor(device));
  switch (kind) {
    case KIND_PSEUDO_TERMINAL:
      return "pty " + number + " changed " + detail;
    case KIND_SYSFS:
      return "device " + number + " " + detail;
    case KIND_DEVICE_NUMBER:
      return "device " + number;
    default:
      return "no device";
  }
}
