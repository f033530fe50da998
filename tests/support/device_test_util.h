// Helpers shared by the device tests: random bytes and Intel HEX records
// built with their checksum (temporary folders and whole files come from
// support/temp_dir.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace devtest {

using Bytes = std::vector<uint8_t>;

inline Bytes randomBytes(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(count);
  for (auto& b : bytes) b = static_cast<uint8_t>(generator());
  return bytes;
}

// One Intel HEX record ":CCAAAATTDD..SS" with a correct checksum, no line end.
inline std::string hexRecord(uint8_t type, uint16_t address, const Bytes& data) {
  std::string line = ":";
  char pair[3];
  uint32_t sum = 0;
  auto put = [&](uint8_t b) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    line += pair;
    sum += b;
  };
  put(static_cast<uint8_t>(data.size()));
  put(static_cast<uint8_t>(address >> 8));
  put(static_cast<uint8_t>(address));
  put(type);
  for (uint8_t b : data) put(b);
  put(static_cast<uint8_t>(0x100 - (sum & 0xFF)));
  return line;
}

inline std::string dataRecord(uint16_t address, const Bytes& data) {
  return hexRecord(0x00, address, data) + "\n";
}

inline const std::string kEofRecord = ":00000001FF\n";

}  // namespace devtest
