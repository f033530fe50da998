// Firmware image loader: reads an Intel HEX or raw binary file into the
// process-wide microcontroller image. Every byte the file does not supply is
// 0x55, the value the loader's flash erase pattern expects in gaps.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/report.h"

constexpr uint32_t kMicroImageBytes = 0x40000;  // 262144
constexpr uint8_t kMicroImageFill = 0x55;

extern uint8_t gMicroImage[kMicroImageBytes];
extern uint32_t gMicroFilesize;  // image bytes that count, set by each successful load

// Loads `fileName` (raw when its name ends in "bin", any case; else Intel HEX)
// into gMicroImage after refilling it with 0x55. Returns 0, or kErrOpen (with
// the report line) when the file cannot be opened; then gMicroFilesize keeps
// its previous value. An illegal hex digit ends the process (fatalError).
// HEX records are placed at their 16-bit addresses and extended address
// records are otherwise ignored; but when data for two different real
// addresses (under different extended bases) would land on the same image
// byte, the file is refused ("***ERROR" line, kErrGeneric, gMicroFilesize
// kept, image partly loaded), since the image could not be what the file
// describes. Overlaps at the same real address load, the later record winning.
ResultCode openMicro(const char* fileName);

// openMicro, but with `announce` false the two progress lines ("Opening file
// ...", "MICRO file opened as ...") are left out; failures print as ever.
ResultCode loadMicroImage(const char* fileName, bool announce);

// loadMicroImage on a stream that is already open, for loading from memory
// (fmemopen) in tests and fuzzers: refills gMicroImage with 0x55 and reads
// `file` as raw bytes when `binary`, else as Intel HEX, with the same results
// and lines but the "Opening file" one (`fileName` only names the file in
// them; nothing opens it). The stream is left open, also when an illegal hex
// digit leaves through a fatal handler (see setFatalHandlerForTests).
ResultCode loadMicroImageFrom(std::FILE* file, bool binary, const char* fileName, bool announce);

// Number of firmware bytes the last successful openMicro took from its file
// (data record bytes for Intel HEX, file bytes for a raw image). Unlike
// gMicroFilesize it is 0 only when the file held no firmware at all.
uint32_t microImageDataBytes();

// Value of exactly `count` hexadecimal characters. Ends the process through
// fatalError("Illegal HEX digit found") on any other character.
uint32_t convertHexStringToUlong(const char* characters, uint32_t count);
