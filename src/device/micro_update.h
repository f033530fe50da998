// Microcontroller firmware transfer to the board's loader.
#pragma once

#include <cstdint>

#include "base/report.h"
#include "report/run_account.h"

// Number of 128-byte packets sent for an image of `size` bytes: one more than
// the image needs (ceil(size / 128) + 1), capped at the 1919 the loader takes.
uint32_t microPacketCount(uint32_t size);

// Loads and checks the firmware file without contacting the board: refuses
// the name "(null)" ("Invalide filename" line, kErrGeneric), loads the image
// (openMicro's results and refusals; with `announce` false its two progress
// lines are left out), and refuses an image without any firmware byte (an
// empty file, or a HEX or S-record file without data) with an "***ERROR"
// line and kErrGeneric, since the loader would erase the application for
// nothing.
// Nothing ends the process. On success the image is held for the next
// updateMicro of the same name.
ResultCode loadMicro(const char* fileName, bool announce);

// loadMicro on the bytes of `fileName` read earlier (a signed file, read
// once and verified): the same refusals and lines, the image held for the
// next updateMicro of that name the same way; the file is not opened again.
ResultCode loadMicroFromBytes(const uint8_t* bytes, size_t size, const char* fileName,
                              bool announce);

// " === MICRO update ===", then the image, then flashMicro. When the last
// loadMicro loaded `fileName` and nothing has loaded an image since, that
// image is sent as it was loaded, without opening the file again (the two
// lines a load announces are printed all the same); otherwise the file is
// loaded now (loadMicro, announced). Either way a held image is sent once:
// the next updateMicro loads afresh. Returns the first failure or
// flashMicro's result; a refused file never reaches the board.
// `account` gets the firmware file's SHA-256 and format, and the transfer's
// packets, resends, progress ("MICRO update", in bytes) and the SHA-256 of
// the bytes sent.
ResultCode updateMicro(RunAccount& account, const char* fileName);

// Sends gMicroImage: the start request, a 2000 ms pause for the loader's
// erase, then numbered 128-byte packets with retries. 0, kErrHardware when it
// gives up, kErrWrite when a request cannot be written.
ResultCode flashMicro(RunAccount& account);
