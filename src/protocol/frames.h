// Binary command frames of the board's controller: the checksum, the
// request builders, the reply builder the board uses and the reply parser the
// tool uses. The frame layout and the opcodes are in protocol/requests.h.
// Everything here works on byte buffers: no port, no printing, no globals.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/requests.h"

// Requests without parameters, ready to send.
constexpr uint8_t kFrameMicroUpdateStart[8] = {0x02, 0x05, 0x03, 0x00, 0x01, 0x04, 0x01, 0x09};
constexpr uint8_t kFrameJumpToApp[8] = {0x02, 0x05, 0x03, 0x00, 0x01, 0x04, 0x0B, 0x13};
constexpr uint8_t kFrameDfPageSize[8] = {0x02, 0x05, 0x03, 0x00, 0x01, 0x04, 0x84, 0x8C};
constexpr uint8_t kFrameReboot[8] = {0x02, 0x05, 0x03, 0x00, 0x01, 0x04, 0x88, 0x90};
constexpr uint8_t kFrameUpdateComplete[8] = {0x02, 0x05, 0x03, 0x00, 0x01, 0x04, 0x8A, 0x92};
constexpr uint8_t kFrameDfStatus[8] = {0x02, 0x05, 0x03, 0x00, 0x01, 0x04, 0xE1, 0xE9};

// 8-bit additive checksum: the sum of `count` bytes modulo 256 (0 for none).
uint8_t doChecksum(const uint8_t* data, uint32_t count);

// Builds a request with `paramCount` parameter bytes into `frame` (which holds
// paramCount + 8 bytes) and returns the frame length, paramCount + 8.
int buildRequest(uint8_t* frame, uint8_t opcode, const uint8_t* params, int paramCount);

// OP_MICRO_DATA for `packet` with 128 image bytes: 138 bytes.
int buildMicroData(uint8_t* frame, uint16_t packet, const uint8_t* data);

// OP_DF_WRITE of `count` bytes (cut to 135) at `address`: 14 + count bytes.
int buildDfWrite(uint8_t* frame, uint32_t address, const uint8_t* data, uint16_t count);

// OP_DF_READ of `count` bytes (cut to 135) at `address`: 14 bytes.
int buildDfRead(uint8_t* frame, uint32_t address, uint16_t count);

// A request's parameters, read where the builders above put them (after
// STX, LEN, the header and the opcode), for the wire trace and the board.
// `frame` holds the whole request: its length is the caller's to check.
constexpr int kRequestParamsAt = 7;
struct DfRequestFields {
  uint32_t address;
  uint16_t count;
};
uint16_t microDataPacket(const uint8_t* frame);         // OP_MICRO_DATA: the packet number
DfRequestFields dfRequestFields(const uint8_t* frame);  // OP_DF_WRITE, OP_DF_READ
uint16_t bufferRequestField(const uint8_t* frame);      // a buffer write's offset, a page's number

// OP_DF_BUFFER1/2_WRITE (bufferNumber 1 or 2) of `count` bytes (cut to 132) at
// byte `offset` of the buffer: 10 + count bytes.
int buildBufferWrite(uint8_t* frame, int bufferNumber, uint16_t offset, const uint8_t* data,
                     uint16_t count);

// OP_DF_BUFFER1/2_TO_PAGE (bufferNumber 1 or 2) for main-memory `page`: 10 bytes.
int buildBufferToPage(uint8_t* frame, int bufferNumber, uint16_t page);

// A reply as the board builds it: 02 LEN 03 00 `addressByte` `status`
// payload... checksum. `out` holds payloadCount + 7 bytes; returns that length.
int buildReply(uint8_t* out, uint8_t status, const uint8_t* payload, int payloadCount,
               uint8_t addressByte = 0x01);

// Whether `count` bytes are exactly one whole reply frame by its own length
// byte, so that a reader waiting for more can stop:
//  - bytes[0] is STX, bytes[2..3] are the body header 03 00;
//  - LEN (bytes[1]) is at least 4, a reply's smallest body (03 00, the
//    address byte, the status);
//  - count is 3 + LEN: no byte missing, and none past the checksum.
// The status and the checksum are not looked at: a refusal or a damaged
// reply is whole too, and what it is worth is judgeReply's to say, which
// reads nothing past offset 2 + LEN. Anything else (too few bytes, more
// bytes than LEN accounts for, bytes that cannot begin a reply, a count
// below 0) is not whole. `bytes` is read only as far as count.
bool isWholeReplyFrame(const uint8_t* bytes, int32_t count);

// Reason word of a refusal status: "CHECKSUM", "BUSY", ... "do NOT know".
const char* statusReason(uint8_t status);

// What a reply says, judged in this order: its length (when an exact one is
// expected), the frame envelope, the status byte, the checksum.
enum ReplyVerdict : uint8_t {
  REPLY_GOOD,
  REPLY_WRONG_LENGTH,  // receivedLength differs from the expected length
  REPLY_NOT_A_FRAME,   // no STX, or not the 03 00 body header
  REPLY_REFUSED,       // a status other than STATUS_OK (its checksum is not examined)
  REPLY_BAD_CHECKSUM,  // STATUS_OK with a checksum that does not match the body
};

struct ReplyJudgement {
  ReplyVerdict verdict = REPLY_GOOD;
  uint8_t status = 0;              // the status byte, for REPLY_REFUSED
  uint8_t receivedChecksum = 0;    // for REPLY_BAD_CHECKSUM
  uint8_t calculatedChecksum = 0;  // for REPLY_BAD_CHECKSUM
};

// Judges the reply in `reply`, of which receivedLength bytes arrived.
// expectedLength 0 turns the length check off. `reply` must span at least
// 258 bytes: offset 2 + LEN is read whatever was received (the link layer
// leaves '#' and zero bytes there).
ReplyJudgement judgeReply(const uint8_t* reply, int32_t receivedLength, int32_t expectedLength);
