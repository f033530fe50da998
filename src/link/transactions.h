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

// Reads a binary reply. Contract:
//  - the read ends at once when the bytes received so far are one whole
//    reply frame by its own length byte (isWholeReplyFrame in
//    protocol/frames.h), however far below `limit` that is: a board that
//    refuses sends 7 bytes however many were asked for, and waiting out the
//    read time-out for more would only cost 3 s;
//  - anything else is read exactly as listenToPort reads it, until `limit`
//    or until the line stays quiet for the read time-out: a frame cut
//    short, bytes that cannot begin a reply, and a reply longer than its
//    length byte says (when its extra bytes have come by the time its last
//    frame byte is read; later ones are left for the next read or drain);
//  - stores 0x00 right after the bytes and returns their count, 0..limit (a
//    failed read counts 0). `buffer` holds at least limit + 1 bytes.
int32_t listenForReply(uint8_t* buffer, int32_t limit);

// One exchange: fills reply[0..7] with '#', writes the request, pauses 5 ms
// and reads up to *replyLength bytes, storing the received count back. The
// answer to a binary request (one that begins with STX, as no console
// command does) is read with listenForReply, and so ends once it is a whole
// frame; any other answer is read with listenToPort. Returns 0 when the
// request was written (whatever came back), else sendString's error with
// *replyLength untouched and nothing read.
ResultCode sendCmd(const uint8_t* request, int32_t requestLength, uint8_t* reply,
                   int32_t* replyLength);

// sendCmd for a console command: its answer is always read with
// listenToPort, whatever the command's first byte, so that a text line is
// never cut short by the binary frame rule.
ResultCode sendTextCmd(const uint8_t* request, int32_t requestLength, uint8_t* reply,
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

// How long the line must stay quiet before the bytes "already arriving" are
// taken to be all: long enough for a USB serial adapter whose latency timer
// holds a part-filled packet for 16 ms (the FTDI default), short beside the
// read time-out. Capped at the read time-out when a test shortens that.
constexpr int kArrivingQuietMs = 20;

// One console exchange (">CCC:...", letters CCC) that ends when its answer is
// in instead of waiting out the read time-out: fills reply[0..7] with '#',
// discards what has already come in (at most 4096 bytes; it cannot answer a
// command not yet sent), writes the request, pauses 5 ms, then reads up to
// *replyLength bytes and stores the count back (reply[count] is 0). The
// answer is complete at the "\r\n" that ends a line beginning "<CCC:" (CCC
// upper-cased); with `takeFollowingLines`, bytes that keep coming after it
// with gaps shorter than kArrivingQuietMs (more lines of the answer) are read
// too. A reply in any other form, or a request without three letters, is
// read as sendCmd reads it: until the limit, or until the line stays quiet
// for the read time-out. Returns sendCmd's results (0 when written, whatever came back;
// else kErrWrite with *replyLength untouched). `reply` holds at least
// max(8, *replyLength + 1) bytes.
ResultCode sendConsoleCmd(const uint8_t* request, int32_t requestLength, uint8_t* reply,
                          int32_t* replyLength, bool takeFollowingLines);

// After a console exchange that failed: reads and discards what the board is
// still sending, until the line stays quiet for kArrivingQuietMs. A board
// that never falls silent cannot hold the tool: at most 4096 bytes are
// taken.
void drainArriving();

// drainArriving until the line stays quiet for `quietMs`: for what a run cut
// short a moment ago may still have on its way (its last request crossing a
// slow line to the board, the board's answer to it), before a run that
// takes its work up sends anything (-R).
void drainArrivingFor(int quietMs);
