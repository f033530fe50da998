// The firmware formats side by side: the name endings that choose each, its
// words in the tool's lines and in the run record, how much of a file it
// reads, and its parser. A file is read in the format its name chooses; its
// content only confirms the choice: content that is plainly another format
// is refused with a line that says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "firmware/firmware_records.h"
#include "firmware/firmware_source.h"
#include "firmware/micro_image.h"

using FirmwareTextParser = bool (*)(FirmwareSource* source, FirmwareRecords* records,
                                    FirmwareRefusal* refusal);
using FirmwareWholeParser = bool (*)(const std::vector<uint8_t>& file, FirmwareRecords* records,
                                     FirmwareRefusal* refusal);

// One format's row: its words and how a file of it is read. A load finds
// its row once and hands it on; the rows live as long as the process.
struct FirmwareFormatRow {
  FirmwareFormat format;
  const char* word;     // in the run record: "raw", "hex", "srec", "elf"
  const char* opened;   // "MICRO file opened as <opened>": "BINARY", "HEX", "SREC", "ELF"
  const char* content;  // what a file of this format looks like, in a mismatch line
  const char* notIt;    // "<content of another>, not <notIt>"
  const char* naming;   // the naming rule that chose it
  const char* ending;   // the name ending a mismatch line suggests
  // Binary formats are read whole, up to `wholeBound` bytes, before anything
  // is looked at; text formats line by line under their own bounds.
  size_t wholeBound;
  const char* tooLarge;  // the refusal past wholeBound (%zu: the bound)
  FirmwareTextParser parseText;
  FirmwareWholeParser parseWhole;
};

// The row of the format a file of this name is read in: raw when the name
// ends in "bin", ELF in ".elf", S-records in ".srec", ".s19", ".s28",
// ".s37" or ".mot" (any case), Intel HEX otherwise.
const FirmwareFormatRow& firmwareFormatOfName(const char* fileName);

// The row of `format`.
const FirmwareFormatRow& firmwareFormatRow(FirmwareFormat format);

// Reads `source` as a file of `format`'s row into `records`. Returns false
// with `*refusal` set when its content is plainly another format's, when
// the format's bound on the file is passed, when a read fails, or when its
// parser refuses it. Prints nothing.
bool readFirmware(const FirmwareFormatRow& format, FirmwareSource* source, FirmwareRecords* records,
                  FirmwareRefusal* refusal);
