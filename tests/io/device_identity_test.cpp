// Telling a device from another one behind the same name: a pseudo-terminal
// number handed out again, a USB adapter under another ttyUSBn, a second
// adapter on the old number. The sysfs cases use a made-up /sys/dev/char;
// the walk of the serial nodes a made-up /dev and /sys/class/tty.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/ioDeviceIdentity.h"
#include "io/ioSerialConnection.h"
#include "io/ioSerialNodes.h"
#include "support/capture.h"
#include "support/pty_pair.h"
#include "support/temp_dir.h"

namespace {

// Checks that an IoDeviceIdentity stays equal for one device and differs for another, first
// against a built sysfs tree, then against real pseudo-terminals. In the tree cases a builder lays
// out the device's folders and links, charNode supplies the matching stat result without a real
// node, and SysfsTree::identity joins the two. The tree has to be emptied between two builds,
// since leftovers of the first would clash with the second. The last test goes through
// IoSerialConnection: it records the identity of an opened port, demands it with expectDevice, and
// reopens after the number has gone to a new pseudo-terminal.
struct stat charNode(unsigned major, unsigned minor, long ctimeNs = 0) {
  struct stat node = {};
  node.st_mode = S_IFCHR | 0660;
  node.st_rdev = makedev(major, minor);
  node.st_ctim.tv_sec = 1700000000;
  node.st_ctim.tv_nsec = ctimeNs;
  return node;
}

// Root of a temporary tree with two branches: devices/ holds the device folders, and dev/char/
// holds links named major:minor that lead into it. SetUp makes only dev/char; the builders add the
// rest.
class SysfsTree : public testing::Test {
 public:  // the cases' builders call the tree's helpers
  void SetUp() override { make("dev/char"); }

  // Creates missing parents too, so one call for the deepest folder prepares the whole chain. A
  // failed ASSERT here leaves only this helper, and the calling test runs on.
  void make(const std::string& dir) {
    std::error_code error;
    std::filesystem::create_directories(root_ + "/" + dir, error);
    ASSERT_FALSE(error) << dir << ": " << error.message();
  }
  // The folder must exist already, because an ofstream creates no directories and a failure here
  // goes unreported. The added newline must not show up in the identity: WhatTheIdentityHolds
  // expects "serial A12345 interface" on one line.
  void file(const std::string& name, const std::string& text) {
    std::ofstream(root_ + "/" + name) << text << "\n";
  }
  // A USB adapter on bus port `place` ("1-1.2"), interface `interface`, whose
  // tty `tty` is char device major:minor; `serial` empty for none.
  void usbAdapter(const std::string& place, const std::string& interface, const std::string& tty,
                  unsigned major, unsigned minor, const std::string& serial,
                  const std::string& product = "6001") {
    const std::string device = "devices/usb1/" + place;
    // For place "1-1", interface "0" and tty "ttyUSB0" this gives
    // devices/usb1/1-1/1-1:1.0/ttyUSB0. The USB attributes lie two levels above it, the interface
    // number one level above.
    const std::string port = device + "/" + place + ":1." + interface + "/" + tty;
    make(port + "/tty/" + tty);
    file(device + "/idVendor", "0403");
    file(device + "/idProduct", product);
    // Without a serial number the file is absent rather than empty.
    if (!serial.empty()) file(device + "/serial", serial);
    // Two digits, so interface "1" is written as "01".
    file(device + "/" + place + ":1." + interface + "/bInterfaceNumber", "0" + interface);
    link(port + "/tty/" + tty, major, minor);
    // The class device's "device" link leads back up to the port folder, from which the interface
    // and USB folders are reached by going upwards.
    ASSERT_EQ(symlink((root_ + "/" + port).c_str(),
                      (root_ + "/" + port + "/tty/" + tty + "/device").c_str()),
              0);
  }
  // A UART on the platform bus, with no USB above it.
  void platformUart(const std::string& name, unsigned major, unsigned minor) {
    const std::string port = "devices/platform/serial8250/" + name;
    make(port + "/tty/" + name);
    link(port + "/tty/" + name, major, minor);
    // Here "device" leads to the serial8250 folder above the port. No idVendor, serial or
    // bInterfaceNumber file exists anywhere on this branch.
    ASSERT_EQ(symlink((root_ + "/devices/platform/serial8250").c_str(),
                      (root_ + "/" + port + "/tty/" + name + "/device").c_str()),
              0);
  }
  void link(const std::string& classDevice, unsigned major, unsigned minor) {
    const std::string at =
        root_ + "/dev/char/" + std::to_string(major) + ":" + std::to_string(minor);
    // symlink() does not replace an existing name, so building 188:0 twice without unplugAll in
    // between fails here with EEXIST.
    ASSERT_EQ(symlink((root_ + "/" + classDevice).c_str(), at.c_str()), 0);
  }
  // Takes every device away: the device folders and their /sys/dev/char links.
  void unplugAll() {
    std::error_code error;
    // Removes symbolic links themselves without following them. A devices folder that does not
    // exist yet is no error, so the call before the first case passes.
    std::filesystem::remove_all(root_ + "/devices", error);
    ASSERT_FALSE(error) << error.message();
    // These links would otherwise dangle and block the next build. The dev/char folder itself
    // stays, because link() needs it.
    for (const auto& entry : std::filesystem::directory_iterator(root_ + "/dev/char")) {
      ASSERT_TRUE(std::filesystem::remove(entry.path(), error)) << entry.path() << error.message();
    }
  }
  IoDeviceIdentity identity(const struct stat& node) {
    return IoDeviceIdentity::of(node, root_ + "/dev/char");
  }

  TempDir tree_{"boardctl-sysfs"};
  // Initialised from tree_, so it must stay declared after it.
  const std::string root_ = tree_.root();
};

TEST_F(SysfsTree, SameDeviceBehindTheNameAcrossAReplug) {
  struct Case {
    const char* name;
    // First the device as the run found it, then as the name leads after
    // the "reboot" (the tree is rebuilt in between).
    std::function<struct stat(SysfsTree&)> before, after;
    bool same;
  };
  const Case cases[] = {
      {"adapter back under another number",
       [](SysfsTree& t) {
         t.usbAdapter("1-1", "0", "ttyUSB0", 188, 0, "A12345");
         return charNode(188, 0);
       },
       [](SysfsTree& t) {
         // Number and tty name change while vendor, product, serial and interface stay, so the
         // number alone must not decide.
         t.usbAdapter("1-1", "0", "ttyUSB1", 188, 1, "A12345");
         return charNode(188, 1);
       },
       true},
      {"adapter back in another socket",
       [](SysfsTree& t) {
         t.usbAdapter("1-1", "0", "ttyUSB0", 188, 0, "A12345");
         return charNode(188, 0);
       },
       [](SysfsTree& t) {
         t.usbAdapter("1-2", "0", "ttyUSB0", 188, 0, "A12345");
         return charNode(188, 0);
       },
       true},
      {"another adapter took the number",
       [](SysfsTree& t) {
         t.usbAdapter("1-1", "0", "ttyUSB0", 188, 0, "A12345");
         return charNode(188, 0);
       },
       [](SysfsTree& t) {
         // The node is 188:0 both times; only the tree behind it tells the adapters apart.
         t.usbAdapter("1-2", "0", "ttyUSB0", 188, 0, "B99999");
         return charNode(188, 0);
       },
       false},
      {"same serial, another product",
       [](SysfsTree& t) {
         t.usbAdapter("1-1", "0", "ttyUSB0", 188, 0, "A12345");
         return charNode(188, 0);
       },
       [](SysfsTree& t) {
         t.usbAdapter("1-1", "0", "ttyUSB0", 188, 0, "A12345", "6010");
         return charNode(188, 0);
       },
       false},
      {"other port of a two-port adapter",
       [](SysfsTree& t) {
         t.usbAdapter("1-1", "0", "ttyUSB0", 188, 0, "A12345");
         return charNode(188, 0);
       },
       [](SysfsTree& t) {
         // Both ports share one serial number, so interface 00 against 01 is the only difference.
         t.usbAdapter("1-1", "1", "ttyUSB0", 188, 0, "A12345");
         return charNode(188, 0);
       },
       false},
      {"no serial number, same socket, another number",
       [](SysfsTree& t) {
         t.usbAdapter("1-1", "0", "ttyUSB0", 188, 0, "");
         return charNode(188, 0);
       },
       [](SysfsTree& t) {
         // With no serial number the socket "1-1" has to identify the adapter; the next case moves
         // it to "1-2" and expects a different device.
         t.usbAdapter("1-1", "0", "ttyUSB1", 188, 1, "");
         return charNode(188, 1);
       },
       true},
      {"no serial number, another socket",
       [](SysfsTree& t) {
         t.usbAdapter("1-1", "0", "ttyUSB0", 188, 0, "");
         return charNode(188, 0);
       },
       [](SysfsTree& t) {
         t.usbAdapter("1-2", "0", "ttyUSB0", 188, 0, "");
         return charNode(188, 0);
       },
       false},
      {"a UART stays itself",
       [](SysfsTree& t) {
         t.platformUart("ttyS0", 4, 64);
         return charNode(4, 64);
       },
       [](SysfsTree& t) {
         t.platformUart("ttyS0", 4, 64);
         return charNode(4, 64);
       },
       true},
      {"a device sysfs does not show: its number", [](SysfsTree&) { return charNode(204, 5); },
       [](SysfsTree&) { return charNode(204, 6); }, false},
      {"a device sysfs does not show, same number", [](SysfsTree&) { return charNode(204, 5); },
       [](SysfsTree&) { return charNode(204, 5); }, true},
      {"pseudo-terminal made again with the same number",
       [](SysfsTree&) { return charNode(136, 3, 100); },
       [](SysfsTree&) { return charNode(136, 3, 200); }, false},
      {"pseudo-terminal still the same", [](SysfsTree&) { return charNode(136, 3, 100); },
       [](SysfsTree&) { return charNode(136, 3, 100); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unplugAll();
    // Taken while the first tree stands, but compared after that tree is gone, so the identity has
    // to carry everything the comparison needs.
    const IoDeviceIdentity first = identity(c.before(*this));
    unplugAll();
    const IoDeviceIdentity second = identity(c.after(*this));
    // Both must be known, or a case expecting false could pass merely because a device was not
    // recognised.
    ASSERT_TRUE(first.isKnown());
    ASSERT_TRUE(second.isKnown());
    EXPECT_EQ(first.sameDeviceAs(second), c.same) << first.text() << " / " << second.text();
    // The comparison must give the same answer in both directions.
    EXPECT_EQ(second.sameDeviceAs(first), c.same);
  }
}

TEST_F(SysfsTree, WhatTheIdentityHolds) {
  usbAdapter("1-1", "0", "ttyUSB0", 188, 0, "A12345");
  EXPECT_EQ(identity(charNode(188, 0)).text(),
            "device 188:0 usb 0403:6001 serial A12345 interface :1.0");
  // The tree has no entry for 136:7; the text comes from the node alone, with 42 nanoseconds
  // printed without padding.
  EXPECT_EQ(identity(charNode(136, 7, 42)).text(), "pty 136:7 changed 1700000000.42");
  struct stat file = charNode(188, 0);
  // The device number is still 188:0, which the tree does know, so only the file type can make
  // this identity unknown.
  file.st_mode = S_IFREG | 0644;
  EXPECT_FALSE(identity(file).isKnown()) << "a plain file is no device";
}

// The walk finds each kind of serial node by its name, reads where a by-id
// link leads, and keeps only the ttyS nodes with a UART fitted.
TEST(SerialNodesTest, FindsEachKindAndOnlyTheUartsThatAreFitted) {
  TempDir tree("boardctl-nodes");
  IoSerialPlaces places;
  places.devDir = tree.path("dev");
  places.sysTtyDir = tree.path("sys");
  std::error_code error;
  std::filesystem::create_directories(places.devDir + "/serial/by-id", error);
  std::filesystem::create_directories(places.sysTtyDir, error);
  ASSERT_FALSE(error) << error.message();
  for (const char* name : {"ttyUSB3", "ttyACM0", "ttyUSB", "ttyACM", "ttyS", "tty0", "console",
                           "ttyS0", "ttyS1", "ttyS2", "ttyS3", "ttyS4", "ttyAMA0"}) {
    std::ofstream(places.devDir + "/" + name);
  }
  // The port type the serial core shows: 4 a 16550A, 0 no UART; ttyS3 has
  // no entry, ttyS4 one that is no number.
  for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
           {"ttyS0", "4"}, {"ttyS1", "0"}, {"ttyS2", "1"}, {"ttyS4", "unknown"}}) {
    std::filesystem::create_directories(places.sysTtyDir + "/" + name, error);
    ASSERT_FALSE(error) << error.message();
    std::ofstream(places.sysTtyDir + "/" + name + "/type") << type << "\n";
  }
  ASSERT_EQ(symlink("../../ttyUSB3", (places.devDir + "/serial/by-id/usb-FTDI_A5-if00").c_str()),
            0);
  std::ofstream(places.devDir + "/serial/by-id/not-a-link");

  std::vector<std::string> found;
  for (const IoSerialNode& node : ioSerialNodes(places)) {
    found.push_back(std::to_string(node.kind) + " " + node.name + " " + node.target);
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{
                       "0 ttyUSB3 ",
                       "1 ttyACM0 ",
                       "2 serial/by-id/not-a-link ",
                       "2 serial/by-id/usb-FTDI_A5-if00 ../../ttyUSB3",
                       "3 ttyS0 ",
                       "3 ttyS2 ",
                   }));

  places.devDir = tree.path("no-such-dir");
  EXPECT_TRUE(ioSerialNodes(places).empty());
}

// A path's identity is that of the node the path leads to, a link followed;
// a path that leads nowhere has none.
TEST(DeviceIdentityAtTest, FollowsTheLinkToTheNode) {
  const PtyPair pty;
  const std::string node = "/dev/" + pty.portName();
  TempDir tree("boardctl-at");
  const std::string link = tree.path("ttyACM0");
  ASSERT_EQ(symlink(node.c_str(), link.c_str()), 0);
  struct stat seen = {};
  ASSERT_EQ(::stat(node.c_str(), &seen), 0);
  const IoDeviceIdentity expected = IoDeviceIdentity::of(seen);
  ASSERT_TRUE(expected.isKnown());
  for (const std::string& path : {node, link}) {
    const IoDeviceIdentity found = IoDeviceIdentity::at(path);
    EXPECT_TRUE(found.sameDeviceAs(expected)) << path << ": " << found.text();
    EXPECT_EQ(found.text(), expected.text()) << path;
  }
  const std::string dangling = tree.path("ttyACM1");
  ASSERT_EQ(symlink(tree.path("gone").c_str(), dangling.c_str()), 0);
  for (const std::string& path : {tree.path("ttyACM9"), dangling}) {
    EXPECT_FALSE(IoDeviceIdentity::at(path).isKnown()) << path;
  }
}

// Opens pseudo-terminals until one gets the number `portName` (the lowest
// free number is handed out, so this comes at once unless another program
// takes it first); the others stay open until the end of the test.
std::unique_ptr<PtyPair> ptyNamed(const std::string& portName,
                                  std::vector<std::unique_ptr<PtyPair>>* others) {
  for (int tries = 0; tries < 64; ++tries) {
    auto pty = std::make_unique<PtyPair>();
    if (pty->portName() == portName) return pty;
    // Keeping the misfit open keeps its number taken, so the next attempt gets a different one.
    others->push_back(std::move(pty));
  }
  // After 64 misfits the caller skips the test instead of failing it.
  return nullptr;
}

IoDeviceIdentity identityOfPath(const std::string& path) {
  struct stat node = {};
  // A path that cannot be examined gives a default identity, not an error.
  if (::stat(path.c_str(), &node) != 0) return {};
  return IoDeviceIdentity::of(node);
}

TEST(RecycledPtyTest, NumberHandedOutAgainIsAnotherDeviceAndIsNotTouched) {
  // Declared outside the search so that the misfits stay open until the test ends.
  std::vector<std::unique_ptr<PtyPair>> others;
  auto first = std::make_unique<PtyPair>();
  const std::string name = first->portName();
  IoSerialConnection connection;
  connection.setPort(name.c_str());
  connection.setParameters(38400, "none", 8, 1, "rw", true);
  bool opened = false;
  captureOutput([&] { opened = connection.open(); });
  ASSERT_TRUE(opened);
  const IoDeviceIdentity original = connection.deviceIdentity();
  ASSERT_EQ(original.kind, IoDeviceIdentity::KIND_PSEUDO_TERMINAL);
  EXPECT_TRUE(original.sameDeviceAs(identityOfPath("/dev/" + name)));

  // The same pseudo-terminal, closed and opened again: still the device.
  connection.close();
  // Set while the connection is closed; the check applies to the opens that follow, until an empty
  // identity replaces it.
  connection.expectDevice(original);
  captureOutput([&] { opened = connection.open(); });
  EXPECT_TRUE(opened);
  EXPECT_TRUE(connection.deviceIdentity().sameDeviceAs(original));
  connection.close();

  first.reset();  // the pseudo-terminal is gone; its number is free
  const std::unique_ptr<PtyPair> second = ptyNamed(name, &others);
  if (second == nullptr) GTEST_SKIP() << "another program kept taking " << name;
  // Confirms that the name exists again but leads elsewhere, which the refusal below depends on.
  EXPECT_FALSE(identityOfPath("/dev/" + name).sameDeviceAs(original));

  // Recorded before the refused open, so that any change the attempt makes to the line shows in
  // the comparison below.
  struct termios before = second->settings();
  CapturedOutput printed;
  printed = captureOutput([&] { opened = connection.open(); });
  EXPECT_FALSE(opened);
  EXPECT_EQ(connection.openError(), ESTALE);
  EXPECT_FALSE(connection.isValid());
  // The opening notice is still printed; the refusal follows on the error stream.
  EXPECT_EQ(printed.out, "Opening port " + name + ".\r\n");
  EXPECT_EQ(printed.err, "ERROR  : ioSerialConnectionLinux > Error opening port " + name +
                             " : it now leads to another device.\n");
  EXPECT_EQ(connection.write("x", 1), -1);
  EXPECT_TRUE(second->receive(1, 100).empty()) << "bytes reached the other device";
  const struct termios after = second->settings();
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the other device's line was set";

  // Lifting the check opens whatever the name leads to, as a first open does.
  connection.expectDevice(IoDeviceIdentity());
  // The same pseudo-terminal that was refused above now opens, so the expected identity was the
  // only obstacle.
  captureOutput([&] { opened = connection.open(); });
  EXPECT_TRUE(opened);
}

}  // namespace
