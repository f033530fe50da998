// Run control: the requests that frame every run. The reboot, jump and
// completion requests are one-way (the board answers nothing we wait for);
// only the beta/production marker is a DataFlash write with a checked reply.
#include "device/run_control.h"

#include <cstdio>

#include "base/settings.h"
#include "base/utils.h"
#include "device/dataflash.h"
#include "link/comport.h"
#include "link/port_hints.h"
#include "link/transactions.h"
#include "protocol/frames.h"

namespace {

constexpr int32_t kCloseDelayMs = 10;    // lets the board take the request before the port goes
constexpr int32_t kRebootWaitMs = 7000;  // the controller restarts into its loader
constexpr unsigned kReopenAttempts = 2;

}  // namespace

ResultCode waitForReboot(int32_t verbose) {
  sendString(kFrameReboot, sizeof kFrameReboot);
  // The request must leave before anything is discarded: a flush of both
  // directions would throw it away on a line whose far end has not read it
  // yet (a slow board, a station that still holds the bytes).
  drainComPort(gCom);
  mySleep(kCloseDelayMs);
  // The port stays ours while the board is away, and the reopen must find
  // the same device behind the name.
  closeComPortKeepingClaim(gCom);

  // The port vanishes while the controller restarts; it is reopened only
  // after the controller had time to come back.
  long notOpen = 1;
  bool elsewhere = false;
  for (unsigned attempt = 0; attempt < kReopenAttempts && !elsewhere; ++attempt) {
    mySleep(kRebootWaitMs);
    notOpen = reopenComPort(gCom);
    if (notOpen == 0) break;
    // Waiting longer does not bring a name back that leads elsewhere now.
    elsewhere = comPortLeadsElsewhere();
    if (verbose && !elsewhere) {
      std::printf("Waiting for reboot...%u\r", attempt);
      std::fflush(stdout);
    }
  }
  if (notOpen != 0) {
    std::printf("***ERROR: Could not reopen serial port %s\n", gComPortName);
    printPortHint();
    return elsewhere ? kRebootOtherDevice : -1;
  }
  flushComPort(gCom);
  if (verbose) std::printf("\nRebooted.\r\n");
  return kResultOk;
}

ResultCode setCodeAsBeta(uint32_t address, uint8_t isBetaCode) {
  if (isBetaCode) std::printf("BETA CODE BETA CODE BETA CODE BETA CODE\r\n");
  const uint8_t* marker = reinterpret_cast<const uint8_t*>(codeMarker(isBetaCode != 0));
  // The marker is a plain DataFlash write; nobody reports a bad reply to it,
  // the run goes on with the update.
  return writeFlash(address, kCodeMarkerBytes, marker);
}

ResultCode sendJumpToApp(int32_t /*verbose*/) {
  sendString(kFrameJumpToApp, sizeof kFrameJumpToApp);
  return kResultOk;
}

ResultCode sendUpdateComplete(int32_t /*verbose*/) {
  sendString(kFrameUpdateComplete, sizeof kFrameUpdateComplete);
  return kResultOk;
}
