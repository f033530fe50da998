// Link transactions: one request written, one reply read, with the fixed
// pacing of the board's loader (10 ms after the write, 5 ms more before the
// read). Binary frames and ASCII console commands both travel through here.
#pragma once

#include <cstdint>

#include "base/report.h"

// Size of a reply buffer that serves every exchange of the tool: the largest
// read limit (512) plus the terminating zero the read appends. Binary replies
// also need 258 bytes (the validator may look at offset 2 + LEN).
constexpr int kReplyBufferSize = 513;

// Writes the whole frame. 0, or kErrWrite when the write failed or fell short
// (a negative length writes nothing and is always kErrWrite).
ResultCode sendString(const uint8_t* frame, int32_t length);

// Reads up to `limit` bytes (one read with the port's time-out), stores 0x00
// right after them and returns their count, 0..limit (a failed read counts 0).
// `buffer` holds at least limit + 1 bytes.
int32_t listenToPort(uint8_t* buffer, int32_t limit);

// One exchange: fills reply[0..7] with '#', writes the request, pauses 5 ms
// and reads up to *replyLength bytes, storing the received count back.
// Returns 0 when the request was written (whatever came back), else
// sendString's error with *replyLength untouched and nothing read.
ResultCode sendCmd(const uint8_t* request, int32_t requestLength, uint8_t* reply,
                   int32_t* replyLength);

// One binary exchange validated with isBinCmdOK (every failure printed with
// both dumps). expectedLength 0 accepts any length and reads up to 512 bytes.
// Returns 0, kErrWrite, or kErrHardware for a bad reply. verbosity > 1 dumps
// good exchanges too.
ResultCode sendBinCmd(const uint8_t* request, int32_t requestLength, int32_t expectedLength,
                      const char* description, int verbosity);

// Reads and discards whatever the board still sends: first up to 10 bytes,
// then up to as many as the previous read brought, until a read brings
// nothing. A board that never falls silent cannot hold the tool: the drain
// stops after 64 reads (at most 640 bytes discarded) all the same.
// `scratch` holds at least 11 bytes.
void drainPort(uint8_t* scratch);
