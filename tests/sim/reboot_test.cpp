// The reboot: the port cannot be opened while the board is away, the loader
// answers once it is back, and closing and reopening the port in between
// never disturbs the simulator.
#include "sim_test_util.h"

namespace {

const Bytes kStatusRequest(kFrameDfStatus, kFrameDfStatus + 8);
const Bytes kStatusReply = {0x02, 0x05, 0x03, 0x00, 0x01, 0x01, 0xBC, 0xC1};

// Sends the reboot request, waits until the board is away, then closes the
// port, as the tool does after every reboot request.
void rebootAndClose(BoardSim* sim) {
  ToolPort port(sim->devicePath());
  port.send(Bytes(kFrameReboot, kFrameReboot + 8));
  ASSERT_TRUE(sim->waitForAway(true, 1000));
}

TEST(SimReboot, PortIsLockedWhileAwayThenTheLoaderAnswers) {
  SimOptions options;
  options.awayMs = 400;
  auto sim = startSim(options);
  ASSERT_NO_FATAL_FAILURE(rebootAndClose(sim.get()));
  const auto wentAway = SteadyClock::now();
  ToolPort tooEarly(sim->devicePath());
  EXPECT_FALSE(tooEarly.isOpen());
  EXPECT_EQ(tooEarly.openError(), EIO);

  ASSERT_TRUE(sim->waitForAway(false, 3000));
  EXPECT_GE(SteadyClock::now() - wentAway, std::chrono::milliseconds(300));
  ToolPort port(sim->devicePath());
  ASSERT_TRUE(port.isOpen()) << std::strerror(port.openError());
  EXPECT_EQ(port.exchange(kStatusRequest, 8, 300), kStatusReply);
  EXPECT_EQ(sim->record().reboots, 1u);
}

TEST(SimReboot, WhatArrivesWhileAwayIsIgnored) {
  SimOptions options;
  options.awayMs = 300;
  auto sim = startSim(options);
  ToolPort port(sim->devicePath());
  port.send(Bytes(kFrameReboot, kFrameReboot + 8));
  ASSERT_TRUE(sim->waitForAway(true, 1000));
  // A tool that keeps its port open and talks on regardless.
  port.send(dfWriteFrame(0x100, {1, 2, 3}));
  EXPECT_TRUE(port.receive(1, 100).empty());
  ASSERT_TRUE(sim->waitForAway(false, 3000));
  EXPECT_EQ(port.exchange(kStatusRequest, 8, 300), kStatusReply);

  const BoardRecord seen = sim->record();
  EXPECT_EQ(seen.ignoredWhileAway, 17u);
  EXPECT_EQ(seen.dfWrites, 0u);
  EXPECT_EQ(seen.requests, 2u);  // the reboot and the status request
  EXPECT_EQ(sim->readDataFlash(0x100, 1), Bytes(1, 0xFF));
}

TEST(SimReboot, AwayForeverNeverUnlocksThePort) {
  SimOptions options;
  options.faults.push_back(faultRule("reboot:away=forever"));
  auto sim = startSim(options);
  ASSERT_NO_FATAL_FAILURE(rebootAndClose(sim.get()));
  EXPECT_FALSE(sim->waitForAway(false, 500));
  ToolPort port(sim->devicePath());
  EXPECT_EQ(port.openError(), EIO);
}

TEST(SimReboot, ClosingAndReopeningThePortKeepsTheBoardServing) {
  auto sim = startSim();
  for (int round = 0; round < 3; ++round) {
    ToolPort port(sim->devicePath());
    ASSERT_TRUE(port.isOpen()) << std::strerror(port.openError());
    EXPECT_EQ(port.exchange(kStatusRequest, 8, 300), kStatusReply) << "round " << round;
  }
  EXPECT_EQ(sim->record().requests, 3u);
}

TEST(SimReboot, StopHangsUpTheLine) {
  auto sim = startSim();
  ToolPort port(sim->devicePath());
  ASSERT_TRUE(port.isOpen());
  sim->stop();
  pollfd ready = {port.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 1000), 1);
  EXPECT_TRUE(ready.revents & POLLHUP);
  uint8_t byte = 0;
  EXPECT_LE(read(port.fd(), &byte, 1), 0);
}

}  // namespace
