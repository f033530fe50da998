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
    for (const std::string& path : files_) std::remove(path.c_str());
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

  // A temporary file of this test; removed at the end.
  std::string tempPath(const std::string& suffix) {
    const std::string path = "/tmp/boardctl-script-" + std::to_string(getpid()) + "-" +
                             std::to_string(files_.size()) + suffix;
    files_.push_back(path);
    return path;
  }
  std::string writeFile(const std::string& suffix, const std::string& contents) {
    const std::string path = tempPath(suffix);
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::unique_ptr<BoardSim> sim_;
  std::vector<std::string> files_;
};
