// A scripted stand-in for the board on a pseudo-terminal, for the device
// tests: it answers the binary requests like a healthy controller (DataFlash
// memory, firmware packets, page buffers), records every request frame, and
// lets a test spoil chosen replies (refused, silent, garbled, short, late).
//
// The tool opens "/dev/" + portName(); the name leads through a symbolic
// link in a private directory to the terminal, so that a test can make the
// port vanish and come back as a rebooting controller does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_test_util.h"

namespace devtest {

// What the board does with one request instead of answering it well.
enum class Fault {
  kNone,
  kRefuse,       // status 6 (BUSY), at once
  kSilent,       // no reply at all
  kBadChecksum,  // the right reply with its checksum off by one
  kShortData,    // a well-formed read reply with 10 data bytes fewer than asked
  kLateRefuse,   // a refusal that arrives 1.5 read time-outs late
};

class ScriptedBoard {
 public:
  static constexpr uint32_t kDataflashBytes = 0x400000;
  static constexpr uint8_t kErasedByte = 0xFF;

  // `readTimeoutMs` is the tool's read time-out, which "late" is measured in.
  explicit ScriptedBoard(int readTimeoutMs);
  ~ScriptedBoard();
  ScriptedBoard(const ScriptedBoard&) = delete;
  ScriptedBoard& operator=(const ScriptedBoard&) = delete;

  // Name to give openComPort (relative to "/dev/").
  const std::string& portName() const { return portName_; }

  // Called with each request frame and its 0-based index among all requests;
  // decides the fault for that request. Set before the tool starts talking.
  void setFaults(std::function<Fault(const Bytes& frame, size_t index)> faults);

  // After the next reboot request the port vanishes, and comes back after
  // `backAfterMs` (never, when negative).
  void vanishOnReboot(int backAfterMs);

  std::vector<Bytes> requests() const;
  std::vector<Bytes> requestsWith(uint8_t opcode) const;

  Bytes dataflash(uint32_t address, size_t count) const;
  void presetDataflash(uint32_t address, const Bytes& data);

  // Firmware packets taken, by packet number (a repeated packet keeps the
  // bytes of its last good copy), and the number of every packet that
  // arrived, in arrival order, spoiled or not.
  std::map<uint16_t, Bytes> microPackets() const;
  std::vector<uint16_t> microPacketOrder() const;

 private:
  void run();
  void handle(const Bytes& frame, size_t index);
  void queueReply(Bytes reply, std::chrono::steady_clock::time_point when);
  void linkPort();

  int readTimeoutMs_;
  int master_ = -1;
  int slave_ = -1;
  std::string ptsPath_;
  std::string linkPath_;
  std::string portName_;
  TempDir dir_;

  mutable std::mutex mutex_;
  std::function<Fault(const Bytes&, size_t)> faults_;
  std::vector<Bytes> requests_;
  std::vector<uint8_t> dataflash_;
  uint8_t pageBuffer_[2][264] = {};
  std::map<uint16_t, Bytes> microPackets_;
  std::vector<uint16_t> microOrder_;
  int vanishBackAfterMs_ = 0;
  bool vanishArmed_ = false;
  std::chrono::steady_clock::time_point relinkAt_{};
  bool relinkPending_ = false;

  struct Pending {
    std::chrono::steady_clock::time_point when;
    Bytes bytes;
  };
  std::vector<Pending> pending_;

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reply frame as the controller builds it: 02 LEN 03 00 01 status payload cs.
Bytes boardReply(uint8_t status, const Bytes& payload);

}  // namespace devtest
