// The device operations against boardsim, the project's board simulator, run
// in-process on a pseudo-terminal: a second, independent model of the board
// checks what the scripted board of the other tests cannot (its own frame
// parsing, its own DataFlash, its reboot lock on the port).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/settings.h"
#include "base/utils.h"
#include "device/dataflash.h"
#include "device/micro_image.h"
#include "device/micro_update.h"
#include "device/run_control.h"
#include "device_test_util.h"
#include "link/comport.h"
#include "sim/boardsim.h"
#include "support/capture.h"

using devtest::Bytes;

namespace {

// Each start() gives a test a new simulated board and opens the tool's global port gCom on it.
// Tests that loop over cases must close the port and stop the board themselves before the next
// start(); TearDown handles only the last pair.
class SimTransferTest : public ::testing::Test {
 protected:
  // Must stay below the 300 ms of the delayed reply in FirmwareArrivesWhole, or that reply would
  // no longer be late.
  static constexpr int kTimeoutMs = 200;

  void TearDown() override {
    closeComPort(gCom);
    if (sim_) sim_->stop();
    // The time-out and the sleep scale are process-wide, so they are put back for tests that run
    // afterwards.
    setReadTimeoutForTests(kReadTimeoutMs);
    setSleepScaleForTests(100);
  }

  // Starts the simulator with `faults` (boardsim's rule syntax) and opens the
  // port on it. `sleepPercent` scales the tool's fixed pauses.
  void start(const std::vector<std::string>& faults = {}, int64_t awayMs = 3000,
             int sleepPercent = 1) {
    // ASSERT_* returns from the function it stands in, which is why this helper is void and the
    // simulator is set up here, not in a constructor.
    SimOptions options;
    options.awayMs = awayMs;
    for (const std::string& text : faults) {
      FaultRule rule;
      std::string error;
      ASSERT_TRUE(parseFaultRule(text, &rule, &error)) << text << ": " << error;
      options.faults.push_back(rule);
    }
    sim_ = std::make_unique<BoardSim>(options);
    std::string error;
    ASSERT_TRUE(sim_->start(&error)) << error;
    setReadTimeoutForTests(kTimeoutMs);
    setSleepScaleForTests(sleepPercent);
    // The name goes into the global field because waitForReboot() is given no port and has to find
    // it again by itself.
    copyToField(gComPortName, sizeof gComPortName, sim_->portName().c_str());
    ::testing::internal::CaptureStdout();
    // The opening line is captured and dropped here; gtest allows one stdout capture at a time, so
    // it must end before the test starts its own.
    const long opened = openComPort(gComPortName, gBaudRate, &gCom);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(opened, 0);
  }

  std::string file(const std::string& name, const Bytes& data) {
    const std::string path = dir_.path(name);
    devtest::writeFile(path, data);
    return path;
  }

  std::unique_ptr<BoardSim> sim_;
  devtest::TempDir dir_;
};

TEST_F(SimTransferTest, FirmwareArrivesWhole) {
  struct Case {
    std::vector<std::string> faults;
    size_t retries;
  };
  // The rule number counts requests from 1, so #6 is packet 5, and x3 spoils three in a row. Three
  // refusals still succeed because the fourth attempt gets through. In the third row the retry of
  // packet 3 is request 5, which makes request 9 packet 7.
  const Case cases[] = {{{}, 0},
                        {{"micro-data#6x3:refuse"}, 3},
                        {{"micro-data#4:bad-checksum", "micro-data#9:silent"}, 2},
                        {{"micro-data#3:delay=300"}, 1}};  // late: drained, not taken for the next
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults.empty() ? "clean" : c.faults[0]);
    start(c.faults);
    const Bytes data = devtest::randomBytes(1000, 21);
    const std::string path = file("fw.bin", data);
    // Starts as something other than kResultOk, so the check cannot pass unless updateMicro's
    // result was stored.
    ResultCode rc = -1;
    const std::string out = captureStdout([&] { rc = updateMicro(path.c_str()); });
    EXPECT_EQ(rc, kResultOk) << out;
    EXPECT_EQ(countOf(out, "Retrying #"), c.retries) << out;
    const BoardRecord seen = sim_->record();
    EXPECT_EQ(seen.microStarts, 1u);
    EXPECT_EQ(sim_->state().microPackets.size(), 9u);
    // 1000 bytes fill 7 packets of 128 and 104 bytes of the eighth. The remaining 24 bytes and a
    // whole ninth packet are expected as fill, 1152 bytes in all.
    Bytes expected = data;
    expected.resize(9 * 128, kMicroImageFill);
    EXPECT_EQ(sim_->image(), expected);
    closeComPort(gCom);
    sim_->stop();
  }
}

TEST_F(SimTransferTest, FirmwareGivesUpAfterFourAttempts) {
  // One refusal more than the case above that recovers: the first attempt and its three retries
  // all fail, so packet 5 is never taken and nothing after it is sent.
  start({"micro-data#6x4:refuse=7"});
  const std::string path = file("fw.bin", devtest::randomBytes(1000, 22));
  ResultCode rc = 0;
  const std::string out = captureStdout([&] { rc = updateMicro(path.c_str()); });
  EXPECT_EQ(rc, kErrHardware);
  EXPECT_EQ(countOf(out, "Retrying #5 (try:"), 3u) << out;
  EXPECT_EQ(countOf(out,
                    "***ERROR: Command refused (reason=HARDWARE) when sending flash data "
                    "for micro\n"),
            1u)
      << out;
  EXPECT_EQ(sim_->state().microPackets.size(), 5u);  // packets 0..4 taken
}

TEST_F(SimTransferTest, DataflashRoundTrips) {
  struct Case {
    uint32_t address;
    size_t fileBytes;
    int32_t length;
    size_t readBack;  // bytes compared with the file
  };
  // Length -1 takes the whole file. The row with length 100 compares 1056 bytes, 8 blocks of 132,
  // because more than the given length is written there. The addresses 1 and 0x7FF show that a
  // start need not be aligned to a block.
  const Case cases[] = {{0, 264, -1, 264},
                        {1, 1000, -1, 1000},
                        {0xC6000, 5000, 100, 1056},
                        {0x318000, 3001, 2999, 2999},
                        {0x7FF, 131, 131, 131}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    start();
    const Bytes data = devtest::randomBytes(c.fileBytes, c.address + 5);
    const std::string in = file("in.bin", data);
    const std::string out = dir_.path("out.bin");
    ResultCode rc = -1;
    captureStdout([&] { rc = writeFlashFromFile(c.address, c.length, in.c_str()); });
    ASSERT_EQ(rc, kResultOk);
    captureStdout(
        [&] { rc = readFlashToFile(c.address, static_cast<int32_t>(c.readBack), out.c_str()); });
    ASSERT_EQ(rc, kResultOk);
    EXPECT_EQ(devtest::readFile(out), Bytes(data.begin(), data.begin() + c.readBack));
    // Every write is a whole block at the next address.
    const BoardRecord seen = sim_->record();
    // With no faults the log holds no repeats, so entry i must sit exactly i blocks after the
    // start. An empty log would pass this loop; the comparison above is what proves that data
    // arrived.
    for (size_t i = 0; i < seen.dfWriteLog.size(); ++i) {
      EXPECT_EQ(seen.dfWriteLog[i].first, c.address + 132 * i);
      EXPECT_EQ(seen.dfWriteLog[i].second, 132);
    }
    closeComPort(gCom);
    sim_->stop();
  }
}

TEST_F(SimTransferTest, RefusedBlockIsWrittenAgainAtTheSameAddress) {
  start({"df-write#3x2:refuse"});
  const Bytes data = devtest::randomBytes(1056, 23);
  const std::string in = file("in.bin", data);
  ResultCode rc = -1;
  const std::string out = captureStdout([&] { rc = writeFlashFromFile(0x1000, -1, in.c_str()); });
  EXPECT_EQ(rc, kResultOk) << out;
  EXPECT_EQ(countOf(out, "Retrying #3 (try:"), 2u) << out;
  // Whether or not the board logs the writes it refused, the addresses run
  // block by block and never skip one.
  const BoardRecord seen = sim_->record();
  // `next` is the address last seen. An entry may repeat it, as a logged refusal of the third
  // block at 0x1108 would, or move on by exactly 132. The 1056 bytes are 8 blocks, so the last
  // address is 0x1000 + 924 = 0x139C.
  uint32_t next = 0x1000;
  for (const auto& [address, count] : seen.dfWriteLog) {
    EXPECT_EQ(count, 132);
    if (address != next) {
      EXPECT_EQ(address, next + 132);
    }
    next = address;
  }
  EXPECT_EQ(next, 0x1000u + 7 * 132);
  EXPECT_EQ(sim_->readDataFlash(0x1000, 1056), data);
}

TEST_F(SimTransferTest, ReadFailingMidwayKeepsWhatCameBefore) {
  // Each rule spoils one request only, so a repeated read would have succeeded. The error result
  // therefore shows that reads, unlike writes, are not retried.
  for (const char* fault : {"df-read#3:refuse", "df-read#3:short=20", "df-read#3:silent"}) {
    SCOPED_TRACE(fault);
    start({fault});
    const Bytes data = devtest::randomBytes(600, 24);
    // The data is put into the board's memory directly, so the test depends on the read path
    // alone.
    ASSERT_TRUE(sim_->writeDataFlash(0x200, data));
    const std::string out = dir_.path("out.bin");
    ResultCode rc = 0;
    const std::string printed =
        captureStdout([&] { rc = readFlashToFile(0x200, 600, out.c_str()); });
    EXPECT_EQ(rc, kErrHardware);
    EXPECT_NE(printed.find("***ERROR occurred in reading of FLASH but continuing operations\n"),
              std::string::npos)
        << printed;
    // Two blocks of 132 came back before the third request failed; nothing of the short reply is
    // kept either.
    EXPECT_EQ(devtest::readFile(out), Bytes(data.begin(), data.begin() + 264));
    closeComPort(gCom);
    sim_->stop();
  }
}

TEST_F(SimTransferTest, MarkerLandsAtAddressZero) {
  start();
  EXPECT_EQ(captureStdout([] { EXPECT_EQ(setCodeAsBeta(0, 1), kResultOk); }),
            "BETA CODE BETA CODE BETA CODE BETA CODE\r\n");
  EXPECT_EQ(sim_->readDataFlash(0, 4), (Bytes{'B', 'E', 'T', 'A'}));
  // Runs on the same board, so PROD has to replace the BETA just checked at that address.
  EXPECT_EQ(setCodeAsBeta(0, 0), kResultOk);
  EXPECT_EQ(sim_->readDataFlash(0, 4), (Bytes{'P', 'R', 'O', 'D'}));
}

// The reboot waits scaled to 5%: reopen attempts 350 ms and 700 ms after the close.
TEST_F(SimTransferTest, RebootWaitsForTheBoard) {
  struct Case {
    int64_t awayMs;
    ResultCode rc;
    size_t waitingLines;
  };
  // One waiting line is printed per failed attempt. A board away 100 ms is back before the attempt
  // at 350 ms, one away 520 ms only before that at 700 ms, and one away 5000 ms misses both, which
  // gives -1.
  const Case cases[] = {{100, kResultOk, 0}, {520, kResultOk, 1}, {5000, -1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.awayMs);
    start({}, c.awayMs, 5);
    ResultCode rc = 0;
    const std::string out = captureStdout([&] { rc = waitForReboot(1); });
    EXPECT_EQ(rc, c.rc) << out;
    EXPECT_EQ(countOf(out, "Waiting for reboot..."), c.waitingLines) << out;
    EXPECT_EQ(sim_->record().reboots, 1u);
    if (c.rc == kResultOk) {
      EXPECT_NE(out.find("\nRebooted.\r\n"), std::string::npos);
      EXPECT_EQ(setCodeAsBeta(0, 0), kResultOk);  // the loader answers on the reopened port
    } else {
      EXPECT_NE(out.find("***ERROR: Could not reopen serial port"), std::string::npos) << out;
    }
    closeComPort(gCom);
    sim_->stop();
  }
}

}  // namespace
