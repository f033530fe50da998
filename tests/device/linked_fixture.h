// Fixture for device operations that talk to a board: the port adapter opened
// on a ScriptedBoard, with the read time-out and the fixed pauses shortened
// through the test seams, and the console output of one call captured.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "base/settings.h"
#include "base/utils.h"
#include "link/comport.h"
#include "scripted_board.h"
#include "support/capture.h"

namespace devtest {

class LinkedDeviceTest : public ::testing::Test {
 protected:
  static constexpr int kTimeoutMs = 200;

  void SetUp() override { connect(kTimeoutMs, 1); }

  void TearDown() override {
    closeComPort(gCom);
    board_.reset();
    setReadTimeoutForTests(kReadTimeoutMs);
    setSleepScaleForTests(100);
  }

  // (Re)starts a fresh board and opens the port on it.
  void connect(int timeoutMs, int sleepPercent) {
    closeComPort(gCom);
    board_.reset();
    setReadTimeoutForTests(timeoutMs);
    setSleepScaleForTests(sleepPercent);
    board_ = std::make_unique<ScriptedBoard>(timeoutMs);
    copyToField(gComPortName, sizeof gComPortName, board_->portName().c_str());
    ::testing::internal::CaptureStdout();
    const long opened = openComPort(gComPortName, gBaudRate, &gCom);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(opened, 0);
  }

  static bool contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
  }

  ScriptedBoard& board() { return *board_; }

  std::unique_ptr<ScriptedBoard> board_;
  TempDir dir_;
};

}  // namespace devtest
