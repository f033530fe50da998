// Helpers for the simulator's tests: the tool's end of the line (opened like
// boardctl opens it: raw, flushed), frames built with the tool's own frame
// code, and the tests' temporary folders and whole-file reads.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "protocol/frames.h"
#include "sim/boardsim.h"
#include "support/temp_dir.h"

using Bytes = std::vector<uint8_t>;
using SteadyClock = std::chrono::steady_clock;

inline Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A request frame built by the tool's frame code.
inline Bytes requestFrame(uint8_t opcode, const Bytes& params = {}) {
  Bytes frame(params.size() + 8);
  frame.resize(static_cast<size_t>(
      buildRequest(frame.data(), opcode, params.data(), static_cast<int>(params.size()))));
  return frame;
}

inline Bytes dfWriteFrame(uint32_t address, const Bytes& data) {
  Bytes frame(14 + data.size());
  frame.resize(static_cast<size_t>(
      buildDfWrite(frame.data(), address, data.data(), static_cast<uint16_t>(data.size()))));
  return frame;
}

inline Bytes dfReadFrame(uint32_t address, uint16_t count) {
  Bytes frame(14);
  buildDfRead(frame.data(), address, count);
  return frame;
}

inline Bytes microDataFrame(uint16_t packet, uint8_t fill) {
  Bytes data(kMicroPacketBytes, fill);
  Bytes frame(kMicroDataFrameBytes);
  buildMicroData(frame.data(), packet, data.data());
  return frame;
}

// The plain acknowledgement as the board sends it.
inline Bytes ackReply() { return {0x02, 0x04, 0x03, 0x00, 0x01, 0x01, 0x05}; }

// A refusal with `status`: 02 04 03 00 01 ss (4 + ss).
inline Bytes refusalReply(uint8_t status) {
  return {0x02, 0x04, 0x03, 0x00, 0x01, status, static_cast<uint8_t>(0x04 + status)};
}

// The tool's end of the line.
class ToolPort {
 public:
  // Opens `path` as the tool does (no controlling terminal, raw, flushed).
  // fd() is negative when the open failed; openError() says why.
  explicit ToolPort(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
      openError_ = errno;
      return;
    }
    termios settings = {};
    tcgetattr(fd_, &settings);
    cfmakeraw(&settings);
    cfsetspeed(&settings, B38400);
    tcsetattr(fd_, TCSANOW, &settings);
    tcflush(fd_, TCIOFLUSH);
  }
  ~ToolPort() { close(); }
  ToolPort(const ToolPort&) = delete;
  ToolPort& operator=(const ToolPort&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int openError() const { return openError_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void send(const Bytes& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t wrote = ::write(fd_, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(wrote, 0) << std::strerror(errno);
      done += static_cast<size_t>(wrote);
    }
  }
  void send(const std::string& text) const { send(textBytes(text)); }

  // Reads until `count` bytes came or the line stayed quiet for `quietMs`.
  Bytes receive(size_t count, int quietMs = 1000) const {
    Bytes got;
    while (got.size() < count) {
      pollfd ready = {fd_, POLLIN, 0};
      if (poll(&ready, 1, quietMs) <= 0 || !(ready.revents & POLLIN)) break;
      uint8_t chunk[512];
      const ssize_t n = ::read(fd_, chunk, std::min(sizeof chunk, count - got.size()));
      if (n <= 0) break;
      got.insert(got.end(), chunk, chunk + n);
    }
    return got;
  }
  std::string receiveText(size_t count, int quietMs = 1000) const {
    const Bytes got = receive(count, quietMs);
    return std::string(got.begin(), got.end());
  }

  // Sends a request and reads up to `count` bytes of reply.
  Bytes exchange(const Bytes& request, size_t count, int quietMs = 1000) const {
    send(request);
    return receive(count, quietMs);
  }

 private:
  int fd_ = -1;
  int openError_ = 0;
};

// Starts a simulator with `options`; fails the test when it cannot start.
inline std::unique_ptr<BoardSim> startSim(const SimOptions& options = SimOptions()) {
  auto sim = std::make_unique<BoardSim>(options);
  std::string error;
  EXPECT_TRUE(sim->start(&error)) << error;
  return sim;
}

inline FaultRule faultRule(const std::string& text) {
  FaultRule rule;
  std::string error;
  EXPECT_TRUE(parseFaultRule(text, &rule, &error)) << text << ": " << error;
  return rule;
}
