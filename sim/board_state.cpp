/*
 * Lays the held firmware packets out as one contiguous image and computes the checksum by which a
 * jump reports it.
 */
#include "board_state.h"

#include <cstring>

std::vector<uint8_t> assembleImage(const BoardState& state) {
  if (state.microPackets.empty()) return {};
  // The map is ordered, so its last key is the highest number: packets 0 and 2 give 384 bytes,
  // with 128 to 255 left at 0xFF.
  const size_t packets = static_cast<size_t>(state.microPackets.rbegin()->first) + 1;
  std::vector<uint8_t> image(packets * kMicroPacketBytes, 0xFF);
  for (const auto& [number, data] : state.microPackets) {
    std::memcpy(image.data() + static_cast<size_t>(number) * kMicroPacketBytes, data.data(),
                data.size());
  }
  return image;
}

uint32_t imageCrc32(const std::vector<uint8_t>& image) {
  // Built once, on the first call.
  static const auto table = [] {
    std::array<uint32_t, 256> entries{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t value = i;
      for (int bit = 0; bit < 8; ++bit)
        value = (value & 1) ? 0xEDB88320u ^ (value >> 1) : value >> 1;
      entries[i] = value;
    }
    return entries;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t byte : image) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}
