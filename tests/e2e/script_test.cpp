// Script files (-f, -o) and single console commands (-q) end to end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "board_fixture.h"

namespace e2e {
namespace {

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST_F(BoardTest, ScriptSetsRegistersAndWritesItsCode) {
  startBoard();
  const std::string script = path("regs.txt");
  const std::string lines =
      "-- reset clocks\n"
      "SET FPGA SX35 0x10 0x20\n"
      "set fpga 2vp2 16 32\n"
      "\n"
      "SET I2C 0x48 0x01 0x80\n"
      "WAIT 0x5\n"
      "--reset\n"
      ">WXY:1\n";
  writeFile("regs.txt", Bytes(lines.begin(), lines.end()));
  const ProcessResult r = boardctl({"-o", path("patch.c"), "-f", script});

  // The script runs to its end; line 7 does not parse and decides the result.
  EXPECT_EQ(r.exitStatus, 11) << r.out;
  EXPECT_NE(r.out.find("end of script\r\n***ERROR:  Generic (errNbr=-31989)\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Rebooted"), std::string::npos) << "scripts run without a reboot";
  for (const char* line : {"running script: ", "Set FPGA SX35 addr: 0x0010 value: 0x0020 (32)\r\n",
                           "Set fpga 2vp2 addr: 0x0010 value: 0x0020 (32)\r\n",
                           "Set I2C 0x48 addr: 0x0001 value: 0x0080 (128)\r\n", "Wait 5 ms\r\n",
                           "Failed to parse line(7)\r\n", "CMD: >WXY:1\r\n", "end of script\r\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_EQ(textOf(readFile(path("patch.c"))),
            "void patch_script(void) {\r\n"
            "//  reset clocks\r\n"
            "fpga_write(SPI_FPGA_SX35, 0x0010, 0x0020);\r\n"
            "fpga_write(SPI_FPGA_2VP2, 0x0010, 32);\r\n"
            "}\r\n");
  sim_->stop();
  const BoardRecord seen = sim_->record();
  const BoardState held = sim_->state();
  EXPECT_EQ(held.fpgaRegisters.at({1, 0x10}), 0x20u);
  EXPECT_EQ(held.fpgaRegisters.at({2, 0x10}), 0x20u);
  EXPECT_EQ(held.i2cRegisters.at({0x48, 0x01}), 0x80u);
  EXPECT_EQ(seen.reboots, 0u);
  EXPECT_EQ(seen.completes, 1u);
}

TEST_F(BoardTest, SingleCommands) {
  startBoard();
  // STEP answers 1: the run ends with the warning line for 1.
  const ProcessResult step = boardctl({"-q", "STEP ON"});
  EXPECT_EQ(step.exitStatus, 1);
  EXPECT_NE(step.out.find("Script Stepping ON\r\n===WARNING:  User cancellation (errNbr=1)\n"),
            std::string::npos)
      << step.out;

  const ProcessResult set = boardctl({"-q", "SET FPGA SX35 x1F 0x1234"});
  EXPECT_EQ(set.exitStatus, 0) << set.out;
  EXPECT_EQ(sim_->state().fpgaRegisters.at({1, 0x1F}), 0x1234u);

  // A line that does not parse is refused before the port opens, as a
  // script's refusals are: an unknown keyword, and numbers or a target that
  // do not read whole (never guessed).
  for (const char* line : {"FROB 1", "SET FPGA SX35 0x10 0x12345", "SET FPGA SX35 0x10 1a",
                           "SET GPIO 1 2", "SET I2C 72 1 1a", "WAIT 5s", "STEP MAYBE"}) {
    const ProcessResult refused = boardctl({"-q", line});
    EXPECT_EQ(refused.exitStatus, 11) << line;
    EXPECT_NE(refused.out.find("Failed to parse line(1)\r\n***ERROR:  Generic (errNbr=-31989)\n"),
              std::string::npos)
        << refused.out;
    EXPECT_EQ(refused.out.find("Using port"), std::string::npos) << refused.out;
  }

  const ProcessResult missing = boardctl({"-f", path("no-such-script.txt")});
  EXPECT_EQ(missing.exitStatus, 11);
  EXPECT_EQ(missing.out.find("Using port"), std::string::npos) << "refused before the port opens";
  sim_->stop();
  EXPECT_EQ(sim_->record().reboots, 0u);
  EXPECT_EQ(sim_->record().completes, 2u) << "the refused lines and script touched nothing";
  EXPECT_EQ(sim_->record().consoleLines, (std::vector<std::string>{">DSS:1:001F1234"}));
}

// A script that is a folder, or a code file that is the script itself (by
// name or through a link), is refused before the port opens and before the
// code file is created or truncated.
TEST_F(BoardTest, ScriptInputsRefusedBeforeThePortOpens) {
  startBoard();
  const std::string lines = "SET FPGA SX35 0x10 0x20\n";
  const std::string script = writeFile("s.txt", Bytes(lines.begin(), lines.end()));
  ASSERT_EQ(symlink(script.c_str(), path("link.c").c_str()), 0);
  ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-f", script, "-o", script}, "Script code output file " + script + " is the script itself"},
      {{"-o", path("link.c"), "-f", script},
       "Script code output file " + path("link.c") + " is the script itself"},
      {{"-f", path("folder")}, "Script " + path("folder") + " is a folder, not a file"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = boardctl(c.args);
    EXPECT_EQ(r.exitStatus, 11) << r.out;
    EXPECT_NE(r.out.find(c.line + "\r\n***ERROR:  Generic (errNbr=-31989)\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Using port"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("end of script"), std::string::npos) << r.out;
  }
  EXPECT_EQ(textOf(readFile(script)), lines);
  sim_->stop();
  EXPECT_EQ(sim_->record().requests, 0u);
}

// A code file cut by a file-size limit (the signal ignored, so the write
// fails instead of ending the process) fails the run with the Write status
// and is not left behind.
TEST_F(BoardTest, ScriptCodeFileCutByAFileSizeLimitFailsTheRun) {
  startBoard();
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "SET FPGA SX35 " + std::to_string(i) + " 0x1234\n";
  const std::string script = writeFile("many.txt", Bytes(lines.begin(), lines.end()));
  const std::string code = path("patch.c");
  const ProcessResult r =
      runProcess({"/bin/bash", "-c",
                  "ulimit -f 1 && trap '' XFSZ && exec \"$0\" -c \"$1\" -o \"$2\" -f \"$3\"",
                  kBoardctl, sim_->portName(), code, script});
  EXPECT_EQ(r.exitStatus, 7) << r.out << r.err;  // the low 8 bits of -31993
  EXPECT_NE(r.out.find("***ERROR: Writing script code output file " + code +
                       " failed: File too large\r\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("***ERROR:  Write"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("end of script"), std::string::npos) << r.out;
  EXPECT_FALSE(std::ifstream(code).good()) << "the cut code file was left";
  sim_->stop();
  EXPECT_EQ(sim_->record().consoleLines.size(), 40u) << "the script's lines still ran";
}

TEST_F(BoardTest, SteppingWaitsForAKeyAfterEveryLineThatDidSomething) {
  startBoard();
  const std::string lines = "SET FPGA SX35 1 2\n-- note\nSET FPGA SX35 1 3\n";
  const std::string script = writeFile("step.txt", Bytes(lines.begin(), lines.end()));
  ChildProcess child = startProcess({kBoardctl, "-c", sim_->portName(), "-s", "-f", script});
  ASSERT_GT(child.pid, 0);
  // The first write goes out, then the tool waits for a key: the second
  // write must not come while no key is given.
  EXPECT_TRUE(sim_->waitForRequests(1, 10000));
  EXPECT_FALSE(sim_->waitForRequests(2, 1000)) << "the second line ran without a key";
  child.type("\n");
  EXPECT_TRUE(sim_->waitForRequests(2, 10000));
  const ProcessResult r = finishProcess(child);  // no key for the last line: input ends
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  EXPECT_NE(r.out.find("end of script\r\n"), std::string::npos);
  sim_->stop();
  EXPECT_EQ(sim_->state().fpgaRegisters.at({1, 1}), 3u);
}

}  // namespace
}  // namespace e2e
