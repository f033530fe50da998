/*
 * Tests the judgement of replies on two levels. isBinCmdOK gets the expected length, the
 * description and the report flag from its caller, whereas isReplyOK takes a catalogue entry from
 * requestInfo and lets it settle those points. Both are fed packets from buildReply, intact or
 * damaged by flipping bits, laid out in a Reply buffer. Standard output is captured around the
 * calls, so the tests pin down both the verdict and whether, and in which words, it is reported.
 */
#include "link/reply_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/frames.h"
#include "support/capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The result owns its bytes, so a test can alter it or reuse the source buffer afterwards.
Bytes bytesOf(const uint8_t* data, int length) { return Bytes(data, data + length); }

// Reply buffer as the link layer leaves it: '#' prefill, received bytes, 0x00.
struct Reply {
  uint8_t bytes[600];
  int32_t length = 0;
  explicit Reply(const Bytes& received) {
    std::memset(bytes, 0, sizeof bytes);
    // The prefill comes before the copy, so '#' remains only in those of the first 8 places that
    // neither a received byte nor the terminator takes.
    std::memset(bytes, '#', 8);
    if (!received.empty()) std::memcpy(bytes, received.data(), received.size());
    bytes[received.size()] = 0;
    length = static_cast<int32_t>(received.size());
  }
};

Bytes ack(uint8_t status, uint8_t addressByte = 0x01) {
  uint8_t out[16];
  const int n = buildReply(out, status, nullptr, 0, addressByte);
  return bytesOf(out, n);
}

TEST(IsBinCmdOK, JudgesRepliesInOrderLengthEnvelopeStatusChecksum) {
  const uint8_t* request = kFrameReboot;
  Bytes badSum = ack(STATUS_OK, 0xC4);  // checksum 0xC8: upper-case digits
  // 0x03 + 0x00 + 0xC4 + 0x01 gives 0xC8, and flipping the lowest bit turns it into 0xC9. The
  // report must show both values.
  badSum[6] ^= 0x01;
  Bytes busyBadSum = ack(STATUS_BUSY);
  // Damages the checksum of a refusal as well. The expected message still names BUSY, so the
  // status is judged first.
  busyBadSum[6] ^= 0x55;
  Bytes wrongEnvelope = ack(STATUS_OK);
  wrongEnvelope[3] = 0x01;

  const struct {
    const char* name;
    Bytes reply;
    // The total reply length demanded, where 0 switches the length check off. The envelope is
    // still examined then, so an empty reply fails even with 0.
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
    // Rows with a good verdict have a null message, so the loop must move on before the message is
    // joined to a string.
    if (c.good) {
      EXPECT_EQ(out, "") << c.name;
      continue;
    }
    std::string dump;
    for (uint8_t b : c.reply) {
      // Room for two hex digits, the space and the terminating null.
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
  const int n = buildReply(out, STATUS_OK, payload, 5);
  ASSERT_EQ(n, 4 + 8);
  Reply reply(bytesOf(out, n));
  EXPECT_EQ(isBinCmdOK(kFrameReboot, 8, reply.bytes, reply.length, reply.length, "r", 1), 1);
  EXPECT_EQ(reply.bytes[7], 'P');
}

// The catalogue decides who prints: a DataFlash write never (the file write
// reports its own give-up), a firmware packet only on its final attempt, a
// read always, dumping the request only up to the count field.
TEST(IsReplyOK, CatalogueDecidesLengthDumpAndReport) {
  uint8_t request[kMaxRequestBytes];
  const std::vector<uint8_t> data(135, 0x11);
  // 14 bytes of framing and parameters plus 135 of data make 149, more than the report is expected
  // to dump.
  const int writeLength = buildDfWrite(request, 0x1000, data.data(), 135);
  Reply busy(ack(STATUS_BUSY));

  EXPECT_EQ(
      captureStdout([&] {
        EXPECT_EQ(
            isReplyOK(requestInfo(OP_DF_WRITE), request, writeLength, busy.bytes, busy.length), 0);
      }),
      "");
  for (bool finalAttempt : {false, true}) {
    const std::string out = captureStdout([&] {
      // The request is still the DataFlash write, as its opcode 0x81 in the dump shows, but the
      // entry passed is the one for OP_MICRO_DATA. The wording and the dump of only 8 bytes
      // therefore follow the entry, not the frame.
      EXPECT_EQ(isReplyOK(requestInfo(OP_MICRO_DATA), request, writeLength, busy.bytes, busy.length,
                          finalAttempt),
                0);
    });
    EXPECT_EQ(out.empty(), !finalAttempt);
    if (finalAttempt) {
      EXPECT_EQ(out,
                "***ERROR: Command refused (reason=BUSY) when sending flash data for micro\n"
                "Command = 02 92 03 00 01 04 81 00 \n\nResponse= 02 04 03 00 01 06 0A \n\n");
    }
  }

  // A read answered with a well-formed reply shorter than asked for passes
  // the check: the length is judged as received, the caller counts the data.
  const uint8_t payload[1 + 4] = {0x00, 1, 2, 3, 4};
  uint8_t out[32];
  // buildReply fills out while the arguments are evaluated, before bytesOf copies from it. The
  // reply has 4 data bytes and 12 bytes in all, where a full answer to the 135 asked for would
  // have 143.
  Reply shortRead(bytesOf(out, buildReply(out, STATUS_OK, payload, 5)));
  const int readLength = buildDfRead(request, 0, 135);
  EXPECT_EQ(
      isReplyOK(requestInfo(OP_DF_READ), request, readLength, shortRead.bytes, shortRead.length),
      1);
  // Inverts the checksum, 0x0F to 0xF0, so the same short reply now fails. That shows it passed
  // above on a checksum that was really examined.
  shortRead.bytes[shortRead.length - 1] ^= 0xFF;
  const std::string report = captureStdout([&] {
    EXPECT_EQ(
        isReplyOK(requestInfo(OP_DF_READ), request, readLength, shortRead.bytes, shortRead.length),
        0);
  });
  EXPECT_NE(
      report.find("when reading FLASH\nCommand = 02 0B 03 00 01 04 82 00 00 00 00 00 87 11 \n"),
      std::string::npos)
      << report;
}

}  // namespace
