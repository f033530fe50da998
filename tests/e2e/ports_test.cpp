// The port as users meet it: one program per port, names as they type them,
// the errors they see first, the wire trace, and an adapter pulled out in
// the middle of a run.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "board_fixture.h"

namespace e2e {
namespace {

TEST_F(BoardTest, SecondBoardctlOnAPortInUseIsRefusedAndTheFirstTransferCompletes) {
  startBoard();
  const Bytes data = patternBytes(40000, 31);  // some 300 blocks: seconds of transfer
  const std::string in = writeFile("in.bin", data);
  ProcessResult first;
  std::thread writer([&] { first = boardctl({"-n", "-w", "400", "-1", in}); });
  ASSERT_TRUE(sim_->waitForRequests(10, 10000));

  const ProcessResult second = boardctl({"-n", "-r", "0", "16", path("out.bin")});
  expectRefusedAsBusy(second, sim_->portName());
  writer.join();
  expectOnlyTheFirstWriteReachedTheBoard(first, data);
}

TEST_F(BoardTest, PortLockedFromTheShellIsRefusedAndTheFullPathOpensOnceItIsFree) {
  startBoard();
  const std::string device = sim_->devicePath();
  const pid_t holder = fork();
  if (holder == 0) {
    setpgid(0, 0);  // flock's child inherits the lock: end them together
    execlp("flock", "flock", device.c_str(), "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait until the shell command holds the lock.
  const int probe = open(device.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(probe, 0);
  bool locked = false;
  for (int i = 0; i < 500 && !locked; ++i) {
    locked = flock(probe, LOCK_EX | LOCK_NB) != 0;
    if (!locked) {
      flock(probe, LOCK_UN);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  close(probe);
  ASSERT_TRUE(locked) << "flock(1) never took the lock";

  const ProcessResult refused = boardctl({"-n", "-r", "0", "16", path("out.bin")});
  kill(-holder, SIGTERM);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(refused.exitStatus, 255);
  EXPECT_EQ(refused.err, busyError(sim_->portName()));
  EXPECT_EQ(sim_->record().requests, 0u);

  // As users of other flashers type it: the device path, used as it is.
  ASSERT_TRUE(sim_->writeDataFlash(0, patternBytes(16, 36)));
  const ProcessResult r =
      runProcess({kBoardctl, "-c", device, "-n", "-r", "0", "16", path("out.bin")}, "", 30000);
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Opening port " + device + ".\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(path("out.bin")), patternBytes(16, 36));
}

TEST_F(BoardTest, PermissionDeniedNamesTheGroupToJoin) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run boardctl as a user without access";
  startBoard();
  // The port as a USB adapter's node is on Debian: crw-rw---- root dialout.
  const group* dialout = getgrnam("dialout");
  const gid_t gid = dialout != nullptr ? dialout->gr_gid : 20;
  const std::string name = dialout != nullptr ? "dialout" : "20";
  ASSERT_EQ(chown(sim_->devicePath().c_str(), 0, gid), 0);
  ASSERT_EQ(chmod(sim_->devicePath().c_str(), 0660), 0);
  // A copy that user nobody may run, wherever the build tree lies.
  ASSERT_EQ(chmod(dir_.root().c_str(), 0755), 0);
  const std::string tool = path("boardctl");
  ASSERT_EQ(std::system(("cp " + kBoardctl + " " + tool).c_str()), 0);
  const ProcessResult r =
      runProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tool,
                  "-n", "-c", sim_->portName(), "-q", "WAIT 0"});
  EXPECT_EQ(r.exitStatus, 255) << r.out << r.err;
  EXPECT_EQ(r.err, "ERROR  : ioSerialConnectionLinux > Error opening port " + sim_->portName() +
                       " : Permission denied.\nhint: " + sim_->devicePath() + " belongs to group " +
                       name + "; join it with: sudo usermod -aG " + name +
                       " $USER, then log in again\n");
  EXPECT_EQ(sim_->record().requests, 0u);
}

// The hexadecimal bytes of every line with `direction` in a trace, run
// together; text lines (the board's console lines) are not expected here.
std::string tracedBytes(const std::string& file, const std::string& direction) {
  std::ifstream trace(file);
  std::string all, line;
  while (std::getline(trace, line)) {
    std::istringstream words(line);
    std::string time, dir, word;
    words >> time >> dir;
    if (dir != direction) continue;
    while (words >> word && word != "|") all += word + " ";
  }
  return all;
}

TEST_F(BoardTest, WireTraceHoldsEveryByteTheBoardSawAndLeavesTheOutputAlone) {
  startBoard({}, 200);
  const std::string in = writeFile("in.bin", patternBytes(500, 32));
  const std::string toolTrace = path("tool-trace.txt");
  const ProcessResult withTrace =
      runProcess({"/usr/bin/env", "BOARDCTL_TRACE=" + toolTrace, kBoardctl, "-c", sim_->portName(),
                  "-w", "100", "-1", in},
                 "", 60000);
  EXPECT_EQ(withTrace.exitStatus, 0) << withTrace.out << withTrace.err;
  EXPECT_EQ(withTrace.err, "");

  // What the board received is what the tool sent, and the other way round.
  const std::string sent = tracedBytes(toolTrace, "TX");
  EXPECT_EQ(sent, tracedBytes(path("trace.txt"), "RX"));
  EXPECT_EQ(tracedBytes(toolTrace, "RX"), tracedBytes(path("trace.txt"), "TX"));
  EXPECT_EQ(sent.compare(0, 24, "02 05 03 00 01 04 88 90 "), 0) << "the reboot request first";

  // The reboot in events: the port closed after the request and opened
  // again once the board had time to come back, on a monotonic clock.
  std::ifstream trace(toolTrace);
  std::vector<std::pair<double, std::string>> lines;
  for (std::string line; std::getline(trace, line);) {
    lines.emplace_back(std::stod(line.substr(0, 13)), line.substr(14));
  }
  ASSERT_GE(lines.size(), 6u);
  const std::string device = sim_->devicePath();
  EXPECT_EQ(lines[1].second, "-- open " + device);
  EXPECT_EQ(lines[2].second, "TX 02 05 03 00 01 04 88 90 | reboot");
  EXPECT_EQ(lines[3].second, "-- close " + device);
  EXPECT_EQ(lines[4].second, "-- open " + device);
  EXPECT_GE(lines[4].first - lines[3].first, 6.9) << "reopened before the reboot wait";
  EXPECT_EQ(lines.back().second, "-- close " + device);
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_GE(lines[i].first, lines[i - 1].first);

  // Standard output is the same with and without the trace.
  const std::vector<std::string> quick = {kBoardctl, "-n",  "-c", sim_->portName(),
                                          "-w",      "100", "-1", in};
  std::vector<std::string> quickTraced = {"/usr/bin/env", "BOARDCTL_TRACE=" + path("t2.txt")};
  quickTraced.insert(quickTraced.end(), quick.begin(), quick.end());
  const ProcessResult plain = runProcess(quick, "", 30000);
  const ProcessResult alsoTraced = runProcess(quickTraced, "", 30000);
  EXPECT_EQ(plain.exitStatus, 0);
  EXPECT_EQ(alsoTraced.out, plain.out);
  EXPECT_EQ(alsoTraced.err, plain.err);
}

TEST_F(BoardTest, AdapterPulledOutMidTransferEndsEveryModeSoonWithItsResult) {
  const std::string firmware = writeFile("fw.bin", patternBytes(20000, 33));
  const std::string image = writeFile("df.bin", patternBytes(5000, 34));
  const std::string script = path("regs.txt");
  const std::string lines =
      "SET FPGA SX35 0x10 0x20\nWAIT 300\n>DSR:1:0010\nSET I2C 0x48 0x01 0x80\n";
  writeFile("regs.txt", Bytes(lines.begin(), lines.end()));
  const Bytes stored = patternBytes(5000, 35);
  const struct {
    std::vector<std::string> args;
    std::string fault;
    int exitStatus;
    std::string lastLine;  // of standard output
  } cases[] = {
      {{"-uM", firmware}, "hangup-after=6", 7, "***ERROR:  Write (errNbr=-31993)\n"},
      {{"-w", "400", "-1", image}, "hangup-after=6", 7, "***ERROR:  Write (errNbr=-31993)\n"},
      // A read block is asked for again like a written one: the last try
      // cannot even be written.
      {{"-r", "0", "5000", path("out.bin")},
       "hangup-after=5",
       7,
       "***ERROR:  Write (errNbr=-31993)\n"},
      // A script runs to its end whatever its lines met; the raw command
      // whose write failed is the first line not carried out and decides.
      {{"-f", script}, "hangup-after=1", 7, "***ERROR:  Write (errNbr=-31993)\n"},
      {{"-q", ">DSS:1:00100020"}, "fpga:hangup", 6, "***ERROR:  Read (errNbr=-31994)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    startBoard({c.fault});
    ASSERT_TRUE(sim_->writeDataFlash(0, stored));
    std::vector<std::string> args = {"-n"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The bound docs/troubleshooting.md states ("When the adapter is pulled
    // out"): the 2 s flash erase of an update, then each remaining request
    // fails at once.
    const ProcessResult r = boardctl(args, 10000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.out << r.err;
    EXPECT_GE(r.out.size(), c.lastLine.size());
    EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), c.lastLine.size())), c.lastLine)
        << r.out;
    EXPECT_EQ(countOf(r.err, "hint: " + sim_->devicePath() +
                                 " hung up (adapter pulled out, "
                                 "board without power?); every "
                                 "further transfer of this run fails\n"),
              1u)
        << r.err;
    if (c.args[0] == "-r") {
      // The blocks that arrived before the line went (five, or six when the
      // next request slipped through before the hang-up), and nothing else.
      const Bytes got = readFile(path("out.bin"));
      EXPECT_GE(got.size(), 5u * 132);
      EXPECT_LE(got.size(), 6u * 132);
      EXPECT_EQ(got.size() % 132, 0u);
      EXPECT_EQ(got, Bytes(stored.begin(), stored.begin() + static_cast<long>(got.size())));
    }
    if (c.args[0] == "-f") {
      EXPECT_NE(r.out.find("***ERROR: Script line(3) was not carried out\r\n"), std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("end of script\r\n"), std::string::npos) << r.out;
    }
    sim_->stop();
  }
}

}  // namespace
}  // namespace e2e
