/*
 * Packs requests and replies into byte buffers supplied by the caller and takes such frames apart
 * again. The builders for single opcodes lay out big-endian parameters in a local array and hand
 * it to buildRequest, which adds the envelope and the checksum; buildReply does so for the other
 * direction. On the receiving side isWholeReplyFrame looks at extent alone, while judgeReply
 * decides what the reply is worth.
 */
#include "protocol/frames.h"

#include <cstring>

#include "text/big_endian.h"

// The 32-bit sum may wrap without harm, since 256 divides 2^32. The body 03 00 01 04 88 of a
// reboot gives 0x90.
uint8_t doChecksum(const uint8_t* data, uint32_t count) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) sum += data[i];
  return static_cast<uint8_t>(sum & 0xFFu);
}

int buildRequest(uint8_t* frame, uint8_t opcode, const uint8_t* params, int paramCount) {
  const int len = 5 + paramCount;  // header, opcode, parameters
  frame[0] = STX;
  frame[1] = static_cast<uint8_t>(len);
  std::memcpy(frame + 2, kRequestHeader, sizeof kRequestHeader);
  frame[6] = opcode;
  // memmove lets the parameters already lie inside the frame buffer, though not in its first seven
  // bytes, which are overwritten by now.
  if (paramCount > 0) std::memmove(frame + 7, params, static_cast<size_t>(paramCount));
  // LEN counts from offset 2: six parameters give LEN 11, the checksum at offset 13 and 14 bytes
  // in all.
  frame[2 + len] = doChecksum(frame + 2, static_cast<uint32_t>(len));
  return len + 3;
}

int buildMicroData(uint8_t* frame, uint16_t packet, const uint8_t* data) {
  uint8_t params[2 + kMicroPacketBytes];
  putBigEndian16(params, packet);
  std::memcpy(params + 2, data, kMicroPacketBytes);
  return buildRequest(frame, OP_MICRO_DATA, params, sizeof params);
}

int buildDfWrite(uint8_t* frame, uint32_t address, const uint8_t* data, uint16_t count) {
  // Cut before the count is stored and the data copied, so that the two agree and params cannot
  // overflow: a count of 200 is sent as 135.
  if (count > kDfMaxCount) count = kDfMaxCount;
  uint8_t params[6 + kDfMaxCount];
  putBigEndian32(params, address);
  putBigEndian16(params + 4, count);
  if (count > 0) std::memcpy(params + 6, data, count);
  return buildRequest(frame, OP_DF_WRITE, params, 6 + count);
}

int buildDfRead(uint8_t* frame, uint32_t address, uint16_t count) {
  if (count > kDfMaxCount) count = kDfMaxCount;
  uint8_t params[6];
  putBigEndian32(params, address);
  putBigEndian16(params + 4, count);
  return buildRequest(frame, OP_DF_READ, params, sizeof params);
}

int buildBufferWrite(uint8_t* frame, int bufferNumber, uint16_t offset, const uint8_t* data,
                     uint16_t count) {
  if (count > kDfBufferMaxCount) count = kDfBufferMaxCount;
  uint8_t params[2 + kDfBufferMaxCount];
  putBigEndian16(params, offset);
  if (count > 0) std::memcpy(params + 2, data, count);
  // Any number other than 2 selects buffer 1. The parameters hold no count, so the data length
  // shows only in LEN, which is 7 + count.
  const uint8_t opcode = bufferNumber == 2 ? OP_DF_BUFFER2_WRITE : OP_DF_BUFFER1_WRITE;
  return buildRequest(frame, opcode, params, 2 + count);
}

int buildBufferToPage(uint8_t* frame, int bufferNumber, uint16_t page) {
  uint8_t params[2];
  putBigEndian16(params, page);
  const uint8_t opcode = bufferNumber == 2 ? OP_DF_BUFFER2_TO_PAGE : OP_DF_BUFFER1_TO_PAGE;
  return buildRequest(frame, opcode, params, sizeof params);
}

int buildReply(uint8_t* out, uint8_t status, const uint8_t* payload, int payloadCount,
               uint8_t addressByte) {
  // Without a payload LEN is 4; STATUS_OK and the default address byte then give the
  // acknowledgement 02 04 03 00 01 01 05.
  const int len = 4 + payloadCount;
  out[0] = STX;
  out[1] = static_cast<uint8_t>(len);
  out[2] = 0x03;
  out[3] = 0x00;
  out[4] = addressByte;
  out[5] = status;
  if (payloadCount > 0) std::memmove(out + 6, payload, static_cast<size_t>(payloadCount));
  out[2 + len] = doChecksum(out + 2, static_cast<uint32_t>(len));
  return len + 3;
}

bool isWholeReplyFrame(const uint8_t* bytes, int32_t count) {
  constexpr int32_t kSmallestReplyBody = 4;  // 03 00, address byte, status
  // count is tested first, so that bytes[3] is not read from a shorter buffer.
  if (count < 4 || bytes[0] != STX || bytes[2] != 0x03 || bytes[3] != 0x00) return false;
  const int32_t len = bytes[1];
  return len >= kSmallestReplyBody && count == len + 3;
}

namespace {

struct StatusReason {
  uint8_t status;
  const char* word;
};

constexpr StatusReason kStatusReasons[] = {
    {STATUS_CHECKSUM, "CHECKSUM"},
    {STATUS_UNKNOWN_COMMAND, "UNKNOWN command"},
    {STATUS_BAD_PARAMETERS, "BAD PARAMETERS"},
    {STATUS_ABORTED, "ABORTED"},
    {STATUS_BUSY, "BUSY"},
    {STATUS_HARDWARE, "HARDWARE"},
    {STATUS_ILLEGAL_REQUEST, "ILLEGAL REQUEST"},
};

}  // namespace

const char* statusReason(uint8_t status) {
  for (const StatusReason& entry : kStatusReasons) {
    if (entry.status == status) return entry.word;
  }
  return "do NOT know";
}

ReplyJudgement judgeReply(const uint8_t* reply, int32_t receivedLength, int32_t expectedLength) {
  ReplyJudgement judgement;
  // kAsReceived (-1) has no special meaning here and would come out as a wrong length; the
  // received length has to be passed in its place.
  if (expectedLength != 0 && expectedLength != receivedLength) {
    judgement.verdict = REPLY_WRONG_LENGTH;
  } else if (reply[0] != STX || reply[2] != 0x03 || reply[3] != 0x00) {
    judgement.verdict = REPLY_NOT_A_FRAME;
  } else if (reply[5] != STATUS_OK) {
    judgement.verdict = REPLY_REFUSED;
    judgement.status = reply[5];
  } else {
    const uint8_t len = reply[1];
    judgement.calculatedChecksum = doChecksum(reply + 2, len);
    judgement.receivedChecksum = reply[2 + len];
    if (judgement.calculatedChecksum != judgement.receivedChecksum) {
      judgement.verdict = REPLY_BAD_CHECKSUM;
    }
  }
  return judgement;
}

uint16_t microDataPacket(const uint8_t* frame) { return bigEndian16(frame + kRequestParamsAt); }

DfRequestFields dfRequestFields(const uint8_t* frame) {
  // The bytes 00 00 01 00 00 04 from offset 7 yield address 0x100 and count 4.
  return {bigEndian32(frame + kRequestParamsAt), bigEndian16(frame + kRequestParamsAt + 4)};
}

uint16_t bufferRequestField(const uint8_t* frame) { return bigEndian16(frame + kRequestParamsAt); }
