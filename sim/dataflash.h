// The board's serial DataFlash: 8192 pages of 1056 bytes, addressed as one
// flat range of bytes, plus the chip's two 1056-byte SRAM buffers through
// which a page can be programmed whole. A fresh chip reads 0xFF everywhere.
//
// Kept in memory, or mapped from a file so that every write lands in the
// file at once (the kernel keeps it even if the simulator is killed) and the
// contents survive from one run to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class DataFlash {
 public:
  static constexpr uint32_t kPageSize = 1056;
  static constexpr uint32_t kPageCount = 8192;
  static constexpr uint32_t kSize = kPageSize * kPageCount;  // 8,650,752 bytes
  // Status register of a ready 64-Mbit part in 1056-byte page mode: ready
  // (bit 7), density code 1111 (bits 5-2).
  static constexpr uint8_t kStatusByte = 0xBC;

  // An erased chip in memory.
  DataFlash();
  ~DataFlash();
  DataFlash(const DataFlash&) = delete;
  DataFlash& operator=(const DataFlash&) = delete;

  // Backs the chip with `path`: an existing file is loaded (a shorter one is
  // extended with 0xFF, only the first kSize bytes of a longer one are used),
  // a missing one is created erased. The memory contents are replaced.
  // Returns false with a reason in `error` when the file cannot be used; the
  // chip is then unchanged.
  bool attachFile(const std::string& path, std::string* error);

  // Lets go of the backing file, if any: the contents are pushed to it and
  // the chip goes on in memory with the same contents. The file stays.
  void detachFile();

  // Pushes the contents to the backing file, if any. False when that fails.
  bool sync();

  // Whether [address, address + count) lies inside the chip.
  static bool inRange(uint64_t address, uint64_t count) {
    return address <= kSize && count <= kSize - address;
  }

  // Copies bytes in or out. False (nothing copied) when out of range.
  bool write(uint32_t address, const uint8_t* data, size_t count);
  bool read(uint32_t address, uint8_t* out, size_t count) const;

  // SRAM buffer `buffer` (1 or 2): store `count` bytes at `offset`, or
  // program the buffer into main-memory `page`. False when out of range.
  bool bufferWrite(int buffer, uint32_t offset, const uint8_t* data, size_t count);
  bool bufferToPage(int buffer, uint32_t page);

  const uint8_t* bytes() const { return memory_; }

 private:
  void release();

  std::vector<uint8_t> owned_;  // contents when no file backs the chip
  uint8_t* memory_ = nullptr;   // kSize bytes: owned_ or the file mapping
  void* mapping_ = nullptr;     // the file mapping, when there is one
  std::vector<uint8_t> buffers_[2];
};
