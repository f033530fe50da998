// boardsim: plays the board's controller on a pseudo-terminal until stopped,
// or for the length of one command (wrapper mode). See docs/boardsim.md.
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boardsim.h"
#include "summary.h"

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
    "  --fault RULE       commit a fault, e.g. 'micro-data#5x3:refuse=BUSY'; repeatable\n"
    "  --seed N           seed of the noise fault (default 1)\n"
    "  -h, --help         this text\n";

enum OptionId {
  OPT_ATTACH = 1000,
  OPT_DATAFLASH,
  OPT_IMAGE_OUT,
  OPT_TRACE,
  OPT_LINE_RATE,
  OPT_AWAY,
  OPT_FRAME_GAP,
  OPT_USB_LATENCY,
  OPT_FAULT,
  OPT_SEED,
};

constexpr option kOptions[] = {
    {"attach", required_argument, nullptr, OPT_ATTACH},
    {"dataflash", required_argument, nullptr, OPT_DATAFLASH},
    {"image-out", required_argument, nullptr, OPT_IMAGE_OUT},
    {"trace", required_argument, nullptr, OPT_TRACE},
    {"line-rate", no_argument, nullptr, OPT_LINE_RATE},
    {"away", required_argument, nullptr, OPT_AWAY},
    {"frame-gap", required_argument, nullptr, OPT_FRAME_GAP},
    {"usb-latency", required_argument, nullptr, OPT_USB_LATENCY},
    {"fault", required_argument, nullptr, OPT_FAULT},
    {"seed", required_argument, nullptr, OPT_SEED},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Exit status for a command line boardsim cannot use.
constexpr int kUsageStatus = 2;

bool readMilliseconds(const char* text, int64_t* value) {
  char* end = nullptr;
  errno = 0;
  const long long number = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || number < 0 || number > 1000000000LL) {
    return false;
  }
  *value = number;
  return true;
}

// A seed is any 32-bit number, in decimal digits only: no sign, no blanks,
// nothing after the digits, nothing above 4294967295.
bool readSeed(const char* text, uint32_t* value) {
  uint64_t number = 0;
  const char* digit = text;
  for (; *digit >= '0' && *digit <= '9'; ++digit) {
    number = number * 10 + static_cast<uint64_t>(*digit - '0');
    if (number > UINT32_MAX) return false;
  }
  if (digit == text || *digit != '\0') return false;
  *value = static_cast<uint32_t>(number);
  return true;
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

}  // namespace

int main(int argc, char** argv) {
  SimOptions options;
  int option = 0;
  while ((option = getopt_long(argc, argv, "+h", kOptions, nullptr)) != -1) {
    std::string error;
    switch (option) {
      case OPT_ATTACH:
        options.attachPath = optarg;
        break;
      case OPT_DATAFLASH:
        options.dataflashPath = optarg;
        break;
      case OPT_IMAGE_OUT:
        options.imagePath = optarg;
        break;
      case OPT_TRACE:
        options.tracePath = optarg;
        break;
      case OPT_LINE_RATE:
        options.lineRate = true;
        break;
      case OPT_AWAY:
        if (!readMilliseconds(optarg, &options.awayMs)) {
          std::fprintf(stderr, "boardsim: --away takes milliseconds, not \"%s\"\n", optarg);
          return kUsageStatus;
        }
        break;
      case OPT_FRAME_GAP:
        if (!readMilliseconds(optarg, &options.frameGapMs) || options.frameGapMs == 0) {
          std::fprintf(stderr, "boardsim: --frame-gap takes milliseconds from 1, not \"%s\"\n",
                       optarg);
          return kUsageStatus;
        }
        break;
      case OPT_USB_LATENCY:
        if (!readMilliseconds(optarg, &options.usbLatencyMs)) {
          std::fprintf(stderr, "boardsim: --usb-latency takes milliseconds, not \"%s\"\n", optarg);
          return kUsageStatus;
        }
        break;
      case OPT_FAULT: {
        FaultRule rule;
        if (!parseFaultRule(optarg, &rule, &error)) {
          std::fprintf(stderr, "boardsim: bad fault \"%s\": %s\n", optarg, error.c_str());
          return kUsageStatus;
        }
        options.faults.push_back(rule);
        break;
      }
      case OPT_SEED:
        if (!readSeed(optarg, &options.seed)) {
          std::fprintf(stderr, "boardsim: --seed takes a number, not \"%s\"\n", optarg);
          return kUsageStatus;
        }
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      default:
        std::fputs(kUsage, stderr);
        return kUsageStatus;
    }
  }
  std::vector<std::string> command(argv + optind, argv + argc);
  // getopt_long stops at "--" and at the first word that is no option; only
  // the first form is accepted, so that a typo is not run as a command.
  if (!command.empty() && std::strcmp(argv[optind - 1], "--") != 0) {
    std::fprintf(stderr, "boardsim: unexpected \"%s\"; put -- before a command\n",
                 command[0].c_str());
    return kUsageStatus;
  }

  // Signals are taken synchronously by this thread; the serving thread
  // inherits the mask and never sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGCHLD);
  sigprocmask(SIG_BLOCK, &signals, nullptr);

  BoardSim sim(options);
  std::string error;
  if (!sim.start(&error)) {
    std::fprintf(stderr, "boardsim: %s\n", error.c_str());
    return 1;
  }

  int status = 0;
  if (command.empty()) {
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
      if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP) break;
      if (sim.hasHungUp()) {
        std::fprintf(stderr, "boardsim: the line was hung up as the faults asked\n");
        break;
      }
    }
  } else {
    status = runCommand(command, sim, signals);
  }
  sim.stop();
  // The tool's progress lines end in a bare carriage return; where its output
  // and the summary share a terminal or a file, the summary starts on a line
  // of its own instead of running into the last progress line.
  if (!command.empty() && sameDestination(STDOUT_FILENO, STDERR_FILENO)) std::fputs("\n", stderr);
  std::fputs(summarizeRun(sim.record(), sim.state()).c_str(), stderr);
  return status;
}
