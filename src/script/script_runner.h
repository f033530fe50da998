// Runs a script file line by line against the board, with optional
// single-stepping and optional C code output (-o).
#pragma once

#include "base/report.h"

// Checks, without contacting the board, what runScript needs: the script can
// be opened (else kErrGeneric, printed by nobody) and, with -o, the code file
// can be created (created empty; else "Couldn't open script code output
// file" and kErrGeneric).
ResultCode checkScriptInputs(const char* path);

// Runs every line of `path`; a failing line is reported with its number and
// the script goes on. Returns 0 when every line succeeded, else the first
// failing line's result (kErrGeneric for a line that does not parse, kErrRead
// or kErrHardware for a write the board did not carry out, ...), or
// kErrGeneric when the script or the code output file cannot be opened.
ResultCode runScript(const char* path);
