// A board that reads its line late (--read-delay): what the tool wrote stays
// the tool's unsent output until the board takes it, so a flush of the
// tool's output before then loses it; a flush of its input alone, or closing
// the port, does not.
#include "sim_test_util.h"

namespace {

constexpr int kReadDelayMs = 300;
// Long enough after the delay for a request that is coming to have come.
constexpr int kSettleMs = kReadDelayMs + 700;

const Bytes kRebootRequest(kFrameReboot, kFrameReboot + 8);
const Bytes kStatusRequest(kFrameDfStatus, kFrameDfStatus + 8);
const Bytes kStatusReply = {0x02, 0x05, 0x03, 0x00, 0x01, 0x01, 0xBC, 0xC1};
constexpr const char* kLostEvent =
    "the tool flushed its output: 8 bytes the board had not read are lost";

void pause(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// A board that takes its line's bytes only kReadDelayMs after they came.
std::unique_ptr<BoardSim> startReadingLate() {
  SimOptions options;
  options.readDelayMs = kReadDelayMs;
  return startSim(options);
}

// How the tool ends its part after writing the reboot request; the port is
// closed afterwards in every case, as the tool does before waiting for the
// board to come back.
struct Ending {
  const char* name;
  int64_t readDelayMs;
  bool drain;     // tcdrain() first
  int pauseMs;    // then waits this long
  int flush;      // then tcflush() with this, or kNoFlush
  bool rebooted;  // whether the request reached the board
};
constexpr int kNoFlush = -1;
// Well inside the read delay, and long after the board has read the bytes
// off the line: the flush finds them held, not still on their way.
constexpr int kFlushAfterMs = 50;

TEST(SimReadDelay, FlushingTheToolsOutputLosesWhatTheBoardHasNotRead) {
  const Ending endings[] = {
      {"TCIOFLUSH", kReadDelayMs, false, kFlushAfterMs, TCIOFLUSH, false},
      {"TCOFLUSH", kReadDelayMs, false, kFlushAfterMs, TCOFLUSH, false},
      {"TCIFLUSH", kReadDelayMs, false, kFlushAfterMs, TCIFLUSH, true},
      {"tcdrain, TCIFLUSH at once", kReadDelayMs, true, 0, TCIFLUSH, true},
      {"no flush", kReadDelayMs, false, 0, kNoFlush, true},
      // Without the delay the board has the request long before the flush.
      {"TCIOFLUSH, no read delay", 0, false, kFlushAfterMs, TCIOFLUSH, true},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    TempDir dir;
    SimOptions options;
    options.readDelayMs = ending.readDelayMs;
    options.awayMs = 200;
    options.tracePath = dir.path("trace.txt");
    auto sim = startSim(options);
    {
      ToolPort port(sim->devicePath());
      ASSERT_TRUE(port.isOpen()) << std::strerror(port.openError());
      port.send(kRebootRequest);
      if (ending.drain) tcdrain(port.fd());
      pause(ending.pauseMs);
      if (ending.flush != kNoFlush) tcflush(port.fd(), ending.flush);
    }
    EXPECT_EQ(sim->waitForAway(true, kSettleMs), ending.rebooted);
    sim->stop();
    const BoardRecord seen = sim->record();
    EXPECT_EQ(seen.reboots, ending.rebooted ? 1u : 0u);
    EXPECT_EQ(seen.requests, ending.rebooted ? 1u : 0u);
    const std::string trace = readText(options.tracePath);
    EXPECT_EQ(trace.find(kLostEvent) != std::string::npos, !ending.rebooted) << trace;
  }
}

// The flush takes only what was written before it: the request behind it is
// answered, once the delay has passed.
TEST(SimReadDelay, WhatIsWrittenAfterAFlushIsKept) {
  auto sim = startReadingLate();
  ToolPort port(sim->devicePath());
  ASSERT_TRUE(port.isOpen()) << std::strerror(port.openError());
  port.send(dfWriteFrame(0x100, textBytes("LOST")));
  pause(kFlushAfterMs);
  tcflush(port.fd(), TCIOFLUSH);
  EXPECT_EQ(port.exchange(kStatusRequest, 8, kSettleMs), kStatusReply);

  const BoardRecord seen = sim->record();
  EXPECT_EQ(seen.requests, 1u);
  EXPECT_EQ(seen.dfWrites, 0u);
  EXPECT_EQ(sim->readDataFlash(0x100, 4), Bytes(4, 0xFF));
}

// The board takes nothing before the delay is over, and everything after.
TEST(SimReadDelay, TheBoardTakesBytesOnlyAfterTheDelay) {
  auto sim = startReadingLate();
  ToolPort port(sim->devicePath());
  ASSERT_TRUE(port.isOpen()) << std::strerror(port.openError());
  const auto sent = SteadyClock::now();
  port.send(kStatusRequest);
  ASSERT_TRUE(sim->waitForRequests(1, kSettleMs));
  EXPECT_GE(SteadyClock::now() - sent, std::chrono::milliseconds(kReadDelayMs));
  EXPECT_EQ(port.receive(8, kSettleMs), kStatusReply);
}

}  // namespace
