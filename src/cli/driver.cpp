#include "cli/driver.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/interrupt.h"
#include "base/utils.h"
#include "cli/input_check.h"
#include "cli/resume_check.h"
#include "cli/signed_inputs.h"
#include "device/dataflash.h"
#include "device/micro_update.h"
#include "device/run_control.h"
#include "firmware/micro_image.h"
#include "link/comport.h"
#include "link/port_hints.h"
#include "link/transactions.h"
#include "report/console_view.h"
#include "report/record_labels.h"
#include "report/run_account.h"
#include "report/run_record.h"
#include "report/sha256.h"
#include "script/interpreter.h"
#include "script/script_runner.h"

namespace {

constexpr int32_t kPauseBeforeJumpMs = 2000;  // lets the board settle after DataFlash images
// A 132-byte block crosses a 38400 baud line in 38 ms; the board answers it
// within a few more.
constexpr int kResumeQuietMs = 100;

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
ResultCode writeGroup(RunAccount& account, const RunState& state, int index,
                      std::vector<uint8_t>* written) {
  account.writesImage(index + 1);
  const ArgGroup& group = state.groups[index];
  const uint32_t address = static_cast<uint32_t>(group.address);
  std::FILE* source = state.sources[index].get();
  if (state.resumePlan.ok) {
    // -R: what the earlier run left of this image (cli/resume_check.h).
    const ResumeImagePlan& plan = state.resumePlan.images[static_cast<size_t>(index)];
    const std::string& earlier = state.resumePlan.run;
    if (plan.kind == ResumeImagePlan::Kind::kResume) {
      return writeFlashResuming(account, address, group.length, source, group.fileName,
                                {plan.ackedBlocks, earlier}, written);
    }
    if (plan.kind == ResumeImagePlan::Kind::kComplete) {
      std::printf("%s was written whole by run %s%s: not written again\r\n", group.fileName,
                  earlier.c_str(), plan.verified ? " and verified" : "");
      StepResume resume;
      resume.completedBy = earlier;
      account.resumed(resume);
      account.fileDigest(digestFile(group.fileName).sha256);
      // With -k, an image the earlier run did not read back is read back now.
      if (written != nullptr && !plan.verified &&
          !blocksOfFileWrite(source, group.length, written)) {
        std::printf("***ERROR: Couldn't read DFlash file: %s\r\n", group.fileName);
        return kErrRead;
      }
      return kResultOk;
    }
  }
  if (source == nullptr) {
    return writeFlashFromFile(account, address, group.length, group.fileName, written);
  }
  return writeFlashFromOpenFile(account, address, group.length, source, group.fileName, written);
}

std::string markerText() {
  return std::string("the ") + codeMarker(isBeta) + " marker at DataFlash 0";
}

// The marker write, counted as one unit of its eight bytes.
ResultCode writeMarker(RunAccount& account, std::vector<uint8_t>* written) {
  const ResultCode result = setCodeAsBeta(0, isBeta);
  const uint8_t* text = reinterpret_cast<const uint8_t*>(codeMarker(isBeta));
  if (result == kResultOk) {
    account.unitDone(kCodeMarkerBytes);
    account.sentData(text, kCodeMarkerBytes);
  }
  if (written != nullptr) written->assign(text, text + kCodeMarkerBytes);
  return result;
}

// Runs the script the input check passed: from the bytes verified when it
// is signed (its checks were made then), else from its file.
ResultCode runCheckedScript() {
  const FileOwner script(openSignedBytes(scriptFile));
  if (!script) return runScript(scriptFile);
  return runScriptStream(script.get(), scriptFile);
}

// Starts the application the loader holds; after DataFlash images the board
// gets a pause to settle first.
ResultCode startApplication(bool afterImages) {
  if (afterImages) mySleep(kPauseBeforeJumpMs);
  return sendJumpToApp(1);
}

// The DataFlash and firmware steps of the run modes. Every DataFlash write of
// the run is read back and compared when -k asks for it: right after its
// write, before a later write can change the same bytes. Every step runs
// whatever the ones before it returned, so the board always leaves its
// loader; the account keeps the first failure as the run's result.
class ModeSteps {
 public:
  ModeSteps(const RunState& state, RunAccount& account) : state_(state), account_(account) {
    // A source the input check let cover the marker (a saved DataFlash
    // written back, which holds the same marker) writes it again: the marker
    // is read back after the last such write, when it is what the run leaves.
    for (int i = 0; i < dataflashSourceGroups(state.mode); ++i) {
      if (static_cast<uint32_t>(state.groups[i].address) < kCodeMarkerBytes) lastMarkerCover_ = i;
    }
  }

  void marker() {
    markerWritten_ = writeAndVerify(
        markerText(), StepKind::kMarker, 0,
        [&](std::vector<uint8_t>* written) { return writeMarker(account_, written); },
        lastMarkerCover_ < 0);
  }

  // Every DataFlash image of the mode, in the order of its groups.
  void images() {
    for (int i = 0; i < dataflashSourceGroups(state_.mode); ++i) image(i);
  }

  void firmware() {
    account_.step(std::string("updating the MICRO firmware from ") + updateFile,
                  StepKind::kFirmware, "packet", [&] { return updateMicro(account_, updateFile); });
  }

  void jump(bool afterImages) {
    account_.step("starting the application", StepKind::kJump, nullptr,
                  [&] { return startApplication(afterImages); });
  }

  void read() {
    const ArgGroup& group = state_.groups[0];
    account_.step("reading DataFlash", StepKind::kRead, "block", [&] {
      return readFlashToFile(account_, static_cast<uint32_t>(group.address), group.length,
                             group.fileName);
    });
  }

 private:
  // Returns the bytes written when the read-back is left for later
  // (`verifyNow` false).
  std::vector<uint8_t> writeAndVerify(const std::string& what, StepKind kind, uint32_t address,
                                      const std::function<ResultCode(std::vector<uint8_t>*)>& write,
                                      bool verifyNow) {
    std::vector<uint8_t> written;
    const ResultCode result = account_.step("writing " + what, kind, "block", [&] {
      return write(state_.verifyWrites ? &written : nullptr);
    });
    // A write that failed already decides the run; reading back what the
    // board refused would only add time-outs.
    if (!state_.verifyWrites || result != kResultOk) written.clear();
    if (!written.empty() && verifyNow) {
      account_.step("verifying " + what, StepKind::kVerify, "block",
                    [&] { return verifyFlash(account_, address, written); });
      written.clear();
    }
    return written;
  }

  void image(int index) {
    writeAndVerify(
        imageStepName(state_, index).substr(std::strlen("writing ")), StepKind::kWrite,
        static_cast<uint32_t>(state_.groups[index].address),
        [&](std::vector<uint8_t>* written) { return writeGroup(account_, state_, index, written); },
        true);
    if (index != lastMarkerCover_ || markerWritten_.empty()) return;
    account_.step("verifying " + markerText(), StepKind::kVerify, "block",
                  [&] { return verifyFlash(account_, 0, markerWritten_); });
  }

  const RunState& state_;
  RunAccount& account_;
  int lastMarkerCover_ = -1;
  std::vector<uint8_t> markerWritten_;  // kept for its read-back after the last cover
};

}  // namespace

ResultCode runMode(const RunState& state, RunAccount& account) {
  ModeSteps steps(state, account);
  switch (state.mode) {
    case RUNMODE_MICRO_UPDATE:
      steps.marker();
      steps.firmware();
      steps.jump(false);
      break;
    case RUNMODE_UPDATE_TWO_IMAGES:
    case RUNMODE_UPDATE_THREE_IMAGES:
      steps.marker();
      steps.images();
      steps.firmware();
      steps.jump(true);
      break;
    case RUNMODE_DATAFLASH_WRITE:
      steps.marker();
      steps.images();
      break;
    case RUNMODE_DATAFLASH_READ:
      steps.read();
      break;
    case RUNMODE_SCRIPT:
      account.step("running the script", StepKind::kScript, nullptr,
                   [] { return runCheckedScript(); });
      break;
    case RUNMODE_COMMAND:
      account.step("the command", StepKind::kScript, nullptr,
                   [] { return cmd != nullptr ? executeCmd(cmd) : kErrGeneric; });
      break;
    case RUNMODE_NONE:
      account.step("choosing a mode", StepKind::kSetup, nullptr, [] { return kErrNotSupported; });
      break;
  }
  return account.result();
}

namespace {

// The files the run reads, for the record's start line.
std::vector<AccountInput> runInputs(const RunState& state) {
  std::vector<AccountInput> inputs;
  if (updatesFirmware(state.mode)) {
    inputs.push_back({"firmware", updateFile, -1, "", microImageFormatOfName(updateFile)});
  }
  for (int i = 0; i < dataflashSourceGroups(state.mode); ++i) {
    const ArgGroup& group = state.groups[i];
    AccountInput input{"dataflash image " + std::to_string(i + 1), group.fileName, -1, "", ""};
    // Where the image goes, for a later run that takes up its write (-R).
    struct stat status;
    const int64_t size = stat(group.fileName, &status) == 0 && S_ISREG(status.st_mode)
                             ? static_cast<int64_t>(status.st_size)
                             : -1;
    input.address = static_cast<uint32_t>(group.address);
    input.length = group.length;
    input.extent = dataflashWriteExtent(group.length, size);
    inputs.push_back(input);
  }
  if (state.mode == RUNMODE_SCRIPT) inputs.push_back({"script", scriptFile, -1, "", ""});
  // Signed files are filed as the bytes read and verified, the ones the run sends.
  for (AccountInput& input : inputs) describeSignedInput(&input);
  return inputs;
}

// The job in words, for the verdict on a terminal.
std::string jobWords(const RunState& state) {
  switch (state.mode) {
    case RUNMODE_MICRO_UPDATE:
      return "firmware update";
    case RUNMODE_UPDATE_TWO_IMAGES:
      return "firmware update with two DataFlash images";
    case RUNMODE_UPDATE_THREE_IMAGES:
      return "firmware update with three DataFlash images";
    case RUNMODE_DATAFLASH_WRITE:
      return "DataFlash write";
    case RUNMODE_DATAFLASH_READ:
      return "DataFlash read";
    case RUNMODE_SCRIPT:
      return "script";
    case RUNMODE_COMMAND:
      return "script line";
    case RUNMODE_NONE:
      break;
  }
  return "";
}

RunStart runStartOf(int argc, char* argv[], const RunState& state,
                    const std::vector<RunLabel>& labels, bool recorded) {
  RunStart start;
  start.port = gComPortName;
  if (recorded) {
    // Which port and which device, by what they are rather than by how they
    // were spelt: what a later run's -R compares.
    std::string why;
    if (!comPortClaimKeys(gComPortName, &start.portClaim, &why)) start.portClaim.clear();
    start.device = comPortDeviceText(gComPortName);
  }
  start.resume = state.resume;
  start.mode = runModeName(state.mode);
  start.job = jobWords(state);
  start.arguments.assign(argv + 1, argv + argc);
  start.inputs = runInputs(state);
  start.labels = labels;
  start.verify = state.verifyWrites;
  return start;
}

// Ends the process's part of the run: pause when asked, the status.
int finishRun(const RunState& state, int status) {
  std::fflush(stdout);
  if (state.pauseAtEnd) pauseForEnter();
  std::fflush(stdout);
  return status;
}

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
      status = RunAccount::exitStatusOf(kErrBadParameter);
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

// boardctl --list-ports: the serial ports there are, one a line, as the
// hint for a missing device names them (link/port_hints.h: one lister for
// both, and for the bash completion, which asks the tool). Always 0.
int printSerialPorts() {
  for (const std::string& port : listSerialPorts({})) std::printf("%s\n", port.c_str());
  std::fflush(stdout);
  return 0;
}

// boardctl --help: every option, the port forms, the environment and the
// exit statuses on one page, for a user who types what other tools take.
// The historic usage text stays what a mistake on the command line prints.
constexpr const char* kHelp =
    "Usage: boardctl [-c PORT] [-b] [-n] [-k] [-p] -uM FIRMWARE\n"
    "       boardctl [-c PORT] [-b] [-n] [-k] [-R] [-p] -uA FIRMWARE ADDR1 LEN1 SX35FILE ADDR2 "
    "LEN2 "
    "2VP2FILE [ADDR3 LEN3 SX35FILE2]\n"
    "       boardctl [-c PORT] [-b] [-n] [-k] [-R] [-p] -uN FIRMWARE ADDR1 LEN1 FILE1 ADDR2 LEN2 "
    "FILE2 "
    "ADDR3 LEN3 FILE3\n"
    "       boardctl [-c PORT] [-b] [-n] [-k] [-R] [-p] -w ADDR LEN FILE\n"
    "       boardctl [-c PORT] [-n] [-p] -r ADDR LEN FILE\n"
    "       boardctl [-c PORT] [-s] [-o CODE.c] [-p] -f SCRIPT\n"
    "       boardctl [-c PORT] [-p] -q \"SCRIPT LINE\"\n"
    "       boardctl -v | --version | --help | --port-claim PORT... | --list-ports\n"
    "\n"
    "Updates, reads and writes the controller of a board over one serial port.\n"
    "\n"
    "  -c PORT    the port (default COM1): a device under /dev (ttyUSB0, pts/7,\n"
    "             serial/by-id/...), a path starting with /, or a port on a serial\n"
    "             device server: rfc2217://HOST:PORT, tcp://HOST:PORT, socket://HOST:PORT,\n"
    "             or inside TLS: rfc2217+tls://HOST:PORT, tcp+tls://HOST:PORT\n"
    "  -u LETTER FIRMWARE ...  firmware update; M: firmware only; N: three DataFlash\n"
    "             images first; any other letter (A): two images first, or three\n"
    "  -w ADDR LEN FILE   write FILE into DataFlash at ADDR; LEN -1: the whole file\n"
    "  -r ADDR LEN FILE   read LEN bytes of DataFlash at ADDR into FILE\n"
    "             (ADDR hexadecimal, 0x optional; LEN decimal, or hexadecimal after 0x)\n"
    "  -k         read back every DataFlash range the run writes and compare\n"
    "  -R         with -w, -uA, -uN: take up the write an interrupted run left,\n"
    "             after the blocks the board acknowledged (BOARDCTL_RECORD names\n"
    "             that run's record)\n"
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
    "  --list-ports   print the serial ports there are, one a line\n"
    "\n"
    "Environment:\n"
    "  BOARDCTL_TRACE=FILE    every byte sent and received, with time stamps\n"
    "  BOARDCTL_RECORD=FILE   a run record in JSON Lines, appended to FILE\n"
    "  BOARDCTL_RESUME_RECORD=FILE   the record -R reads, when not BOARDCTL_RECORD's\n"
    "  BOARDCTL_RECORD_LABELS=KEY=VALUE,...   the board's serial number, the work\n"
    "             order, ...: filed on the record's start and end lines\n"
    "  BOARDCTL_SIGNERS=FILE  certificates (PEM) whose signatures this station takes:\n"
    "             every file a run sends needs a detached signature FILE.p7s by them\n"
    "  BOARDCTL_TLS_CA=FILE   CA certificates (PEM) trusted for +tls ports instead of\n"
    "             the system's\n"
    "  BOARDCTL_TLS_PIN=SHA256,...   server certificates accepted by fingerprint\n"
    "  BOARDCTL_TLS_CERT=FILE, BOARDCTL_TLS_KEY=FILE   the client's certificate and\n"
    "             key (PEM; the key readable by its owner alone)\n"
    "\n"
    "Exit status: 0 success; 1 a bad option; 3 a bad parameter or labels; 5 a file\n"
    "or the record could not be opened; 6 a read failed; 7 a write to the port\n"
    "failed; 11 a general failure (nothing to move, a refused file, script\n"
    "line or -R); 12 the board refused or garbled a reply, -k found other bytes,\n"
    "or -R found the board changed;\n"
    "14 no mode given; 255 the port could not be opened (or not again after the\n"
    "reboot); 128+N the run was ended by signal N (Ctrl-C: 130).\n"
    "\n"
    "The whole reference: man boardctl\n";

}  // namespace

namespace {

// The long options other command-line tools take as the first argument;
// anywhere else they are option mistakes, answered by the usage text.
// Returns true, with the exit status set, when argv[1] was one of them.
bool answerLongOption(int argc, char* argv[], int* status) {
  if (argc < 2) return false;
  if (std::strcmp(argv[1], "--port-claim") == 0) {
    *status = printPortClaims(argc - 2, argv + 2);
    return true;
  }
  if (std::strcmp(argv[1], "--list-ports") == 0) {
    *status = printSerialPorts();
    return true;
  }
  if (std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kHelp, stdout);
  } else if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("boardctl %s\n", version);
  } else {
    return false;
  }
  std::fflush(stdout);
  *status = 0;
  return true;
}

// The station's labels, read whole: false, with `why`, when they cannot be.
bool readLabels(std::vector<RunLabel>* labels, std::string* why) {
  const char* text = std::getenv("BOARDCTL_RECORD_LABELS");
  return text == nullptr || parseRecordLabels(text, labels, why);
}

// Files the TLS session of the step under way when it set one up: the
// first open, or a reconnect after the server ended the session (seen by
// the count of handshakes).
void fileTlsSession(RunAccount& account, int* handshakesFiled) {
  ComPortTls facts;
  if (!comPortTlsPeer(&facts) || facts.handshakes == *handshakesFiled) return;
  *handshakesFiled = facts.handshakes;
  account.tlsSession({facts.version, facts.cipher, facts.serverSha256});
}

ResultCode openThePort() {
  if (openComPort(gComPortName, gBaudRate, &gCom) == 0) return kResultOk;
  flushComPort(gCom);
  std::printf("***ERROR: Could not open serial port %s\n", gComPortName);
  printPortHint();
  closeComPort(gCom);  // releases the connection the failed open left held
  return kResultPortNotOpened;
}

// The run once its inputs are checked: the port, the reboot, the job and
// the completion notice, each a step of `account`.
void runOnTheBoard(const RunState& state, RunAccount& account) {
  std::printf("Using port: %s\n", gComPortName);
  int handshakesFiled = 0;
  const ResultCode opened = account.step("opening the port", StepKind::kOpen, nullptr, [&] {
    const ResultCode result = openThePort();
    fileTlsSession(account, &handshakesFiled);
    return result;
  });
  if (opened != kResultOk) return;
  if (rebootRequired && state.mode != RUNMODE_SCRIPT && state.mode != RUNMODE_COMMAND) {
    const ResultCode rebooted =
        account.step("rebooting into the loader", StepKind::kReboot, nullptr, [&] {
          const ResultCode result =
              waitForReboot(1) == kResultOk ? kResultOk : kResultPortNotOpened;
          fileTlsSession(account, &handshakesFiled);
          return result;
        });
    if (rebooted != kResultOk) {
      // The board did not come back by that name, or the name leads to
      // some other device now: nothing of this run can reach the board, and
      // nothing may reach another device, the completion notice included.
      // Ends as a port that cannot be opened.
      closeComPort(gCom);
      return;
    }
  }
  // The run cut short may have left its last request crossing the line, or
  // the board's answer to it: a resumed run's first exchange would take that
  // answer for its own.
  if (state.resumePlan.ok) drainArrivingFor(kResumeQuietMs);
  runMode(state, account);
  account.endJob();
  account.step("sending the completion notice", StepKind::kCompletion, nullptr, [] {
    sendUpdateComplete(1);
    closeComPort(gCom);
    return kResultOk;
  });
}

// Opens the record BOARDCTL_RECORD names, if any: false, with the error
// printed, when it cannot be opened.
bool openTheRecord(RunRecord& record) {
  std::string problem;
  if (record.openFromEnvironment(&problem)) return true;
  // A production line files every run: a run it could not file would be
  // a board nobody can account for.
  std::printf("***ERROR: Couldn't open the run record %s: %s\r\n", std::getenv("BOARDCTL_RECORD"),
              problem.c_str());
  errmsg(kErrOpen, nullptr);
  return false;
}

// Ends a command line that runs nothing, `usage` when it was a mistake:
// a mistake does not pause; a run with nothing to do is a general failure,
// and pauses. Returns the exit status.
int endWithoutAJob(RunState& state, RunAccount& account, bool usage) {
  state.pauseAtEnd = !usage;
  account.step("reading the options", StepKind::kSetup, nullptr,
               [&] { return usage ? kResultBadOption : kErrGeneric; });
  account.end();
  if (usage) std::fflush(stdout);
  return usage ? account.exitStatus() : finishRun(state, account.result());
}

// The step that checks every input before the port: the station's labels
// (`labelProblem` says why they could not be read, null when they were),
// the files and numbers of the mode, and -R against the record.
ResultCode checkTheInputs(RunState& state, RunAccount& account, const std::vector<RunLabel>& labels,
                          const std::string* labelProblem, const std::string& selfRun) {
  return account.step("checking the inputs", StepKind::kSetup, nullptr, [&] {
    if (labelProblem != nullptr) {
      std::printf("***ERROR: BOARDCTL_RECORD_LABELS: %s\n", labelProblem->c_str());
      return kErrBadParameter;
    }
    const ResultCode inputs = checkRunInputs(state);
    return inputs != kResultOk ? inputs : checkResume(state, labels, selfRun);
  });
}

}  // namespace

int runBoardctl(int argc, char* argv[]) {
  int status = 0;
  if (answerLongOption(argc, argv, &status)) return status;
  ConsoleView::filterTerminalStreams();
  installInterruptHandlers();
  printBanner(argc, argv);

  RunState state;
  const OptionsOutcome options = parseOptions(argc, argv, state);
  RunAccount account;
  ConsoleView console(ConsoleView::standardOutputIsTerminal());
  RunRecord record;
  account.addView(&record);
  account.addView(&console);
  if (!openTheRecord(record)) return finishRun(state, kErrOpen);
  // The labels go with the start line, so they are read first; labels that
  // cannot be read whole refuse the run below, before the port.
  std::vector<RunLabel> labels;
  std::string labelProblem;
  const bool labelsRead = readLabels(&labels, &labelProblem);
  // Signed files are read whole before the start line files their hashes.
  if (options == OptionsOutcome::kRun && argc > 1) readSignedInputs(state);
  account.start(runStartOf(argc, argv, state, labels, record.isOn()));
  if (options == OptionsOutcome::kExitVersion) {
    account.endWith(kResultOk);
    std::fflush(stdout);
    return 0;
  }
  if (options == OptionsOutcome::kExitUsage || argc <= 1) {
    return endWithoutAJob(state, account, options == OptionsOutcome::kExitUsage);
  }
  if (checkTheInputs(state, account, labels, labelsRead ? nullptr : &labelProblem,
                     record.runId()) != kResultOk) {
    // Refused before the port is opened: the board is not touched at all.
    account.endJob();
  } else {
    runOnTheBoard(state, account);
  }
  account.end();
  return finishRun(state, account.result());
}
