// Firmware image loader: reads an Intel HEX or raw binary file into the
// process-wide microcontroller image. Every byte the file does not supply is
// 0x55, the value the loader's flash erase pattern expects in gaps.
#pragma once

#include <cstdint>

#include "cli/report.h"

constexpr uint32_t kMicroImageBytes = 0x40000;  // 262144
constexpr uint8_t kMicroImageFill = 0x55;

extern uint8_t gMicroImage[kMicroImageBytes];
extern uint32_t gMicroFilesize;  // image bytes that count, set by each successful load

// Loads `fileName` (raw when its name ends in "bin", any case; else Intel HEX)
// into gMicroImage after refilling it with 0x55. Returns 0, or kErrOpen (with
// the report line) when the file cannot be opened; then gMicroFilesize keeps
// its previous value. An illegal hex digit ends the process (fatalError).
// HEX records are placed at their 16-bit addresses, extended address records
// are otherwise ignored; but once one of them has moved the data above the
// first 64 KiB, a data record that lands on bytes already written refuses the
// file ("***ERROR" line, kErrGeneric, gMicroFilesize kept, image partly
// loaded), since the image could not be what the file describes.
ResultCode openMicro(const char* fileName);

// Value of exactly `count` hexadecimal characters. Ends the process through
// fatalError("Illegal HEX digit found") on any other character.
uint32_t convertHexStringToUlong(const char* characters, uint32_t count);
