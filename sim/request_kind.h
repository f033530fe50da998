// The kinds of request the simulated board tells apart: one per opcode of the
// controller's request catalogue, one for opcodes it does not know, and three
// for console lines. Fault rules select requests by kind, and the record
// counts them by kind.
#pragma once

#include <cstdint>

enum RequestKind : int {
  KIND_MICRO_START = 0,  // OP_MICRO_UPDATE_START
  KIND_MICRO_DATA,       // OP_MICRO_DATA
  KIND_JUMP,             // OP_JUMP_TO_APP
  KIND_COMPLETE,         // OP_UPDATE_COMPLETE
  KIND_REBOOT,           // OP_REBOOT
  KIND_DF_WRITE,         // OP_DF_WRITE
  KIND_DF_READ,          // OP_DF_READ
  KIND_BUF1_WRITE,       // OP_DF_BUFFER1_WRITE
  KIND_BUF2_WRITE,       // OP_DF_BUFFER2_WRITE
  KIND_BUF1_TO_PAGE,     // OP_DF_BUFFER1_TO_PAGE
  KIND_BUF2_TO_PAGE,     // OP_DF_BUFFER2_TO_PAGE
  KIND_PAGE_SIZE,        // OP_DF_PAGE_SIZE
  KIND_DF_STATUS,        // OP_DF_STATUS
  KIND_UNKNOWN,          // a well-formed frame with an opcode the board does not know
  KIND_FPGA,             // console ">DSS:..." FPGA register write
  KIND_I2C,              // console ">DII:..." I2C register write
  KIND_CONSOLE,          // any other console line
  KIND_COUNT
};

// Name of a kind as the fault grammar, the trace and the summary spell it:
// the request catalogue's name for a binary kind ("micro-data"), else
// "unknown", "fpga", "i2c" or "console-other"; "?" for no kind at all.
const char* requestKindName(RequestKind kind);

// The kind of a binary request with `opcode`; KIND_UNKNOWN for an opcode the
// controller does not know.
RequestKind requestKindOf(uint8_t opcode);
