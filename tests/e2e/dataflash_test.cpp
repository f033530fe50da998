// DataFlash writes and reads end to end: boardctl against boardsim.
#include <gtest/gtest.h>

#include "board_fixture.h"

namespace e2e {
namespace {

TEST_F(BoardTest, WriteThenReadBackRoundTrips) {
  const struct {
    const char* address;
    uint32_t addressValue;
    size_t fileBytes;
    const char* length;
    size_t written;  // bytes of the file that reach DataFlash
  } cases[] = {
      {"0", 0, 1000, "-1", 1000},            // 8 blocks, the last one padded
      {"318000", 0x318000, 264, "-1", 264},  // file ends on a block boundary
      {"1", 1, 5000, "100", 1056},           // length rounded up to one page
      {"7ff000", 0x7FF000, 2112, "2112", 2112},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    startBoard();
    const Bytes data = patternBytes(c.fileBytes, c.fileBytes);
    const std::string in = writeFile("in.bin", data);
    const ProcessResult w = boardctl({"-n", "-w", c.address, c.length, in});
    EXPECT_EQ(w.exitStatus, 0) << w.out;
    const Bytes expected(data.begin(), data.begin() + static_cast<long>(c.written));
    EXPECT_EQ(sim_->readDataFlash(c.addressValue, c.written), expected);

    const std::string out = path("out.bin");
    const ProcessResult r = boardctl({"-n", "-r", c.address, std::to_string(c.written), out});
    EXPECT_EQ(r.exitStatus, 0) << r.out;
    EXPECT_EQ(readFile(out), expected);
  }
}

TEST_F(BoardTest, ShortFileEndsTheWriteAfterOneBlockOfFill) {
  startBoard();
  const Bytes data = patternBytes(264, 9);
  const ProcessResult w = boardctl({"-n", "-w", "2000", "-1", writeFile("a.bin", data)});
  EXPECT_EQ(w.exitStatus, 0);
  sim_->stop();
  const BoardRecord seen = sim_->record();
  ASSERT_EQ(seen.dfWriteLog.size(), 4u);  // marker, two blocks of data, one block of 0xCC
  EXPECT_EQ(seen.dfWriteLog[3], (std::pair<uint32_t, uint16_t>{0x2000 + 264, 132}));
  EXPECT_EQ(sim_->readDataFlash(0x2000 + 264, 132), Bytes(132, 0xCC));
  EXPECT_EQ(sim_->readDataFlash(0x2000 + 396, 4), Bytes(4, 0xFF)) << "rest of the page untouched";
}

// Addresses take the 0x users type; what was written with one form reads
// back with the other.
TEST_F(BoardTest, HexAddressesReadTheSameWithOrWithoutPrefix) {
  startBoard();
  const Bytes data = patternBytes(700, 5);
  EXPECT_EQ(boardctl({"-n", "-w", "0x318000", "-1", writeFile("a.bin", data)}).exitStatus, 0);
  const std::string out = path("back.bin");
  EXPECT_EQ(boardctl({"-n", "-r", "318000", "0x2bc", out}).exitStatus, 0);
  EXPECT_EQ(readFile(out), data);
  EXPECT_EQ(sim_->readDataFlash(0x318000, 700), data);
}

// A refused block goes again with the same bytes to the same address, also
// from a source that cannot seek back (a pipe), the short last block of the
// file included.
TEST_F(BoardTest, BlockRefusedWhileWritingFromAPipeIsResentFromMemory) {
  const Bytes data = patternBytes(1000, 10);
  for (int refusedWrite : {3, 9}) {  // occurrence of OP_DF_WRITE; 1 is the marker, 9 the last block
    SCOPED_TRACE(refusedWrite);
    startBoard({"df-write#" + std::to_string(refusedWrite) + ":refuse=BUSY"});
    const ProcessResult w =
        runProcess({kBoardctl, "-c", sim_->portName(), "-n", "-w", "100", "1000", "/dev/stdin"},
                   std::string(data.begin(), data.end()));
    EXPECT_EQ(w.exitStatus, 0) << w.out;
    const int block = refusedWrite - 1;
    EXPECT_NE(w.out.find("Retrying #" + std::to_string(block) + " (try:1)\r\n"), std::string::npos)
        << w.out;
    sim_->stop();
    std::vector<Bytes> writes;
    for (const Bytes& frame : sim_->record().frames) {
      if (frame.size() > 6 && frame[6] == 0x81) writes.push_back(frame);
    }
    ASSERT_EQ(writes.size(), 1u + 8u + 1u);  // marker, 8 blocks, one of them twice
    const size_t refused = static_cast<size_t>(refusedWrite - 1);
    EXPECT_EQ(writes[refused], writes[refused + 1]) << "same address, same bytes";
    const uint32_t address = 0x100 + 132 * static_cast<uint32_t>(block - 1);
    EXPECT_EQ(writes[refused][9], (address >> 8) & 0xFF);
    EXPECT_EQ(writes[refused][10], address & 0xFF);
    EXPECT_EQ(sim_->readDataFlash(0x100, data.size()), data);
  }
}

TEST_F(BoardTest, ReadThatFailsMidwayKeepsTheBlocksReadBefore) {
  startBoard({"df-read#3x4:refuse=HARDWARE"});
  ASSERT_TRUE(sim_->writeDataFlash(0x40, patternBytes(1000, 11)));
  const std::string out = path("out.bin");
  const ProcessResult r = boardctl({"-n", "-r", "40", "1000", out});
  EXPECT_EQ(r.exitStatus, 12);
  EXPECT_NE(r.out.find("***ERROR: Command refused (reason=HARDWARE) when reading FLASH\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("***ERROR occurred in reading of FLASH but continuing operations\n"),
            std::string::npos);
  const Bytes all = patternBytes(1000, 11);
  EXPECT_EQ(readFile(out), Bytes(all.begin(), all.begin() + 264));
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST_F(BoardTest, WholeFileOfAPipeIsRefusedInsteadOfSendingNothing) {
  startBoard();
  const ProcessResult r = runProcess(
      {kBoardctl, "-c", sim_->portName(), "-n", "-w", "0", "-1", "/dev/stdin"}, "firmware bytes");
  EXPECT_EQ(r.exitStatus, 6);
  EXPECT_NE(r.out.find("***ERROR: Couldn't tell the size of DFlash file: /dev/stdin\r\n"),
            std::string::npos)
      << r.out;
  sim_->stop();
  EXPECT_EQ(sim_->record().requests, 0u) << "refused before the board is touched";
}

}  // namespace
}  // namespace e2e
