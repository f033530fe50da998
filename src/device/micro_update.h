// Microcontroller firmware transfer to the board's loader.
#pragma once

#include "cli/report.h"

// " === MICRO update ===", refuses the name "(null)" (kErrGeneric), loads the
// image with openMicro and sends it with flashMicro. Returns the first failure
// or flashMicro's result.
ResultCode updateMicro(const char* fileName);

// Sends gMicroImage: the start request, a 2000 ms pause for the loader's
// erase, then numbered 128-byte packets with retries. 0, kErrHardware when it
// gives up, kErrWrite when a request cannot be written.
ResultCode flashMicro();
