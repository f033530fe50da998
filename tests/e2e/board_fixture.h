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
  void SetUp() override {
    char pattern[] = "/tmp/boardctl-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    if (sim_) sim_->stop();
    ASSERT_EQ(std::system(("rm -rf " + dir_).c_str()), 0);
  }

  // Starts the board; `faults` are fault rules in boardsim's grammar.
  void startBoard(const std::vector<std::string>& faults = {}, int64_t awayMs = 3000) {
    SimOptions options;
    options.awayMs = awayMs;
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

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string writeFile(const std::string& name, const Bytes& bytes) const {
    std::ofstream(path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path(name);
  }

  Bytes readFile(const std::string& file) const {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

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

  std::unique_ptr<BoardSim> sim_;
  std::string dir_;
};

}  // namespace e2e
