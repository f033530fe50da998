// The boardsim program: the port line, clean stops on signals, wrapper mode,
// and attach mode on one end of a socat pseudo-terminal pair.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <regex>
#include <thread>

#include "sim_test_util.h"

namespace {

// A running child with its standard output and error on pipes.
class Child {
 public:
  // Forks and runs args[0] with the rest as its arguments. The parent keeps the read ends of both
  // pipes, which readLine() and wait() then consume.
  explicit Child(const std::vector<std::string>& args) {
    int outPipe[2];
    int errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(outPipe[1], STDOUT_FILENO);
      dup2(errPipe[1], STDERR_FILENO);
      // The duplicates on standard output and error stay open; closing the originals keeps the
      // program from inheriting spare pipe ends.
      for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
      std::vector<char*> argv;
      // The pointers refer to the strings in args, which live until execvp() replaces the process.
      // The cast is needed because execvp() takes non-const pointers.
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      // Reached only when execvp() fails. _exit() skips the exit handlers and buffered output
      // copied from the test process, and 127 is the shell's status for a command not found.
      _exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // The parent's write ends are closed by now, so a read reports the end of output once the
    // child side has closed its own. wait() depends on that.
    out_ = outPipe[0];
    err_ = errPipe[0];
  }
  // Kills and reaps a child the test never waited for, so a failed ASSERT leaves no process
  // behind.
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  // A copy would close the same descriptors and reap the same process a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // One line of standard output without its line end; empty after 5 s.
  std::string readLine() {
    // Reads byte by byte so that nothing behind the line end is taken; the rest stays in the pipe
    // for wait(). The 5 s limit applies to each byte, and a timeout or end of output returns what
    // has been read so far.
    std::string line;
    char c = 0;
    while (true) {
      pollfd ready = {out_, POLLIN, 0};
      if (poll(&ready, 1, 5000) <= 0 || read(out_, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }

  // Waits (at most 10 s) for the child to end and collects what is left of
  // its output. Returns the exit status, or -1 when it did not exit normally.
  int wait() {
    // Both pipes are drained before waitpid(), since a child blocked on a full pipe would never
    // exit.
    const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open = 2;
    while (open > 0 && SteadyClock::now() < deadline) {
      // The short timeout lets the loop look at the deadline again while the child is silent.
      if (poll(fds, 2, 200) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // A pipe whose writers are gone may report POLLHUP without POLLIN, so both must lead to
        // the read that finds the end.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char chunk[1024];
        const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
        if (got <= 0) {
          // poll() ignores negative descriptors, so the finished pipe drops out while the other is
          // still read.
          fds[i].fd = -1;
          --open;
        } else {
          (i == 0 ? out : err).append(chunk, chunk + got);
        }
      }
    }
    // A pipe still open here means the deadline passed; without the kill, waitpid() could block
    // for good.
    if (open > 0) kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

  // Filled by wait(); lines already taken by readLine() are not in it.
  std::string out;
  std::string err;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int status_ = -1;
};

const std::string kBoardsim = BOARDSIM_BIN;

TEST(SimProgram, PrintsThePortAndStopsCleanlyOnEachSignal) {
  for (int signal : {SIGTERM, SIGINT}) {
    TempDir dir;
    const std::string flash = dir.path("flash.bin");
    // The seed is the largest 32-bit value and must be accepted; one more is among the rejected
    // command lines below.
    Child sim({kBoardsim, "--dataflash", flash, "--away", "100", "--seed", "4294967295"});
    const std::string port = sim.readLine();
    ASSERT_TRUE(std::regex_match(port, std::regex("pts/[0-9]+"))) << "\"" << port << "\"";
    {
      ToolPort line("/dev/" + port);
      ASSERT_TRUE(line.isOpen());
      // The ack shows that the write was carried out before the signal is sent.
      EXPECT_EQ(line.exchange(dfWriteFrame(0x20, textBytes("KEPT")), 7), ackReply());
    }
    kill(sim.pid(), signal);
    EXPECT_EQ(sim.wait(), 0) << sim.err;
    // The file is laid out like the flash, so address 0x20 is file offset 32.
    EXPECT_EQ(readText(flash).substr(0x20, 4), "KEPT");
    EXPECT_NE(sim.err.find("1 blocks written (4 bytes)"), std::string::npos) << sim.err;
  }
}

TEST(SimProgram, WrapperRunsTheCommandOnThePortAndReportsWhatCame) {
  TempDir dir;
  const std::string script = dir.path("send.sh");
  {
    // The "PROD" marker write and the update-complete notice, as raw bytes.
    std::ofstream out(script);
    // printf takes octal escapes: \017 is LEN 0x0F, \201 is 0x81 and \302 the checksum 0xC2. In
    // the notice, 03+00+01+04+8A gives 0x92, written \222.
    out << "printf '\\002\\017\\003\\000\\001\\004\\201\\000\\000\\000\\000\\000\\004PROD\\302' "
           "> \"$1\"\n"
           "sleep 0.2\n"
           "printf '\\002\\005\\003\\000\\001\\004\\212\\222' > \"$1\"\n"
           "sleep 0.2\n"
           "echo \"port=$2\"\n"
           "exit 7\n";
  }
  // The script gets the device path as $1 and the port name as $2. The x on both sides shows that
  // a placeholder is replaced inside a longer word too.
  Child sim(
      {kBoardsim, "--trace", dir.path("trace.txt"), "--", "sh", script, "{path}", "x{port}x"});
  EXPECT_EQ(sim.wait(), 7) << sim.err;
  EXPECT_TRUE(std::regex_search(sim.out, std::regex("^port=xpts/[0-9]+x\n$"))) << sim.out;
  EXPECT_NE(sim.err.find("boardsim: 2 requests (complete 1, df-write 1)"), std::string::npos)
      << sim.err;
  EXPECT_NE(sim.err.find("0x00000000-0x00000003 written"), std::string::npos) << sim.err;
  EXPECT_NE(sim.err.find("1 update-complete notices"), std::string::npos) << sim.err;
  const std::string trace = readText(dir.path("trace.txt"));
  EXPECT_NE(
      trace.find("RX 02 0F 03 00 01 04 81 00 00 00 00 00 04 50 52 4F 44 C2 | DataFlash write"),
      std::string::npos)
      << trace;
  EXPECT_NE(trace.find("TX 02 04 03 00 01 01 05 | ack"), std::string::npos) << trace;
}

struct StatusCase {
  std::vector<std::string> command;
  int status;
};

// The wrapper reports like a shell: death by a signal becomes 128 plus its number, so SIGTERM
// gives 143, and a command that cannot be started gives 127.
TEST(SimProgram, WrapperExitsWithTheCommandsStatus) {
  const StatusCase cases[] = {
      {{"true"}, 0},
      {{"sh", "-c", "exit 3"}, 3},
      {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
      {{"/no/such/program"}, 127},
  };
  for (const StatusCase& c : cases) {
    std::vector<std::string> args = {kBoardsim, "--"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    Child sim(args);
    EXPECT_EQ(sim.wait(), c.status) << c.command.back() << "\n" << sim.err;
    // The closing report must appear in all the cases, even when the command never ran.
    EXPECT_NE(sim.err.find("boardsim: faults injected: 0"), std::string::npos) << sim.err;
  }
}

TEST(SimProgram, RejectsBadCommandLines) {
  const std::vector<std::string> cases[] = {
      {"--fault", "micro-data#0:silent"},
      {"--away", "soon"},
      {"--frame-gap", "0"},
      {"--read-delay", "-1"},
      {"--read-delay", "0.5"},
      // Milliseconds are read whole too: 1 to 10 decimal digits, up to 1000000000.
      {"--away", "1000000001"},
      {"--away", "00000000001"},
      {"--away", "+5"},
      {"--away", " 5"},
      {"--usb-latency", "-0"},
      {"--frame-gap", "5ms"},
      // A seed is read whole: 32 bits, decimal digits only.
      {"--seed", "4294967296"},
      {"--seed", "-1"},
      {"--seed", "+5"},
      {"--seed", " 5"},
      {"--seed", "12x"},
      {"--seed", ""},
      {"--no-such-option"},
      {"sh", "-c", "true"},  // a command needs "--" before it
  };
  for (const std::vector<std::string>& words : cases) {
    std::vector<std::string> args = {kBoardsim};
    args.insert(args.end(), words.begin(), words.end());
    Child sim(args);
    // Status 2 marks a usage error. Were such a line accepted, the program would go on serving
    // until wait() killed it, giving -1.
    EXPECT_EQ(sim.wait(), 2) << words[0] << " " << words.back();
    EXPECT_FALSE(sim.err.empty()) << words[0] << " " << words.back();
  }
}

// What it cannot open is no usage error: status 1, with the reason.
TEST(SimProgram, EndsWithStatusOneWhenItCannotOpenWhatItServes) {
  TempDir dir;
  const std::vector<std::string> cases[] = {
      {"--dataflash", "/tmp"},
      {"--attach", "/nonexistent"},
      {"--trace", dir.path("no-such-folder/trace.txt")},
  };
  for (const std::vector<std::string>& words : cases) {
    Child sim({kBoardsim, words[0], words[1]});
    EXPECT_EQ(sim.wait(), 1) << words[0];
    // The second word of each case is the path, which the message has to name.
    EXPECT_NE(sim.err.find(words[1]), std::string::npos) << sim.err;
    // The port line must not precede the failure, or a caller would go on to use a port nobody
    // serves.
    EXPECT_EQ(sim.out, "") << "no port line";
  }
}

TEST(SimProgram, EndsWhenAFaultHangsUpTheLine) {
  Child sim({kBoardsim, "--fault", "hangup-after=1"});
  const std::string port = sim.readLine();
  ToolPort line("/dev/" + port);
  ASSERT_TRUE(line.isOpen());
  EXPECT_EQ(line.exchange(Bytes(kFrameDfStatus, kFrameDfStatus + 8), 8).size(), 8u);
  // No signal is sent: the program has to end by itself, as a kill from wait() would give -1.
  EXPECT_EQ(sim.wait(), 0);
  EXPECT_NE(sim.err.find("hung up"), std::string::npos) << sim.err;
}

// socat makes two linked pseudo-terminals; the board serves one end and the
// tool talks to the other, as it would through a real serial cable.
TEST(SimAttach, ServesOneEndOfASocatPair) {
  if (system("command -v socat >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "socat is not installed (apt-get install socat)";
  }
  TempDir dir;
  const std::string board = dir.path("board");
  const std::string tool = dir.path("tool");
  // Raw mode without echo keeps the terminals from translating binary bytes or sending them back
  // to their writer.
  Child socat({"socat", "pty,raw,echo=0,link=" + board, "pty,raw,echo=0,link=" + tool});
  struct stat info = {};
  // Waits up to 100 * 50 ms = 5 s for both links, since socat creates them some time after it
  // starts.
  for (int i = 0; i < 100 && (stat(board.c_str(), &info) != 0 || stat(tool.c_str(), &info) != 0);
       ++i) {
    usleep(50 * 1000);
  }
  SimOptions options;
  options.attachPath = board;
  options.awayMs = 200;
  auto sim = startSim(options);
  // An attached board reports the path it was given, not a pts/N name.
  EXPECT_EQ(sim->portName(), board);

  ToolPort port(tool);
  ASSERT_TRUE(port.isOpen()) << std::strerror(port.openError());
  EXPECT_EQ(port.exchange(dfWriteFrame(0x40, textBytes("ATT")), 7, 500), ackReply());
  port.send(std::string(">DSS:2:00100020\n\r"));
  EXPECT_EQ(port.receiveText(12, 500), "<DSS:OK:02\r\n");
  // A reboot cannot lock somebody else's device; the board is deaf instead.
  port.send(Bytes(kFrameReboot, kFrameReboot + 8));
  // Without this wait the read below could reach the board before the reboot takes effect and be
  // answered.
  ASSERT_TRUE(sim->waitForAway(true, 1000));
  EXPECT_TRUE(port.exchange(dfReadFrame(0x40, 3), 12, 100).empty());
  ASSERT_TRUE(sim->waitForAway(false, 2000));
  // The three bytes written before the reboot must have survived it; 7 + 3 + 1 makes the 11-byte
  // reply.
  const Bytes reply = port.exchange(dfReadFrame(0x40, 3), 11, 500);
  ASSERT_EQ(reply.size(), 11u);
  EXPECT_EQ(std::string(reply.begin() + 7, reply.begin() + 10), "ATT");
  // The board lets go of its terminal before socat is ended, so it does not see the line vanish
  // under it.
  sim->stop();
  kill(socat.pid(), SIGTERM);
  socat.wait();
}

}  // namespace
