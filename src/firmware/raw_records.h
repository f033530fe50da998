// A raw image: the file's bytes are the image from offset 0, as they are.
#pragma once

#include <cstdint>
#include <vector>

#include "firmware/firmware_records.h"

// The whole file as one run at address 0 (none for an empty file). Nothing
// in a raw image can be refused: its size and what its content looks like
// are checked before (device/firmware/firmware_formats.h).
bool parseRawRecords(const std::vector<uint8_t>& file, FirmwareRecords* records,
                     FirmwareRefusal* refusal);
