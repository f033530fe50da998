/*
 * Holds the frame builders and the reply reader to byte sequences written out by hand. A frame is
 * 02, a length byte LEN, LEN body bytes and a checksum over that body, so it takes LEN + 3 bytes
 * in all. Builders fill a buffer of the caller's and return the frame's length, which the tests
 * check along with the bytes. Several expected frames take their last byte from doChecksum, so
 * they rest on the test that checks it against fixed sums.
 */
#include "protocol/frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the frame into a vector so that EXPECT_EQ compares contents, not pointers, and prints
// both sides when they differ.
Bytes bytesOf(const uint8_t* data, int length) { return Bytes(data, data + length); }

TEST(DoChecksum, SumsModulo256) {
  const uint8_t reboot[] = {0x03, 0x00, 0x01, 0x04, 0x88};
  EXPECT_EQ(doChecksum(reboot, 5), 0x90);
  EXPECT_EQ(doChecksum(reboot, 0), 0);
  // Modulo 256 each 0xFF counts as -1, so 300 of them give -300, which is 212 or 0xD4.
  const std::vector<uint8_t> ones(300, 0xFF);  // 300 * 255 = 76500 = 0x12AD4
  EXPECT_EQ(doChecksum(ones.data(), 300), 0xD4);
}

// Each constant must equal what buildRequest makes from its opcode without parameters. Two are
// also spelled out below, since a mistake shared by builder and constants would pass the
// comparison.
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
    ASSERT_EQ(buildRequest(built, c.opcode, nullptr, 0), 8);
    // The cast makes a failure print the opcode as a number, not as a character.
    EXPECT_EQ(bytesOf(built, 8), bytesOf(c.frame, 8)) << int(c.opcode);
  }
  EXPECT_EQ(bytesOf(kFrameReboot, 8), (Bytes{0x02, 0x05, 0x03, 0x00, 0x01, 0x04, 0x88, 0x90}));
  EXPECT_EQ(bytesOf(kFrameDfStatus, 8), (Bytes{0x02, 0x05, 0x03, 0x00, 0x01, 0x04, 0xE1, 0xE9}));
}

TEST(Requests, MarkerFramesAreExact) {
  uint8_t frame[kMaxRequestBytes];
  // 14 bytes plus 4 of data make 18, and LEN is 18 - 3 = 0x0F. The checksum runs from 03 to the
  // last data byte: 0x1C2, cut to 0xC2.
  ASSERT_EQ(buildDfWrite(frame, 0, reinterpret_cast<const uint8_t*>("PROD"), 4), 18);
  EXPECT_EQ(bytesOf(frame, 18), (Bytes{0x02, 0x0F, 0x03, 0x00, 0x01, 0x04, 0x81, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x04, 0x50, 0x52, 0x4F, 0x44, 0xC2}));
  ASSERT_EQ(buildDfWrite(frame, 0, reinterpret_cast<const uint8_t*>("BETA"), 4), 18);
  EXPECT_EQ(bytesOf(frame, 18), (Bytes{0x02, 0x0F, 0x03, 0x00, 0x01, 0x04, 0x81, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x04, 0x42, 0x45, 0x54, 0x41, 0xA9}));
}

TEST(Requests, ParametersAreBigEndianAndCountsAreCut) {
  uint8_t image[128];
  // Every byte differs from the others, so data copied from or to a shifted place shows up.
  for (int i = 0; i < 128; ++i) image[i] = static_cast<uint8_t>(i);
  uint8_t frame[kMaxRequestBytes];
  // Packet 300 is 0x012C, so byte 7 is 0x01 and byte 8 is 0x2C. LEN 135 is 4 header bytes, the
  // opcode, 2 for the packet number and 128 of image.
  ASSERT_EQ(buildMicroData(frame, 300, image), kMicroDataFrameBytes);
  EXPECT_EQ(frame[1], 135);
  EXPECT_EQ(frame[6], OP_MICRO_DATA);
  EXPECT_EQ(frame[7], 0x01);
  EXPECT_EQ(frame[8], 0x2C);
  EXPECT_EQ(0, std::memcmp(frame + 9, image, 128));
  EXPECT_EQ(frame[137], doChecksum(frame + 2, 135));

  // The count of 200 is cut to 135, the 0x87 in byte 12.
  ASSERT_EQ(buildDfRead(frame, 0x12345678, 200), 14);
  EXPECT_EQ(bytesOf(frame, 14), (Bytes{0x02, 0x0B, 0x03, 0x00, 0x01, 0x04, 0x82, 0x12, 0x34, 0x56,
                                       0x78, 0x00, 0x87, doChecksum(frame + 2, 11)}));

  std::vector<uint8_t> data(200, 0xAB);
  // The cut applies to the data as well as the count byte: LEN is 11 + 135 = 146 and the checksum
  // lands at 148, not after 200 bytes.
  ASSERT_EQ(buildDfWrite(frame, 0x00318000, data.data(), 200), 14 + 135) << "cut to 135";
  EXPECT_EQ(frame[1], 146);
  EXPECT_EQ(frame[12], 135);
  EXPECT_EQ(frame[148], doChecksum(frame + 2, 146));

  // The first number picks the opcode, the second is the offset, here 132 = 0x0084. An empty write
  // is still a full frame of 10 bytes.
  ASSERT_EQ(buildBufferWrite(frame, 2, 132, data.data(), 132), 142);
  EXPECT_EQ(frame[6], OP_DF_BUFFER2_WRITE);
  EXPECT_EQ(frame[7], 0x00);
  EXPECT_EQ(frame[8], 0x84);
  ASSERT_EQ(buildBufferWrite(frame, 1, 0, data.data(), 0), 10);
  EXPECT_EQ(frame[6], OP_DF_BUFFER1_WRITE);

  ASSERT_EQ(buildBufferToPage(frame, 1, 0x1FFF), 10);
  EXPECT_EQ(bytesOf(frame, 10), (Bytes{0x02, 0x07, 0x03, 0x00, 0x01, 0x04, 0x08, 0x1F, 0xFF,
                                       doChecksum(frame + 2, 7)}));
}

TEST(WholeReplyFrame, IsExactlyTheBytesItsLengthByteCounts) {
  Bytes ack(7);
  buildReply(ack.data(), STATUS_OK, nullptr, 0);
  Bytes refusal(7);
  buildReply(refusal.data(), STATUS_HARDWARE, nullptr, 0);
  Bytes badChecksum = ack;
  // Inverts the checksum while keeping the length, as the predicate counts bytes and does not add
  // them up.
  badChecksum[6] ^= 0xFF;
  Bytes data(251, 0x5A);
  data[0] = 0x00;  // a read's unused byte before its data
  Bytes read(140);
  buildReply(read.data(), STATUS_OK, data.data(), 133);
  // The 251 bytes follow 03 00 01 and the status, which fills LEN to 255; with the other three
  // bytes that makes 258.
  Bytes longest(258);  // LEN 255, the most a length byte holds
  buildReply(longest.data(), STATUS_OK, data.data(), 251);
  // The helpers take their vector by value, so the frames they start from stay intact for the
  // other cases.
  const auto cut = [](Bytes b, size_t n) { return Bytes(b.begin(), b.begin() + n); };
  const auto plus = [](Bytes b, uint8_t extra) {
    b.push_back(extra);
    return b;
  };
  const auto with = [](Bytes b, size_t at, uint8_t value) {
    b[at] = value;
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    bool whole;
  };
  // The LEN 3 and LEN 1 cases hold exactly LEN + 3 bytes, so their count is right and only the
  // demand for a status byte refuses them.
  const Case cases[] = {
      {"acknowledgement", ack, true},
      {"refusal", refusal, true},
      {"bad checksum: whole, judged elsewhere", badChecksum, true},
      {"DataFlash read reply", read, true},
      {"LEN 255", longest, true},
      {"nothing", {}, false},
      {"STX alone", cut(ack, 1), false},
      {"STX and LEN", cut(ack, 2), false},
      {"checksum missing", cut(ack, 6), false},
      {"read reply one byte short", cut(read, 139), false},
      {"one byte past the checksum", plus(ack, 0x00), false},
      {"an STX past the checksum", plus(refusal, STX), false},
      {"no STX", with(ack, 0, 0x03), false},
      {"body header not 03 00", with(ack, 2, 0x04), false},
      {"body header not 03 00 (second byte)", with(ack, 3, 0x01), false},
      {"LEN 3 leaves no status byte", {STX, 0x03, 0x03, 0x00, 0x01, 0x04}, false},
      {"LEN 1", {STX, 0x01, 0x03, 0x00}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isWholeReplyFrame(c.bytes.data(), static_cast<int32_t>(c.bytes.size())), c.whole)
        << c.what;
  }
  // The pointer leads to a whole frame, so the count alone must cause the refusal.
  EXPECT_FALSE(isWholeReplyFrame(ack.data(), -1)) << "negative count";
}

TEST(StatusReason, NamesEveryStatus) {
  EXPECT_STREQ(statusReason(STATUS_CHECKSUM), "CHECKSUM");
  EXPECT_STREQ(statusReason(STATUS_UNKNOWN_COMMAND), "UNKNOWN command");
  EXPECT_STREQ(statusReason(STATUS_BAD_PARAMETERS), "BAD PARAMETERS");
  EXPECT_STREQ(statusReason(STATUS_ABORTED), "ABORTED");
  EXPECT_STREQ(statusReason(STATUS_BUSY), "BUSY");
  EXPECT_STREQ(statusReason(STATUS_HARDWARE), "HARDWARE");
  EXPECT_STREQ(statusReason(STATUS_ILLEGAL_REQUEST), "ILLEGAL REQUEST");
  // A status that is no refusal gets the same text as an unassigned one.
  EXPECT_STREQ(statusReason(STATUS_OK), "do NOT know");
  EXPECT_STREQ(statusReason(255), "do NOT know");
}

}  // namespace
