// The script interpreter: one script line or -q command at a time. Lines set
// FPGA and I2C registers on the board, wait, send raw console commands or
// switch single-stepping; FPGA writes and comments can also be written out
// as a C function for firmware builds (see script_runner.h).
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/report.h"

constexpr int kTokenSlots = 10;
constexpr int kTokenBytes = 256;  // at most 255 characters and the terminator

// The token table of the line being run; cleared before every line.
extern char parsed[kTokenSlots][kTokenBytes];
// Reply buffer of the exchanges the interpreter runs through sendCmd.
extern uint8_t myresp[1024];
// The generated-code file while runScript writes one; null otherwise.
extern std::FILE* outputFp;

// Runs one line. Returns 0 for a line that did something, 1 for one with
// nothing to report (STEP, comments, empty lines), kErrGeneric for an unknown
// keyword, kErrWrite when a command cannot be written, and for a register
// write or a ">" console command that the board does not carry out: kErrRead
// when nothing came back, kErrHardware for a refusal ("<CCC:ER...") or a
// reply that does not answer the command, each with an "***ERROR" line (and
// the port drained, so a late answer cannot shift the next line's). Never
// changes `line`; a raw command line longer than a script line (1023
// characters) goes out cut to that length.
ResultCode executeCmd(const char* line);

// Splits `line` on blanks and tabs into `table` (10 tokens of at most 255
// characters; the rest is dropped). Returns 0.
int tokenizeCmd(const char* line, char table[kTokenSlots][kTokenBytes]);

// Removes trailing blanks, tabs, carriage returns and line feeds in place.
void strtrim(char* text);

// 0 when the texts are equal without regard to letter case, else non-zero.
int striCmp(const char* a, const char* b);

// Reads a number: decimal, or hexadecimal after an "x" or "0x" prefix, at
// most `limit` (capped at 8) digits after the prefix.
uint32_t gethexval(const char* text, int limit);
