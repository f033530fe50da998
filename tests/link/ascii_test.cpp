// The ASCII console exchange against a board played on the master side of a
// pseudo-terminal, so that replies the real controller never sends (for the
// wrong command, lower-case letters, no "OK") can be tried.
#include "link/ascii.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/utils.h"
#include "link/comport.h"
#include "support/capture.h"
#include "support/pty_pair.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A scripted board answers sendAsciiCmd and readAndSendCommandFile, and the tests compare the
// result code, the printed text and the lines that arrived. boardAnswers starts a thread that
// takes one command line per scripted answer, while the test makes its call with stdout captured.
// That thread fills received_ without a lock, so a test joins board_ before looking at it. The
// last test needs no port and checks how text is cut at its first line end.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A test in which the board stays silent waits this long before its read gives up.
constexpr int kTestReadTimeoutMs = 150;

class AsciiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setReadTimeoutForTests(kTestReadTimeoutMs);
    setSleepScaleForTests(1);
    HANDLE unused = 0;
    // Starting at 1 means that the 0 checked below can only come from openComPort.
    long opened = 1;
    captureStdout([&] { opened = openComPort(pty_.portName().c_str(), 38400, &unused); });
    ASSERT_EQ(opened, 0);
  }
  void TearDown() override {
    // The thread uses pty_ and received_, so it must end before they are destroyed, and destroying
    // a std::thread that is still joinable would end the process.
    if (board_.joinable()) board_.join();
    closeComPort(0);
    setReadTimeoutForTests(kReadTimeoutMs);
    setSleepScaleForTests(100);
  }

  // The board reads one command line per answer (until its carriage return,
  // or quiet), records it and sends the answer; an empty answer stays silent.
  void boardAnswers(std::vector<std::string> answers) {
    // The answers are captured by copy because the parameter is gone once boardAnswers returns.
    // Assigning to a board_ that is still joinable would end the process, so a test that calls
    // this twice joins in between.
    board_ = std::thread([this, answers] {
      for (const std::string& answer : answers) {
        Bytes line;
        for (;;) {
          // Reading single bytes leaves whatever follows the carriage return for the next line. A
          // command ending in "\n\r" is recorded whole, its line feed included.
          const Bytes got = pty_.receive(1, 1000);
          // Quiet also ends a line, so a command that never came is recorded as an empty string
          // and its answer is still sent.
          if (got.empty()) break;
          line.push_back(got[0]);
          if (got[0] == '\r') break;
        }
        received_.push_back(textOf(line));
        if (!answer.empty()) pty_.send(bytesOf(answer));
      }
    });
  }

  // A command file of this test, in its folder; returns its path.
  std::string writeFile(const std::string& contents) {
    // The counter names the files 0.txt, 1.txt and so on, so a second file in one test does not
    // replace the first.
    return dir_.write(std::to_string(filesWritten_++) + ".txt", contents);
  }

  PtyPair pty_;
  std::thread board_;
  std::vector<std::string> received_;
  TempDir dir_{"boardctl-ascii"};
  int filesWritten_ = 0;
};

struct ReplyCase {
  const char* command;
  const char* reply;
  ResultCode expected;
  // The text is searched for within the output, so a row may give only its beginning; null demands
  // no output at all.
  const char* diagnostic;  // printed at verbosity 1; null for none
};

// The command's letters may be in either case, but the reply's must be capitals: ">dii" accepts
// "<DII", while ">DII" refuses "<dii". The dump shows the first eight characters of the reply, so
// "<DSS:OK:01" ends at the second colon. The response is the three characters after "<WAB:", with
// a control character shown as a space, which makes "ER\r" appear as "ER ".
TEST_F(AsciiTest, ReplyCheckTable) {
  const ReplyCase cases[] = {
      {">DII:48:0180\n\r", "<DII:OK\r\n", kResultOk, nullptr},
      {">dii:48:0180\n\r", "<DII:OK\r\n", kResultOk, nullptr},
      {">DII:48:0180\n\r", "<DSS:OK:01\r\n", kErrHardware,
       "\n***ERROR for command \"DII\", reply was for \"DSS\" (44 53 53)\n"
       "\treturn string = \"<DSS:OK:01\r\n\"\n"
       "\treturn chars = \"3C 44 53 53 3A 4F 4B 3A\"\n"
       " --> i2c write\n"},
      {">DII:48:0180\n\r", "<dii:OK\r\n", kErrHardware,
       "\n***ERROR for command \"DII\", reply was for \"dii\" (64 69 69)\n"},
      {">WAB:1\r", "<WAB:OK\r\n", kResultOk, nullptr},
      {">WAB:1\r", "<WAB:ER\r\n", kErrHardware,
       "\n***ERROR for command \"WAB\", response=\"ER \" --> i2c write\n"},
      {">wab:1\r", "<WAB:NOX\r\n", kErrHardware,
       "\n***ERROR for command \"WAB\", response=\"NOX\" --> i2c write\n"},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.command + std::string(" / ") + c.reply);
    received_.clear();
    boardAnswers({c.reply});
    ResultCode result = kResultOk;
    const std::string out = captureStdout([&] {
      result =
          sendAsciiCmd(c.command, static_cast<int32_t>(std::strlen(c.command)), "i2c write", 1);
    });
    // The join makes received_ readable here and board_ free for the second call below.
    board_.join();
    EXPECT_EQ(result, c.expected);
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_[0], c.command);
    if (c.diagnostic == nullptr) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find(c.diagnostic), std::string::npos) << out;
    }
    // Silent at verbosity 0, whatever the outcome.
    boardAnswers({c.reply});
    const std::string quiet = captureStdout([&] {
      result = sendAsciiCmd(c.command, static_cast<int32_t>(std::strlen(c.command)), nullptr, 0);
    });
    board_.join();
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(quiet, "");
  }
}

// The letters and the "OK" are checked separately: a reply that fails on both must print both
// messages, not stop at the first. With a null description the line ends right after the response,
// without the " --> " part.
TEST_F(AsciiTest, WrongCommandWithoutOkPrintsBothDiagnostics) {
  boardAnswers({"<DSS:ER\x01\r\n"});
  ResultCode result = kResultOk;
  const std::string out = captureStdout([&] { result = sendAsciiCmd(">WAB:1\r", 7, nullptr, 1); });
  EXPECT_EQ(result, kErrHardware);
  EXPECT_NE(out.find("reply was for \"DSS\" (44 53 53)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n***ERROR for command \"WAB\", response=\"ER \"\n"), std::string::npos)
      << out;
}

TEST_F(AsciiTest, EmptyReplyIsAReadErrorShowingTheFiller) {
  boardAnswers({""});
  ResultCode result = kResultOk;
  const std::string out =
      captureStdout([&] { result = sendAsciiCmd(">DII:48:0180\n\r", 14, nullptr, 1); });
  EXPECT_EQ(result, kErrRead);
  // With nothing read, the buffer holds a terminator and then its '#' filler, 0x23. The letters
  // are taken from positions 1 to 3, hence "###", and the dump starts with 00.
  EXPECT_NE(out.find("reply was for \"###\" (23 23 23)\n\treturn string = \"\"\n"
                     "\treturn chars = \"00 23 23 23 23 23 23 23\"\n\n"),
            std::string::npos)
      << out;
}

TEST_F(AsciiTest, EchoShowsCommandLineAndAnswerLines) {
  boardAnswers({"<DSR:OK:1234\r<DSR:OK:5678\r"});
  ResultCode result = kErrGeneric;
  const std::string out =
      captureStdout([&] { result = sendAsciiCmd(">DSR:1:0010\n\r", 13, nullptr, 2); });
  EXPECT_EQ(result, kResultOk);
  // The command is shown without its line end. The carriage return between the two answer lines
  // appears as a newline, and the one at the end is not shown.
  EXPECT_EQ(out, "CMD: \">DSR:1:0010\"   ===>   ANS: \"<DSR:OK:1234\n<DSR:OK:5678\"\n");
}

TEST_F(AsciiTest, FailedWriteReturnsAtOnceAfterTheCommandEcho) {
  // Closing the port makes the write fail. No board thread is started, which is why TearDown asks
  // whether there is one to join.
  closeComPort(0);
  ResultCode result = kResultOk;
  const std::string out = captureStdout(
      [&] { captureStderr([&] { result = sendAsciiCmd(">DII:48:0180\n\r", 14, nullptr, 2); }); });
  EXPECT_EQ(result, kErrWrite);
  // The output stops after the arrow: the command is echoed before the write, and no answer part
  // follows a failed one.
  EXPECT_EQ(out, "CMD: \">DII:48:0180\"   ===>   ");
}

TEST_F(AsciiTest, CommandShorterThanItsLettersDoesNotReadPastIt) {
  // Exactly three bytes and no terminator: the check must not look further.
  const std::vector<char> command = {'>', 'D', '\r'};
  boardAnswers({"<DII:OK\r\n"});
  ResultCode result = kResultOk;
  const std::string out =
      captureStdout([&] { result = sendAsciiCmd(command.data(), 3, nullptr, 2); });
  EXPECT_EQ(out.rfind("CMD: \">D\"   ===>   ", 0), 0u) << out;
  EXPECT_EQ(result, kErrHardware);
}

// The reply agrees with the command in all three of its characters and goes on to ":OK", so only
// the missing third letter can make it fail. Its length is given as 9 because the zero inside
// would otherwise end the string early.
TEST_F(AsciiTest, ShortCommandIsAnsweredByNoReply) {
  // ">D\r" ends before its third letter: a reply holding a zero there must
  // not pass for the letter the command does not have.
  boardAnswers({std::string("<D\r\0:OK\r\n", 9)});
  ResultCode result = kResultOk;
  captureStdout([&] { result = sendAsciiCmd(">D\r", 3, nullptr, 0); });
  EXPECT_EQ(result, kErrHardware);
}

TEST_F(AsciiTest, CommandFileSendsCommandsWithoutComments) {
  // There are three answers for six lines, since the comment, the delay and the blank line send
  // nothing.
  boardAnswers({"<DII:OK\r\n", "<DSS:OK:01\r\n", "<WAB:OK\r\n"});
  const std::string path = writeFile(
      "# a comment line\n"
      ">DII:48:0180  set the clock divider\n"
      "@delay=20\n"
      ">DSS:1:0010 0020\n"
      "\n"
      ">WAB:1 \n");
  ResultCode result = kErrGeneric;
  const std::string out = captureStdout([&] { result = readAndSendCommandFile(path.c_str()); });
  board_.join();
  EXPECT_EQ(result, kResultOk);
  // The remark after two spaces is dropped, the single space inside the second command stays, and
  // the one at the end of ">WAB:1 " goes. Each command leaves with a carriage return alone.
  EXPECT_EQ(received_,
            (std::vector<std::string>{">DII:48:0180\r", ">DSS:1:0010 0020\r", ">WAB:1\r"}));
  EXPECT_EQ(out, "Sending commands from file \"" + path + "\"\n" +
                     "CMD: \">DII:48:0180\"   ===>   ANS: \"<DII:OK\n\n\"\n"
                     "=== Delay of 20 ms...\n"
                     "CMD: \">DSS:1:0010 0020\"   ===>   ANS: \"<DSS:OK:01\n\n\"\n"
                     "CMD: \">WAB:1\"   ===>   ANS: \"<WAB:OK\n\n\"\n");
}

TEST_F(AsciiTest, CommandFileStopsAtTheFirstFailingCommand) {
  // One answer makes the board stop reading after the first command, so a second one would still
  // be waiting for the receive at the end instead of being swallowed by the thread.
  boardAnswers({"<DSS:OK:01\r\n"});
  const std::string path = writeFile(">DII:48:0180\n>DII:48:0181\n");
  ResultCode result = kResultOk;
  captureStdout([&] { result = readAndSendCommandFile(path.c_str()); });
  board_.join();
  EXPECT_EQ(result, kErrHardware);
  EXPECT_EQ(received_, (std::vector<std::string>{">DII:48:0180\r"}));
  EXPECT_TRUE(pty_.receive(1, 100).empty()) << "a command after the failing one went out";
}

// A file that sends no command does not count as a success. "@delay" without a value, or with one
// that is not a number, repeats the last valid delay, here 30 ms.
TEST_F(AsciiTest, CommandFileOfDelaysOnlyIsGeneric) {
  const std::string path = writeFile("@delay=30\n@delay\n@delay=oops\n");
  ResultCode result = kResultOk;
  const std::string out = captureStdout([&] { result = readAndSendCommandFile(path.c_str()); });
  EXPECT_EQ(result, kErrGeneric);
  EXPECT_EQ(out, "Sending commands from file \"" + path + "\"\n" +
                     "=== Delay of 30 ms...\n=== Delay of 30 ms...\n=== Delay of 30 ms...\n");
  EXPECT_TRUE(pty_.receive(1, 50).empty());
}

TEST_F(AsciiTest, MissingCommandFileIsAnOpenError) {
  const std::string path = dir_.path("missing.txt");
  ResultCode result = kResultOk;
  const std::string out = captureStdout([&] { result = readAndSendCommandFile(path.c_str()); });
  EXPECT_EQ(result, kErrOpen);
  // The heading is printed before the file is opened, so it appears even when the opening fails.
  EXPECT_EQ(out, "Sending commands from file \"" + path + "\"\n");
}

TEST_F(AsciiTest, CommandFileLongLineIsSentInPiecesWithinTheBuffer) {
  // 254 printable characters fill one read exactly; the carriage return that
  // ends the command lands right behind them.
  const std::string command = ">DII:" + std::string(249, 'A');
  // Two answers are needed because the single line of 254 + 12 characters goes out as two
  // commands.
  boardAnswers({"<DII:OK\r\n", "<DII:OK\r\n"});
  const std::string path = writeFile(command + ">DII:48:0180\n");
  ResultCode result = kErrGeneric;
  captureStdout([&] { result = readAndSendCommandFile(path.c_str()); });
  board_.join();
  EXPECT_EQ(result, kResultOk);
  EXPECT_EQ(received_, (std::vector<std::string>{command + "\r", ">DII:48:0180\r"}));
}

struct CutCase {
  const char* text;
  const char* expected;
};

TEST(NullTerminate, CutsAtTheFirstLineEnd) {
  const CutCase cases[] = {
      {"abc\r\ndef", "abc"}, {"abc\ndef\r", "abc"}, {"abc", "abc"}, {"\rabc", ""}, {"", ""},
  };
  for (const CutCase& c : cases) {
    char copy[16];
    // The filler makes a missing terminator show: the comparison would run on into '#' characters.
    std::memset(copy, '#', sizeof copy);
    nullTerminate(c.text, copy);
    EXPECT_STREQ(copy, c.expected) << c.text;
    char self[16];
    // nullTerminateSelf writes into its argument, so it gets a copy and not the string literal.
    std::snprintf(self, sizeof self, "%s", c.text);
    nullTerminateSelf(self);
    EXPECT_STREQ(self, c.expected) << c.text;
  }
}

}  // namespace
