// The serial line of the fuzz targets that talk to a board: a connection in
// memory whose board side is played by the fuzzer's input. What the tool
// writes is recorded; what it reads comes from a queue of reply parts, so a
// hostile board can answer anything, too much, too little, late or nothing.
//
// Each read takes up to the bytes it asks for from the front part. A part
// that runs out ends the read there, as the line's silence after the last
// byte does on a real port; an empty part is a read that gets nothing. Bytes
// a read leaves in a part are still there for the next read (a drain, or the
// next exchange). With no part left, every read gets nothing.
//
// A target that links this line gets its LLVMFuzzerInitialize from here: the
// tool's waits (mySleep) scaled to nothing for the whole process.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <string>

#include "io/ioSerialConnection.h"

class FuzzLine : public IoSerialConnection {
 public:
  // `replies`: what the board sends, part by part. `refuseWrites`: every
  // write fails, as on a port that went away.
  FuzzLine(std::deque<std::string> replies, bool refuseWrites);

  ssize_t read(void* buffer, size_t nbytes, int timeout) override;
  ssize_t write(const void* buffer, size_t nbytes) override;
  int flush() override { return 0; }
  void close() override {}

  // Every byte the tool wrote, in order.
  const std::string& written() const { return written_; }

 private:
  std::deque<std::string> replies_;
  size_t taken_ = 0;  // bytes of the front part already read
  bool refuseWrites_;
  std::string written_;
};

// The board's reply parts from the rest of `input`: at most 4, each of up to
// 600 bytes, as many as the input holds.
inline std::deque<std::string> consumeReplies(FuzzedDataProvider* input) {
  std::deque<std::string> replies;
  while (input->remaining_bytes() > 0 && replies.size() < 4) {
    replies.push_back(input->ConsumeRandomLengthString(600));
  }
  return replies;
}

// Makes `line` the process's connection (what the port adapter reads and
// writes) for its lifetime; none is held afterwards.
class AttachedLine {
 public:
  explicit AttachedLine(FuzzLine* line);
  ~AttachedLine();
  AttachedLine(const AttachedLine&) = delete;
  AttachedLine& operator=(const AttachedLine&) = delete;
};
