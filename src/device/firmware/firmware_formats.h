// The firmware formats side by side: the name endings that choose each, its
// words in the tool's lines and in the run record, how much of a file it
// reads, and its parser. A file is read in the format its name chooses; its
// content only confirms the choice: content that is plainly another format
// is refused with a line that says so.
#pragma once

#include <cstdint>

#include "device/firmware/firmware_records.h"
#include "device/firmware/firmware_source.h"
#include "device/micro_image.h"

// The format a file of this name is read in: raw when the name ends in
// "bin", ELF in ".elf", S-records in ".srec", ".s19", ".s28", ".s37" or
// ".mot" (any case), Intel HEX otherwise.
FirmwareFormat firmwareFormatOfName(const char* fileName);

// The format's word in the run record: "raw", "hex", "srec", "elf".
const char* firmwareFormatWord(FirmwareFormat format);

// The format as "MICRO file opened as ..." says it: "BINARY", "HEX",
// "SREC", "ELF".
const char* firmwareFormatOpened(FirmwareFormat format);

// Reads `source` as a file of `format` into `records`. Returns false with
// `*refusal` set when its content is plainly another format's, when the
// format's bound on the file is passed, when a read fails, or when its
// parser refuses it. Prints nothing.
bool readFirmware(FirmwareFormat format, FirmwareSource* source, FirmwareRecords* records,
                  FirmwareRefusal* refusal);
