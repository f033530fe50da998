// A board simulator with the tool's port open on it, for the script tests.
// Time-outs and pauses are shortened: a reply in no known form ends only
// after a full read time-out.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/settings.h"
#include "base/utils.h"
#include "link/comport.h"
#include "sim/boardsim.h"
#include "support/capture.h"
#include "support/temp_dir.h"

class ScriptBoardTest : public ::testing::Test {
 protected:
  static constexpr int kTestReadTimeoutMs = 150;

  void SetUp() override {
    resetRunSettings();
    setReadTimeoutForTests(kTestReadTimeoutMs);
    setSleepScaleForTests(1);
    startBoard();
  }
  void TearDown() override {
    closeComPort(gCom);
    sim_.reset();
    setReadTimeoutForTests(kReadTimeoutMs);
    setSleepScaleForTests(100);
    resetRunSettings();
  }

  // A fresh board, with the port reopened on it.
  void startBoard(const SimOptions& options = SimOptions{}) {
    closeComPort(gCom);
    sim_ = std::make_unique<BoardSim>(options);
    std::string error;
    ASSERT_TRUE(sim_->start(&error)) << error;
    long opened = 1;
    captureStdout([&] { opened = openComPort(sim_->portName().c_str(), 38400, &gCom); });
    ASSERT_EQ(opened, 0);
  }

  // A new name ending in `suffix` in the test's folder (nothing is created);
  // the folder goes with everything in it at the end.
  std::string tempPath(const std::string& suffix) {
    return dir_.path(std::to_string(namesGiven_++) + suffix);
  }
  std::string writeFile(const std::string& suffix, const std::string& contents) {
    return dir_.write(std::to_string(namesGiven_++) + suffix, contents);
  }
  static std::string readFile(const std::string& path) { return readText(path); }

  TempDir dir_{"boardctl-script"};
  int namesGiven_ = 0;
  std::unique_ptr<BoardSim> sim_;
};
