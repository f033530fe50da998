// The simulator answers the binary requests of the frame catalogue byte for
// byte, refuses bad ones with the right status, and finds its way back to
// the next request through garbage.
#include <sys/stat.h>

#include "link/reply_check.h"
#include "sim_test_util.h"

namespace {

// One row of a table test: the exact bytes sent and the exact bytes that must come back. Replies
// share one layout: STX, LEN, LEN bytes, then their sum modulo 256. For the page size,
// 03+00+01+01+00+04+20 gives 0x29, and LEN 7 makes 7+3 = 10 bytes.
struct CatalogueCase {
  const char* what;
  Bytes request;
  Bytes reply;
};

// The rows share one board, so moving one can break another. Buffer 1 gets three bytes and is
// copied to page 2, which starts at 2 * 1056 = 2112; the fourth byte read there is still 0xFF.
// Buffer 2 is written at 0x041E = 1054, so its two bytes fill 1054 and 1055, the end of a page.
// Page 0x1FFF is 8191, the last of 8192, hence the read at 8192 * 1056 - 2.
TEST(SimCatalogue, AnswersEachRequestByteForByte) {
  auto sim = startSim();
  ToolPort port(sim->devicePath());
  ASSERT_TRUE(port.isOpen()) << std::strerror(port.openError());

  // In order: later rows read back what earlier rows wrote.
  const CatalogueCase cases[] = {
      {"page size",
       Bytes(kFrameDfPageSize, kFrameDfPageSize + 8),
       {0x02, 0x07, 0x03, 0x00, 0x01, 0x01, 0x00, 0x04, 0x20, 0x29}},
      {"status byte",
       Bytes(kFrameDfStatus, kFrameDfStatus + 8),
       {0x02, 0x05, 0x03, 0x00, 0x01, 0x01, 0xBC, 0xC1}},
      {"PROD marker write",
       {0x02, 0x0F, 0x03, 0x00, 0x01, 0x04, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x50, 0x52,
        0x4F, 0x44, 0xC2},
       ackReply()},
      {"read back the marker",
       dfReadFrame(0, 4),
       {0x02, 0x09, 0x03, 0x00, 0x01, 0x01, 0x00, 0x50, 0x52, 0x4F, 0x44, 0x3A}},
      {"buffer 1 write", requestFrame(OP_DF_BUFFER1_WRITE, {0x00, 0x00, 0xAA, 0xBB, 0xCC}),
       ackReply()},
      {"buffer 1 to page 2", requestFrame(OP_DF_BUFFER1_TO_PAGE, {0x00, 0x02}), ackReply()},
      {"read page 2",
       dfReadFrame(2 * 1056, 4),
       {0x02, 0x09, 0x03, 0x00, 0x01, 0x01, 0x00, 0xAA, 0xBB, 0xCC, 0xFF, 0x35}},
      {"buffer 2 write at its end", requestFrame(OP_DF_BUFFER2_WRITE, {0x04, 0x1E, 0x11, 0x22}),
       ackReply()},
      {"buffer 2 to the last page", requestFrame(OP_DF_BUFFER2_TO_PAGE, {0x1F, 0xFF}), ackReply()},
      {"read the last two bytes",
       dfReadFrame(8650752 - 2, 2),
       {0x02, 0x07, 0x03, 0x00, 0x01, 0x01, 0x00, 0x11, 0x22, 0x38}},
      {"micro data packet", microDataFrame(0, 0x5A), ackReply()},
  };
  for (const CatalogueCase& c : cases) {
    EXPECT_EQ(port.exchange(c.request, c.reply.size(), 300), c.reply) << c.what;
  }
  // Each reply was read to its length: a longer one would have shown up in
  // the next row, the last one here.
  EXPECT_TRUE(port.receive(1, 100).empty());
}

TEST(SimCatalogue, ReadReplyCarriesCountPlusEightBytes) {
  auto sim = startSim();
  Bytes data(135);
  // Since 7 is odd, the 135 values all differ modulo 256, so a shifted or repeated byte in the
  // reply cannot go unnoticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(sim->writeDataFlash(0x12345, data));
  ToolPort port(sim->devicePath());
  // Asks for 144 bytes where 143 are due, so that a surplus byte would fail the size check below.
  const Bytes reply = port.exchange(dfReadFrame(0x12345, 135), 144, 100);
  // This must stop the test on failure: the next check forms iterators up to offset 142, which a
  // shorter reply does not have.
  ASSERT_EQ(reply.size(), 143u);
  // Seven bytes precede the data and one checksum follows it: 7 + 135 + 1 = 143.
  EXPECT_EQ(Bytes(reply.begin() + 7, reply.begin() + 142), data);
  EXPECT_EQ(isBinCmdOK(dfReadFrame(0x12345, 135).data(), 14, reply.data(), 143, 143, "reading", 0),
            1);
}

TEST(SimCatalogue, RequestsWithoutReplyAreCarriedOutSilently) {
  TempDir dir;
  SimOptions options;
  options.imagePath = dir.path("image.bin");
  options.awayMs = 100;
  auto sim = startSim(options);
  ToolPort port(sim->devicePath());

  port.send(microDataFrame(7, 0x11));  // belongs to an earlier transfer
  EXPECT_EQ(port.receive(7), ackReply());
  // The start request has no reply of its own. Were it acknowledged, the later receives would each
  // take the ack before theirs and one would be left over for the final silence check.
  port.send(Bytes(kFrameMicroUpdateStart, kFrameMicroUpdateStart + 8));
  port.send(microDataFrame(0, 0xA0));
  EXPECT_EQ(port.receive(7), ackReply());
  port.send(microDataFrame(1, 0xA1));
  EXPECT_EQ(port.receive(7), ackReply());
  port.send(Bytes(kFrameJumpToApp, kFrameJumpToApp + 8));
  port.send(Bytes(kFrameUpdateComplete, kFrameUpdateComplete + 8));
  // Three data packets, the start, the jump and the completion make six. The last two send nothing
  // back, so without this wait the checks below could run before the board has handled them.
  ASSERT_TRUE(sim->waitForRequests(6, 1000));
  EXPECT_TRUE(port.receive(1, 100).empty());

  // Packets 0 and 1 carry 128 bytes each. Packet 7, sent before the start, must be gone: had it
  // been kept, the image would reach to 8 * 128 = 1024 bytes instead of 256.
  Bytes expected(128, 0xA0);
  expected.insert(expected.end(), 128, 0xA1);
  EXPECT_EQ(sim->image(), expected);
  EXPECT_EQ(readText(options.imagePath), std::string(expected.begin(), expected.end()));
  const BoardRecord seen = sim->record();
  EXPECT_EQ(seen.microStarts, 1u);
  EXPECT_EQ(seen.jumps, 1u);
  EXPECT_EQ(seen.completes, 1u);
}

// A request the board must refuse, with the status byte its refusal has to carry.
struct RefusalCase {
  const char* what;
  Bytes request;
  uint8_t status;
};

// Works on a copy and alters the last byte alone. XOR with a nonzero value always changes it, so
// the frame keeps its length and contents but can no longer pass the checksum.
Bytes withWrongChecksum(Bytes frame) {
  frame.back() = static_cast<uint8_t>(frame.back() ^ 0x5A);
  return frame;
}

// A DataFlash write whose count field says 5 but which carries 4 bytes.
Bytes inconsistentWrite() {
  // The first four parameter bytes are the address 0x1000, the next two the count. The refusal
  // test reads that address back to see that nothing was stored.
  return requestFrame(OP_DF_WRITE, {0x00, 0x00, 0x10, 0x00, 0x00, 0x05, 1, 2, 3, 4});
}

TEST(SimCatalogue, RefusesBadRequestsWithTheirStatus) {
  auto sim = startSim();
  ToolPort port(sim->devicePath());
  // Count and data agree here, both 136, so it is the size that gets refused and not a mismatch
  // between them.
  const Bytes tooLongWrite = requestFrame(OP_DF_WRITE, [] {
    Bytes params = {0x00, 0x00, 0x10, 0x00, 0x00, 136};
    params.insert(params.end(), 136, 0x77);
    return params;
  }());
  // Several rows sit just past a limit. The read at 8650752 - 4 of 5 bytes ends one byte too far;
  // buffer offset 0x041A = 1050 plus 7 bytes is 1057, one over 1056; page 0x2000 = 8192 follows
  // the last page, 8191. The read at 0xFFFFFFFF catches a range check done in 32 bits, where
  // adding 1 wraps round to 0.
  const RefusalCase cases[] = {
      {"bad checksum", withWrongChecksum(dfWriteFrame(0x1000, {1, 2, 3})), STATUS_CHECKSUM},
      {"unknown opcode", requestFrame(0x55), STATUS_UNKNOWN_COMMAND},
      {"read of 136 bytes", requestFrame(OP_DF_READ, {0, 0, 0, 0, 0, 136}), STATUS_BAD_PARAMETERS},
      {"read past the end", dfReadFrame(8650752 - 4, 5), STATUS_BAD_PARAMETERS},
      {"read at a huge address", dfReadFrame(0xFFFFFFFF, 1), STATUS_BAD_PARAMETERS},
      {"write past the end", dfWriteFrame(8650752 - 1, {1, 2}), STATUS_BAD_PARAMETERS},
      {"write with LEN not matching count", inconsistentWrite(), STATUS_BAD_PARAMETERS},
      {"write of 136 bytes", tooLongWrite, STATUS_BAD_PARAMETERS},
      {"buffer write past the buffer",
       requestFrame(OP_DF_BUFFER1_WRITE, {0x04, 0x1A, 1, 2, 3, 4, 5, 6, 7}), STATUS_BAD_PARAMETERS},
      {"buffer to page 8192", requestFrame(OP_DF_BUFFER2_TO_PAGE, {0x20, 0x00}),
       STATUS_BAD_PARAMETERS},
      {"short micro packet", requestFrame(OP_MICRO_DATA, Bytes(129, 0)), STATUS_BAD_PARAMETERS},
      {"page size with a parameter", requestFrame(OP_DF_PAGE_SIZE, {0}), STATUS_BAD_PARAMETERS},
      {"reboot with a parameter", requestFrame(OP_REBOOT, {0}), STATUS_BAD_PARAMETERS},
  };
  for (const RefusalCase& c : cases) {
    EXPECT_EQ(port.exchange(c.request, 7, 300), refusalReply(c.status)) << c.what;
  }
  EXPECT_TRUE(port.receive(1, 100).empty());
  // Nothing refused was carried out.
  EXPECT_EQ(sim->readDataFlash(0x1000, 8), Bytes(8, 0xFF));
  // The refused two-byte write began on this last valid byte, so a write that stored what fits
  // before refusing would show here.
  EXPECT_EQ(sim->readDataFlash(8650752 - 1, 1), Bytes(1, 0xFF));
  EXPECT_FALSE(sim->isAway());
  const BoardRecord seen = sim->record();
  EXPECT_EQ(seen.checksumErrors, 1u);
  // Thirteen rows, less the bad checksum and the unknown opcode. Adding a row to the table means
  // adjusting this count.
  EXPECT_EQ(seen.badParameters, 11u);
  EXPECT_TRUE(sim->state().microPackets.empty());
  EXPECT_EQ(seen.reboots, 0u);
}

// The loader's flash takes 1919 packets, numbered 0 to 1918: a tool that
// sends more is refused as a real loader refuses it.
TEST(SimCatalogue, RefusesPacketNumbersPastTheLoadersFlash) {
  auto sim = startSim();
  ToolPort port(sim->devicePath());
  struct Case {
    uint16_t packet;
    Bytes reply;
  };
  // The first two rows are the lowest and highest packet numbers accepted; the third is the first
  // one refused.
  const Case cases[] = {{0, ackReply()},
                        {kMaxMicroPackets - 1, ackReply()},
                        {kMaxMicroPackets, refusalReply(STATUS_BAD_PARAMETERS)},
                        {2047, refusalReply(STATUS_BAD_PARAMETERS)},
                        {0xFFFF, refusalReply(STATUS_BAD_PARAMETERS)}};
  for (const Case& c : cases) {
    EXPECT_EQ(port.exchange(microDataFrame(c.packet, 0x77), 7, 300), c.reply) << c.packet;
  }
  EXPECT_TRUE(port.receive(1, 100).empty());
  const BoardState held = sim->state();
  // Stops the test when nothing is held, because rbegin() of an empty container must not be
  // dereferenced.
  ASSERT_EQ(held.microPackets.size(), 2u);
  EXPECT_EQ(held.microPackets.rbegin()->first, kMaxMicroPackets - 1);
  // Two packets are held, yet the image spans everything up to the highest number: 1919 * 128 =
  // 245632 bytes.
  EXPECT_EQ(sim->image().size(), size_t{kMaxMicroPackets} * kMicroPacketBytes);
  // The order list also records the numbers that were refused, unlike the held packets above.
  EXPECT_EQ(sim->record().microPacketOrder,
            (std::vector<uint16_t>{0, kMaxMicroPackets - 1, kMaxMicroPackets, 2047, 0xFFFF}));
}

// Bytes placed directly in front of a good request, which must still be answered.
struct GarbageCase {
  const char* what;
  Bytes garbage;
};

TEST(SimCatalogue, FindsTheNextRequestAfterGarbage) {
  auto sim = startSim();
  ToolPort port(sim->devicePath());
  const Bytes pageSize(kFrameDfPageSize, kFrameDfPageSize + 8);
  const Bytes pageSizeReply = {0x02, 0x07, 0x03, 0x00, 0x01, 0x01, 0x00, 0x04, 0x20, 0x29};
  // Several rows look like the start of a frame. After a lone STX the line carries 02 02 05 03 and
  // so on: the second 02 stands where a length would be, yet it is the real start. Having rejected
  // a false start, the board must look again at the bytes behind it and not discard them.
  const GarbageCase cases[] = {
      {"text", textBytes("hello board")},
      {"a lone STX", {0x02}},
      {"STX with a length too small", {0x02, 0x03}},
      {"STX, length and a wrong header", {0x02, 0x05, 0x03, 0x01}},
      {"STX right before a frame", {0x02, 0x02}},
      {"high bytes", {0xFF, 0xFE, 0x80}},
      {"bare line ends", textBytes("\r\n\n\r")},
      {"a console line cut by binary", {'>', 'D', 'S', 0x00}},
  };
  for (const GarbageCase& c : cases) {
    Bytes sent = c.garbage;
    // Garbage and request leave in one send, so no pause on the line helps the board to tell them
    // apart.
    sent.insert(sent.end(), pageSize.begin(), pageSize.end());
    EXPECT_EQ(port.exchange(sent, pageSizeReply.size(), 300), pageSizeReply) << c.what;
  }
  EXPECT_TRUE(port.receive(1, 100).empty());
  // One request per row: garbage must not be counted as a request.
  EXPECT_EQ(sim->record().requests, std::size(cases));
}

TEST(SimCatalogue, DropsAFrameThatStopsComingAfterAGap) {
  SimOptions options;
  options.frameGapMs = 50;
  auto sim = startSim(options);
  ToolPort port(sim->devicePath());
  const Bytes write = dfWriteFrame(0x2000, {1, 2, 3, 4});
  // Half of the 18-byte frame: it breaks off inside the address, with the count and the data still
  // to come.
  port.send(Bytes(write.begin(), write.begin() + 9));
  // Three times the 50 ms gap allowed inside a frame, so the partial frame has expired before the
  // next one is sent.
  usleep(150 * 1000);
  // Without the drop, these bytes would complete the old frame instead.
  EXPECT_EQ(port.exchange(dfWriteFrame(0x3000, {9}), 8, 100), ackReply());
  EXPECT_EQ(sim->readDataFlash(0x2000, 1), Bytes(1, 0xFF));
  EXPECT_EQ(sim->readDataFlash(0x3000, 1), Bytes(1, 9));
  EXPECT_EQ(sim->record().droppedPartials, 1u);
}

TEST(SimCatalogue, AnswersRequestsSentBackToBackInOrder) {
  auto sim = startSim();
  ToolPort port(sim->devicePath());
  Bytes burst;
  for (uint16_t packet = 0; packet < 20; ++packet) {
    const Bytes frame = microDataFrame(packet, static_cast<uint8_t>(packet));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  port.send(burst);
  const Bytes ack = ackReply();
  Bytes expected;
  for (int i = 0; i < 20; ++i) expected.insert(expected.end(), ack.begin(), ack.end());
  // Asks for 141 bytes where 20 acks of 7 make 140, so one reply too many would show.
  EXPECT_EQ(port.receive(expected.size() + 1, 100), expected);
  // The acks are all alike and cannot tell which packets were taken; twenty distinct numbers held
  // shows that none was lost or merged.
  EXPECT_EQ(sim->state().microPackets.size(), 20u);
}

}  // namespace
