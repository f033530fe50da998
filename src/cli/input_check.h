// The checks a run makes before it opens the port: everything its mode needs
// that does not need the board. A refused input must never cost the board a
// reboot, a marker write or a jump.
#pragma once

#include "base/report.h"
#include "cli/options.h"

// Checks the inputs of `state.mode` in the order the run would use them: the
// DataFlash source files (their lengths, whether they open, their sizes for
// -1), the firmware file (loaded and checked, quietly on success), the read's
// target file, the script and the -o file. Stops at the first failure, with
// the lines the run itself would print for it, and returns its result (an
// illegal hex digit in the firmware ends the process as in the run). 0 when
// the run may go on. Sends nothing.
ResultCode checkRunInputs(const RunState& state);
