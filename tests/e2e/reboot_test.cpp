// The reboot into the loader that starts every run unless -n is given.
#include <gtest/gtest.h>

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

TEST_F(BoardTest, BoardBackOnlyForTheSecondAttempt) {
  startBoard({}, 9000);
  const ProcessResult r = boardctl({"-r", "0", "16", path("out.bin")});
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  EXPECT_EQ(countOf(r.out, "Waiting for reboot...0\r"), 1u);
  EXPECT_EQ(r.out.find("Waiting for reboot...1"), std::string::npos);
  EXPECT_NE(r.out.find("\nRebooted.\r\n"), std::string::npos);
  EXPECT_EQ(r.err.find("ERROR  : ioSerialConnectionLinux > Error opening port " + sim_->portName()),
            0u)
      << r.err;
}

TEST_F(BoardTest, BoardThatNeverComesBack) {
  startBoard({"reboot:away=forever"});
  const ProcessResult r = boardctl({"-r", "0", "16", path("out.bin")});
  EXPECT_FALSE(r.timedOut);
  const std::string port = sim_->portName();
  EXPECT_NE(r.out.find("Waiting for reboot...0\r"), std::string::npos);
  EXPECT_NE(
      r.out.find("Waiting for reboot...1\r***ERROR: Could not reopen serial port " + port + "\n"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Rebooted."), std::string::npos);
  // The read still runs, on a port that is not open: the write fails.
  EXPECT_EQ(r.exitStatus, 7);
}

}  // namespace
}  // namespace e2e
