// Serial devices on Linux: USB adapters appear as ttyUSBn (FTDI, CP210x,
// PL2303, CH340) or ttyACMn (CDC-ACM), numbered in plug-in order; udev adds
// stable links under serial/by-id/ named after the adapter's serial number.
// ttyS0..ttyS31 always exist as nodes whether or not a UART is fitted; the
// serial core shows port type 0 (unknown) in sysfs for the empty ones.
#include "io/ioSerialNodes.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>

namespace {

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  return names;
}

bool hasPrefix(const std::string& name, const char* prefix) {
  const std::string start(prefix);
  return name.size() > start.size() && name.compare(0, start.size(), start) == 0;
}

// A ttyS node has a UART behind it when the serial core reports a port type.
bool hasUart(const IoSerialPlaces& places, const std::string& name) {
  std::ifstream type(places.sysTtyDir + "/" + name + "/type");
  int value = 0;
  return static_cast<bool>(type >> value) && value != 0;
}

std::string linkTarget(const std::string& path) {
  char target[4096];
  const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
  return length <= 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

}  // namespace

std::vector<IoSerialNode> ioSerialNodes(const IoSerialPlaces& places) {
  std::vector<IoSerialNode> nodes;
  for (const std::string& name : entriesOf(places.devDir)) {
    if (hasPrefix(name, "ttyUSB")) {
      nodes.push_back({IoSerialNode::KIND_USB_SERIAL, name, ""});
    } else if (hasPrefix(name, "ttyACM")) {
      nodes.push_back({IoSerialNode::KIND_CDC_ACM, name, ""});
    } else if (hasPrefix(name, "ttyS") && hasUart(places, name)) {
      nodes.push_back({IoSerialNode::KIND_UART, name, ""});
    }
  }
  const std::string byId = "serial/by-id/";
  for (const std::string& link : entriesOf(places.devDir + "/" + byId)) {
    const std::string name = byId + link;
    nodes.push_back({IoSerialNode::KIND_BY_ID, name, linkTarget(places.devDir + "/" + name)});
  }
  return nodes;
}
