// Firmware image loader: reads a raw binary, Intel HEX, Motorola S-record or
// ELF file into the process-wide microcontroller image. Every byte the file
// does not supply is 0x55, the value the loader's flash erase pattern
// expects in gaps.
//
// A file is read whole or refused. The transfer sends at most
// kMicroImageLimit bytes, so no file may hold more; a record's checksum is
// honoured; a source that never ends (a device node, a FIFO) is read with
// bounds and refused once it runs past them. Each format has its parser
// (device/firmware/), which prints nothing; placement, the limit and the size
// rule are shared (device/firmware/image_placement.h), and every line a load
// prints is printed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/report.h"
#include "protocol/requests.h"

constexpr uint32_t kMicroImageBytes = 0x40000;  // 262144
constexpr uint8_t kMicroImageFill = 0x55;

// The most image bytes the board's loader takes: 1919 packets of 128 bytes.
constexpr uint32_t kMicroImageLimit = kMaxMicroPackets * kMicroPacketBytes;  // 245632

// Bounds on record text (Intel HEX, S-records). The longest record (255
// bytes after its count) has 521 characters in Intel HEX, 514 as an
// S-record; a line past kMaxHexLineChars (its line end not counted) is no
// record. A file holding the largest image as one-byte records takes about
// 4.2 MB; past kMaxHexFileBytes the source is taken for one that never ends.
constexpr size_t kMaxHexLineChars = 1024;
constexpr size_t kMaxHexFileBytes = 16u << 20;

// The formats a firmware file is read in.
enum class FirmwareFormat { kRaw, kHex, kSrec, kElf };

extern uint8_t gMicroImage[kMicroImageBytes];
extern uint32_t gMicroFilesize;  // image bytes that count, set by each successful load

// Loads `fileName` into gMicroImage after refilling it with 0x55. The format
// comes from the name: raw when it ends in "bin", ELF in ".elf", S-records in
// ".srec", ".s19", ".s28", ".s37" or ".mot" (any case), else Intel HEX.
// Prints "Opening file \"<name>\" for MICRO firmware\n" first and
// "MICRO file opened as BINARY\n" ("HEX", "SREC", "ELF") once the file is
// open. The content confirms the name: a file whose start is plainly
// another format (the ELF identification, or a first line that is a
// well-formed HEX record or S-record) is refused with a line saying what it
// holds and which name would load it.
//
// Raw: the file's bytes from image offset 0; the size is the byte count.
// Intel HEX: data records (00) in any order, placed under the extended
// segment (02) and linear (04) base addresses in force: the lowest base under
// which any data byte stands is the flash base, image offset 0. Start address
// records (03, 05) and records of no data are checked and carry nothing.
// S-records: data records (S1, S2, S3: 16-, 24-, 32-bit addresses) in any
// order, from the lowest data address as the flash base; S0 is checked and
// ignored, S5 and S6 must count the data records before them, one S7, S8 or
// S9 may end the file. Both text formats accept blank lines, CR LF line
// ends, trailing blanks, lower-case digits and a missing end record; a later
// record overwrites an earlier one where they overlap.
// ELF (32- or 64-bit, either byte order, any machine): the file bytes of
// every PT_LOAD segment at its physical address, from the lowest one as the
// flash base; the part of a segment past its file bytes (.bss) is not loaded.
// For every format the size is the image offset just past the highest data
// byte.
//
// Returns 0, kErrOpen (its report line) when the file cannot be opened, or
// kErrGeneric after one line "***ERROR: MICRO file <name>[ line <n>|
// offset 0x<n>]: <why>; file refused" for a file that cannot be read whole
// and correctly: a raw file of more than kMicroImageLimit bytes; content of
// another format; a record line that is no record (a wrong start code, a
// character that is not a hex digit, a length that does not match its byte
// count, a bad checksum, an unknown or reserved record type, an extended
// address record without two bytes, a count or end record with data, a line
// past kMaxHexLineChars), an S5 or S6 count other than the data records
// before it, any text after the end record, HEX data under both a segment
// and a linear base, record text past kMaxHexFileBytes; an ELF file that is
// not a linked program, of a class or version it cannot read, with a damaged
// or cut header, table, section or segment, with a segment that loads the
// ELF headers or overlaps another, with no loadable data, or past 64 MiB
// (kMaxElfFileBytes); data that land past kMicroImageLimit bytes from the
// flash base; a read error. Nothing ends the process. After a failure
// gMicroFilesize keeps its previous value and the image holds no meaning.
ResultCode openMicro(const char* fileName);

// openMicro, but with `announce` false the two progress lines ("Opening file
// ...", "MICRO file opened as ...") are left out; failures print as ever.
ResultCode loadMicroImage(const char* fileName, bool announce);

// loadMicroImage on a stream that is already open, for loading from memory
// (fmemopen) in tests and fuzzers: refills gMicroImage with 0x55 and reads
// `file` in `format`, with the same results and lines but the "Opening file"
// one (`fileName` only names the file in them; nothing opens it, and its
// ending chooses nothing). The stream is left open.
ResultCode loadMicroImageFrom(std::FILE* file, FirmwareFormat format, const char* fileName,
                              bool announce);

// loadMicroImage on `size` bytes read from `fileName` earlier (a signed
// file, read once and verified): the same format by name, results and lines,
// and the image is held as that file's, but nothing opens the file again.
ResultCode loadMicroImageFromBytes(const uint8_t* bytes, size_t size, const char* fileName,
                                   bool announce);

// Takes the image held, once: true when the image now held is what the
// last loadMicroImage made of `fileName` (the last load succeeded and was of
// that name, not from a stream) and it has not been taken or let go since.
// Then prints the two lines a load with `announce` prints ("Opening file
// ...", "MICRO file opened as ...") and holds the image no longer. False,
// printing nothing, otherwise.
bool takeHeldMicroImage(const char* fileName);

// Holds the image no longer: takeHeldMicroImage is false until the next
// successful load. The image itself stays as it is.
void letGoOfHeldMicroImage();

// SHA-256 (hex) of the file bytes the last successful load read: the whole
// file, whatever it was (a FIFO too, which cannot be read a second time).
const std::string& microImageFileDigest();

// The format the last successful load read its file in, as the run record
// files it: "raw", "hex", "srec" or "elf"; "" before any.
const char* microImageFormat();

// The format a file of this name is read in, in the same words: known from
// the name before the file is read (its content only confirms it).
const char* microImageFormatOfName(const char* fileName);

// Number of firmware bytes the last successful load took from its file
// (data record bytes for Intel HEX and S-records, segment file bytes for
// ELF, file bytes for a raw image). Unlike
// gMicroFilesize it is 0 only when the file held no firmware at all.
uint32_t microImageDataBytes();

// Value of exactly `count` hexadecimal characters. Ends the process through
// fatalError("Illegal HEX digit found") on any other character. The loader
// checks every digit of a record before it reads one with this.
uint32_t convertHexStringToUlong(const char* characters, uint32_t count);
