// The controller's ASCII console: lines of the form ">CCC:parameters" ended
// by a carriage return or a line feed. Every line is answered with
//
//   "<" CCC ":" RESULT [":" DETAIL] "\r\n"
//
// where CCC are the command's three letters in upper case and RESULT is "OK"
// when the command was carried out, "ER" when its parameters made no sense
// (or a fault refused it). Commands the board knows:
//
//   >DSS:F:RRRRVVVV  write FPGA F's register RRRR with VVVV (hex); the reply
//                    is always 12 bytes: "<DSS:OK:0F\r\n" (F in two digits)
//   >DII:DD:RRVV     write register RR of I2C device DD with VV (hex)
//   >DSR:F:RRRR      read FPGA F's register back: "<DSR:OK:VVVV\r\n"
//   >DIR:DD:RR       read an I2C register back: "<DIR:OK:VV\r\n"
//
// Any other command is acknowledged "<CCC:OK\r\n" and recorded. Parameters
// are read leniently: fields may be split by ':', ',', blanks or tabs, and
// a run of digits without a split gives its last four (DSS) or two (DII)
// digits to the value and the rest to the register.
#pragma once

#include <string>

#include "board_state.h"
#include "request_kind.h"

// What becomes of a console command.
enum ConsoleFate {
  CONSOLE_CARRY_OUT,  // carried out: "OK", or "ER" when its parameters make no sense
  CONSOLE_REFUSE,     // not carried out, answered "ER"
  CONSOLE_IGNORE,     // not carried out; the answer is built as if it were, but not sent
};

struct ConsoleResult {
  RequestKind kind = KIND_CONSOLE;
  std::string reply;    // the whole answer, line end included
  std::string meaning;  // what the line asked for, for the trace
};

// The kind of a console line (its line end already removed): KIND_FPGA for
// "DSS", KIND_I2C for "DII", else KIND_CONSOLE. Letters in any case.
RequestKind consoleKind(const std::string& line);

// Builds the answer to `line` (its line end already removed) and, for
// CONSOLE_CARRY_OUT only, carries it out on the registers of `state`.
ConsoleResult runConsoleLine(const std::string& line, ConsoleFate fate, BoardState* state);
