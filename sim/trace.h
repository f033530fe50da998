// The wire trace: one line per request, reply and board event, with the time
// since the trace began, the direction and what the bytes mean:
//
//       0.015021 RX 02 05 03 00 01 04 88 90 | reboot
//       0.015030 -- board away for 3000 ms
//       3.015112 -- board back, loader answering
//       7.032871 RX ">DSS:1:00100020" | FPGA 1 register 0x0010 = 0x0020
//       7.032901 TX "<DSS:OK:01\r\n" | reply
//
// Each line is flushed as it is written, so a trace survives a killed run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

class Trace {
 public:
  Trace();
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // Starts a trace into `path` (created or emptied). False with a reason in
  // `error` when the file cannot be opened; the trace then stays off.
  bool open(const std::string& path, std::string* error);
  // Ends the trace and closes its file; the trace is off afterwards.
  void close();
  bool isOn() const { return file_ != nullptr; }

  // Bytes that arrived (RX) or left (TX). `text` shows them as a quoted
  // string with escapes instead of hexadecimal. Nothing happens when off.
  void received(const uint8_t* bytes, size_t count, bool text, const std::string& meaning);
  void sent(const uint8_t* bytes, size_t count, bool text, const std::string& meaning);
  // Something the board did or noticed.
  void event(const std::string& text);

 private:
  void line(const char* direction, const uint8_t* bytes, size_t count, bool text,
            const std::string& meaning);
  double seconds() const;

  std::FILE* file_ = nullptr;
  std::chrono::steady_clock::time_point start_;
};
