/*
 * Checks the bytes of outgoing requests and the verdict on incoming replies, without opening a
 * port. Builder output is compared with the stored constant frames and with bytes written out by
 * hand, so an error shared by builder and constant still shows. For replies, buildReply makes a
 * valid packet, a test may damage it, Reply lays it out as a receive buffer, and isBinCmdOK judges
 * it while its printed report is captured and compared in full.
 */
#include "link/frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies into a vector so that EXPECT_EQ compares contents rather than pointers and prints the
// bytes on a mismatch.
Bytes bytesOf(const uint8_t* data, int length) { return Bytes(data, data + length); }

TEST(DoChecksum, SumsModulo256) {
  const uint8_t reboot[] = {0x03, 0x00, 0x01, 0x04, 0x88};
  EXPECT_EQ(doChecksum(reboot, 5), 0x90);
  EXPECT_EQ(doChecksum(reboot, 0), 0);
  const std::vector<uint8_t> ones(300, 0xFF);  // 300 * 255 = 76500 = 0x12AD4
  EXPECT_EQ(doChecksum(ones.data(), 300), 0xD4);
}

TEST(Requests, ConstantFramesCarryTheirChecksums) {
  struct {
    uint8_t opcode;
    const uint8_t* frame;
  } constants[] = {
      {OP_MICRO_UPDATE_START, kFrameMicroUpdateStart},
      {OP_JUMP_TO_APP, kFrameJumpToApp},
      {OP_DF_PAGE_SIZE, kFrameDfPageSize},
      {OP_REBOOT, kFrameReboot},
      {OP_UPDATE_COMPLETE, kFrameUpdateComplete},
      {OP_DF_STATUS, kFrameDfStatus},
  };
  for (const auto& c : constants) {
    uint8_t built[8];
    // A request without parameters takes 8 bytes: 0x02, the length byte, four fixed bytes, the
    // opcode and the checksum.
    ASSERT_EQ(buildRequest(built, c.opcode, nullptr, 0), 8);
    EXPECT_EQ(bytesOf(built, 8), bytesOf(c.frame, 8)) << int(c.opcode);
  }
  // The length byte 0x05 counts the bytes from 0x03 through the opcode, and the checksum sums the
  // same range: 0x03 + 0x00 + 0x01 + 0x04 + 0x88 = 0x90.
  EXPECT_EQ(bytesOf(kFrameReboot, 8), (Bytes{0x02, 0x05, 0x03, 0x00, 0x01, 0x04, 0x88, 0x90}));
  EXPECT_EQ(bytesOf(kFrameDfStatus, 8), (Bytes{0x02, 0x05, 0x03, 0x00, 0x01, 0x04, 0xE1, 0xE9}));
}

TEST(Requests, MarkerFramesAreExact) {
  uint8_t frame[kMaxRequestBytes];
  // The length byte is 15: four fixed bytes, the opcode, 4 bytes of address, 2 of count and 4 of
  // data. The leading 0x02, the length byte itself and the checksum bring the frame to 18.
  ASSERT_EQ(buildDfWrite(frame, 0, reinterpret_cast<const uint8_t*>("PROD"), 4), 18);
  EXPECT_EQ(bytesOf(frame, 18), (Bytes{0x02, 0x0F, 0x03, 0x00, 0x01, 0x04, 0x81, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x04, 0x50, 0x52, 0x4F, 0x44, 0xC2}));
  ASSERT_EQ(buildDfWrite(frame, 0, reinterpret_cast<const uint8_t*>("BETA"), 4), 18);
  EXPECT_EQ(bytesOf(frame, 18), (Bytes{0x02, 0x0F, 0x03, 0x00, 0x01, 0x04, 0x81, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x04, 0x42, 0x45, 0x54, 0x41, 0xA9}));
}

TEST(Requests, ParametersAreBigEndianAndCountsAreCut) {
  uint8_t image[128];
  for (int i = 0; i < 128; ++i) image[i] = static_cast<uint8_t>(i);
  uint8_t frame[kMaxRequestBytes];
  ASSERT_EQ(buildMicroData(frame, 300, image), kMicroDataFrameBytes);
  // 4 fixed bytes, the opcode, 2 bytes of index and 128 of data make 135. The index 300 is 0x012C
  // and goes out high byte first.
  EXPECT_EQ(frame[1], 135);
  EXPECT_EQ(frame[6], OP_MICRO_DATA);
  EXPECT_EQ(frame[7], 0x01);
  EXPECT_EQ(frame[8], 0x2C);
  EXPECT_EQ(0, std::memcmp(frame + 9, image, 128));
  EXPECT_EQ(frame[137], doChecksum(frame + 2, 135));

  // The count of 200 goes out as 0x0087, which is 135. The returned frame length is 14 either way,
  // so a caller gets no sign of the cut and has to keep its own chunks within 135.
  ASSERT_EQ(buildDfRead(frame, 0x12345678, 200), 14);
  EXPECT_EQ(bytesOf(frame, 14), (Bytes{0x02, 0x0B, 0x03, 0x00, 0x01, 0x04, 0x82, 0x12, 0x34, 0x56,
                                       0x78, 0x00, 0x87, doChecksum(frame + 2, 11)}));

  std::vector<uint8_t> data(200, 0xAB);
  ASSERT_EQ(buildDfWrite(frame, 0x00318000, data.data(), 200), 14 + 135) << "cut to 135";
  // The length byte follows the cut count, 11 + 135 = 146, and not the 200 bytes offered; the
  // checksum then lands at index 148.
  EXPECT_EQ(frame[1], 146);
  EXPECT_EQ(frame[12], 135);
  EXPECT_EQ(frame[148], doChecksum(frame + 2, 146));

  ASSERT_EQ(buildBufferWrite(frame, 2, 132, data.data(), 132), 142);
  EXPECT_EQ(frame[6], OP_DF_BUFFER2_WRITE);
  EXPECT_EQ(frame[7], 0x00);
  EXPECT_EQ(frame[8], 0x84);
  // Zero data bytes still give a complete frame: the 8 bytes of a bare request plus the 2-byte
  // offset.
  ASSERT_EQ(buildBufferWrite(frame, 1, 0, data.data(), 0), 10);
  EXPECT_EQ(frame[6], OP_DF_BUFFER1_WRITE);

  ASSERT_EQ(buildBufferToPage(frame, 1, 0x1FFF), 10);
  EXPECT_EQ(bytesOf(frame, 10), (Bytes{0x02, 0x07, 0x03, 0x00, 0x01, 0x04, 0x08, 0x1F, 0xFF,
                                       doChecksum(frame + 2, 7)}));
}

// Reply buffer as the link layer leaves it: '#' prefill, received bytes, 0x00.
struct Reply {
  uint8_t bytes[600];
  int32_t length = 0;
  // At most 599 received bytes fit, as the terminator needs one more. A 7-byte reply ends with a 0
  // at index 7; an empty one has a 0 at index 0 and '#' from 1 to 7, which cannot pass for an
  // envelope.
  explicit Reply(const Bytes& received) {
    std::memset(bytes, 0, sizeof bytes);
    std::memset(bytes, '#', 8);
    if (!received.empty()) std::memcpy(bytes, received.data(), received.size());
    bytes[received.size()] = 0;
    length = static_cast<int32_t>(received.size());
  }
};

// Gives the shortest reply, 7 bytes: 0x02, the length 0x04, 0x03, 0x00, the address byte, the
// status and the checksum. The address byte is a parameter so that a test can steer the checksum.
Bytes ack(uint8_t status, uint8_t addressByte = 0x01) {
  uint8_t out[16];
  const int n = buildReply(out, status, nullptr, 0, addressByte);
  return bytesOf(out, n);
}

TEST(IsBinCmdOK, JudgesRepliesInOrderLengthEnvelopeStatusChecksum) {
  const uint8_t* request = kFrameReboot;
  Bytes badSum = ack(STATUS_OK, 0xC4);  // checksum 0xC8: upper-case digits
  badSum[6] ^= 0x01;
  Bytes busyBadSum = ack(STATUS_BUSY);
  busyBadSum[6] ^= 0x55;
  Bytes wrongEnvelope = ack(STATUS_OK);
  // The checksum is not adjusted, so this reply is wrong in two ways; the message expected for it
  // shows that the envelope is judged before the checksum.
  wrongEnvelope[3] = 0x01;

  const struct {
    const char* name;
    Bytes reply;
    int32_t expected;
    const char* description;
    int good;
    const char* message;
  } cases[] = {
      {"good ack, expected 7", ack(STATUS_OK, 0x9C), 7, "x", 1, nullptr},
      {"good ack, unchecked", ack(STATUS_OK), 0, "x", 1, nullptr},
      {"length", ack(STATUS_OK), 10, "reading FLASH", 0,
       "Unexpected length of answer when reading FLASH : expectedLength=10, receivedLength=7"},
      {"refusal wrong length reports length", ack(STATUS_BUSY), 8, "x", 0,
       "Unexpected length of answer when x : expectedLength=8, receivedLength=7"},
      {"busy", ack(STATUS_BUSY), 7, "writting FLASH", 0,
       "Command refused (reason=BUSY) when writting FLASH"},
      {"refusal checksum not examined", busyBadSum, 7, "x", 0,
       "Command refused (reason=BUSY) when x"},
      {"status 0", ack(0), 0, "x", 0, "Command refused (reason=do NOT know) when x"},
      {"status 9", ack(9), 0, "x", 0, "Command refused (reason=do NOT know) when x"},
      {"checksum", badSum, 7, "x", 0,
       "Received packet with a checksum error (rx=C9, calc=C8) when x"},
      {"envelope", wrongEnvelope, 7, "x", 0, "Non-PKT42 response when x"},
      {"no description", Bytes{}, 7, nullptr, 0,
       "Unexpected length of answer when ever : expectedLength=7, receivedLength=0"},
      {"empty reply, unchecked length", Bytes{}, 0, nullptr, 0, "Non-PKT42 response when ever"},
  };
  for (const auto& c : cases) {
    Reply reply(c.reply);
    int good = -1;
    const std::string out = captureStdout([&] {
      good = isBinCmdOK(request, 8, reply.bytes, reply.length, c.expected, c.description, 1);
    });
    EXPECT_EQ(good, c.good) << c.name;
    if (c.good) {
      EXPECT_EQ(out, "") << c.name;
      continue;
    }
    std::string dump;
    for (uint8_t b : c.reply) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02X ", b);
      dump += hex;
    }
    EXPECT_EQ(out, std::string("***ERROR: ") + c.message +
                       "\nCommand = 02 05 03 00 01 04 88 90 \n\nResponse= " + dump + "\n\n")
        << c.name;
    // With the report flag off the verdict is the same and nothing is printed.
    EXPECT_EQ(captureStdout([&] {
                EXPECT_EQ(
                    isBinCmdOK(request, 8, reply.bytes, reply.length, c.expected, c.description, 0),
                    0);
              }),
              "")
        << c.name;
  }
}

TEST(IsBinCmdOK, ReadRepliesCarryDataAndChecksum) {
  uint8_t payload[1 + 4] = {0x00, 'P', 'R', 'O', 'D'};
  uint8_t out[32];
  // The 5 payload bytes start at index 6, where a bare acknowledgement has its checksum. The
  // leading 0x00 comes first, so the data begins at index 7 and the checksum moves to index 11.
  const int n = buildReply(out, STATUS_OK, payload, 5);
  ASSERT_EQ(n, 4 + 8);
  Reply reply(bytesOf(out, n));
  EXPECT_EQ(isBinCmdOK(kFrameReboot, 8, reply.bytes, reply.length, reply.length, "r", 1), 1);
  EXPECT_EQ(reply.bytes[7], 'P');
}

TEST(StatusReason, NamesEveryStatus) {
  EXPECT_STREQ(statusReason(STATUS_CHECKSUM), "CHECKSUM");
  EXPECT_STREQ(statusReason(STATUS_UNKNOWN_COMMAND), "UNKNOWN command");
  EXPECT_STREQ(statusReason(STATUS_BAD_PARAMETERS), "BAD PARAMETERS");
  EXPECT_STREQ(statusReason(STATUS_ABORTED), "ABORTED");
  EXPECT_STREQ(statusReason(STATUS_BUSY), "BUSY");
  EXPECT_STREQ(statusReason(STATUS_HARDWARE), "HARDWARE");
  EXPECT_STREQ(statusReason(STATUS_ILLEGAL_REQUEST), "ILLEGAL REQUEST");
  // Success has no refusal reason, so it gets the same text as an unassigned value such as 255.
  EXPECT_STREQ(statusReason(STATUS_OK), "do NOT know");
  EXPECT_STREQ(statusReason(255), "do NOT know");
}

}  // namespace
