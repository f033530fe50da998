// Run control against boardsim: the marker frames and their replies, the
// one-way requests, and the reboot wait with a board that is back for the
// first reopen attempt, for the second, or never.
#include "device/run_control.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "device/dataflash.h"
#include "io/ioSerialConnection.h"
#include "link/comport.h"
#include "linked_fixture.h"
#include "protocol/frames.h"
#include "support/console_account.h"

using devtest::Bytes;

namespace {

class RunControlTest : public devtest::LinkedDeviceTest {};

TEST_F(RunControlTest, MarkerFramesAndTheirOutput) {
  struct Case {
    uint32_t address;
    uint8_t beta;
    Bytes frame;
    const char* printed;
  };
  const Case cases[] = {
      {0,
       0,
       {0x02, 0x0F, 0x03, 0x00, 0x01, 0x04, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x50, 0x52,
        0x4F, 0x44, 0xC2},
       ""},
      {0,
       1,
       {0x02, 0x0F, 0x03, 0x00, 0x01, 0x04, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x42, 0x45,
        0x54, 0x41, 0xA9},
       "BETA CODE BETA CODE BETA CODE BETA CODE\r\n"},
      {0x123456,
       2,
       {0x02, 0x0F, 0x03, 0x00, 0x01, 0x04, 0x81, 0x00, 0x12, 0x34, 0x56, 0x00, 0x04, 0x42, 0x45,
        0x54, 0x41, 0x45},
       "BETA CODE BETA CODE BETA CODE BETA CODE\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + c.beta);
    connect();
    ResultCode rc = -1;
    const std::string out = captureStdout([&] { rc = setCodeAsBeta(c.address, c.beta); });
    EXPECT_EQ(rc, kResultOk);
    EXPECT_EQ(out, c.printed);
    EXPECT_EQ(requests(), std::vector<Bytes>{c.frame});
    EXPECT_EQ(board().readDataFlash(c.address, 4),
              Bytes(c.frame.begin() + 13, c.frame.begin() + 17));
  }
}

TEST_F(RunControlTest, BadMarkerReplyIsHardwareAndPrintsNothing) {
  for (const char* fault : {"df-write:silent", "df-write:refuse", "df-write:bad-checksum"}) {
    SCOPED_TRACE(fault);
    connect({fault});
    ResultCode rc = 0;
    const std::string out = captureStdout([&] { rc = setCodeAsBeta(0, 0); });
    EXPECT_EQ(rc, kErrHardware);
    EXPECT_EQ(out, "");
  }
}

TEST_F(RunControlTest, MarkerOnAnUnwritablePortIsAWriteError) {
  closeComPort(gCom);
  EXPECT_EQ(setCodeAsBeta(0, 0), kErrWrite);
}

TEST_F(RunControlTest, OneWayRequestsSendTheirFrameAndAlwaysSucceed) {
  EXPECT_EQ(sendJumpToApp(1), kResultOk);
  EXPECT_EQ(sendUpdateComplete(1), kResultOk);
  ASSERT_TRUE(board().waitForRequests(2, 1000));
  EXPECT_EQ(requests(),
            (std::vector<Bytes>{
                Bytes(std::begin(kFrameJumpToApp), std::end(kFrameJumpToApp)),
                Bytes(std::begin(kFrameUpdateComplete), std::end(kFrameUpdateComplete))}));
  closeComPort(gCom);
  EXPECT_EQ(sendJumpToApp(1), kResultOk);
  EXPECT_EQ(sendUpdateComplete(0), kResultOk);
}

// The reboot waits scaled to 5%: reopen attempts 350 ms and 700 ms after the
// close. While away the board's port cannot be opened.
class RebootTest : public RunControlTest {};

TEST_F(RebootTest, PortIsReopenedOnceTheBoardIsBack) {
  struct Case {
    int64_t awayMs;
    size_t opens;    // "Opening port" lines: the first attempt, or both
    size_t waiting;  // "Waiting for reboot...0" after the failed first attempt
  };
  const Case cases[] = {{100, 1, 0}, {525, 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.awayMs);
    connect({}, c.awayMs, 5);
    ResultCode rc = -1;
    const CapturedOutput printed = captureOutput([&] { rc = waitForReboot(1); });
    const std::string& out = printed.out;
    EXPECT_EQ(rc, kResultOk) << out;
    EXPECT_EQ(countOf(out, "Waiting for reboot...0\r"), c.waiting) << out;
    EXPECT_FALSE(contains(out, "Waiting for reboot...1")) << out;
    EXPECT_EQ(countOf(out, "Opening port "), c.opens) << out;
    EXPECT_TRUE(out.size() >= 12 && out.substr(out.size() - 12) == "\nRebooted.\r\n") << out;
    // The failed attempt is the serial library's notice.
    EXPECT_EQ(countOf(printed.err, "Error opening port " + board().portName()), c.opens - 1)
        << printed.err;
    EXPECT_EQ(requests(),
              std::vector<Bytes>{Bytes(std::begin(kFrameReboot), std::end(kFrameReboot))});
    EXPECT_EQ(board().record().reboots, 1u);
    // The loader answers on the reopened port.
    EXPECT_EQ(setCodeAsBeta(0, 0), kResultOk);
  }
}

TEST_F(RebootTest, PortNeverBack) {
  struct Case {
    int verbose;
    std::vector<std::string> lines;
    size_t waiting;
  };
  const Case cases[] = {{1, {"Waiting for reboot...0\r", "Waiting for reboot...1\r"}, 2},
                        {0, {}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verbose);
    connect({"reboot:away=forever"}, 3000, 5);
    ResultCode rc = 0;
    const std::string out = captureOutput([&] { rc = waitForReboot(c.verbose); }).out;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(countOf(out, "Waiting for reboot"), c.waiting) << out;
    for (const std::string& line : c.lines) EXPECT_TRUE(contains(out, line)) << out;
    EXPECT_TRUE(
        contains(out, std::string("***ERROR: Could not reopen serial port ") + gComPortName + "\n"))
        << out;
    EXPECT_FALSE(contains(out, "Rebooted"));
    // The run goes on without a port: the one-way requests still report
    // success, a DataFlash read fails to write its request.
    EXPECT_EQ(sendJumpToApp(1), kResultOk);
    EXPECT_EQ(sendUpdateComplete(1), kResultOk);
    EXPECT_EQ(readFlashToFile(ConsoleAccount(), 0, 16, dir_.path("out.bin").c_str()), kErrWrite);
    EXPECT_EQ(requests().size(), 1u);  // the reboot request alone
  }
}

// Another opener of the board's port, as a second boardctl would be: true
// when it got the port, with its open error otherwise.
struct OtherOpener {
  bool opened = false;
  int error = 0;
};

OtherOpener openAsAnotherProgram(const std::string& port) {
  IoSerialConnection other;
  other.setPort(port.c_str());
  other.setParameters(38400, "none", 8, 1, "rw", true);
  OtherOpener result;
  result.opened = other.open();
  result.error = other.openError();
  return result;
}

TEST_F(RebootTest, PortStaysClaimedWhileTheBoardIsAwayAndUntilTheRunEnds) {
  // Reopen attempts 1.4 s after the close; the board is back after 300 ms,
  // so its port can be opened for over a second before the tool reopens it.
  connect({}, 300, 20);
  const std::string port = board().portName();
  ResultCode rc = -1;
  OtherOpener whileAway, onceBack, afterReopen;
  const CapturedOutput printed = captureOutput([&] {
    std::thread reboot([&] { rc = waitForReboot(1); });
    EXPECT_TRUE(board().waitForAway(true, 2000));
    whileAway = openAsAnotherProgram(port);
    EXPECT_TRUE(board().waitForAway(false, 2000));
    onceBack = openAsAnotherProgram(port);
    reboot.join();
    afterReopen = openAsAnotherProgram(port);
  });
  EXPECT_EQ(rc, kResultOk) << printed.out;
  for (const OtherOpener& other : {whileAway, onceBack, afterReopen}) {
    EXPECT_FALSE(other.opened);
    EXPECT_EQ(other.error, EBUSY) << std::strerror(other.error);
  }
  EXPECT_EQ(countOf(printed.err, "Error opening port " + port + " : Device or resource busy."), 3u)
      << printed.err;
  // The tool's own reopen found its port, and the loader answers there.
  EXPECT_EQ(setCodeAsBeta(0, 0), kResultOk);
  EXPECT_EQ(board().record().garbageBytes, 0u);

  closeComPort(gCom);  // the end of the run gives the port up
  const CapturedOutput freed =
      captureOutput([&] { EXPECT_TRUE(openAsAnotherProgram(port).opened); });
  EXPECT_EQ(freed.err, "");
}

TEST_F(RebootTest, NameLeadingToAnotherBoardAfterTheRebootIsNotUsed) {
  // The board hangs up instead of rebooting: its pseudo-terminal goes away
  // and its number is free for the next one made, here another board's.
  connect({"reboot:hangup"}, 3000, 20);
  const std::string port = board().portName();
  std::vector<std::unique_ptr<BoardSim>> boards;
  BoardSim* other = nullptr;
  ResultCode rc = 0;
  const CapturedOutput printed = captureOutput([&] {
    std::thread reboot([&] { rc = waitForReboot(1); });
    if (board().waitForHangup(2000)) {
      for (int tries = 0; tries < 64 && other == nullptr; ++tries) {
        boards.push_back(std::make_unique<BoardSim>(SimOptions()));
        std::string error;
        if (!boards.back()->start(&error)) break;
        if (boards.back()->portName() == port) other = boards.back().get();
      }
    }
    reboot.join();
  });
  if (other == nullptr) GTEST_SKIP() << "the number " << port << " was not handed out again";
  EXPECT_EQ(rc, kRebootOtherDevice) << printed.out;
  EXPECT_EQ(countOf(printed.out, "Opening port " + port + ".\r\n"), 1u) << "tried twice";
  EXPECT_FALSE(contains(printed.out, "Waiting for reboot")) << printed.out;
  EXPECT_TRUE(contains(printed.out, "***ERROR: Could not reopen serial port " + port + "\n"))
      << printed.out;
  EXPECT_EQ(printed.err, "ERROR  : ioSerialConnectionLinux > Error opening port " + port +
                             " : it now leads to another device.\nhint: /dev/" + port +
                             " now leads to another device than the one this run started on "
                             "(its number was handed out again while the board was away); "
                             "name the port by its /dev/serial/by-id/... link, which stays "
                             "with the adapter\n");
  EXPECT_TRUE(comPortLeadsElsewhere());
  // Nothing reached the other board, and nothing can.
  EXPECT_EQ(sendUpdateComplete(1), kResultOk);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const BoardRecord seen = other->record();
  EXPECT_EQ(seen.requests, 0u);
  EXPECT_EQ(seen.garbageBytes, 0u);
}

}  // namespace
