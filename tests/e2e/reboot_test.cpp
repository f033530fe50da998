// The reboot into the loader that starts every run unless -n is given. A
// board that is back late or never is the device tests' business (RebootTest):
// the binary waits the real 7 s for each attempt.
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

}  // namespace
}  // namespace e2e
