// Fixture for device operations that talk to a board: boardsim in this
// process on a pseudo-terminal of its own, the port adapter opened on it, the
// read time-out and the tool's fixed pauses shortened through the test seams,
// and the board's record of every request at hand. Faults are boardsim's
// rules ("micro-data#6x3:refuse").
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/settings.h"
#include "base/utils.h"
#include "link/comport.h"
#include "sim/boardsim.h"
#include "support/capture.h"
#include "support/device_test_util.h"

namespace devtest {

class LinkedDeviceTest : public ::testing::Test {
 protected:
  static constexpr int kTimeoutMs = 200;

  void SetUp() override { connect(); }

  void TearDown() override {
    closeComPort(gCom);
    board_.reset();
    setReadTimeoutForTests(kReadTimeoutMs);
    setSleepScaleForTests(100);
  }

  // (Re)starts a fresh board with `faults`, away for `awayMs` after a reboot,
  // and opens the port on it. The tool's pauses run at `sleepPercent` of
  // real time, its reads give up after `timeoutMs` of silence.
  void connect(const std::vector<std::string>& faults = {}, int64_t awayMs = 3000,
               int sleepPercent = 1, int timeoutMs = kTimeoutMs) {
    closeComPort(gCom);
    board_.reset();
    setReadTimeoutForTests(timeoutMs);
    setSleepScaleForTests(sleepPercent);
    SimOptions options;
    options.awayMs = awayMs;
    board_ = std::make_unique<BoardSim>(options);
    std::string error;
    ASSERT_TRUE(board_->start(&error)) << error;
    for (const std::string& rule : faults) addFault(rule);
    copyToField(gComPortName, sizeof gComPortName, board_->portName().c_str());
    long opened = 1;
    captureOutput([&] { opened = openComPort(gComPortName, gBaudRate, &gCom); });
    ASSERT_EQ(opened, 0);
  }

  // Puts a fault rule in force on the running board, for the requests that
  // arrive from now on.
  void addFault(const std::string& rule) {
    std::string error;
    ASSERT_TRUE(board_->addFault(rule, &error)) << rule << ": " << error;
  }

  BoardSim& board() { return *board_; }

  // Every binary request the board received so far, in order, as it arrived.
  std::vector<Bytes> requests() const { return board_->record().frames; }

  std::vector<Bytes> requestsWith(uint8_t opcode) const {
    std::vector<Bytes> found;
    for (const Bytes& frame : requests()) {
      if (frame.size() > 6 && frame[6] == opcode) found.push_back(frame);
    }
    return found;
  }

  static bool contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
  }

  std::unique_ptr<BoardSim> board_;
  TempDir dir_{"boardctl-device"};
};

}  // namespace devtest
