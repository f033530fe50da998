// Binary command frames of the board's controller.
//
// Request:  STX LEN 03 00 01 04 OPCODE PARAMS... CHECKSUM
// Reply:    STX LEN 03 00 xx STATUS PAYLOAD...   CHECKSUM
// LEN counts the body (offsets 2 .. 1+LEN); the checksum is the 8-bit sum of
// the body and sits at offset 2+LEN. Multi-byte parameters are big-endian.
// Everything here works on byte buffers; no port is involved.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t STX = 0x02;

// Fixed body header of every request (after STX and LEN).
constexpr uint8_t kRequestHeader[4] = {0x03, 0x00, 0x01, 0x04};

// Opcodes of the loader and the application.
constexpr uint8_t OP_MICRO_UPDATE_START = 0x01;  // loader erases its flash; no reply read
constexpr uint8_t OP_DF_BUFFER1_WRITE = 0x06;    // up to 132 bytes into DataFlash buffer 1
constexpr uint8_t OP_DF_BUFFER2_WRITE = 0x07;    // up to 132 bytes into DataFlash buffer 2
constexpr uint8_t OP_DF_BUFFER1_TO_PAGE = 0x08;  // program buffer 1 into a main-memory page
constexpr uint8_t OP_DF_BUFFER2_TO_PAGE = 0x09;  // program buffer 2 into a main-memory page
constexpr uint8_t OP_MICRO_DATA = 0x0A;          // one numbered 128-byte firmware packet
constexpr uint8_t OP_JUMP_TO_APP = 0x0B;         // start the application; no reply read
constexpr uint8_t OP_DF_WRITE = 0x81;            // write up to 135 bytes of DataFlash
constexpr uint8_t OP_DF_READ = 0x82;             // read up to 135 bytes of DataFlash
constexpr uint8_t OP_DF_PAGE_SIZE = 0x84;        // DataFlash page size, 16-bit
constexpr uint8_t OP_REBOOT = 0x88;              // application reboots into the loader
constexpr uint8_t OP_UPDATE_COMPLETE = 0x8A;     // end-of-run notice; no reply read
constexpr uint8_t OP_DF_STATUS = 0xE1;           // DataFlash status byte

// Reply status byte (offset 5).
enum Status : uint8_t {
  STATUS_OK = 1,
  STATUS_CHECKSUM = 2,
  STATUS_UNKNOWN_COMMAND = 3,
  STATUS_BAD_PARAMETERS = 4,
  STATUS_ABORTED = 5,
  STATUS_BUSY = 6,
  STATUS_HARDWARE = 7,
  STATUS_ILLEGAL_REQUEST = 8,
};

constexpr int kMicroPacketBytes = 128;              // image bytes per OP_MICRO_DATA
constexpr int kMicroDataFrameBytes = 138;           // whole OP_MICRO_DATA frame
constexpr int kDfMaxCount = 135;                    // most bytes per OP_DF_WRITE / OP_DF_READ
constexpr int kDfBufferMaxCount = 132;              // most bytes per buffer write
constexpr int kMaxRequestBytes = 14 + kDfMaxCount;  // largest request: a full OP_DF_WRITE
constexpr int kAckBytes = 7;                        // plain acknowledgement
constexpr int kReplyOverhead = 8;                   // OP_DF_READ reply = count + 8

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

// Reason word of a refusal status: "CHECKSUM", "BUSY", ... "do NOT know".
const char* statusReason(uint8_t status);

// Judges a reply. Returns 1 when good, 0 when bad. On a bad reply with
// `report` nonzero prints "***ERROR: <message>\n" and dumps the request
// (requestLength bytes) and the reply (receivedLength bytes). `reply` must
// span at least 258 bytes: offset 2 + LEN is read whatever was received.
// expectedLength 0 turns the length check off. description null reads "ever".
int isBinCmdOK(const uint8_t* request, int32_t requestLength, const uint8_t* reply,
               int32_t receivedLength, int32_t expectedLength, const char* description,
               uint8_t report);
