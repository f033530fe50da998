// The two programs together, as a user runs them: boardsim's wrapper mode
// around boardctl, and boardsim attached to one end of a real tty pair.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "board_fixture.h"

namespace e2e {
namespace {

const std::string kBoardsim = BOARDSIM_BIN;

TEST_F(BoardTest, WrapperModeKeepsDataFlashBetweenRuns) {
  const Bytes data = patternBytes(1056, 21);
  const std::string in = writeFile("in.bin", data);
  const std::string flash = path("dataflash.img");

  const ProcessResult w = runProcess({kBoardsim, "--dataflash", flash, "--", kBoardctl, "-n", "-c",
                                      "{port}", "-w", "400", "1056", in});
  EXPECT_EQ(w.exitStatus, 0) << w.out << w.err;
  EXPECT_NE(w.err.find("boardsim: DataFlash: 9 blocks written"), std::string::npos) << w.err;

  const ProcessResult r = runProcess({kBoardsim, "--dataflash", flash, "--", kBoardctl, "-n", "-c",
                                      "{port}", "-r", "400", "1056", path("out.bin")});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(readFile(path("out.bin")), data);

  // The wrapper passes the tool's exit status on.
  const ProcessResult bad = runProcess(
      {kBoardsim, "--", kBoardctl, "-n", "-c", "{port}", "-w", "0", "-1", path("missing.bin")});
  EXPECT_EQ(bad.exitStatus, 5);
}

// A read ends on a progress line without a line end; where the tool's output
// and boardsim's summary share one destination, the summary still starts on
// a line of its own.
TEST_F(BoardTest, WrapperSummaryStartsOnALineOfItsOwn) {
  const ProcessResult both =
      runProcess({"/bin/sh", "-c", "exec \"$0\" -- \"$1\" -n -c {port} -r 0 300 \"$2\" 2>&1",
                  kBoardsim, kBoardctl, path("out.bin")});
  EXPECT_EQ(both.exitStatus, 0) << both.out;
  EXPECT_NE(both.out.find("READ DF update: 88%\r\nboardsim: "), std::string::npos) << both.out;
  // Apart, the summary has a stream of its own and needs no line end first.
  const ProcessResult apart = runProcess(
      {kBoardsim, "--", kBoardctl, "-n", "-c", "{port}", "-r", "0", "300", path("o.bin")});
  EXPECT_EQ(apart.err.rfind("boardsim: ", 0), 0u) << apart.err;
}

TEST_F(BoardTest, AttachedToOneEndOfATtyPair) {
  if (std::system("command -v socat >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "socat is not installed (scripts/install-deps installs it)";
  }
  const std::string boardEnd = path("board-end");
  const std::string toolEnd = path("tool-end");
  const pid_t socat = fork();
  if (socat == 0) {
    execlp("socat", "socat", ("pty,raw,echo=0,link=" + boardEnd).c_str(),
           ("pty,raw,echo=0,link=" + toolEnd).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  struct stat st;
  for (int i = 0; i < 200 && (stat(boardEnd.c_str(), &st) != 0 || stat(toolEnd.c_str(), &st) != 0);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // boardctl opens "/dev/" + the port name: reach the link from there.
  const std::string port = "../" + toolEnd.substr(1);
  const Bytes data = patternBytes(700, 22);
  const std::string in = writeFile("in.bin", data);
  const ProcessResult w =
      runProcess({kBoardsim, "--attach", boardEnd, "--dataflash", path("flash.img"), "--",
                  kBoardctl, "-n", "-c", port, "-w", "400", "-1", in});
  EXPECT_EQ(w.exitStatus, 0) << w.out << w.err;
  const ProcessResult r =
      runProcess({kBoardsim, "--attach", boardEnd, "--dataflash", path("flash.img"), "--",
                  kBoardctl, "-n", "-c", port, "-r", "400", "700", path("out.bin")});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(readFile(path("out.bin")), data);

  kill(socat, SIGTERM);
  waitpid(socat, nullptr, 0);
}

}  // namespace
}  // namespace e2e
