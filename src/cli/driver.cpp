#include "cli/driver.h"

#include <cstdio>

#include "base/utils.h"
#include "device/dataflash.h"
#include "device/micro_update.h"
#include "device/run_control.h"
#include "link/comport.h"
#include "link/port_hints.h"
#include "script/interpreter.h"
#include "script/script_runner.h"

namespace {

constexpr int32_t kPauseBeforeJumpMs = 2000;  // lets the board settle after DataFlash images

void pauseForEnter() {
  std::printf("PRESS ENTER TO CONTINUE...");
  std::fflush(stdout);
  (void)std::getchar();
}

void printBanner(int argc, char* argv[]) {
  std::printf("%s\nVersion %s\r\n", argv[0], version);
  if (argc > 1) {
    std::printf("\r\nParameters received:");
    for (int i = 1; i < argc; ++i) std::printf("%s ", argv[i]);
  }
  std::printf("\r\n");
  std::fflush(stdout);
}

ResultCode writeGroup(const ArgGroup& group) {
  return writeFlashFromFile(static_cast<uint32_t>(group.address), group.length, group.fileName);
}

}  // namespace

// Every step runs whatever the previous one returned; the marker's result is
// never the run's, since a later step always follows it.
ResultCode runMode(const RunState& state) {
  ResultCode result = kErrGeneric;
  switch (state.mode) {
    case RUNMODE_MICRO_UPDATE:
      setCodeAsBeta(0, isBeta);
      result = updateMicro(updateFile);
      sendJumpToApp(1);
      break;
    case RUNMODE_UPDATE_TWO_IMAGES:
    case RUNMODE_UPDATE_THREE_IMAGES:
      setCodeAsBeta(0, isBeta);
      writeGroup(state.groups[0]);
      writeGroup(state.groups[1]);
      if (state.mode == RUNMODE_UPDATE_THREE_IMAGES) writeGroup(state.groups[2]);
      result = updateMicro(updateFile);
      mySleep(kPauseBeforeJumpMs);
      sendJumpToApp(1);
      break;
    case RUNMODE_DATAFLASH_WRITE:
      setCodeAsBeta(0, isBeta);
      result = writeGroup(state.groups[0]);
      break;
    case RUNMODE_DATAFLASH_READ:
      result = readFlashToFile(static_cast<uint32_t>(state.groups[0].address),
                               state.groups[0].length, state.groups[0].fileName);
      break;
    case RUNMODE_SCRIPT:
      result = runScript(scriptFile);
      break;
    case RUNMODE_COMMAND:
      result = cmd != nullptr ? executeCmd(cmd) : kErrGeneric;
      break;
    case RUNMODE_NONE:
      result = kErrNotSupported;
      break;
  }
  return result;
}

int runBoardctl(int argc, char* argv[]) {
  printBanner(argc, argv);

  RunState state;
  switch (parseOptions(argc, argv, state)) {
    case OptionsOutcome::kExitUsage:
      return 1;
    case OptionsOutcome::kExitVersion:
      std::fflush(stdout);
      return 0;
    case OptionsOutcome::kRun:
      break;
  }

  ResultCode result = kErrGeneric;
  if (argc <= 1) {
    state.pauseAtEnd = true;
  } else {
    std::printf("Using port: %s\n", gComPortName);
    if (openComPort(gComPortName, gBaudRate, &gCom) != 0) {
      flushComPort(gCom);
      std::printf("***ERROR: Could not open serial port %s\n", gComPortName);
      printPortHint(gComPortName);
      if (state.pauseAtEnd) pauseForEnter();
      std::fflush(stdout);
      return -1;
    }
    if (rebootRequired && state.mode != RUNMODE_SCRIPT && state.mode != RUNMODE_COMMAND) {
      waitForReboot(1);
    }
    result = runMode(state);
    errmsg(result, nullptr);
    sendUpdateComplete(1);
    closeComPort(gCom);
  }

  std::fflush(stdout);
  if (state.pauseAtEnd) pauseForEnter();
  std::fflush(stdout);
  return result;
}
