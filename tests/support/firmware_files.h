// Firmware files for the loader's tests, written here rather than by the
// loader's own code: S-record lines with their checksum, and ELF files
// (support/elf_builder.h, which the ELF fuzzer builds its files with too).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/device_test_util.h"
#include "support/elf_builder.h"

namespace devtest {

// One S-record "S<type><count><address><data><checksum>" with a correct
// checksum, no line end; the address has 2, 3 or 4 bytes by the type.
inline std::string srecRecord(char type, uint32_t address, const Bytes& data) {
  const int addressBytes = type == '2' || type == '6' || type == '8'   ? 3
                           : type == '3' || type == '7' || type == '4' ? 4
                                                                       : 2;
  std::string line = std::string("S") + type;
  uint32_t sum = 0;
  auto put = [&](uint8_t b) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02X", b);
    line += pair;
    sum += b;
  };
  put(static_cast<uint8_t>(addressBytes + data.size() + 1));
  for (int i = addressBytes - 1; i >= 0; --i) put(static_cast<uint8_t>(address >> (8 * i)));
  for (uint8_t b : data) put(b);
  put(static_cast<uint8_t>(~sum));
  return line;
}

// A data record of the smallest type that holds `address`, with a line end.
inline std::string srecData(uint32_t address, const Bytes& data) {
  const char type = address + data.size() <= 0x10000 ? '1' : address < 0x1000000 ? '2' : '3';
  return srecRecord(type, address, data) + "\n";
}

}  // namespace devtest
