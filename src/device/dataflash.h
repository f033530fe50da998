// DataFlash transfers between disk files and the board's serial DataFlash.
#pragma once

#include <cstdint>

#include "cli/report.h"

constexpr int kDfBlockBytes = 132;      // bytes per request of the file transfers
constexpr int32_t kDfRoundBytes = 1056; // write lengths round up to whole pages
constexpr uint8_t kDfBlockFill = 0xCC;  // block bytes the file does not supply

// Writes `length` bytes of `fileName` (-1: the whole file) at `address`,
// rounded up to a multiple of 1056, in 132-byte blocks with retries.
ResultCode writeFlashFromFile(uint32_t address, int32_t length, const char* fileName);

// Reads `length` bytes from `address` into `fileName` (created or truncated).
ResultCode readFlashToFile(uint32_t address, int32_t length, const char* fileName);

// One OP_DF_WRITE of `count` (cut to 135) bytes. 0, kErrWrite or kErrHardware.
ResultCode writeFlash(uint32_t address, uint16_t count, const uint8_t* data);

// One OP_DF_READ of `count` (cut to 135) bytes into `buffer`.
ResultCode readFlash(uint32_t address, uint16_t count, uint8_t* buffer);

// Page write through DataFlash buffer 2 (selector 1) or buffer 1 (any other).
ResultCode writeFlashPage(uint16_t page, const uint8_t* data, uint16_t count, int bufferSelector);

// Page size (positive) or a negative result code.
int32_t readFlashPageSize();

// Prints "Status Byte = 0x%02X\n". 0 or kErrHardware.
ResultCode readStatusByteOfFlash();
