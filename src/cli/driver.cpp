#include "cli/driver.h"

#include <cstdio>
#include <string>

#include "base/interrupt.h"
#include "base/utils.h"
#include "cli/input_check.h"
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

// Writes group `index` from the source the check opened (a FIFO opens now).
ResultCode writeGroup(const RunState& state, int index) {
  const ArgGroup& group = state.groups[index];
  const uint32_t address = static_cast<uint32_t>(group.address);
  std::FILE* source = state.sources[index].get();
  if (source == nullptr) return writeFlashFromFile(address, group.length, group.fileName);
  return writeFlashFromOpenFile(address, group.length, source, group.fileName);
}

std::string groupText(const ArgGroup& group) {
  char text[kFileNameField + 32];
  std::snprintf(text, sizeof text, "%s at 0x%X", group.fileName,
                static_cast<unsigned>(group.address));
  return text;
}

// The steps of one run. Every step runs whatever the ones before it
// returned, so the board always leaves its loader; the run's result is the
// first failing step's, so that no failure hides behind a later success.
class RunSteps {
 public:
  void add(ResultCode result, const std::string& name) {
    ++count_;
    last_ = result;
    if (result != kResultOk && firstFailure_ == kResultOk) {
      firstFailure_ = result;
      failedStep_ = count_;
      failedName_ = name;
    }
  }

  // The result decided by an earlier step than the last gets one line that
  // names that step; the last step's own lines already tell about it.
  ResultCode result() const {
    if (firstFailure_ == kResultOk) return last_;
    if (failedStep_ != count_)
      std::printf("***ERROR: First failed step: %s\n", failedName_.c_str());
    return firstFailure_;
  }

 private:
  int count_ = 0;
  ResultCode last_ = kErrGeneric;  // a run without steps is a general failure
  ResultCode firstFailure_ = kResultOk;
  int failedStep_ = 0;
  std::string failedName_;
};

std::string markerStep() {
  return std::string("writing the ") + (isBeta ? "BETA" : "PROD") + " marker at DataFlash 0";
}

}  // namespace

ResultCode runMode(const RunState& state) {
  RunSteps steps;
  switch (state.mode) {
    case RUNMODE_MICRO_UPDATE:
      steps.add(setCodeAsBeta(0, isBeta), markerStep());
      steps.add(updateMicro(updateFile),
                std::string("updating the MICRO firmware from ") + updateFile);
      sendJumpToApp(1);
      break;
    case RUNMODE_UPDATE_TWO_IMAGES:
    case RUNMODE_UPDATE_THREE_IMAGES: {
      steps.add(setCodeAsBeta(0, isBeta), markerStep());
      for (int i = 0; i < dataflashSourceGroups(state.mode); ++i) {
        steps.add(writeGroup(state, i), "writing DataFlash image " + std::to_string(i + 1) + " (" +
                                            groupText(state.groups[i]) + ")");
      }
      steps.add(updateMicro(updateFile),
                std::string("updating the MICRO firmware from ") + updateFile);
      mySleep(kPauseBeforeJumpMs);
      sendJumpToApp(1);
      break;
    }
    case RUNMODE_DATAFLASH_WRITE:
      steps.add(setCodeAsBeta(0, isBeta), markerStep());
      steps.add(writeGroup(state, 0), "writing DataFlash (" + groupText(state.groups[0]) + ")");
      break;
    case RUNMODE_DATAFLASH_READ:
      steps.add(readFlashToFile(static_cast<uint32_t>(state.groups[0].address),
                                state.groups[0].length, state.groups[0].fileName),
                "reading DataFlash");
      break;
    case RUNMODE_SCRIPT:
      steps.add(runScript(scriptFile), "running the script");
      break;
    case RUNMODE_COMMAND:
      steps.add(cmd != nullptr ? executeCmd(cmd) : kErrGeneric, "the command");
      break;
    case RUNMODE_NONE:
      steps.add(kErrNotSupported, "choosing a mode");
      break;
  }
  return steps.result();
}

int runBoardctl(int argc, char* argv[]) {
  installInterruptHandlers();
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
  } else if ((result = checkRunInputs(state)) != kResultOk) {
    // Refused before the port is opened: the board is not touched at all.
    errmsg(result, nullptr);
  } else {
    std::printf("Using port: %s\n", gComPortName);
    if (openComPort(gComPortName, gBaudRate, &gCom) != 0) {
      flushComPort(gCom);
      std::printf("***ERROR: Could not open serial port %s\n", gComPortName);
      printPortHint(gComPortName);
      closeComPort(gCom);  // releases the connection the failed open left held
      if (state.pauseAtEnd) pauseForEnter();
      std::fflush(stdout);
      return -1;
    }
    if (rebootRequired && state.mode != RUNMODE_SCRIPT && state.mode != RUNMODE_COMMAND &&
        waitForReboot(1) == kRebootOtherDevice) {
      // The name leads to some other device now: nothing of this run may
      // reach it, the completion notice included, and the board that
      // rebooted cannot be reached by that name. Ends as a port that cannot
      // be opened.
      closeComPort(gCom);
      if (state.pauseAtEnd) pauseForEnter();
      std::fflush(stdout);
      return -1;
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
