// The board's ASCII console exchange: a command such as ">DII:48:0180\n\r"
// goes out, the reply is read and checked against the command.
//
// Reply check: positions 1 to 3 of the reply must hold the command's three
// letters (upper-cased); a command whose first letter is W must also be
// acknowledged with "OK" at positions 5 and 6.
#pragma once

#include <cstdint>

#include "base/report.h"

// Sends `length` bytes of `command` (line end included) and checks the reply
// (read limit 255). Returns 0, kErrWrite when the command cannot be written,
// kErrRead when nothing came back, kErrHardware when the reply fails the
// check. verbosity 0: silent; 1: check diagnostics; 2 or more: also echoes
// "CMD: ..." and "ANS: ...". `context` (may be null) follows diagnostics.
ResultCode sendAsciiCmd(const char* command, int32_t length, const char* context, int verbosity);

// The three letters of a command (positions 1 to 3 of ">CCC..."), upper-cased,
// that a reply to it repeats at its own positions 1 to 3; 0 where a short
// command of `length` bytes ends before them.
struct CommandLetters {
  char at[3];
};
CommandLetters commandLetters(const char* command, int32_t length);

// True when `reply` (at least 4 defined bytes) repeats `letters` at positions
// 1 to 3 as they stand. A command too short to hold three letters names no
// command, so no reply answers it.
bool replyNamesCommand(const CommandLetters& letters, const uint8_t* reply);

// Not called by any run mode: offered for tests and engineering tools.
// Sends every command line of a command file (">..." lines, "@delay=N"
// pauses, anything else ignored) and stops at the first failing command.
// Returns the last command's result, kErrOpen when the file cannot be opened,
// or kErrGeneric when the file holds no command.
ResultCode readAndSendCommandFile(const char* path);
