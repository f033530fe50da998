// boardctl with a terminal as its standard output, as a person runs it: a
// pseudo-terminal stands for the terminal. What a pipe gets is held byte for
// byte by the other tests; here the terminal's own lines are checked: a
// progress line is ended before anything else prints, one verdict line ends
// the run, and Ctrl-C says what it cut short and what the board holds.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "board_fixture.h"

namespace e2e {
namespace {

struct TerminalRun {
  std::string screen;  // every byte the terminal received
  int exitStatus = -1;
  int signalNumber = 0;
};

// Runs `args` with a new pseudo-terminal as standard output and error, and
// reads it until the program ends. `whenStarted`, when set, runs once the
// program is under way and gets its process id (to send it a signal).
TerminalRun runOnTerminal(const std::vector<std::string>& args,
                          const std::function<void(pid_t)>& whenStarted = nullptr) {
  TerminalRun run;
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    close(master);
    dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(slave);
  if (whenStarted) whenStarted(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buffer[4096];
  for (;;) {
    pollfd ready = {master, POLLIN, 0};
    if (poll(&ready, 1, 100) > 0) {
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got <= 0) break;  // EIO: every writer of the terminal is gone
      run.screen.append(buffer, static_cast<size_t>(got));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signalNumber = WTERMSIG(status);
  return run;
}

// The terminal turns "\n" into "\r\n"; the lines as a person reads them,
// each progress line rewritten in place shown as its last state.
std::vector<std::string> linesOf(const std::string& screen) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < screen.size(); ++i) {
    const char c = screen[i];
    if (c == '\r' && i + 1 < screen.size() && screen[i + 1] == '\n') continue;
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (c == '\r') {
      line.clear();  // the next text overwrites the line from its start
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  for (std::string& text : lines) text = std::regex_replace(text, std::regex("\x1b\\[K"), "");
  return lines;
}

class TerminalTest : public BoardTest {
 protected:
  std::vector<std::string> args(std::vector<std::string> more) {
    more.insert(more.begin(), {kBoardctl, "-c", sim_->portName(), "-n"});
    return more;
  }
};

TEST_F(TerminalTest, AGoodRunEndsItsProgressLineAndSaysWhatItDid) {
  startBoard();
  const std::string fw = writeFile("fw.bin", patternBytes(3000, 5));
  const TerminalRun run = runOnTerminal(args({"-uM", fw}));
  ASSERT_EQ(run.exitStatus, 0) << run.screen;
  const std::vector<std::string> lines = linesOf(run.screen);
  ASSERT_GE(lines.size(), 2u) << run.screen;
  EXPECT_EQ(lines[lines.size() - 2], "MICRO update: 100%") << run.screen;
  EXPECT_TRUE(std::regex_match(
      lines.back(),
      std::regex("Finished: firmware update on " + sim_->portName() + " in [0-9]+\\.[0-9] s: OK")))
      << lines.back();
}

// A station that asks for signatures and a firmware whose signature was made
// over other bytes: the terminal's verdict says the run was refused and that
// the board got nothing, as for any input refused before the port.
TEST_F(TerminalTest, ARefusedSignatureEndsInTheRefusedVerdict) {
  startBoard();
  const std::string here = __FILE__;
  const std::string certs = path("certs");
  const ProcessResult made = runProcess(
      {"/bin/bash", here.substr(0, here.find_last_of('/') + 1) + "../support/make_test_certs.sh",
       certs});
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  const std::string fw = writeFile("fw.bin", patternBytes(3000, 6));
  const ProcessResult signed_ = runProcess(
      {"/usr/bin/openssl", "cms", "-sign", "-binary", "-outform", "DER", "-in", fw, "-signer",
       certs + "/signer.pem", "-inkey", certs + "/signer.key", "-out", fw + ".p7s"});
  ASSERT_EQ(signed_.exitStatus, 0) << signed_.err;
  writeFile("fw.bin", patternBytes(3000, 7));
  std::vector<std::string> command = args({"-uM", fw});
  command.insert(command.begin(),
                 {"/usr/bin/env", "BOARDCTL_SIGNERS=" + certs + "/signing-ca.pem"});
  const TerminalRun run = runOnTerminal(command);
  EXPECT_EQ(run.exitStatus, 11) << run.screen;
  const std::vector<std::string> lines = linesOf(run.screen);
  ASSERT_FALSE(lines.empty()) << run.screen;
  EXPECT_EQ(lines.back(), "Refused: firmware update for " + sim_->portName() +
                              ": Generic, exit status 11; nothing was sent to the board")
      << run.screen;
  sim_->stop();
  EXPECT_EQ(sim_->record().requests, 0u);
}

// A board that refuses a DataFlash block once and then hangs up: the retry
// line, the error lines and the report each start on a line of their own,
// never on the end of a progress line, and the verdict names the failure.
TEST_F(TerminalTest, AFailureNeverLandsOnAProgressLineAndTheVerdictNamesIt) {
  startBoard({"df-write#3:refuse", "df-write#5:hangup"});
  const std::string image = writeFile("image.bin", patternBytes(600, 6));
  const TerminalRun run = runOnTerminal(args({"-w", "10000", "-1", image}));
  ASSERT_EQ(run.exitStatus, 7) << run.screen;
  // Every line that is not progress starts right after a line end.
  for (const char* text : {"Retrying #", "***ERROR", "Failed: "}) {
    size_t at = run.screen.find(text);
    ASSERT_NE(at, std::string::npos) << text << " in " << run.screen;
    for (; at != std::string::npos; at = run.screen.find(text, at + 1)) {
      EXPECT_EQ(run.screen[at - 1], '\n') << text << " at " << at << " in " << run.screen;
    }
  }
  const std::vector<std::string> lines = linesOf(run.screen);
  EXPECT_TRUE(std::regex_match(
      lines.back(), std::regex("Failed: DataFlash write on " + sim_->portName() +
                               " after [0-9.]+ s: Write, exit status 7; first failed step: "
                               "writing DataFlash \\(.*image.bin at 0x10000\\)")))
      << lines.back();
}

// Ctrl-C in the middle of a transfer: the run ends at once with a line that
// names the step and what the board now holds, counted in the bytes of the
// file or the image: never the fill that pads a DataFlash block or a
// firmware packet, never more than there are.
TEST_F(TerminalTest, CtrlCSaysWhichStepItCutShortAndWhatTheBoardHolds) {
  const std::string dataflashTail =
      " bytes of it are written, the block under way may be cut, the rest of the range holds "
      "what it held; the completion notice was not sent";
  const std::string firmwareTail =
      " bytes of the new firmware: the board has no application it can start until an update "
      "completes; the completion notice was not sent";
  const struct {
    const char* name;
    size_t fileBytes;
    const char* fault;  // the request the tool waits on when the signal comes
    size_t requests;    // requests up to that one, the marker included
    std::string counts;
    bool firmware;
    const std::string& tail;
  } cases[] = {
      // The marker, the start and four packets of 128; the fifth gets no answer.
      {"firmware, cut in its fifth packet", 3000, "micro-data#5:silent", 7, "512 of 3000", true,
       firmwareTail},
      // 24 packets carry the image, the 25th is fill only: 3072 bytes were
      // acknowledged, 3000 of them the image's.
      {"firmware, cut in its packet of fill", 3000, "micro-data#25:silent", 27, "3000 of 3000",
       true, firmwareTail},
      // The marker and four blocks of 132; the fifth, 72 bytes of the file
      // and 60 of fill, gets no answer.
      {"DataFlash, cut in its last block", 600, "df-write#6:silent", 6, "528 of 600", false,
       dataflashTail},
      // A file that ends on a block boundary is followed by a block of fill.
      {"DataFlash, cut in its block of fill", 528, "df-write#6:silent", 6, "528 of 528", false,
       dataflashTail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startBoard({c.fault});
    const std::string file = writeFile("file.bin", patternBytes(c.fileBytes, 7));
    const std::vector<std::string> mode = c.firmware
                                              ? std::vector<std::string>{"-uM", file}
                                              : std::vector<std::string>{"-w", "10000", "-1", file};
    const TerminalRun run = runOnTerminal(args(mode), [&](pid_t pid) {
      if (sim_->waitForRequests(c.requests, 15000)) kill(pid, SIGINT);
    });
    EXPECT_EQ(run.signalNumber, SIGINT) << run.screen;
    const std::vector<std::string> lines = linesOf(run.screen);
    ASSERT_FALSE(lines.empty());
    const std::string step = c.firmware ? "updating the MICRO firmware from " + file +
                                              ": the loader erased the application and holds "
                                        : "writing DataFlash (" + file + " at 0x10000): ";
    EXPECT_EQ(lines.back(), "*** SIGINT: interrupted while " + step + c.counts + c.tail)
        << run.screen;
    // The progress line under way was ended first.
    EXPECT_EQ(lines[lines.size() - 2].rfind(c.firmware ? "MICRO update:" : "WRITE DF update:", 0),
              0u)
        << run.screen;
    sim_->stop();
  }
}

}  // namespace
}  // namespace e2e
