#include "firmware/raw_records.h"

bool parseRawRecords(const std::vector<uint8_t>& file, FirmwareRecords* records,
                     FirmwareRefusal* /*refusal*/) {
  records->add(0, 0, {}, file.data(), static_cast<uint32_t>(file.size()));
  return true;
}
