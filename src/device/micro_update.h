// Microcontroller firmware transfer to the board's loader.
#pragma once

#include <cstdint>

#include "base/report.h"

// Number of 128-byte packets sent for an image of `size` bytes: one more than
// the image needs (ceil(size / 128) + 1), capped at the 1919 the loader takes.
uint32_t microPacketCount(uint32_t size);

// " === MICRO update ===", refuses the name "(null)" (kErrGeneric), loads the
// image with openMicro and sends it with flashMicro. Returns the first failure
// or flashMicro's result. An image of size 0 (an empty file, or a HEX file
// without data) is refused with an "***ERROR" line and kErrGeneric: the board
// is not contacted, since the loader would erase the application for nothing.
ResultCode updateMicro(const char* fileName);

// Sends gMicroImage: the start request, a 2000 ms pause for the loader's
// erase, then numbered 128-byte packets with retries. 0, kErrHardware when it
// gives up, kErrWrite when a request cannot be written.
ResultCode flashMicro();
