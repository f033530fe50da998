// The firmware file as the loader reads it: once, front to back, every byte
// read going into the file's digest. A text format takes it byte by byte and
// stops at the first line it refuses; a binary format takes it whole. Either
// way the reading is bounded, since a device node or a FIFO may never end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "report/sha256.h"

class FirmwareSource {
 public:
  // Reads `file` (left open) and hashes into `digest`; both must outlive it.
  FirmwareSource(std::FILE* file, Sha256* digest) : file_(file), digest_(digest) {}
  ~FirmwareSource() { flushDigest(); }
  FirmwareSource(const FirmwareSource&) = delete;
  FirmwareSource& operator=(const FirmwareSource&) = delete;

  // The next byte, or -1 at the end of the file and after a read error.
  int next();

  // The start of the file, left to be read, for a look before anything is
  // taken: its leading line ends, the line after them with its line feed,
  // and no more (at most `limit` bytes in all), since a FIFO's writer may be
  // slow. Shorter at the end of the file or a read error.
  const std::vector<uint8_t>& peekFirstLine(size_t limit);

  // Reads what is left into `*bytes` (replacing its content), at most
  // `bound` + 1 bytes so that a file longer than `bound` shows without being
  // read to its end. Returns false when the read failed.
  bool readRest(size_t bound, std::vector<uint8_t>* bytes);

  // Bytes taken so far by next() and readRest().
  size_t taken() const { return taken_; }
  // True once a read failed; error() is then "read failed (<strerror>)".
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  int readByte();
  void hash(uint8_t byte);
  void flushDigest();

  std::FILE* file_;
  Sha256* digest_;
  std::vector<uint8_t> ahead_;  // peeked, not yet taken
  size_t aheadAt_ = 0;
  size_t taken_ = 0;
  std::string error_;
  uint8_t pending_[4096];  // read, not yet hashed
  size_t pendingCount_ = 0;
};
