// Runs the boardctl binary against a boardsim board in this process: the
// board serves a pseudo-terminal on its own thread while the binary runs as a
// child process, so a test sees the tool's exact output and exit status and
// everything the board received.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/boardsim.h"
#include "support/capture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace e2e {

using Bytes = std::vector<uint8_t>;

const std::string kBoardctl = BOARDCTL_BIN;

inline Bytes patternBytes(size_t count, uint32_t seed) {
  Bytes bytes(count);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

class BoardTest : public testing::Test {
 protected:
  void TearDown() override {
    if (sim_) sim_->stop();
  }

  // Starts the board; `faults` are fault rules in boardsim's grammar;
  // `readDelayMs` makes it a slow reader (boardsim --read-delay).
  void startBoard(const std::vector<std::string>& faults = {}, int64_t awayMs = 3000,
                  int64_t readDelayMs = 0) {
    SimOptions options;
    options.awayMs = awayMs;
    options.readDelayMs = readDelayMs;
    options.tracePath = path("trace.txt");
    sim_ = std::make_unique<BoardSim>(options);
    std::string error;
    ASSERT_TRUE(sim_->start(&error)) << error;
    for (const std::string& rule : faults) ASSERT_TRUE(sim_->addFault(rule, &error)) << error;
  }

  // Runs boardctl with "-c <port>" put first.
  ProcessResult boardctl(std::vector<std::string> args, int timeLimitMs = 90000) {
    args.insert(args.begin(), {kBoardctl, "-c", sim_->portName()});
    return runProcess(args, "", timeLimitMs);
  }

  // The test's folder: `name` inside it, a file written there (its path
  // returned), and any file read whole.
  std::string path(const std::string& name) const { return dir_.path(name); }
  std::string writeFile(const std::string& name, const Bytes& bytes) const {
    return dir_.write(name, bytes);
  }
  static Bytes readFile(const std::string& file) { return readBytes(file); }

  // Opcodes of the binary requests the board received, in order, with runs
  // of the same opcode collapsed into one entry.
  std::vector<int> requestOrder() const {
    std::ifstream trace(path("trace.txt"));
    std::vector<int> order;
    std::string line;
    while (std::getline(trace, line)) {
      std::istringstream words(line);
      std::string time, direction, word;
      words >> time >> direction;
      if (direction != "RX") continue;
      std::vector<std::string> hex;
      while (words >> word && word != "|") hex.push_back(word);
      if (hex.size() < 8 || hex[0] != "02") continue;
      const int opcode = std::stoi(hex[6], nullptr, 16);
      if (order.empty() || order.back() != opcode) order.push_back(opcode);
    }
    return order;
  }

  // A run refused the port because another boardctl holds it: it ends with
  // status 255 after the "Could not open" line, and its error output is the
  // busy notice and the hint. Nothing of it reaches the board.
  static void expectRefusedAsBusy(const ProcessResult& second, const std::string& port) {
    EXPECT_FALSE(second.timedOut);
    EXPECT_EQ(second.exitStatus, 255);
    const std::string refusal =
        "Opening port " + port + ".\r\n***ERROR: Could not open serial port " + port + "\n";
    ASSERT_GE(second.out.size(), refusal.size()) << second.out;
    EXPECT_EQ(second.out.substr(second.out.size() - refusal.size()), refusal) << second.out;
    EXPECT_EQ(second.err, busyError(port));
  }

  // What a run that finds the port held by another program prints on
  // standard error.
  static std::string busyError(const std::string& port) {
    return "ERROR  : ioSerialConnectionLinux > Error opening port " + port +
           " : Device or resource busy.\nhint: another program holds /dev/" + port +
           " (a terminal program, ModemManager, another boardctl); fuser -v /dev/" + port +
           " shows which\n";
  }

  // After `first` wrote `data` from a file at DataFlash 0 while other runs
  // were refused the port: the first run needed no retry, DataFlash holds
  // the data, and the board saw clean frames from that run alone (no read,
  // the marker and then the file's blocks). Stops the board; returns what it
  // received.
  BoardRecord expectOnlyTheFirstWriteReachedTheBoard(const ProcessResult& first,
                                                     const Bytes& data) {
    EXPECT_EQ(first.exitStatus, 0) << first.out << first.err;
    EXPECT_EQ(first.out.find("Retrying"), std::string::npos) << first.out;
    EXPECT_EQ(sim_->readDataFlash(0x400, data.size()), data);
    sim_->stop();
    const BoardRecord seen = sim_->record();
    EXPECT_EQ(seen.dfReads, 0u) << "a refused run reached the board";
    EXPECT_EQ(seen.garbageBytes + seen.checksumErrors + seen.droppedPartials, 0u);
    EXPECT_EQ(seen.dfWriteLog.size(), 1u + (data.size() + 131) / 132);  // marker, then the file
    return seen;
  }

  // Seconds (trace clock) at which each binary request with `opcode` arrived.
  std::vector<double> arrivalTimes(int opcode) const {
    std::ifstream trace(path("trace.txt"));
    std::vector<double> times;
    std::string line;
    while (std::getline(trace, line)) {
      std::istringstream words(line);
      std::string time, direction;
      std::vector<std::string> hex(7);
      words >> time >> direction;
      if (direction != "RX") continue;
      for (std::string& h : hex) words >> h;
      if (hex[0] == "02" && std::stoi(hex[6], nullptr, 16) == opcode)
        times.push_back(std::stod(time));
    }
    return times;
  }

  TempDir dir_{"boardctl-e2e"};  // made before the board, removed after it
  std::unique_ptr<BoardSim> sim_;
};

}  // namespace e2e
