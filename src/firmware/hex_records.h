// Intel HEX: ':' and digit pairs per line (count, 16-bit address, type, data,
// checksum). Data records (00) stand under the extended segment (02) or
// linear (04) base in force; each run proposes that base as the flash base.
// Start address records (03, 05) are checked and carry nothing; one end
// record (01) may close the file, with nothing after it but blank lines.
#pragma once

#include <string_view>

#include "firmware/firmware_records.h"
#include "firmware/firmware_source.h"

// Reads `source` as Intel HEX into `records`. Returns false with `*refusal`
// set, naming the line, for a line that is no well-formed record with a
// matching checksum, an unknown type, an extended address record without
// two bytes, text after the end record, data under both a segment and a
// linear base; and as readTextRecords does.
bool parseHexRecords(FirmwareSource* source, FirmwareRecords* records, FirmwareRefusal* refusal);

// True when `text` (a line without its end and trailing blanks) is one
// well-formed Intel HEX record with a matching checksum.
bool isHexRecord(std::string_view text);
