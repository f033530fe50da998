// The script interpreter: one script line or -q command at a time. Lines set
// FPGA and I2C registers on the board, wait, send raw console commands or
// switch single-stepping; FPGA writes and comments can also be written out
// as a C function for firmware builds (see script_runner.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/report.h"

constexpr int kTokenSlots = 10;
constexpr int kTokenBytes = 256;        // at most 255 characters and the terminator
constexpr int kScriptLineChars = 1023;  // the longest line a script or -q may hold

// Where executeCmd writes the C code of FPGA writes and comments: `code`
// while runScript writes a code file, null (no code) otherwise. A failed
// write shows in the stream's error indicator (std::ferror), which runScript
// checks; the stream stays the caller's to close.
void setCodeOutput(std::FILE* code);
// The stream set by setCodeOutput; null when none is set.
std::FILE* codeOutput();

// Runs one line. Returns 0 for a line that did something, 1 for one with
// nothing to report (STEP, comments, empty lines), kErrGeneric for a line
// that does not parse (nothing printed, nothing sent), kErrWrite when a
// command cannot be written, and for a register write or a ">" console
// command that the board does not carry out: kErrRead when nothing came
// back, kErrHardware for a refusal ("<CCC:ER...") or a reply that does not
// answer the command, each with an "***ERROR" line (and what the board is
// still sending drained, so a late answer cannot shift the next line's).
// Never changes `line`.
//
// A line does not parse when it is longer than kScriptLineChars, or when
// its keyword is unknown; a STEP, SET or WAIT line also when it holds a
// token of more than 255 characters, more or fewer operands than its
// keyword takes, an operand that is no whole number of its field (see
// readScriptNumber), a target other than FPGA or I2C, an FPGA other than
// SX35 or 2VP2, or (STEP) a word other than ON or OFF. Keywords, targets,
// FPGA names and ON/OFF are matched without regard to letter case.
ResultCode executeCmd(const char* line);

// Why executeCmd would not take `line` apart, in words (`FPGA register
// "0x10000" is out of its field (0 to 0xFFFF)`, `unknown command "SE"`,
// `missing argument (WAIT <milliseconds>)`, ...); empty when it parses.
// Nothing is printed, sent or changed but the token table.
std::string scriptLineRefusal(const char* line);

// True when executeCmd would take `line` apart. When it would not, the
// reason goes to standard error: "boardctl: script line \"<line>\": <why>";
// the caller prints the report line. Nothing is sent or changed but the
// token table, so a line can be checked before the port is opened.
bool scriptLineParses(const char* line);

// What a script number stands for, and so the values it may take.
enum ScriptNumber {
  SCRIPT_NUMBER_UNDEFINED = -1,
  SCRIPT_NUMBER_FPGA = 0,  // FPGA register or value: 0..0xFFFF (4 hex digits of ">DSS")
  SCRIPT_NUMBER_I2C,       // I2C device, register or value: 0..0xFF (2 hex digits of ">DII")
  SCRIPT_NUMBER_WAIT,      // milliseconds of a WAIT: 0..kMaxSleepMs
};

// Reads `text` whole as a number of kind `kind`: 1 to 8 decimal digits, or
// 1 to 8 hexadecimal digits (either case) after "0x", "0X" or "x". Returns
// true and sets *value when the text is exactly such a number within the
// kind's range; false (value untouched) for anything else: an empty text, a
// sign, blanks, any other character, a ninth digit, or a value out of range.
bool readScriptNumber(const char* text, ScriptNumber kind, uint32_t* value);

// Splits `line` on blanks and tabs into `table` (10 tokens of at most 255
// characters; the rest is dropped). Returns 0.
int tokenizeCmd(const char* line, char table[kTokenSlots][kTokenBytes]);

// Removes trailing blanks, tabs, carriage returns and line feeds in place.
void strtrim(char* text);

// 0 when the texts are equal without regard to letter case, else non-zero.
int striCmp(const char* a, const char* b);

// Writes the C line of a script comment (`text`: what follows "--") to
// `code`: "// " and the text, then "\r\n". A comment can never reach the
// code after it: control characters but tabs become blanks (a lone carriage
// return ends a C line), and a comment that would end in a backslash (or
// its trigraph "??/"), which would join the next line to the comment, is
// closed with " //". Returns false when the write failed.
bool writeCodeComment(std::FILE* code, const char* text);
