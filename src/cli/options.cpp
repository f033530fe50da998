#include "cli/options.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/utils.h"
#include "cli/mygetopt.h"
#include "cli/numbers.h"
#include "link/comport.h"
#include "protocol/requests.h"
#include "text/digits.h"

const char* runModeName(RunMode mode) {
  switch (mode) {
    case RUNMODE_NONE:
      return "none";
    case RUNMODE_MICRO_UPDATE:
      return "micro-update";
    case RUNMODE_UPDATE_TWO_IMAGES:
      return "update-two-images";
    case RUNMODE_UPDATE_THREE_IMAGES:
      return "update-three-images";
    case RUNMODE_DATAFLASH_WRITE:
      return "dataflash-write";
    case RUNMODE_DATAFLASH_READ:
      return "dataflash-read";
    case RUNMODE_SCRIPT:
      return "script";
    case RUNMODE_COMMAND:
      return "command";
  }
  return "none";
}

bool updatesFirmware(RunMode mode) {
  return mode == RUNMODE_MICRO_UPDATE || mode == RUNMODE_UPDATE_TWO_IMAGES ||
         mode == RUNMODE_UPDATE_THREE_IMAGES;
}

int dataflashSourceGroups(RunMode mode) {
  switch (mode) {
    case RUNMODE_UPDATE_TWO_IMAGES:
      return 2;
    case RUNMODE_UPDATE_THREE_IMAGES:
      return 3;
    case RUNMODE_DATAFLASH_WRITE:
      return 1;
    default:
      return 0;
  }
}

namespace {

constexpr const char* kHexDigits = "0123456789abcdefABCDEF";
constexpr const char* kDecimalDigits = "0123456789";

}  // namespace

int32_t axtoi(const char* text) {
  constexpr size_t kMaxDigits = 8;
  // The digits it reads are those before the first other character (or the
  // ninth digit); no digits read as 0.
  const std::string_view digits(text, std::min(std::strspn(text, kHexDigits), kMaxDigits));
  uint64_t value = 0;
  readDigits(digits, 16, kMaxDigits, &value);
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

int32_t readDecimal(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  const std::string_view digits(text, std::strspn(text, kDecimalDigits));
  // Nine digits at a time always fit: unsigned arithmetic then wraps to 32
  // bits however many digits follow, where one read would stop at 64 bits.
  constexpr size_t kChunkDigits = 9;
  uint32_t value = 0;
  for (size_t at = 0; at < digits.size(); at += kChunkDigits) {
    const std::string_view chunk = digits.substr(at, kChunkDigits);
    uint64_t part = 0;
    readDigits(chunk, 10, kChunkDigits, &part);
    uint32_t scale = 1;
    for (size_t i = 0; i < chunk.size(); ++i) scale *= 10u;
    value = value * scale + static_cast<uint32_t>(part);
  }
  return static_cast<int32_t>(negative ? 0u - value : value);
}

void printUsage(const char* progName) {
  std::printf("\nUsage of %s:\n\n", progName);
  std::printf("  1) %s <ASCII command>       ( without the \">\" prefix )\n\n", progName);
  std::printf("  2) %s -<options>\n", progName);
  std::printf("       Possible -<options>:\n");
  std::printf("          -f ==> commands from a script File\n");
  std::printf("          -u ==> Upgrade firmware\n");
  std::printf("          -r ==> Read Dataflash\n");
  std::printf("          -w ==> Write Dataflash\n");
  // The examples run together: none of them ends with a line feed.
  std::printf("example:\n%s -c com1 -r 1 16896 test3.bin\tto save DF into test3.bin", progName);
  std::printf("example:\n%s -c com1 -w 1 16896 test3.bin\tto write DF from test3.bin", progName);
  std::printf("example:\n%s -c com1 -uM code.bin\tto update micro code", progName);
  std::printf(
      "example:\n%s -c com1 -uA code.bin c6000 -1 sx35.bin 318000 -1 2vp2.bin\tto update all "
      "codes",
      progName);
}

namespace {

// The argument at optind, taken by position whatever it holds (a word that
// starts with '-' is a value here), or null at the end of the command line.
const char* takeArgument(int argc, char* argv[]) {
  if (cli::optind >= argc) return nullptr;
  return argv[cli::optind++];
}

// Keeps the first refusal of the command line; later ones add nothing, the
// first already ends the run before the port.
void refuse(RunState& state, ResultCode code, const std::string& line) {
  if (state.refused != kResultOk) return;
  state.refused = code;
  state.refusalLine = "***ERROR: " + line + "\n";
}

std::string quoted(const char* text) { return std::string("\"") + text + "\""; }

// Copies `text` into a run-setting field, or refuses it when it does not fit:
// a cut name would open or create some other file.
void takeText(RunState& state, char* field, size_t capacity, const char* text,
              const std::string& what) {
  copyToField(field, capacity, text);
  if (text != nullptr && std::strlen(text) >= capacity) {
    refuse(state, kErrBadParameter,
           what + " longer than " + std::to_string(capacity - 1) + " characters");
  }
}

// Takes the port apart once, here, for every open of the run; a name no kind
// of port takes is refused before the port with the forms that work.
void takePort(RunState& state, const char* text) {
  std::string why;
  if (text == nullptr || std::strlen(text) >= sizeof gComPortName) return;  // refused above
  if (!selectComPort(text, &why)) {
    refuse(state, kErrBadParameter,
           "-c port " + quoted(text) + ": " + why + "\n         (" + comPortForms() + ")");
  }
}

// The values of one "address length file" group; `who` names the group in a
// refusal ("-r", "-u group 2").
void takeAddress(RunState& state, const char* text, const std::string& who, int32_t* address) {
  *address = 0;
  if (text == nullptr) return;  // reported with the group's missing values
  const NumberReading reading = readHexAddress(text);
  if (!reading.ok()) {
    refuse(state, kErrBadParameter,
           who + " address " + quoted(text) + ": " + reading.why +
               " (an address is hexadecimal, at most 8 digits, 0x optional)");
  } else if (reading.value >= kDataFlashBytes) {
    refuse(state, kErrBadParameter,
           who + " address " + quoted(text) + ": past the end of DataFlash (" +
               std::to_string(kDataFlashBytes) + " bytes)");
  } else {
    *address = static_cast<int32_t>(reading.value);
  }
}

void takeLength(RunState& state, const char* text, const std::string& who, int32_t* length) {
  *length = 0;
  if (text == nullptr) return;
  const NumberReading reading = readLengthNumber(text);
  if (!reading.ok()) {
    refuse(state, kErrBadParameter,
           who + " length " + quoted(text) + ": " + reading.why +
               " (a length is decimal, or hexadecimal after 0x)");
  } else if (reading.value > kDataFlashBytes || reading.value < INT32_MIN) {
    refuse(state, kErrBadParameter,
           who + " length " + quoted(text) + ": more than DataFlash holds (" +
               std::to_string(kDataFlashBytes) + " bytes)");
  } else {
    *length = static_cast<int32_t>(reading.value);
  }
}

// Takes "address length file" into `group`, the address from `addressText`
// (the option's own argument for -r and -w) or else from the command line.
// Missing values read as 0, 0 and "(null)" and refuse the run: a group
// without its file would read into, or write from, a file named "(null)".
void takeGroup(int argc, char* argv[], RunState& state, ArgGroup& group, const std::string& who,
               bool addressFromOption) {
  const char* address = addressFromOption ? cli::optarg : takeArgument(argc, argv);
  const char* length = takeArgument(argc, argv);
  const char* file = takeArgument(argc, argv);
  takeAddress(state, address, who, &group.address);
  takeLength(state, length, who, &group.length);
  takeText(state, group.fileName, sizeof group.fileName, file != nullptr ? file : "(null)",
           who + " file name");
  const char* missing = address == nullptr ? "ADDR" : length == nullptr ? "LEN" : "FILE";
  if (address == nullptr || length == nullptr || file == nullptr) {
    refuse(state, kErrGeneric, who + " needs ADDR LEN FILE: " + missing + " missing");
  }
}

void printGroupDone(const char* name, const ArgGroup& group) {
  std::printf("%s done. %d %d %s\r\n", name, group.address, group.length, group.fileName);
  std::fflush(stdout);
}

void takeUpdate(int argc, char* argv[], RunState& state) {
  updateMode = cli::optarg[0];
  if (cli::optarg[0] == '\0' || cli::optarg[1] != '\0') {
    // "-uMA" would run as M and drop the A.
    refuse(state, kErrBadParameter,
           "-u letter " + quoted(cli::optarg) + ": one letter expected (M, N or A)");
  }
  const char* file = takeArgument(argc, argv);
  takeText(state, updateFile, sizeof updateFile, file != nullptr ? file : "(null)",
           "-u firmware file name");
  std::printf("Option -u%c param %s\n", updateMode, updateFile);
  if (updateMode == 'M') {
    state.mode = RUNMODE_MICRO_UPDATE;
    return;
  }
  std::printf("loading multiple files...\r\n");
  std::fflush(stdout);
  takeGroup(argc, argv, state, state.groups[0], "-u group 1", false);
  printGroupDone("sx35", state.groups[0]);
  takeGroup(argc, argv, state, state.groups[1], "-u group 2", false);
  printGroupDone("2vp2", state.groups[1]);
  // 'N' always takes a third group; other letters only when a non-empty
  // argument follows.
  const bool third = updateMode == 'N' || (cli::optind < argc && argv[cli::optind][0] != '\0');
  if (third) {
    takeGroup(argc, argv, state, state.groups[2], "-u group 3", false);
    printGroupDone("sx35-2", state.groups[2]);
    state.mode = RUNMODE_UPDATE_THREE_IMAGES;
  } else {
    state.mode = RUNMODE_UPDATE_TWO_IMAGES;
  }
}

void echoArguments(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) std::printf("%s ", argv[i]);
}

// -r and -w: the group their address starts, and the option's line.
void takeDataflashOption(int argc, char* argv[], RunState& state, bool read) {
  ArgGroup& group = state.groups[0];
  // The texts are the tool's own and stable: scripts and stations match them.
  std::printf("an update requested\n");
  takeGroup(argc, argv, state, group, read ? "-r" : "-w", true);
  if (read) {
    std::printf("Option -r DFAddr:%u DFlen:%u DFFile:%s\n", static_cast<uint32_t>(group.address),
                static_cast<uint32_t>(group.length), group.fileName);
    state.mode = RUNMODE_DATAFLASH_READ;
  } else {
    std::printf("Option -w DFAddr:%u DFlen:%d DFFile:%s\n", static_cast<uint32_t>(group.address),
                group.length, group.fileName);
    state.mode = RUNMODE_DATAFLASH_WRITE;
  }
}

// The options that set one run setting or the script's mode, each from its
// own argument at most.
void takeSetting(RunState& state, int option) {
  switch (option) {
    case 'b':
      isBeta = true;
      break;
    case 'c':
      takeText(state, gComPortName, sizeof gComPortName, cli::optarg, "-c port name");
      takePort(state, cli::optarg);
      break;
    case 'f':
      takeText(state, scriptFile, sizeof scriptFile, cli::optarg, "-f script file name");
      state.mode = RUNMODE_SCRIPT;
      break;
    case 'k':
      state.verifyWrites = true;
      break;
    case 'R':
      state.resume = true;
      break;
    case 'n':
      rebootRequired = false;
      break;
    case 'o':
      output_Code = true;
      takeText(state, output_Code_fname, sizeof output_Code_fname, cli::optarg,
               "-o code file name");
      break;
    case 'p':
      state.pauseAtEnd = true;
      break;
    case 'q':
      state.mode = RUNMODE_COMMAND;
      cmd = cli::optarg;
      break;
    case 's':
      stepScript = true;
      rebootRequired = false;
      break;
    default:
      break;  // every letter of the option string is handled here or by the loop
  }
}

}  // namespace

OptionsOutcome parseOptions(int argc, char* argv[], RunState& state) {
  int c;
  while ((c = cli::mygetopt(argc, argv, kOptionString)) != -1) {
    switch (c) {
      case '?':
        printUsage(argv[0]);
        std::printf("\r\nParameters received: ");
        echoArguments(argc, argv);
        return OptionsOutcome::kExitUsage;
      case 'v':
        std::printf("%s Version %s\r\n", argv[0], version);
        return OptionsOutcome::kExitVersion;
      case 'r':
      case 'w':
        takeDataflashOption(argc, argv, state, c == 'r');
        break;
      case 'u':
        takeUpdate(argc, argv, state);
        break;
      default:
        takeSetting(state, c);
        break;
    }
  }
  return OptionsOutcome::kRun;
}
