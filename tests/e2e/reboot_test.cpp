// The reboot into the loader that starts every run unless -n is given. A
// board that is back late or never is the device tests' business (RebootTest):
// the binary waits the real 7 s for each attempt. Here: the port stays the
// run's while the board is away, and a name that leads to another board
// afterwards is not used.
#include <gtest/gtest.h>

#include <thread>

#include "board_fixture.h"

namespace e2e {
namespace {

TEST_F(BoardTest, DefaultRunRebootsAndReopensThePort) {
  startBoard({}, 3000);
  const ProcessResult r = boardctl({"-r", "0", "16", path("out.bin")});
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  const std::string port = sim_->portName();
  EXPECT_NE(r.out.find("Opening port " + port + ".\r\n\nRebooted.\r\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Waiting for reboot"), std::string::npos);
  EXPECT_EQ(countOf(r.out, "Opening port "), 2u);
  EXPECT_EQ(sim_->record().reboots, 1u);
  EXPECT_EQ(readFile(path("out.bin")), Bytes(16, 0xFF));
}

// A board that takes its time to read its line still gets the reboot
// request: the tool lets the request leave and discards only what it
// received before it closes the port for the reboot.
TEST_F(BoardTest, RebootRequestReachesABoardThatReadsSlowly) {
  startBoard({}, 1000, 300);
  const ProcessResult r = boardctl({"-r", "0", "16", path("out.bin")});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(sim_->record().reboots, 1u);
  std::ifstream trace(path("trace.txt"));
  const std::string text((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("flushed its output"), std::string::npos) << text;
  EXPECT_EQ(readFile(path("out.bin")), Bytes(16, 0xFF));
}

TEST_F(BoardTest, SecondBoardctlDuringTheRebootWaitIsRefusedAndTheFirstCompletes) {
  startBoard({}, 1000);
  const Bytes data = patternBytes(3000, 44);
  const std::string in = writeFile("in.bin", data);
  ProcessResult first;
  std::thread writer([&] { first = boardctl({"-w", "400", "-1", in}); });

  const std::string port = sim_->portName();
  // While the board is away, and once it is back but before the first run
  // reopens its port (6 s of the 7 s wait).
  for (bool away : {true, false}) {
    SCOPED_TRACE(away ? "board away" : "board back");
    ASSERT_TRUE(sim_->waitForAway(away, 5000));
    expectRefusedAsBusy(boardctl({"-n", "-r", "0", "16", path("out.bin")}, 5000), port);
  }
  writer.join();

  EXPECT_EQ(first.err, "");
  EXPECT_NE(first.out.find("Opening port " + port + ".\r\n\nRebooted.\r\n"), std::string::npos)
      << first.out;
  EXPECT_EQ(expectOnlyTheFirstWriteReachedTheBoard(first, data).completes, 1u);
}

TEST_F(BoardTest, NameLeadingToAnotherBoardAfterTheRebootEndsTheRunUntouched) {
  // The board hangs up instead of rebooting: its pseudo-terminal goes, and
  // the number is handed to the next one made, here another board's.
  startBoard({"reboot:hangup"});
  const std::string port = sim_->portName();
  ProcessResult r;
  std::thread run([&] { r = boardctl({"-r", "0", "16", path("out.bin")}); });
  std::vector<std::unique_ptr<BoardSim>> boards;
  BoardSim* other = nullptr;
  if (sim_->waitForHangup(5000)) {
    for (int tries = 0; tries < 64 && other == nullptr; ++tries) {
      boards.push_back(std::make_unique<BoardSim>(SimOptions()));
      std::string error;
      if (!boards.back()->start(&error)) break;
      if (boards.back()->portName() == port) other = boards.back().get();
    }
  }
  run.join();
  if (other == nullptr) GTEST_SKIP() << "the number " << port << " was not handed out again";

  EXPECT_EQ(r.exitStatus, 255) << r.out << r.err;
  const std::string tail =
      "Opening port " + port + ".\r\n***ERROR: Could not reopen serial port " + port + "\n";
  ASSERT_GE(r.out.size(), tail.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << "the run went on";
  EXPECT_NE(r.err.find("hint: /dev/" + port + " now leads to another device"), std::string::npos)
      << r.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  other->stop();
  const BoardRecord seen = other->record();
  EXPECT_EQ(seen.requests, 0u);
  EXPECT_EQ(seen.garbageBytes, 0u);
  EXPECT_EQ(seen.completes, 0u);
}

}  // namespace
}  // namespace e2e
