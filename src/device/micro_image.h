// Firmware image loader: reads an Intel HEX or raw binary file into the
// process-wide microcontroller image. Every byte the file does not supply is
// 0x55, the value the loader's flash erase pattern expects in gaps.
//
// A file is read whole or refused. The transfer sends at most
// kMicroImageLimit bytes, so no file may hold more; a HEX record is honoured
// with its checksum; a source that never ends (a device node, a FIFO) is read
// with bounds and refused once it runs past them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/report.h"
#include "protocol/requests.h"

constexpr uint32_t kMicroImageBytes = 0x40000;  // 262144
constexpr uint8_t kMicroImageFill = 0x55;

// The most image bytes the board's loader takes: 1919 packets of 128 bytes.
constexpr uint32_t kMicroImageLimit = kMaxMicroPackets * kMicroPacketBytes;  // 245632

// Bounds on HEX text. The longest record (255 data bytes) has 521
// characters; a line past kMaxHexLineChars (its line end not counted) is no
// record. A file holding the largest image as one-byte records takes about
// 3.7 MB; past kMaxHexFileBytes the source is taken for one that never ends.
constexpr size_t kMaxHexLineChars = 1024;
constexpr size_t kMaxHexFileBytes = 16u << 20;

extern uint8_t gMicroImage[kMicroImageBytes];
extern uint32_t gMicroFilesize;  // image bytes that count, set by each successful load

// Loads `fileName` into gMicroImage after refilling it with 0x55. The format
// comes from the name: raw when it ends in "bin" (any case), else Intel HEX.
// Prints "Opening file \"<name>\" for MICRO firmware\n" first and
// "MICRO file opened as BINARY\n" or "...HEX\n" once the file is open.
//
// Raw: the file's bytes from image offset 0; the size is the byte count.
// Intel HEX: data records (00) in any order, placed under the extended
// segment (02) and linear (04) base addresses in force: the lowest base under
// which any data byte stands is the flash base, image offset 0. The size is
// the image offset just past the highest data byte. Start address records
// (03, 05) and records of no data are checked and carry nothing; a later
// record overwrites an earlier one where they overlap. Blank lines, CR LF line
// ends, trailing blanks, lower-case digits and a missing end record (01) are
// accepted.
//
// Returns 0, kErrOpen (its report line) when the file cannot be opened, or
// kErrGeneric after one line "***ERROR: MICRO file <name>[ line <n>]: <why>;
// file refused" for a file that cannot be read whole and correctly: a raw
// file of more than kMicroImageLimit bytes or one that holds Intel HEX text;
// a HEX line that is no record (no ':' start code, a character that is not a
// hex digit, a length that does not match its byte count, a bad checksum, an
// unknown record type, an extended address record without two bytes, a line
// past kMaxHexLineChars), any text after the end record, data under both a
// segment and a linear base, data that land past kMicroImageLimit bytes from
// the flash base, HEX text past kMaxHexFileBytes; a read error. Nothing ends
// the process. After a failure gMicroFilesize keeps its previous value and
// the image holds no meaning.
ResultCode openMicro(const char* fileName);

// openMicro, but with `announce` false the two progress lines ("Opening file
// ...", "MICRO file opened as ...") are left out; failures print as ever.
ResultCode loadMicroImage(const char* fileName, bool announce);

// loadMicroImage on a stream that is already open, for loading from memory
// (fmemopen) in tests and fuzzers: refills gMicroImage with 0x55 and reads
// `file` as raw bytes when `binary`, else as Intel HEX, with the same results
// and lines but the "Opening file" one (`fileName` only names the file in
// them; nothing opens it). The stream is left open.
ResultCode loadMicroImageFrom(std::FILE* file, bool binary, const char* fileName, bool announce);

// True when the image now held is what the last loadMicroImage made of
// `fileName` (the last load succeeded and was of that name, not from a
// stream); then `*binary` tells the format it was read in.
bool microImageLoadedFrom(const char* fileName, bool* binary);

// SHA-256 (hex) of the file bytes the last successful load read: the whole
// file, whatever it was (a FIFO too, which cannot be read a second time).
const std::string& microImageFileDigest();

// Prints the two lines a load with `announce` prints, for an image loaded
// earlier without them: "Opening file ..." and "MICRO file opened as ...".
void announceMicroImage(const char* fileName, bool binary);

// Number of firmware bytes the last successful load took from its file
// (data record bytes for Intel HEX, file bytes for a raw image). Unlike
// gMicroFilesize it is 0 only when the file held no firmware at all.
uint32_t microImageDataBytes();

// Value of exactly `count` hexadecimal characters. Ends the process through
// fatalError("Illegal HEX digit found") on any other character. The loader
// checks every digit of a record before it reads one with this.
uint32_t convertHexStringToUlong(const char* characters, uint32_t count);
