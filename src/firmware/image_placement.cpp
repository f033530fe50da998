/*
 * Turns runs at absolute addresses into image bytes in three passes: find the lowest base, check
 * where each run ends, then copy. The copy needs no bounds test because the second pass has
 * already held each run to the limit.
 */
#include "firmware/image_placement.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

bool placeFirmware(const FirmwareRecords& records, uint8_t* image, uint32_t limit,
                   PlacedImage* placed, FirmwareRefusal* refusal) {
  uint64_t flashBase = UINT64_MAX;
  for (const FirmwareRun& run : records.runs()) flashBase = std::min(flashBase, run.base);

  // Every data byte must land in the part of the image the transfer sends.
  uint64_t end = 0;
  for (const FirmwareRun& run : records.runs()) {
    // Over base 0x8000000, 16 bytes at 0x8000100 reach 272.
    const uint64_t reach = run.address - flashBase + run.count;
    if (reach > limit) {
      return refuseFirmware(
          refusal, run.place,
          firmwareText("data at 0x%" PRIX64 " end %" PRIu64 " bytes above the flash base 0x%" PRIX64
                       ", past the %u bytes of the MICRO image",
                       run.address, reach, flashBase, static_cast<unsigned>(limit)));
    }
    end = std::max(end, reach);
  }
  uint32_t dataBytes = 0;
  for (const FirmwareRun& run : records.runs()) {
    std::memcpy(image + (run.address - flashBase), records.bytesOf(run), run.count);
    dataBytes += run.count;
  }
  // The cast loses nothing, since end is at most limit.
  placed->size = static_cast<uint32_t>(end);
  placed->dataBytes = dataBytes;
  return true;
}
