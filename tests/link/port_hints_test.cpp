// The hints after a port that cannot be opened, over a made-up /dev and
// /sys/class/tty.
#include "link/port_hints.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

// The hint of the port named `name`, as the tool takes the name apart.
std::string hintFor(const char* name, int error, const IoSerialPlaces& places) {
  IoPortAddress address;
  std::string why;
  EXPECT_TRUE(IoPortAddress::parse(name, &address, &why)) << name << ": " << why;
  return portHint(address, error, places);
}

class PortHintTest : public testing::Test {
 protected:
  void SetUp() override {
    places_.devDir = root_.path("dev");
    places_.sysTtyDir = root_.path("sys");
    ASSERT_EQ(mkdir(places_.devDir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(places_.sysTtyDir.c_str(), 0755), 0);
  }
  void node(const std::string& name) { std::ofstream(places_.devDir + "/" + name); }
  // A ttyS node, with the port type the serial core shows (none: no sysfs entry).
  void uart(const std::string& name, const char* type) {
    node(name);
    if (type == nullptr) return;
    ASSERT_EQ(mkdir((places_.sysTtyDir + "/" + name).c_str(), 0755), 0);
    std::ofstream(places_.sysTtyDir + "/" + name + "/type") << type << "\n";
  }
  void byId(const std::string& link, const std::string& target) {
    const std::string dir = places_.devDir + "/serial/by-id";
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    ASSERT_FALSE(error) << dir << ": " << error.message();
    ASSERT_EQ(symlink(target.c_str(), (dir + "/" + link).c_str()), 0);
  }

  TempDir root_{"boardctl-hints"};
  IoSerialPlaces places_;
};

TEST_F(PortHintTest, ListsAdaptersFirstInNumericOrderAndOnlyUartsThatExist) {
  for (const char* name : {"ttyUSB10", "ttyUSB2", "ttyACM0", "tty0", "tty", "console", "ttyUSB"}) {
    node(name);
  }
  uart("ttyS0", "4");  // a 16550A
  uart("ttyS1", "0");  // no UART fitted
  uart("ttyS12", "4");
  uart("ttyS3", nullptr);
  byId("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "../../ttyUSB2");
  EXPECT_EQ(listSerialPorts(places_),
            (std::vector<std::string>{"ttyUSB2", "ttyUSB10", "ttyACM0",
                                      "serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0 "
                                      "(ttyUSB2)",
                                      "ttyS0", "ttyS12"}));
}

TEST_F(PortHintTest, MissingDeviceNamesThePortsThatExist) {
  node("ttyUSB0");
  uart("ttyS0", "4");
  const struct {
    const char* port;
    int error;
    std::string hint;
  } cases[] = {
      {"ttyUSB1", ENOENT, "hint: there is no /dev/ttyUSB1; serial ports here: ttyUSB0, ttyS0\n"},
      {"/dev/ttyUSB1", ENOENT,
       "hint: there is no /dev/ttyUSB1; serial ports here: ttyUSB0, ttyS0\n"},
      {"ttyS5", ENXIO,
       "hint: /dev/ttyS5 has no device behind it; serial ports here: ttyUSB0, ttyS0\n"},
      {"ttyUSB0", EBUSY,
       "hint: another program holds /dev/ttyUSB0 (a terminal program, ModemManager, another "
       "boardctl); fuser -v /dev/ttyUSB0 shows which\n"},
      {"ttyUSB0", ESTALE,
       "hint: /dev/ttyUSB0 now leads to another device than the one this run started on (its "
       "number was handed out again while the board was away); name the port by its "
       "/dev/serial/by-id/... link, which stays with the adapter\n"},
      {"ttyUSB0", EIO, ""},  // a port still coming back from a reset: nothing to add
      {"ttyUSB0", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hintFor(c.port, c.error, places_), c.hint) << c.port << " " << c.error;
  }
}

// A network port gets the hint of why its server could not be reached, or
// nothing where there is nothing to add.
TEST_F(PortHintTest, NetworkPortsSayWhyTheServerWasNotReached) {
  const struct {
    const char* port;
    int error;
    const char* start;  // the hint begins so; null: no hint
  } cases[] = {
      {"rfc2217://station3:2001", ECONNREFUSED,
       "hint: nothing accepts connections at station3:2001"},
      {"tcp://station3:2001", ENXIO, "hint: the host name station3 cannot be resolved"},
      {"tcp://10.0.0.9:4001", ETIMEDOUT, "hint: 10.0.0.9 does not answer"},
      {"rfc2217://station3:2001", EBUSY, "hint: another client holds station3:2001"},
      {"rfc2217://station3:2001", EPROTO,
       "hint: station3:2001 does not answer as an RFC 2217 port"},
      {"rfc2217://station3:2001", EINVAL,
       "hint: the device server keeps its own line settings for station3:2001"},
      {"socket://station3:2001", ENODEV,
       "hint: the device server at station3:2001 cannot open its own serial device"},
      {"tcp://station3:2001", EPROTONOSUPPORT,
       "hint: station3:2001 speaks Telnet; name an RFC 2217 port rfc2217://station3:2001"},
      {"tcp://station3:2001", EPROTO, nullptr},
      {"tcp://station3:2001", 0, nullptr},
  };
  for (const auto& c : cases) {
    const std::string hint = hintFor(c.port, c.error, places_);
    if (c.start == nullptr) {
      EXPECT_EQ(hint, "") << c.port << " " << c.error;
    } else {
      EXPECT_EQ(hint.rfind(c.start, 0), 0u) << c.port << " " << c.error << ": " << hint;
      EXPECT_EQ(hint.back(), '\n');
      EXPECT_EQ(hint.find('\n'), hint.size() - 1) << "one line";
    }
  }
}

TEST_F(PortHintTest, NoSerialPortAtAllAsksForTheAdapter) {
  uart("ttyS0", "0");
  EXPECT_EQ(hintFor("ttyUSB0", ENOENT, places_),
            "hint: there is no /dev/ttyUSB0, and no serial port at all: is the adapter plugged "
            "in? (dmesg tells what the kernel saw)\n");
}

TEST_F(PortHintTest, PermissionDeniedNamesTheGroupToJoin) {
  const std::string device = places_.devDir + "/ttyUSB0";
  node("ttyUSB0");
  // The group the node gets: dialout where we may give it away (root), else
  // our own.
  gid_t gid = getegid();
  if (geteuid() == 0) {
    const group* dialout = getgrnam("dialout");
    gid = dialout != nullptr ? dialout->gr_gid : 20;
    ASSERT_EQ(chown(device.c_str(), static_cast<uid_t>(-1), gid), 0);
  }
  ASSERT_NE(gid, 0u) << "run as a user whose group is not root";
  const group* entry = getgrgid(gid);
  const std::string name = entry != nullptr ? entry->gr_name : std::to_string(gid);
  EXPECT_EQ(hintFor(device.c_str(), EACCES, places_),
            "hint: " + device + " belongs to group " + name + "; join it with: sudo usermod -aG " +
                name + " $USER, then log in again\n");

  if (geteuid() == 0) {
    ASSERT_EQ(chown(device.c_str(), static_cast<uid_t>(-1), 0), 0);
    EXPECT_EQ(hintFor(device.c_str(), EACCES, places_),
              "hint: only root may open " + device +
                  "; a udev rule can give it a group, e.g. GROUP=\"dialout\"\n");
  }
}

}  // namespace

// Each TLS failure has a hint of its own, naming the scheme to use where the
// scheme is what is wrong.
TEST(TlsHintTest, EachFailureSaysWhatToChange) {
  struct Case {
    const char* url;
    tls::Failure failure;
    const char* says;
  } const kCases[] = {
      {"rfc2217+tls://st:3001", tls::Failure::kSettings, "BOARDCTL_TLS_CA names a PEM file"},
      {"rfc2217+tls://st:3001", tls::Failure::kKeyReadable, "chmod 600"},
      {"rfc2217+tls://st:3001", tls::Failure::kNotTls, "a plain port is named rfc2217://st:3001"},
      {"tcp+tls://st:3002", tls::Failure::kNotTls, "a plain port is named tcp://st:3002"},
      {"rfc2217://st:3001", tls::Failure::kPlainToTls, "name it rfc2217+tls://st:3001"},
      {"tcp://st:3002", tls::Failure::kPlainToTls, "name it tcp+tls://st:3002"},
      {"tcp+tls://st:3002", tls::Failure::kUnknownAuthority, "BOARDCTL_TLS_CA"},
      {"tcp+tls://st:3002", tls::Failure::kNameMismatch, "a certificate for st "},
      {"tcp+tls://st:3002", tls::Failure::kExpired, "valid now"},
      {"tcp+tls://st:3002", tls::Failure::kNotYetValid, "clock"},
      {"tcp+tls://st:3002", tls::Failure::kPinMismatch, "fingerprint"},
      {"tcp+tls://st:3002", tls::Failure::kUntrusted, "reason above"},
      {"tcp+tls://st:3002", tls::Failure::kClientCertMissing, "set BOARDCTL_TLS_CERT"},
      {"tcp+tls://st:3002", tls::Failure::kClientCertRefused, "allowed_certs"},
      {"tcp+tls://st:3002", tls::Failure::kHandshake, "TLS 1.2 or 1.3"},
  };
  std::vector<std::string> seen;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.url) + " " + std::to_string(static_cast<int>(c.failure)));
    IoPortAddress address;
    std::string why;
    ASSERT_TRUE(IoPortAddress::parse(c.url, &address, &why)) << why;
    // The failure decides, whatever the error number.
    const std::string hint = portHint(address, EBUSY, {}, c.failure);
    EXPECT_EQ(hint.rfind("hint: ", 0), 0u) << hint;
    EXPECT_EQ(hint.back(), '\n');
    EXPECT_NE(hint.find(c.says), std::string::npos) << hint;
    EXPECT_EQ(std::count(hint.begin(), hint.end(), '\n'), 1) << hint;
    seen.push_back(hint);
  }
  // Without a TLS failure the error number's hint stands.
  IoPortAddress plain;
  std::string why;
  ASSERT_TRUE(IoPortAddress::parse("tcp+tls://st:3002", &plain, &why));
  EXPECT_NE(portHint(plain, EBUSY).find("another client holds"), std::string::npos);
  // A plain port that hung up without a word hints at TLS; any other hang-up does not.
  ASSERT_TRUE(IoPortAddress::parse("tcp://st:3002", &plain, &why));
  EXPECT_NE(hangupHint(plain, tls::Failure::kPlainToTls).find("tcp+tls://st:3002"),
            std::string::npos);
  EXPECT_EQ(hangupHint(plain).find("tls"), std::string::npos);
}

// A USB board that came back under another number after its reboot (its old
// node still held) is found by what it is, and the hint names its by-id link.
TEST_F(PortHintTest, ReopenHintFindsTheDeviceUnderItsNewNameAndItsById) {
  // Two pseudo-terminals stand for two devices: the one the run started on,
  // and another one.
  const int board = posix_openpt(O_RDWR | O_NOCTTY);
  const int other = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(board, 0);
  ASSERT_GE(other, 0);
  const std::string boardPath = ptsname(board);
  const std::string otherPath = ptsname(other);
  const auto identityOf = [](const std::string& path) {
    struct stat node = {};
    EXPECT_EQ(stat(path.c_str(), &node), 0) << path;
    return IoDeviceIdentity::of(node);
  };
  const IoDeviceIdentity held = identityOf(boardPath);
  ASSERT_EQ(symlink(otherPath.c_str(), (places_.devDir + "/ttyACM0").c_str()), 0);
  ASSERT_EQ(symlink(boardPath.c_str(), (places_.devDir + "/ttyACM1").c_str()), 0);
  byId("usb-other_B-if00", "../../ttyACM0");
  byId("usb-boardsim_Test_board_BS0001-if00", "../../ttyACM1");

  IoPortAddress address;
  std::string why;
  ASSERT_TRUE(IoPortAddress::parse("ttyACM2", &address, &why));
  // Each way the kernel says a name has no device behind it: no node
  // (ENOENT), a node left without its device (ENXIO, ENODEV).
  for (const int gone : {ENOENT, ENXIO, ENODEV}) {
    EXPECT_EQ(reopenHint(address, gone, held, places_),
              "hint: the device this run started on came back as ttyACM1, not as /dev/ttyACM2 "
              "(its old number was still held); name the port by "
              "/dev/serial/by-id/usb-boardsim_Test_board_BS0001-if00, which follows the device\n")
        << std::strerror(gone);
  }
  // Not seen anywhere, another error, or no device held: the usual hint stands.
  EXPECT_EQ(reopenHint(address, ENOENT, identityOf("/dev/null"), places_), "");
  for (const int error : {EBUSY, EACCES, EIO, ESTALE}) {
    EXPECT_EQ(reopenHint(address, error, held, places_), "") << std::strerror(error);
  }
  EXPECT_EQ(reopenHint(address, ENOENT, IoDeviceIdentity(), places_), "");
  close(board);
  close(other);
}
