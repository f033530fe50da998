// Motorola S-records: 'S', a type digit and digit pairs per line (count,
// address, data, checksum; the count covers the address, data and checksum
// bytes, the checksum is the ones' complement of their sum with the count).
// S1, S2 and S3 carry data at 16-, 24- and 32-bit addresses, in any order;
// each run proposes its own address as the flash base. S0 (a header) is
// checked and carries nothing; S5 and S6 count the data records before them;
// one S7, S8 or S9 (an entry point, nothing to flash) may close the file,
// with nothing after it but blank lines.
#pragma once

#include <string_view>

#include "firmware/firmware_records.h"
#include "firmware/firmware_source.h"

// Reads `source` as S-records into `records`. Returns false with `*refusal`
// set, naming the line, for a line that is no well-formed record with a
// matching checksum, a record of the reserved type S4, a count or end record
// with data, a count that is not the number of data records before it, text
// after the end record; and as readTextRecords does.
bool parseSrecRecords(FirmwareSource* source, FirmwareRecords* records, FirmwareRefusal* refusal);

// True when `text` (a line without its end and trailing blanks) is one
// well-formed S-record with a matching checksum.
bool isSrecRecord(std::string_view text);
