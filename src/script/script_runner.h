// Runs a script file line by line against the board, with optional
// single-stepping and optional C code output (-o).
#pragma once

#include "base/report.h"

// Runs every line of `path`. Returns 0 once the whole file ran (failed lines
// are reported and skipped), or kErrGeneric when the script or the code
// output file cannot be opened.
ResultCode runScript(const char* path);
