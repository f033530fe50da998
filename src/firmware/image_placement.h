// Where a file's data go in the image, the same for every format: the lowest
// base any run stands under is the flash base, image offset 0, and each run
// lands at its address's distance from it. The image's size is the offset
// just past its highest data byte. Bytes no run supplies keep the fill the
// image was given before the load.
#pragma once

#include <cstdint>

#include "firmware/firmware_records.h"

struct PlacedImage {
  uint32_t size = 0;       // offset just past the highest data byte; 0 without data
  uint32_t dataBytes = 0;  // bytes of all runs, overlapping ones counted each time
};

// Copies the runs of `records` into `image` (at least `limit` bytes), in
// their order, so that a later run overwrites an earlier one where they
// overlap. Returns false with `*refusal` set (the run's place, the address,
// its distance from the flash base) when a run ends more than `limit` bytes
// from the flash base; nothing is copied then.
bool placeFirmware(const FirmwareRecords& records, uint8_t* image, uint32_t limit,
                   PlacedImage* placed, FirmwareRefusal* refusal);
