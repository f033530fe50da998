// DataFlash writes and reads end to end: boardctl against boardsim.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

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
      {"400", 0x400, 1000, "-1", 1000},      // 8 blocks, the last one padded
      {"318000", 0x318000, 264, "-1", 264},  // file ends on a block boundary
      {"5", 5, 5000, "100", 1056},           // length rounded up to one page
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

// A saved DataFlash written back covers the marker with the marker itself:
// the write goes, the marker stays, and -k reads the marker back once, after
// the last write over it.
TEST_F(BoardTest, SavedDataFlashWrittenBackOverTheMarkerKeepsIt) {
  const struct {
    std::vector<std::string> options;
    const char* address;
    uint32_t addressValue;
    const char* heldMarker;     // the file's first bytes
    const char* marker;         // what DataFlash 0 holds afterwards
    const char* imageVerified;  // -k's line for the file; null without -k
  } cases[] = {
      {{"-k"}, "0", 0, "PROD", "PROD", "DataFlash verified: 1056 bytes at 0x00000000"},
      {{"-k", "-b"}, "0", 0, "BETA", "BETA", "DataFlash verified: 1056 bytes at 0x00000000"},
      {{"-k"}, "2", 2, "OD", "PROD", "DataFlash verified: 1056 bytes at 0x00000002"},
      {{}, "1", 1, "ROD", "PROD", nullptr},
  };
  const std::string markerVerified = "DataFlash verified: 4 bytes at 0x00000000";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + std::string(" ") + c.heldMarker);
    startBoard();
    Bytes saved = patternBytes(1000, 12);
    std::copy_n(c.heldMarker, std::strlen(c.heldMarker), saved.begin());
    std::vector<std::string> args = {"-n"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    for (const char* arg : {"-w", c.address, "-1"}) args.push_back(arg);
    args.push_back(writeFile("saved.bin", saved));
    const ProcessResult w = boardctl(args);
    EXPECT_EQ(w.exitStatus, 0) << w.out;
    EXPECT_EQ(sim_->readDataFlash(c.addressValue, saved.size()), saved);
    const std::string marker = c.marker;
    EXPECT_EQ(sim_->readDataFlash(0, 4), Bytes(marker.begin(), marker.end()));
    if (c.imageVerified == nullptr) {
      EXPECT_EQ(w.out.find("verified"), std::string::npos) << w.out;
      continue;
    }
    const size_t image = w.out.find(c.imageVerified);
    const size_t first = w.out.find(markerVerified);
    ASSERT_NE(image, std::string::npos) << w.out;
    EXPECT_TRUE(first != std::string::npos && image < first) << w.out;
    EXPECT_EQ(first, w.out.rfind(markerVerified)) << w.out;
  }
}

// The image of an update that restores DataFlash 0 keeps the marker too,
// and the marker's read-back follows the image's.
TEST_F(BoardTest, UpdateImageOverTheMarkerHoldingItIsReadBackAfterTheImage) {
  startBoard();
  Bytes saved = patternBytes(500, 13);
  std::copy_n("PROD", 4, saved.begin());
  const std::string image = writeFile("saved.bin", saved);
  const std::string other = writeFile("other.bin", patternBytes(200, 14));
  const std::string fw = writeFile("fw.bin", patternBytes(300, 15));
  const ProcessResult u =
      boardctl({"-n", "-k", "-uA", fw, "0", "-1", image, "318000", "-1", other});
  EXPECT_EQ(u.exitStatus, 0) << u.out;
  EXPECT_EQ(sim_->readDataFlash(0, saved.size()), saved);
  const size_t imageVerified = u.out.find("DataFlash verified: 528 bytes at 0x00000000");
  const size_t markerVerified = u.out.find("DataFlash verified: 4 bytes at 0x00000000");
  const size_t otherVerified = u.out.find("DataFlash verified: 264 bytes at 0x00318000");
  ASSERT_NE(imageVerified, std::string::npos) << u.out;
  ASSERT_NE(otherVerified, std::string::npos) << u.out;
  EXPECT_TRUE(imageVerified < markerVerified && markerVerified < otherVerified) << u.out;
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
