// The run sequence of one boardctl process: banner, options, port, optional
// reboot into the loader, the mode's operations in a fixed order, the report
// line, the completion notice, the close and the exit status.
#pragma once

#include "cli/options.h"
#include "base/report.h"

// Runs the whole command line and returns the process exit status source:
// the run's last result code (the shell keeps its low eight bits), 1 for a
// bad option, 0 for -v, -1 when the port cannot be opened.
int runBoardctl(int argc, char* argv[]);

// Runs the operations of `state.mode` on the open port and returns the last
// result. Every step runs whatever the previous one returned.
ResultCode runMode(const RunState& state);
