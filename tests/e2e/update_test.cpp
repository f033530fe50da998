// Firmware updates end to end: boardctl against boardsim.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "protocol/frames.h"

namespace e2e {
namespace {

// The image the board should hold after an update: the firmware, then 0x55 up to `size`. The
// argument is a copy, so the caller's bytes stay unchanged. A smaller `size` would cut the image,
// so callers pass the packet count times 128.
Bytes withFill(Bytes bytes, size_t size) {
  bytes.resize(size, 0x55);
  return bytes;
}

TEST_F(BoardTest, MicroUpdateFromARawImage) {
  startBoard();
  const Bytes firmware = patternBytes(1000, 1);
  const std::string file = writeFile("fw.bin", firmware);
  const ProcessResult r = boardctl({"-n", "-uM", file});
  const std::string port = sim_->portName();

  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  // 1000 bytes fill 8 packets and one more goes, so the steps are ninths, rounded down: 0, 11, 22
  // and so on to 88. 000% is expected twice, once here and once from p = 0; 100% comes after the
  // loop, with a line end instead of "\r".
  std::string progress = "MICRO update: 000%\r";
  for (int p = 0; p < 9; ++p) {
    char line[32];
    std::snprintf(line, sizeof line, "MICRO update: %03d%%\r", p * 100 / 9);
    progress += line;
  }
  EXPECT_EQ(r.out, kBoardctl + "\nVersion 2.40\r\n\r\nParameters received:-c " + port + " -n -uM " +
                       file + " \r\nOption -uM param " + file + "\nUsing port: " + port +
                       "\nOpening port " + port + ".\r\n === MICRO update ===\nOpening file \"" +
                       file + "\" for MICRO firmware\nMICRO file opened as BINARY\n" + progress +
                       "MICRO update: 100%\n");

  sim_->stop();
  const BoardRecord seen = sim_->record();
  // One packet more than the image needs, the rest of the image filled with 0x55.
  EXPECT_EQ(sim_->state().microPackets.size(), 9u);
  EXPECT_EQ(sim_->image(), withFill(firmware, 9 * 128));
  EXPECT_EQ(seen.microStarts, 1u);
  EXPECT_EQ(seen.jumps, 1u);
  EXPECT_EQ(seen.completes, 1u);
  EXPECT_EQ(seen.reboots, 0u);
  // The marker is the DataFlash write that comes first in the order below: four bytes at address
  // 0, PROD here and BETA when -b is given.
  EXPECT_EQ(sim_->readDataFlash(0, 4), (Bytes{'P', 'R', 'O', 'D'}));
  EXPECT_EQ(requestOrder(), (std::vector<int>{OP_DF_WRITE, OP_MICRO_UPDATE_START, OP_MICRO_DATA,
                                              OP_JUMP_TO_APP, OP_UPDATE_COMPLETE}));
}

TEST_F(BoardTest, MicroUpdateFromIntelHexMadeByObjcopy) {
  startBoard();
  const Bytes firmware = patternBytes(5000, 2);
  const std::string raw = writeFile("app.raw", firmware);
  // The HEX file carries the same 5000 bytes as the raw one, so the board's image can be compared
  // with `firmware` directly.
  const ProcessResult made =
      runProcess({"/usr/bin/objcopy", "-I", "binary", "-O", "ihex", raw, path("app.hex")});
  ASSERT_EQ(made.exitStatus, 0) << made.err;

  const ProcessResult r = boardctl({"-n", "-b", "-uM", path("app.hex")});
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  EXPECT_NE(r.out.find("BETA CODE BETA CODE BETA CODE BETA CODE\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("MICRO file opened as HEX\n"), std::string::npos);
  sim_->stop();
  // 5000 / 128 is 39 in whole numbers, so 41 packets are expected. The + 2 fits only sizes that
  // are not a multiple of 128; an exact multiple would need + 1.
  EXPECT_EQ(sim_->state().microPackets.size(), 5000u / 128 + 2);  // ceil + 1
  EXPECT_EQ(sim_->image(), withFill(firmware, (5000 / 128 + 2) * 128));
  EXPECT_EQ(sim_->readDataFlash(0, 4), (Bytes{'B', 'E', 'T', 'A'}));
}

// Both modes run through the same checks; `third` marks the run whose third image must be found at
// 0x400000 too. Addresses on the command line are hexadecimal without a prefix, and with -1 as the
// length the whole file is expected in DataFlash.
TEST_F(BoardTest, TwoAndThreeImageUpdatesWriteImagesBeforeTheFirmware) {
  const Bytes sx35 = patternBytes(2500, 3);
  const Bytes vp2 = patternBytes(1800, 4);
  const Bytes sx35b = patternBytes(700, 5);
  const Bytes firmware = patternBytes(300, 6);
  const std::string fw = writeFile("fw.bin", firmware);
  const std::string a = writeFile("sx35.bin", sx35);
  const std::string b = writeFile("2vp2.bin", vp2);
  const std::string c = writeFile("sx35b.bin", sx35b);

  const struct {
    std::vector<std::string> args;
    bool third;
  } runs[] = {
      {{"-n", "-uA", fw, "c6000", "-1", a, "318000", "-1", b}, false},
      {{"-n", "-uN", fw, "c6000", "-1", a, "318000", "-1", b, "400000", "-1", c}, true},
  };
  for (const auto& run : runs) {
    startBoard();
    const ProcessResult r = boardctl(run.args);
    EXPECT_EQ(r.exitStatus, 0) << r.out;
    sim_->stop();
    EXPECT_EQ(sim_->readDataFlash(0xC6000, sx35.size()), sx35);
    EXPECT_EQ(sim_->readDataFlash(0x318000, vp2.size()), vp2);
    if (run.third) {
      EXPECT_EQ(sim_->readDataFlash(0x400000, sx35b.size()), sx35b);
    }
    // 300 bytes need 3 packets, and one more makes 4.
    EXPECT_EQ(sim_->image(), withFill(firmware, 4 * 128));
    // Marker and images (one run of DataFlash writes), then the firmware.
    EXPECT_EQ(requestOrder(), (std::vector<int>{OP_DF_WRITE, OP_MICRO_UPDATE_START, OP_MICRO_DATA,
                                                OP_JUMP_TO_APP, OP_UPDATE_COMPLETE}));
    // The board gets 2 s after the last packet before it is told to jump.
    const std::vector<double> packets = arrivalTimes(OP_MICRO_DATA);
    const std::vector<double> jumps = arrivalTimes(OP_JUMP_TO_APP);
    // back() on an empty vector is undefined, so the test stops here if no packet arrived.
    ASSERT_FALSE(packets.empty());
    ASSERT_EQ(jumps.size(), 1u);
    EXPECT_GE(jumps[0] - packets.back(), 2.0);
    const BoardRecord seen = sim_->record();
    ASSERT_GE(seen.dfWriteLog.size(), 2u);
    EXPECT_EQ(seen.dfWriteLog[0], (std::pair<uint32_t, uint16_t>{0, 4}));
    EXPECT_EQ(seen.dfWriteLog[1], (std::pair<uint32_t, uint16_t>{0xC6000, 132}));
    // Blocks are 132 bytes, so the last write starts at the last whole multiple inside the image:
    // 700 bytes end in block 5 (offset 660), 1800 bytes in block 13 (offset 1716).
    EXPECT_EQ(seen.dfWriteLog.back().first, run.third ? 0x400000u + 5 * 132 : 0x318000u + 13 * 132);
  }
}

TEST_F(BoardTest, PlainMicroUpdateJumpsAtOnce) {
  startBoard();
  const ProcessResult r = boardctl({"-n", "-uM", writeFile("fw.bin", patternBytes(200, 3))});
  EXPECT_EQ(r.exitStatus, 0);
  sim_->stop();
  const std::vector<double> packets = arrivalTimes(OP_MICRO_DATA);
  const std::vector<double> jumps = arrivalTimes(OP_JUMP_TO_APP);
  ASSERT_FALSE(packets.empty());
  ASSERT_EQ(jumps.size(), 1u);
  // The bound lies well under the 2 s pause of the -uA and -uN runs, so a pause added here fails
  // the test while a slow machine has some slack.
  EXPECT_LT(jumps[0] - packets.back(), 1.0);
}

// Nothing to do is known before the port opens: the board is not even
// rebooted.
TEST_F(BoardTest, RunWithoutAModeIsNotSupportedAndTouchesNothing) {
  startBoard();
  const ProcessResult r = boardctl({"-b", "--", "-r", "0", "1", "x"});
  // The exit status is errNbr plus 32000: -31986 gives 14, as -31988 gives 12 and -31993 gives 7
  // in other tests.
  EXPECT_EQ(r.exitStatus, 14);
  EXPECT_EQ(r.out.find("Using port"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("***ERROR:  Not supported (errNbr=-31986)\n"), std::string::npos) << r.out;
  sim_->stop();
  EXPECT_EQ(sim_->record().requests, 0u);
}

// A failed transfer ends the run with the Hardware category; the retry rule
// itself is the device tests' business.
TEST_F(BoardTest, FirstPacketIsNeverRetried) {
  startBoard({"micro-data#1:refuse=BUSY"});
  const std::string fw = writeFile("fw.bin", patternBytes(600, 7));
  const ProcessResult r = boardctl({"-n", "-uM", fw});
  EXPECT_EQ(r.exitStatus, 12);
  EXPECT_EQ(r.out.find("Retrying"), std::string::npos);
  EXPECT_EQ(r.out.find("Command refused"), std::string::npos) << "packet 0 ends quietly";
  EXPECT_NE(r.out.find("***ERROR:  Hardware (errNbr=-31988)\n"), std::string::npos);
  EXPECT_EQ(r.out.find("MICRO update: 100%"), std::string::npos);
  sim_->stop();
  const BoardRecord seen = sim_->record();
  // 600 bytes would take 6 packets; a count of 1 shows that the refused packet was neither sent
  // again nor followed by the next.
  EXPECT_EQ(seen.byKind[KIND_MICRO_DATA], 1u);
  EXPECT_EQ(seen.jumps, 1u) << "the jump follows whatever the outcome";
  EXPECT_EQ(seen.completes, 1u);
}

TEST_F(BoardTest, LineHungUpMidTransferEndsWithAnErrorInsteadOfHanging) {
  startBoard({"hangup-after=20"});
  const std::string fw = writeFile("fw.bin", patternBytes(20000, 8));
  const ProcessResult r = boardctl({"-n", "-uM", fw}, 60000);
  // A tool stuck on the dead line would run into the time limit, so this check tells a hang from
  // an error exit.
  EXPECT_FALSE(r.timedOut);
  // The write after the hang-up fails: Write.
  EXPECT_EQ(r.exitStatus, 7) << r.out;
  EXPECT_NE(r.out.find("***ERROR"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("EOF"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace e2e
