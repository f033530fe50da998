// Command-line front end: the run mode, the argument groups that follow -r,
// -w and -u, and the option loop that fills the run settings.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/file_owner.h"
#include "base/report.h"
#include "base/settings.h"
#include "report/resume_lookup.h"

enum RunMode {
  RUNMODE_NONE,                 // no mode-selecting option
  RUNMODE_MICRO_UPDATE,         // -uM
  RUNMODE_UPDATE_TWO_IMAGES,    // -u with another letter, two groups
  RUNMODE_UPDATE_THREE_IMAGES,  // -uN, or another letter with a third group
  RUNMODE_DATAFLASH_WRITE,      // -w
  RUNMODE_DATAFLASH_READ,       // -r
  RUNMODE_SCRIPT,               // -f
  RUNMODE_COMMAND,              // -q
};

// One "address length file" group. Group 1 is shared by -r, -w and the first
// group of -u; a later option overwrites what an earlier one stored.
struct ArgGroup {
  int32_t address = 0;  // hexadecimal on the command line, 0x optional
  int32_t length = 0;   // decimal (or 0x hex); -1 stands for a whole file when writing
  char fileName[kFileNameField] = "";
};

// The driver's own state for one run.
struct RunState {
  RunMode mode = RUNMODE_NONE;
  bool pauseAtEnd = false;
  bool verifyWrites = false;  // -k: read back and compare every DataFlash write
  bool resume = false;        // -R: take up an interrupted DataFlash write (BOARDCTL_RECORD)
  ArgGroup groups[3];
  // The first argument the option loop could not take whole (a number that
  // does not read completely or lies outside DataFlash, a missing value, a
  // text too long for its field): its result code and the line that names
  // it. kResultOk when every argument was read whole. The run refuses it
  // before the port is opened.
  ResultCode refused = kResultOk;
  std::string refusalLine;
  // The DataFlash source of each group, opened when it was checked before
  // the port, so that the run writes the file that was checked (null for a
  // FIFO, which the write opens itself, and before the check).
  FileOwner sources[3];
  // With -R, what the run takes up of the record's earlier run, image by
  // image (cli/resume_check.h); empty without it.
  ResumePlan resumePlan;
};

// The mode's name in the run record ("micro-update", "dataflash-read", ...).
const char* runModeName(RunMode mode);

// How many argument groups of `mode` name a file written into DataFlash:
// 2 or 3 images for the updates, 1 for -w, else 0.
int dataflashSourceGroups(RunMode mode);

// Whether `mode` sends the board a firmware (-uM, -uA, -uN).
bool updatesFirmware(RunMode mode);

constexpr const char* kOptionString = "bu:c:o:r:w:f:q:nspvkR";

// Not called by the option loop, which reads its numbers whole or refuses
// them (cli/numbers.h): offered for tests and engineering tools.
// Reads up to 8 hexadecimal digits (no prefix; stops at the first other
// character). "FFFFFFFF" reads as -1, "0x100" as 0.
int32_t axtoi(const char* text);

// Not called by the option loop: offered for tests and engineering tools.
// Reads a signed decimal number the way the C library's atol does: leading
// blanks, an optional sign, digits up to the first other character; no
// digits give 0. The value wraps to 32 bits instead of overflowing.
int32_t readDecimal(const char* text);

// Prints the usage text for `progName` on standard output.
void printUsage(const char* progName);

// What the option loop decided.
enum class OptionsOutcome {
  kRun,         // go on with the run in `state.mode`
  kExitUsage,   // a bad option: usage printed, exit status 1
  kExitVersion  // -v: version printed, exit status 0
};

// Runs the option loop over argv, filling the run settings and `state`, and
// printing the option messages. Never reads past argv[argc - 1]. An argument
// that cannot be taken whole is recorded in `state.refused` (the first one
// only) and the loop goes on, so that the option messages and -p stay as
// they were; its value reads as 0 (a missing file name as "(null)").
OptionsOutcome parseOptions(int argc, char* argv[], RunState& state);
