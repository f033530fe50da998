// What the simulated board holds, as opposed to what it saw (board_record.h):
// the firmware packets its loader took since the last start, and the FPGA and
// I2C registers written from the console. The DataFlash chip stands beside
// it (dataflash.h): it is large and may be backed by a file.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "protocol/requests.h"

struct BoardState {
  // Firmware packets by number since the last start request; a repeated
  // packet keeps the bytes of its last copy.
  std::map<uint16_t, std::array<uint8_t, kMicroPacketBytes>> microPackets;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> fpgaRegisters;  // (FPGA, register) -> value
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> i2cRegisters;   // (device, register) -> value
};

// The firmware image that the packets make up: packet p at p * 128, holes
// filled with 0xFF, up to the highest packet. Empty without packets.
std::vector<uint8_t> assembleImage(const BoardState& state);

// CRC-32 (the polynomial of zlib, PNG and `crc32`) of an image.
uint32_t imageCrc32(const std::vector<uint8_t>& image);
