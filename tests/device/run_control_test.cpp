// Run control against a scripted board: the marker frames and their replies,
// the one-way requests, and the reboot wait with a port that comes back on
// the first attempt, on the second, or never.
#include "device/run_control.h"

#include <gtest/gtest.h>

#include "protocol/frames.h"
#include "linked_fixture.h"

using devtest::Bytes;
using devtest::Fault;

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
    connect(kTimeoutMs, 1);
    ResultCode rc = -1;
    const std::string out = captureStdout([&] { rc = setCodeAsBeta(c.address, c.beta); });
    EXPECT_EQ(rc, kResultOk);
    EXPECT_EQ(out, c.printed);
    EXPECT_EQ(board().requests(), std::vector<Bytes>{c.frame});
    EXPECT_EQ(board().dataflash(c.address, 4), Bytes(c.frame.begin() + 13, c.frame.begin() + 17));
  }
}

TEST_F(RunControlTest, BadMarkerReplyIsHardwareAndPrintsNothing) {
  for (Fault fault : {Fault::kSilent, Fault::kRefuse, Fault::kBadChecksum}) {
    SCOPED_TRACE(static_cast<int>(fault));
    connect(kTimeoutMs, 1);
    board().setFaults([fault](const Bytes&, size_t) { return fault; });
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
  usleep(50000);
  EXPECT_EQ(board().requests(),
            (std::vector<Bytes>{
                Bytes(std::begin(kFrameJumpToApp), std::end(kFrameJumpToApp)),
                Bytes(std::begin(kFrameUpdateComplete), std::end(kFrameUpdateComplete))}));
  closeComPort(gCom);
  EXPECT_EQ(sendJumpToApp(1), kResultOk);
  EXPECT_EQ(sendUpdateComplete(0), kResultOk);
}

// The reboot waits scaled to 5%: 350 ms before each reopen attempt.
class RebootTest : public RunControlTest {
 protected:
  void SetUp() override { connect(kTimeoutMs, 5); }
};

TEST_F(RebootTest, PortBackForTheFirstAttempt) {
  board().vanishOnReboot(100);
  ResultCode rc = -1;
  const std::string out = captureStdout([&] { rc = waitForReboot(1); });
  EXPECT_EQ(rc, kResultOk) << out;
  EXPECT_FALSE(contains(out, "Waiting for reboot")) << out;
  EXPECT_EQ(countOf(out, "Opening port "), 1u) << out;
  EXPECT_TRUE(out.size() >= 12 && out.substr(out.size() - 12) == "\nRebooted.\r\n") << out;
  EXPECT_EQ(board().requests(),
            std::vector<Bytes>{Bytes(std::begin(kFrameReboot), std::end(kFrameReboot))});
  // The reopened port carries the next exchange.
  EXPECT_EQ(setCodeAsBeta(0, 0), kResultOk);
}

TEST_F(RebootTest, PortBackForTheSecondAttempt) {
  board().vanishOnReboot(525);
  ResultCode rc = -1;
  const std::string out = captureStdout([&] { rc = waitForReboot(1); });
  EXPECT_EQ(rc, kResultOk) << out;
  EXPECT_EQ(countOf(out, "Waiting for reboot...0\r"), 1u) << out;
  EXPECT_FALSE(contains(out, "Waiting for reboot...1"));
  EXPECT_EQ(countOf(out, "Opening port "), 2u) << out;
  EXPECT_TRUE(contains(out, "\nRebooted.\r\n"));
  EXPECT_EQ(setCodeAsBeta(0, 0), kResultOk);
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
    connect(kTimeoutMs, 5);
    board().vanishOnReboot(-1);
    ResultCode rc = 0;
    const std::string out = captureStdout([&] { rc = waitForReboot(c.verbose); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(countOf(out, "Waiting for reboot"), c.waiting) << out;
    for (const std::string& line : c.lines) EXPECT_TRUE(contains(out, line)) << out;
    EXPECT_TRUE(
        contains(out, std::string("***ERROR: Could not reopen serial port ") + gComPortName + "\n"))
        << out;
    EXPECT_FALSE(contains(out, "Rebooted"));
    // The run goes on: the one-way requests still report success.
    EXPECT_EQ(sendJumpToApp(1), kResultOk);
    EXPECT_EQ(sendUpdateComplete(1), kResultOk);
  }
}

}  // namespace
