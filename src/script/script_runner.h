// Runs a script file line by line against the board, with optional
// single-stepping and optional C code output (-o).
#pragma once

#include <cstdio>

#include "base/report.h"

// Checks, without contacting the board, what runScript needs, in this order,
// before anything is created or truncated:
//  - the script can be opened (else kErrGeneric, printed by nobody: the
//    driver reports it);
//  - it is no folder (else "Script <path> is a folder, not a file" and
//    kErrGeneric);
//  - with -o, the code file is not the script itself, under any name (the
//    same device and inode, so also through a symbolic or hard link; else
//    "Script code output file <name> is the script itself" and kErrGeneric);
//  - with -o, the code file can be created (created empty; else "Couldn't
//    open script code output file" and kErrGeneric).
ResultCode checkScriptInputs(const char* path);

// Makes the checks of checkScriptInputs, then runs every line of `path`; a
// failing line is reported with its number and the script goes on. A line of
// more than 1023 characters (blanks and line ends at its end aside), or one
// holding a zero byte, is one line that does not parse. Returns 0 when every
// line succeeded; else the first failing line's result (kErrGeneric for a
// line that does not parse, kErrRead or kErrHardware for a write the board
// did not carry out, ...); kErrGeneric when the checks fail (no line runs).
// Two failures outrank the lines' results, each reported with an "***ERROR"
// line in place of "end of script":
//  - kErrRead when reading the script fails before its end (the lines after
//    are not run);
//  - kErrWrite when writing the code file fails (disk full, file-size
//    limit): its lines still run on the board.
// In both cases a regular code file is removed, so no cut patch_script()
// is left for a firmware build to take.
ResultCode runScript(const char* path);

// runScript on a script already opened as `script` (named `path` in the
// report lines), without the checks; `script` stays open. For tests that
// need a stream whose reads fail.
ResultCode runScriptStream(std::FILE* script, const char* path);
