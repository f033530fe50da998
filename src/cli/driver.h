// The run sequence of one boardctl process: banner, options, port, optional
// reboot into the loader, the mode's operations in a fixed order, the report
// line, the completion notice, the close and the exit status.
#pragma once

#include "base/report.h"
#include "cli/options.h"
#include "report/run_account.h"

// Runs the whole command line and returns the process exit status source:
// the run's result code (the shell keeps its low eight bits), 1 for a bad
// option, 0 for -v, -1 when the port cannot be opened. Inputs the mode needs
// are checked before the port is opened (checkRunInputs); a refused input
// ends the run with its result and the report line, and nothing is sent.
int runBoardctl(int argc, char* argv[]);

// Runs the operations of `state.mode` on the open port, each a step of
// `account`. Every step runs whatever the previous one returned; the result
// is the account's: the first failing step's (the marker included), else the
// last step's.
ResultCode runMode(const RunState& state, RunAccount& account);
