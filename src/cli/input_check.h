// The checks a run makes before it opens the port: everything its mode needs
// that does not need the board. A refused input must never cost the board a
// reboot, a marker write or a jump.
#pragma once

#include "base/report.h"
#include "cli/options.h"

// Checks the inputs of `state.mode` in the order the run would use them: an
// argument the option loop could not take whole (its line), a run without a
// mode (kErrNotSupported), the DataFlash source files (their lengths, whether
// they open, their sizes for -1, that each write stays inside DataFlash and
// that no two images of one run overlap, nor one cover the build marker at
// DataFlash 0 with bytes other than the marker's; each source is left open in
// `state.sources` for the run), the firmware file (loaded and checked,
// quietly on success; the run sends that image), the read's range and
// target file, the script and the -o file. Stops at the first failure, with
// the lines the run itself would print for it or one "***ERROR" line that
// names the input and why, and returns its result. 0 when the run may go
// on. Sends nothing.
ResultCode checkRunInputs(RunState& state);
