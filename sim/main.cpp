// boardsim: plays the board's controller on a pseudo-terminal until stopped,
// or for the length of one command (wrapper mode). See docs/boardsim.md.
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "boardsim.h"
#include "summary.h"
#include "text/digits.h"

namespace {

// Whether two descriptors write to the same terminal or file.
bool sameDestination(int a, int b) {
  struct stat first, second;
  if (fstat(a, &first) != 0 || fstat(b, &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

constexpr const char* kUsage =
    "usage: boardsim [options] [-- COMMAND [ARGS...]]\n"
    "\n"
    "Plays the board's controller on a new pseudo-terminal and prints its port\n"
    "name (give it to boardctl -c) as the first line on standard output. With a\n"
    "COMMAND, runs it with every {port} in its arguments replaced by that name\n"
    "({path} by the device path), then prints what the board received and exits\n"
    "with the command's status. With --attach, the line printed (and {port}) is\n"
    "PATH, the board's end: boardctl opens the other end of that line.\n"
    "\n"
    "  --attach PATH      serve an existing serial device (raw, 38400 8N1)\n"
    "  --dataflash FILE   DataFlash contents, loaded at start and kept up to date\n"
    "  --image-out FILE   write the firmware image received at each jump to application\n"
    "  --trace FILE       write every request, reply and event to FILE\n"
    "  --line-rate        pace each byte like a 38400 baud UART (260.4 us a byte)\n"
    "  --away MS          time the board is away after a reboot (default 3000)\n"
    "  --frame-gap MS     silence that drops an unfinished request (default 100)\n"
    "  --usb-latency MS   model a USB adapter's latency timer: answers that do not\n"
    "                     fill whole 62-byte USB packets arrive MS late\n"
    "  --read-delay MS    the board reads what the tool sends MS after it arrives;\n"
    "                     a flush of the tool's output before then loses it\n"
    "  --fault RULE       commit a fault, e.g. 'micro-data#5x3:refuse=BUSY'; repeatable\n"
    "  --seed N           seed of the noise fault (default 1)\n"
    "  -h, --help         this text\n";

// Exit status for a command line boardsim cannot use.
constexpr int kUsageStatus = 2;

// A time in milliseconds: 1 to 10 decimal digits, 0 to 1000000000, as the
// fault rules take it; no sign, no blanks, nothing after the digits.
bool readMilliseconds(const char* text, int64_t* value) {
  constexpr size_t kMaxDigits = 10;
  uint64_t number = 0;
  if (!readDigits(text, 10, kMaxDigits, &number) || number > 1000000000u) return false;
  *value = static_cast<int64_t>(number);
  return true;
}

// A seed is any 32-bit number, in decimal digits only: no sign, no blanks,
// nothing after the digits, nothing above 4294967295.
bool readSeed(const char* text, uint32_t* value) {
  // Leading zeros are no limit, only the value is: from_chars reads them
  // without nearing 64 bits.
  constexpr size_t kAnyDigits = SIZE_MAX;
  uint64_t number = 0;
  if (!readDigits(text, 10, kAnyDigits, &number) || number > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

// What an option does with its argument (null for a flag): stores it in
// `options` and returns an empty text, or returns the line boardsim prints on
// standard error to refuse it.
using TakeOption = std::string (*)(const char* argument, SimOptions* options);

std::string refusal(const char* option, const char* wants, const char* argument) {
  return std::string("boardsim: --") + option + " takes " + wants + ", not \"" + argument + "\"\n";
}

// One option of the table: what getopt_long needs, and where its argument
// goes. Exactly one of `path`, `milliseconds` and `take` is set.
struct SimOption {
  const char* name;                   // the long option, without its "--"
  int hasArgument;                    // getopt_long's no_argument or required_argument
  std::string SimOptions::*path;      // a file or device name, taken as it is
  int64_t SimOptions::*milliseconds;  // a time, from leastMs to 1000000000
  int64_t leastMs;
  TakeOption take;  // any other option
};

constexpr SimOption pathOption(const char* name, std::string SimOptions::*field) {
  return {name, required_argument, field, nullptr, 0, nullptr};
}

constexpr SimOption millisecondsOption(const char* name, int64_t SimOptions::*field,
                                       int64_t leastMs) {
  return {name, required_argument, nullptr, field, leastMs, nullptr};
}

constexpr SimOption otherOption(const char* name, int hasArgument, TakeOption take) {
  return {name, hasArgument, nullptr, nullptr, 0, take};
}

constexpr SimOption kSimOptions[] = {
    pathOption("attach", &SimOptions::attachPath),
    pathOption("dataflash", &SimOptions::dataflashPath),
    pathOption("image-out", &SimOptions::imagePath),
    pathOption("trace", &SimOptions::tracePath),
    otherOption("line-rate", no_argument,
                [](const char*, SimOptions* options) {
                  options->lineRate = true;
                  return std::string();
                }),
    millisecondsOption("away", &SimOptions::awayMs, 0),
    // A gap of 0 would drop any request whose bytes do not come in one read.
    millisecondsOption("frame-gap", &SimOptions::frameGapMs, 1),
    millisecondsOption("usb-latency", &SimOptions::usbLatencyMs, 0),
    millisecondsOption("read-delay", &SimOptions::readDelayMs, 0),
    otherOption("fault", required_argument,
                [](const char* argument, SimOptions* options) {
                  FaultRule rule;
                  std::string error;
                  if (!parseFaultRule(argument, &rule, &error)) {
                    return std::string("boardsim: bad fault \"") + argument + "\": " + error + "\n";
                  }
                  options->faults.push_back(rule);
                  return std::string();
                }),
    otherOption("seed", required_argument,
                [](const char* argument, SimOptions* options) {
                  if (readSeed(argument, &options->seed)) return std::string();
                  return refusal("seed", "a number", argument);
                }),
};

// Takes `argument` into `options` as `entry` says; returns an empty text, or
// the line that refuses it.
std::string takeOption(const SimOption& entry, const char* argument, SimOptions* options) {
  if (entry.path != nullptr) {
    options->*entry.path = argument;
    return std::string();
  }
  if (entry.milliseconds != nullptr) {
    int64_t ms = 0;
    if (readMilliseconds(argument, &ms) && ms >= entry.leastMs) {
      options->*entry.milliseconds = ms;
      return std::string();
    }
    const std::string wants =
        entry.leastMs == 0 ? "milliseconds" : "milliseconds from " + std::to_string(entry.leastMs);
    return refusal(entry.name, wants.c_str(), argument);
  }
  return entry.take(argument, options);
}

// getopt_long's value for kSimOptions[i] is kFirstOptionId + i: far from
// any short option's character.
constexpr int kFirstOptionId = 1000;

// readCommandLine's answer when the run goes on.
constexpr int kGoOn = -1;

// Reads the options into `options` and what follows "--" into `command`.
// Returns kGoOn, or the status boardsim ends with at once: 0 after the help
// text, kUsageStatus after the line (or the usage text) that refuses the
// command line, on standard error.
int readCommandLine(int argc, char** argv, SimOptions* options, std::vector<std::string>* command) {
  std::vector<option> longOptions;
  for (const SimOption& entry : kSimOptions) {
    const int id = kFirstOptionId + static_cast<int>(longOptions.size());
    longOptions.push_back({entry.name, entry.hasArgument, nullptr, id});
  }
  longOptions.push_back({"help", no_argument, nullptr, 'h'});
  longOptions.push_back({nullptr, 0, nullptr, 0});

  int id = 0;
  while ((id = getopt_long(argc, argv, "+h", longOptions.data(), nullptr)) != -1) {
    if (id == 'h') {
      std::fputs(kUsage, stdout);
      return 0;
    }
    const int index = id - kFirstOptionId;
    if (index < 0 || index >= static_cast<int>(std::size(kSimOptions))) {
      std::fputs(kUsage, stderr);  // getopt_long has said what it did not know
      return kUsageStatus;
    }
    const std::string refused = takeOption(kSimOptions[index], optarg, options);
    if (!refused.empty()) {
      std::fputs(refused.c_str(), stderr);
      return kUsageStatus;
    }
  }
  command->assign(argv + optind, argv + argc);
  // getopt_long stops at "--" and at the first word that is no option; only
  // the first form is accepted, so that a typo is not run as a command.
  if (!command->empty() && std::strcmp(argv[optind - 1], "--") != 0) {
    std::fprintf(stderr, "boardsim: unexpected \"%s\"; put -- before a command\n",
                 (*command)[0].c_str());
    return kUsageStatus;
  }
  return kGoOn;
}

std::string substitute(std::string text, const std::string& key, const std::string& value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), value);
    at += value.size();
  }
  return text;
}

// Waits for one of the blocked signals in `signals` for up to 100 ms.
int nextSignal(const sigset_t& signals) {
  const timespec slice = {0, 100 * 1000 * 1000};
  return sigtimedwait(&signals, nullptr, &slice);
}

int exitStatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return 1;
}

// Runs the command with the port filled in and returns its exit status.
// SIGINT, SIGTERM and SIGHUP sent to boardsim are passed on to it.
int runCommand(const std::vector<std::string>& command, const BoardSim& sim,
               const sigset_t& signals) {
  std::vector<std::string> words;
  for (const std::string& word : command) {
    words.push_back(
        substitute(substitute(word, "{port}", sim.portName()), "{path}", sim.devicePath()));
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "boardsim: cannot start %s: %s\n", argv[0], std::strerror(errno));
    return 127;
  }
  if (child == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "boardsim: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  for (;;) {
    const int signal = nextSignal(signals);
    if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP) kill(child, signal);
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return exitStatusOf(status);
    if (done < 0 && errno != EINTR) return 1;
  }
}

// Blocks the signals that stop boardsim (and SIGCHLD) and returns them:
// this thread takes them synchronously; the serving thread inherits the mask
// and never sees them.
sigset_t blockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGCHLD);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// With no command: prints the port name on standard output and how to use
// it on standard error, then serves until a stop signal or until the faults
// hang the line up.
void serveUntilStopped(const BoardSim& sim, const SimOptions& options, const sigset_t& signals) {
  std::printf("%s\n", sim.portName().c_str());
  std::fflush(stdout);
  if (options.attachPath.empty()) {
    std::fprintf(stderr, "boardsim: serving %s; run boardctl -c %s; Ctrl-C stops\n",
                 sim.devicePath().c_str(), sim.portName().c_str());
  } else {
    // The attached path is the board's end: the tool belongs on the other.
    std::fprintf(stderr,
                 "boardsim: serving %s; run boardctl on the other end of that line; Ctrl-C "
                 "stops\n",
                 sim.devicePath().c_str());
  }
  for (;;) {
    const int signal = nextSignal(signals);
    if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP) return;
    if (sim.hasHungUp()) {
      std::fprintf(stderr, "boardsim: the line was hung up as the faults asked\n");
      return;
    }
  }
}

// The run summary on standard error, after the simulator has stopped.
void printSummary(const BoardSim& sim, bool ranCommand) {
  // The tool's progress lines end in a bare carriage return; where its output
  // and the summary share a terminal or a file, the summary starts on a line
  // of its own instead of running into the last progress line.
  if (ranCommand && sameDestination(STDOUT_FILENO, STDERR_FILENO)) std::fputs("\n", stderr);
  std::fputs(summarizeRun(sim.record(), sim.state()).c_str(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions options;
  std::vector<std::string> command;
  const int early = readCommandLine(argc, argv, &options, &command);
  if (early != kGoOn) return early;

  const sigset_t signals = blockStopSignals();
  BoardSim sim(options);
  std::string error;
  if (!sim.start(&error)) {
    std::fprintf(stderr, "boardsim: %s\n", error.c_str());
    return 1;
  }
  int status = 0;
  if (command.empty()) {
    serveUntilStopped(sim, options, signals);
  } else {
    status = runCommand(command, sim, signals);
    // A slow board still reads what the tool wrote last (the jump, the
    // completion notice) after the tool has gone: let it, as a real board
    // would, before the summary counts what arrived.
    if (options.readDelayMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(options.readDelayMs + 100));
    }
  }
  sim.stop();
  printSummary(sim, !command.empty());
  return status;
}
