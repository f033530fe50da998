// Run control: reboot into the loader, the beta/production marker, the jump
// to the application and the end-of-run notice.
#pragma once

#include <cstdint>

#include "base/report.h"

// Sends the reboot request, closes the port and reopens it after 7000 ms (one
// more try 7000 ms later). 0 when the port is open again, -1 when not.
ResultCode waitForReboot(int32_t verbose);

// Writes "BETA" (isBetaCode nonzero) or "PROD" at DataFlash `address`.
// 0, kErrWrite, or kErrHardware for a bad reply (printed by nobody).
ResultCode setCodeAsBeta(uint32_t address, uint8_t isBetaCode);

// Fire-and-forget requests; always 0.
ResultCode sendJumpToApp(int32_t verbose);
ResultCode sendUpdateComplete(int32_t verbose);
