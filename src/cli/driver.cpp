#include "cli/driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/interrupt.h"
#include "base/run_record.h"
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

// Writes group `index` from the source the check opened (a FIFO opens now);
// `written` receives the acknowledged blocks when not null.
ResultCode writeGroup(const RunState& state, int index, std::vector<uint8_t>* written) {
  const ArgGroup& group = state.groups[index];
  const uint32_t address = static_cast<uint32_t>(group.address);
  std::FILE* source = state.sources[index].get();
  if (source == nullptr) return writeFlashFromFile(address, group.length, group.fileName, written);
  return writeFlashFromOpenFile(address, group.length, source, group.fileName, written);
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
  // Runs one step; `unit` names what it moves, for the run record.
  ResultCode run(const std::string& name, const char* unit,
                 const std::function<ResultCode()>& step) {
    recordStepBegin(name, unit);
    const ResultCode result = step();
    recordStepEnd(result);
    add(result, name);
    return result;
  }

  // A step that did not run counts as failed with `result`.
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

std::string markerText() {
  return std::string("the ") + codeMarker(isBeta) + " marker at DataFlash 0";
}

}  // namespace

ResultCode runMode(const RunState& state) {
  RunSteps steps;
  // Every DataFlash write of the run, read back and compared when -k asks
  // for it: right after its write, before a later write can change the
  // same bytes (the marker sits where an image at 0 goes).
  const auto writeAndVerify = [&](const std::string& what, uint32_t address,
                                  const std::function<ResultCode(std::vector<uint8_t>*)>& write) {
    std::vector<uint8_t> written;
    const ResultCode result = steps.run(
        "writing " + what, "block", [&] { return write(state.verifyWrites ? &written : nullptr); });
    // A write that failed already decides the run; reading back what the
    // board refused would only add time-outs.
    if (!state.verifyWrites || result != kResultOk) return;
    steps.run("verifying " + what, "block", [&] { return verifyFlash(address, written); });
  };
  const auto marker = [&] {
    writeAndVerify(markerText(), 0, [](std::vector<uint8_t>* written) {
      const ResultCode result = setCodeAsBeta(0, isBeta);
      if (written != nullptr) {
        const char* text = codeMarker(isBeta);
        written->assign(text, text + kCodeMarkerBytes);
      }
      return result;
    });
  };
  const auto image = [&](int index, const std::string& what) {
    writeAndVerify(
        what, static_cast<uint32_t>(state.groups[index].address),
        [&](std::vector<uint8_t>* written) { return writeGroup(state, index, written); });
  };
  const auto firmware = [&] {
    steps.run(std::string("updating the MICRO firmware from ") + updateFile, "packet",
              [] { return updateMicro(updateFile); });
  };
  switch (state.mode) {
    case RUNMODE_MICRO_UPDATE:
      marker();
      firmware();
      sendJumpToApp(1);
      break;
    case RUNMODE_UPDATE_TWO_IMAGES:
    case RUNMODE_UPDATE_THREE_IMAGES: {
      marker();
      for (int i = 0; i < dataflashSourceGroups(state.mode); ++i) {
        image(i,
              "DataFlash image " + std::to_string(i + 1) + " (" + groupText(state.groups[i]) + ")");
      }
      firmware();
      mySleep(kPauseBeforeJumpMs);
      sendJumpToApp(1);
      break;
    }
    case RUNMODE_DATAFLASH_WRITE:
      marker();
      image(0, "DataFlash (" + groupText(state.groups[0]) + ")");
      break;
    case RUNMODE_DATAFLASH_READ:
      steps.run("reading DataFlash", "block", [&] {
        return readFlashToFile(static_cast<uint32_t>(state.groups[0].address),
                               state.groups[0].length, state.groups[0].fileName);
      });
      break;
    case RUNMODE_SCRIPT:
      steps.run("running the script", nullptr, [] { return runScript(scriptFile); });
      break;
    case RUNMODE_COMMAND:
      steps.run("the command", nullptr,
                [] { return cmd != nullptr ? executeCmd(cmd) : kErrGeneric; });
      break;
    case RUNMODE_NONE:
      steps.add(kErrNotSupported, "choosing a mode");
      break;
  }
  return steps.result();
}

namespace {

// The files the run reads, for the record's start line.
std::vector<RecordedInput> runInputs(const RunState& state) {
  std::vector<RecordedInput> inputs;
  const bool firmware = state.mode == RUNMODE_MICRO_UPDATE ||
                        state.mode == RUNMODE_UPDATE_TWO_IMAGES ||
                        state.mode == RUNMODE_UPDATE_THREE_IMAGES;
  if (firmware) inputs.push_back({"firmware", updateFile});
  for (int i = 0; i < dataflashSourceGroups(state.mode); ++i) {
    inputs.push_back({"dataflash image " + std::to_string(i + 1), state.groups[i].fileName});
  }
  if (state.mode == RUNMODE_SCRIPT) inputs.push_back({"script", scriptFile});
  return inputs;
}

void recordStart(int argc, char* argv[], const RunState& state) {
  if (!runRecordOn()) return;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  recordRunStart(gComPortName, runModeName(state.mode), arguments, runInputs(state),
                 state.verifyWrites);
}

// The exit status the shell sees for `result`.
int exitStatusOf(int result) { return result & 0xFF; }

// A step that ends the run before the mode's steps, for the record.
void recordFailedStep(const std::string& name, ResultCode result) {
  recordStepBegin(name, nullptr);
  recordStepEnd(result);
}

// Ends the process's part of the run: pause when asked, the status.
int finishRun(const RunState& state, int status) {
  std::fflush(stdout);
  if (state.pauseAtEnd) pauseForEnter();
  std::fflush(stdout);
  return status;
}

}  // namespace

namespace {

// boardctl --port-claim PORT...: one line per port, "PORT<TAB>KEY..." with
// the names its claim goes by, so that a batch can tell two names of one
// port before it runs anything. 0 when every port was taken apart, the
// status of a bad parameter otherwise (the reason on standard error).
int printPortClaims(int count, char* ports[]) {
  int status = 0;
  for (int i = 0; i < count; ++i) {
    std::vector<std::string> keys;
    std::string why;
    if (!comPortClaimKeys(ports[i], &keys, &why)) {
      std::fprintf(stderr, "boardctl: port \"%s\": %s (%s)\n", ports[i], why.c_str(),
                   comPortForms());
      status = exitStatusOf(kErrBadParameter);
      continue;
    }
    std::printf("%s\t", ports[i]);
    for (size_t k = 0; k < keys.size(); ++k)
      std::printf("%s%s", k == 0 ? "" : " ", keys[k].c_str());
    std::printf("\n");
  }
  std::fflush(stdout);
  return status;
}

// boardctl --help: every option, the port forms, the environment and the
// exit statuses on one page, for a user who types what other tools take.
// The historic usage text stays what a mistake on the command line prints.
constexpr const char* kHelp =
    "Usage: boardctl [-c PORT] [-b] [-n] [-k] [-p] -uM FIRMWARE\n"
    "       boardctl [-c PORT] [-b] [-n] [-k] [-p] -uA FIRMWARE ADDR1 LEN1 SX35FILE ADDR2 LEN2 "
    "2VP2FILE [ADDR3 LEN3 SX35FILE2]\n"
    "       boardctl [-c PORT] [-b] [-n] [-k] [-p] -uN FIRMWARE ADDR1 LEN1 FILE1 ADDR2 LEN2 FILE2 "
    "ADDR3 LEN3 FILE3\n"
    "       boardctl [-c PORT] [-b] [-n] [-k] [-p] -w ADDR LEN FILE\n"
    "       boardctl [-c PORT] [-n] [-p] -r ADDR LEN FILE\n"
    "       boardctl [-c PORT] [-s] [-o CODE.c] [-p] -f SCRIPT\n"
    "       boardctl [-c PORT] [-p] -q \"SCRIPT LINE\"\n"
    "       boardctl -v | --version | --help | --port-claim PORT...\n"
    "\n"
    "Updates, reads and writes the controller of a board over one serial port.\n"
    "\n"
    "  -c PORT    the port (default COM1): a device under /dev (ttyUSB0, pts/7,\n"
    "             serial/by-id/...), a path starting with /, or a port on a serial\n"
    "             device server: rfc2217://HOST:PORT, tcp://HOST:PORT, socket://HOST:PORT\n"
    "  -u LETTER FIRMWARE ...  firmware update; M: firmware only; N: three DataFlash\n"
    "             images first; any other letter (A): two images first, or three\n"
    "  -w ADDR LEN FILE   write FILE into DataFlash at ADDR; LEN -1: the whole file\n"
    "  -r ADDR LEN FILE   read LEN bytes of DataFlash at ADDR into FILE\n"
    "             (ADDR hexadecimal, 0x optional; LEN decimal, or hexadecimal after 0x)\n"
    "  -k         read back every DataFlash range the run writes and compare\n"
    "  -b         mark the code a beta build (BETA instead of PROD at DataFlash 0)\n"
    "  -n         no reboot into the loader first (the board runs its loader)\n"
    "  -p         pause (PRESS ENTER TO CONTINUE...) before exiting\n"
    "  -f SCRIPT  run a script of register writes, waits and console commands\n"
    "  -s         with -f: wait for Enter after every line that did something\n"
    "  -o FILE    with -f: also write the script's FPGA writes as C into FILE\n"
    "  -q LINE    run one script line (\"SET FPGA SX35 0x10 0x20\", \">DII:48:0180\")\n"
    "  -v, --version   print the version and exit\n"
    "  --help     this text\n"
    "  --port-claim PORT...   print the names each port's claim goes by (for scripts)\n"
    "\n"
    "Environment:\n"
    "  BOARDCTL_TRACE=FILE    every byte sent and received, with time stamps\n"
    "  BOARDCTL_RECORD=FILE   a run record in JSON Lines, appended to FILE\n"
    "\n"
    "Exit status: 0 success; 1 a bad option; 3 a bad parameter; 5 a file or the\n"
    "record could not be opened; 6 a read failed; 7 a write to the port failed;\n"
    "11 a general failure (nothing to move, a refused file or script line);\n"
    "12 the board refused or garbled a reply, or -k found other bytes; 14 no\n"
    "mode given; 255 the port could not be opened.\n"
    "\n"
    "The whole reference: man boardctl\n";

}  // namespace

int runBoardctl(int argc, char* argv[]) {
  if (argc >= 2 && std::strcmp(argv[1], "--port-claim") == 0) {
    return printPortClaims(argc - 2, argv + 2);
  }
  // As the first argument, as other command-line tools take them; anywhere
  // else they are option mistakes, answered by the usage text.
  if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kHelp, stdout);
    std::fflush(stdout);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("boardctl %s\n", version);
    std::fflush(stdout);
    return 0;
  }
  installInterruptHandlers();
  printBanner(argc, argv);

  RunState state;
  const OptionsOutcome options = parseOptions(argc, argv, state);
  std::string recordProblem;
  if (!startRunRecordFromEnvironment(&recordProblem)) {
    // A production line files every run: a run it could not file would be
    // a board nobody can account for.
    std::printf("***ERROR: Couldn't open the run record %s: %s\r\n", std::getenv("BOARDCTL_RECORD"),
                recordProblem.c_str());
    errmsg(kErrOpen, nullptr);
    return finishRun(state, kErrOpen);
  }
  recordStart(argc, argv, state);
  switch (options) {
    case OptionsOutcome::kExitUsage:
      recordFailedStep("reading the options", kErrBadParameter);
      recordRunEnd(1, kErrBadParameter, "refused");
      return 1;
    case OptionsOutcome::kExitVersion:
      recordRunEnd(0, kResultOk, "ok");
      std::fflush(stdout);
      return 0;
    case OptionsOutcome::kRun:
      break;
  }

  ResultCode result = kErrGeneric;
  if (argc <= 1) {
    state.pauseAtEnd = true;
    recordRunEnd(exitStatusOf(result), result, "refused");
  } else if ((result = checkRunInputs(state)) != kResultOk) {
    // Refused before the port is opened: the board is not touched at all.
    errmsg(result, nullptr);
    recordFailedStep("checking the inputs", result);
    recordRunEnd(exitStatusOf(result), result, "refused");
  } else {
    std::printf("Using port: %s\n", gComPortName);
    if (openComPort(gComPortName, gBaudRate, &gCom) != 0) {
      flushComPort(gCom);
      std::printf("***ERROR: Could not open serial port %s\n", gComPortName);
      printPortHint();
      closeComPort(gCom);  // releases the connection the failed open left held
      recordFailedStep("opening the port", kErrOpen);
      recordRunEnd(exitStatusOf(-1), kErrOpen, "failed");
      return finishRun(state, -1);
    }
    if (rebootRequired && state.mode != RUNMODE_SCRIPT && state.mode != RUNMODE_COMMAND) {
      recordStepBegin("rebooting into the loader", nullptr);
      const ResultCode rebooted = waitForReboot(1);
      recordStepEnd(rebooted == kResultOk ? kResultOk : kErrOpen);
      if (rebooted == kRebootOtherDevice) {
        // The name leads to some other device now: nothing of this run may
        // reach it, the completion notice included, and the board that
        // rebooted cannot be reached by that name. Ends as a port that
        // cannot be opened.
        closeComPort(gCom);
        recordRunEnd(exitStatusOf(-1), kErrOpen, "failed");
        return finishRun(state, -1);
      }
    }
    result = runMode(state);
    errmsg(result, nullptr);
    sendUpdateComplete(1);
    closeComPort(gCom);
    recordRunEnd(exitStatusOf(result), result, result == kResultOk ? "ok" : "failed");
  }
  return finishRun(state, result);
}
