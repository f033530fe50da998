// The standard streams and the process limits a run may start with: a
// standard stream closed by the caller (boardctl ... <&- or >&-), a reader of
// standard output that goes away (boardctl ... | head), a file-size limit
// (ulimit -f). None of them may send the tool's text to the board, read the
// board's bytes as a key press, or end the run between the erase of the
// firmware and the jump to the new one.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "board_fixture.h"

namespace e2e {
namespace {

// The child's setup for these runs: standard input at its end (/dev/null)
// unless the case closes it.
ProcessSetup withNullInput() {
  ProcessSetup setup;
  setup.inputFromNull = true;
  return setup;
}

// What each of the process's descriptors leads to (/proc/PID/fd).
std::map<int, std::string> descriptorsOf(pid_t pid) {
  std::map<int, std::string> targets;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return targets;
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    char target[4096];
    const ssize_t length = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (length > 0) targets[std::atoi(entry->d_name)] = std::string(target, length);
  }
  closedir(listing);
  return targets;
}

TEST_F(BoardTest, ClosedStandardStreamNeverBecomesThePort) {
  const Bytes stored = patternBytes(2000, 41);
  std::vector<Bytes> baseline;
  // Run 0 with every stream open sets what the board must receive; the
  // third read is answered late so that the tool is caught waiting with the
  // port open.
  const std::vector<std::vector<int>> closedSets = {{}, {0}, {1}, {2}, {0, 1, 2}};
  for (const std::vector<int>& closed : closedSets) {
    SCOPED_TRACE(testing::PrintToString(closed));
    startBoard({"df-read#3:delay=1000"});
    ASSERT_TRUE(sim_->writeDataFlash(0, stored));
    const std::string out = path("out.bin");
    ProcessSetup setup = withNullInput();
    setup.closed = closed;
    ChildProcess child =
        startProcess({kBoardctl, "-c", sim_->portName(), "-n", "-r", "0", "2000", out}, setup);
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(sim_->waitForRequests(3, 15000));
    const std::map<int, std::string> fds = descriptorsOf(child.pid);
    const ProcessResult r = finishProcess(child, 30000);

    int port = -1;
    for (const auto& fd : fds) {
      if (fd.second == sim_->devicePath()) port = fd.first;
    }
    EXPECT_GT(port, 2) << "the port is a standard stream";
    for (int fd : closed) {
      ASSERT_EQ(fds.count(fd), 1u) << fd << " left closed";
      EXPECT_EQ(fds.at(fd), "/dev/null") << fd;
    }
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_EQ(readFile(out), stored);
    sim_->stop();
    const BoardRecord seen = sim_->record();
    EXPECT_EQ(seen.garbageBytes, 0u) << "the tool's text reached the board";
    if (closed.empty()) {
      baseline = seen.frames;
    } else {
      EXPECT_EQ(seen.frames, baseline);
    }
    // Standard output closed: nothing to read. Open: the same text as run 0.
    if (std::find(closed.begin(), closed.end(), 1) == closed.end()) {
      EXPECT_NE(r.out.find("Opening port " + sim_->portName() + ".\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(BoardTest, SingleStepWithStandardInputClosedGoesOnWithoutWaitingOnTheLine) {
  const std::string script = path("regs.txt");
  const std::string lines = "SET FPGA SX35 0x10 0x20\n>DSR:1:0010\nSET I2C 0x48 0x01 0x80\n";
  writeFile("regs.txt", Bytes(lines.begin(), lines.end()));
  std::vector<Bytes> frames[2];
  std::string consoles[2];
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "standard input at its end" : "standard input closed");
    startBoard();
    ProcessSetup setup = withNullInput();
    if (run == 1) setup.closed = {0};
    ChildProcess child =
        startProcess({kBoardctl, "-c", sim_->portName(), "-s", "-f", script}, setup);
    const ProcessResult r = finishProcess(child, 30000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    sim_->stop();
    const BoardRecord seen = sim_->record();
    EXPECT_EQ(seen.garbageBytes, 0u);
    frames[run] = seen.frames;
    for (const std::string& line : seen.consoleLines) consoles[run] += line + "\n";
  }
  EXPECT_EQ(frames[1], frames[0]);
  EXPECT_EQ(consoles[1], consoles[0]);
  EXPECT_NE(consoles[0], "") << "the script's lines never reached the board";
}

TEST_F(BoardTest, UpdateCompletesWhenNobodyReadsStandardOutput) {
  startBoard();
  const Bytes firmware = patternBytes(3000, 42);
  const std::string fw = writeFile("fw.bin", firmware);
  ProcessSetup setup = withNullInput();
  setup.outputReaderGone = true;
  ChildProcess child = startProcess({kBoardctl, "-c", sim_->portName(), "-n", "-uM", fw}, setup);
  const ProcessResult r = finishProcess(child, 60000);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  sim_->stop();
  const BoardRecord seen = sim_->record();
  EXPECT_EQ(seen.jumps, 1u) << "the board was left without its jump to the new firmware";
  EXPECT_EQ(seen.completes, 1u);
  Bytes expected = firmware;
  expected.resize(25 * 128, 0x55);  // 24 packets hold 3000 bytes; one more always goes
  EXPECT_EQ(sim_->image(), expected);
}

TEST_F(BoardTest, FileSizeLimitIsAFailedWriteNotAKill) {
  const Bytes stored = patternBytes(5000, 43);
  {
    SCOPED_TRACE("DataFlash read into a file");
    startBoard();
    ASSERT_TRUE(sim_->writeDataFlash(0, stored));
    const std::string out = path("out.bin");
    ProcessSetup setup = withNullInput();
    setup.fileLimit = 1000;
    ChildProcess child =
        startProcess({kBoardctl, "-c", sim_->portName(), "-n", "-r", "0", "5000", out}, setup);
    const ProcessResult r = finishProcess(child, 60000);
    EXPECT_EQ(r.exitStatus, 7) << r.out << r.err;  // the Write status
    const std::string tail =
        "\n***ERROR: Couldn't write DFlash file: " + out + "\r\n***ERROR:  Write (errNbr=-31993)\n";
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    const Bytes got = readFile(out);
    EXPECT_LE(got.size(), 1000u);
    EXPECT_EQ(got, Bytes(stored.begin(), stored.begin() + static_cast<long>(got.size())));
    sim_->stop();
    EXPECT_EQ(sim_->record().completes, 1u);
  }
  {
    SCOPED_TRACE("wire trace");
    startBoard();
    const std::string in = writeFile("in.bin", stored);
    const std::string trace = path("tool-trace.txt");
    ProcessSetup setup = withNullInput();
    setup.fileLimit = 600;
    ChildProcess child = startProcess({"/usr/bin/env", "BOARDCTL_TRACE=" + trace, kBoardctl, "-c",
                                       sim_->portName(), "-n", "-w", "400", "-1", in},
                                      setup);
    const ProcessResult r = finishProcess(child, 60000);
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "boardctl: cannot write the wire trace " + trace +
                         ": File too large; tracing stops\n");
    EXPECT_LE(readFile(trace).size(), 600u);
    EXPECT_EQ(sim_->readDataFlash(0x400, stored.size()), stored);
    sim_->stop();
    EXPECT_EQ(sim_->record().completes, 1u);
  }
}

}  // namespace
}  // namespace e2e
