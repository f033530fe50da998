// Run control: reboot into the loader, the beta/production marker, the jump
// to the application and the end-of-run notice.
#pragma once

#include <cstdint>

#include "base/report.h"

// What waitForReboot returns when the port name leads to another device after
// the reboot (see below).
constexpr ResultCode kRebootOtherDevice = -2;

// Sends the reboot request, closes the port keeping the claim on it (a second
// boardctl is refused meanwhile) and reopens it after 7000 ms (one more try
// 7000 ms later). 0 when the port is open again, -1 when not. When the name
// now leads to another device (a recycled /dev/pts/N, a renumbered ttyUSBn),
// nothing is sent to it and there is no second try: "***ERROR: Could not
// reopen serial port <name>" and the hint on standard error, and
// kRebootOtherDevice; the caller must send nothing more.
ResultCode waitForReboot(int32_t verbose);

// The marker that tells a beta build from a production one: its 4 bytes, as
// written at DataFlash 0.
constexpr uint16_t kCodeMarkerBytes = 4;
inline const char* codeMarker(bool beta) { return beta ? "BETA" : "PROD"; }

// Writes codeMarker(isBetaCode) at DataFlash `address`.
// 0, kErrWrite, or kErrHardware for a bad reply (printed by nobody).
ResultCode setCodeAsBeta(uint32_t address, uint8_t isBetaCode);

// Fire-and-forget requests; always 0.
ResultCode sendJumpToApp(int32_t verbose);
ResultCode sendUpdateComplete(int32_t verbose);
