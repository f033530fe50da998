// The script interpreter: its text helpers, and every kind of line run
// against the board simulator.
#include "script/interpreter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "io/pty_pair.h"
#include "script/script_fixture.h"

namespace {

using Registers = std::map<std::pair<uint32_t, uint32_t>, uint32_t>;
using Lines = std::vector<std::string>;

struct HexCase {
  const char* text;
  int limit;
  uint32_t value;
};

TEST(Gethexval, ReadsDecimalOrPrefixedHexadecimal) {
  const HexCase cases[] = {
      {"1A", 8, 20},
      {"0X10", 8, 0},
      {"5x10", 8, 0x10},
      {"123456789", 8, 12345678},
      {"0x123456789", 8, 0x12345678},
      {"0x80", 2, 0x80},
      {"128", 2, 12},
      {"", 8, 0},
      {"", 0, 0},
      {"x1F4", 8, 0x1F4},
      {"0x1F4", 3, 0x1F4},
      {"0xFFFFFFFF", 8, 0xFFFFFFFFu},
      {"99999999", 8, 99999999},
      {"42 7", 8, 42},
      {"12x4", 8, 12},
      {"0x", 8, 0},
      {"77", 99, 77},
      {"77", -1, 0},
  };
  for (const HexCase& c : cases) {
    EXPECT_EQ(gethexval(c.text, c.limit), c.value) << '"' << c.text << "\" limit " << c.limit;
  }
}

struct TokenCase {
  std::string line;
  Lines tokens;  // the slots that must hold text; all others must be empty
};

TEST(TokenizeCmd, SplitsOnRunsOfBlanksAndTabs) {
  const std::string longToken(300, 'q');
  const TokenCase cases[] = {
      {"SET FPGA SX35 0x10 0x20", {"SET", "FPGA", "SX35", "0x10", "0x20"}},
      {"  \tSET\t\t FPGA  \t", {"SET", "FPGA"}},
      {"", {}},
      {" \t \t", {}},
      {"a b c d e f g h i j k l m", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
      {"-- reset clocks\r\n", {"--", "reset", "clocks\r\n"}},
      {"X " + longToken + " Y", {"X", std::string(255, 'q'), "Y"}},
  };
  for (const TokenCase& c : cases) {
    char table[kTokenSlots][kTokenBytes];
    std::memset(table, '#', sizeof table);
    EXPECT_EQ(tokenizeCmd(c.line.c_str(), table), 0);
    for (int slot = 0; slot < kTokenSlots; ++slot) {
      const std::string want = slot < static_cast<int>(c.tokens.size()) ? c.tokens[slot] : "";
      ASSERT_EQ(std::memchr(table[slot], '\0', kTokenBytes) != nullptr, true)
          << "slot " << slot << " unterminated for \"" << c.line << '"';
      EXPECT_EQ(std::string(table[slot]), want) << "slot " << slot << " of \"" << c.line << '"';
    }
  }
}

TEST(Strtrim, RemovesTrailingWhiteSpaceAndLineEnds) {
  const std::pair<const char*, const char*> cases[] = {
      {"SET FPGA 1 2 \t\r\n", "SET FPGA 1 2"},
      {"  lead", "  lead"},
      {" \t\r\n", ""},
      {"", ""},
      {"a\r\nb\n", "a\r\nb"},
  };
  for (const auto& c : cases) {
    char text[32];
    std::snprintf(text, sizeof text, "%s", c.first);
    strtrim(text);
    EXPECT_STREQ(text, c.second);
  }
}

TEST(StriCmp, ComparesWithoutRegardToCase) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"set", "SET", true},   {"Fpga", "fPGA", true},  {"", "", true},   {"SET", "SETX", false},
      {"SETX", "SET", false}, {"STEP", "STOP", false}, {"", "A", false}, {"--", "-", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(striCmp(c.a, c.b) == 0, c.equal) << c.a << " / " << c.b;
  }
}

struct LineCase {
  const char* line;
  const char* console;
  Lines sent;  // console lines the board received, without their line ends
  Registers fpga;
  Registers i2c;
  ResultCode result;
};

class ExecuteCmdTest : public ScriptBoardTest {};

TEST_F(ExecuteCmdTest, EveryLineKind) {
  const LineCase cases[] = {
      {"SET FPGA SX35 0x10 0x20",
       "Set FPGA SX35 addr: 0x0010 value: 0x0020 (32)\r\n",
       {">DSS:1:00100020"},
       {{{1, 0x10}, 0x20}},
       {},
       0},
      {"SET FPGA 2VP2 16 32",
       "Set FPGA 2VP2 addr: 0x0010 value: 0x0020 (32)\r\n",
       {">DSS:2:00100020"},
       {{{2, 0x10}, 0x20}},
       {},
       0},
      {"set fpga sx35 16 32",
       "Set fpga sx35 addr: 0x0010 value: 0x0020 (32)\r\n",
       {">DSS:1:00100020"},
       {{{1, 0x10}, 0x20}},
       {},
       0},
      {"SET I2C 0x48 0x01 0x80",
       "Set I2C 0x48 addr: 0x0001 value: 0x0080 (128)\r\n",
       {">DII:48:0180"},
       {},
       {{{0x48, 1}, 0x80}},
       0},
      {"SET I2C 72 1 128",
       "Set I2C 72 addr: 0x0001 value: 0x0080 (128)\r\n",
       {">DII:48:010C"},
       {},
       {{{0x48, 1}, 0x0C}},
       0},
      {"SET GPIO 3 1 1", "Set GPIO 3 addr: 0x0001 value: 0x0001 (1)\r\n", {}, {}, {}, 0},
      {"WAIT 0x1F4", "Wait 500 ms\r\n", {}, {}, {}, 0},
      {"wait 20", "Wait 20 ms\r\n", {}, {}, {}, 0},
      {">DSR:1:0010", "CMD: >DSR:1:0010\r\nREPLY: <DSR:OK:0000\r\n\n", {">DSR:1:0010"}, {}, {}, 0},
      {"-- reset clocks", "", {}, {}, {}, 1},
      {"--reset", "", {}, {}, {}, kErrGeneric},
      {"", "", {}, {}, {}, 1},
      {" \t  \t", "", {}, {}, {}, 1},
      {"\r\n", "", {}, {}, {}, 1},
      {"RESET FPGA", "", {}, {}, {}, kErrGeneric},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    startBoard();
    char line[64];
    std::snprintf(line, sizeof line, "%s", c.line);
    ResultCode result = -1;
    const std::string out = captureStdout([&] { result = executeCmd(line); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out, c.console);
    EXPECT_STREQ(line, c.line) << "the caller's text was changed";
    sim_->stop();
    const BoardRecord seen = sim_->record();
    EXPECT_EQ(seen.consoleLines, c.sent);
    EXPECT_EQ(sim_->state().fpgaRegisters, c.fpga);
    EXPECT_EQ(sim_->state().i2cRegisters, c.i2c);
  }
}

TEST_F(ExecuteCmdTest, StepSwitchesSteppingOnlyForOn) {
  const struct {
    const char* line;
    const char* console;
    bool stepping;
  } cases[] = {
      {"STEP ON", "Script Stepping ON\r\n", true}, {"STEP", "Script Stepping OFF\r\n", false},
      {"step on", "Script Stepping ON\r\n", true}, {"STEP OFF", "Script Stepping OFF\r\n", false},
      {"Step ON", "Script Stepping ON\r\n", true}, {"STEP ONE", "Script Stepping OFF\r\n", false},
  };
  for (const auto& c : cases) {
    ResultCode result = -1;
    EXPECT_EQ(captureStdout([&] { result = executeCmd(c.line); }), c.console) << c.line;
    EXPECT_EQ(result, 1) << c.line;
    EXPECT_EQ(stepScript, c.stepping) << c.line;
  }
  sim_->stop();
  EXPECT_EQ(sim_->record().requests, 0u);
}

TEST_F(ExecuteCmdTest, RawCommandWithFailedWriteReturnsTheWriteError) {
  closeComPort(gCom);
  ResultCode result = 0;
  const std::string out = captureStdout([&] { result = executeCmd(".reset"); });
  EXPECT_EQ(result, kErrWrite);
  EXPECT_EQ(out, "CMD: .reset\r\nREPLY: \n");
}

// The whole line, leading blanks included, goes out; the board answers only
// once the carriage return ends the line.
TEST_F(ExecuteCmdTest, RawCommandKeepsLeadingBlanksAndEndsTheLine) {
  ResultCode result = -1;
  const std::string out = captureStdout([&] { result = executeCmd(" \t>DIR:48:01 x"); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, "CMD:  \t>DIR:48:01 x\r\nREPLY: <DIR:OK:00\r\n\n");
  sim_->stop();
  // The board skips the blanks before the '>'.
  EXPECT_EQ(sim_->record().consoleLines, (Lines{">DIR:48:01 x"}));
}

TEST_F(ExecuteCmdTest, OverlongInputStaysInItsBuffers) {
  // A raw command longer than any script line is cut to 1023 characters.
  std::string raw = ">DSR:1:" + std::string(5000, '7');
  ResultCode result = -1;
  const std::string out = captureStdout([&] { result = executeCmd(raw.c_str()); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out.rfind("CMD: " + raw + "\r\n", 0), 0u);

  // Long tokens, more than ten of them, and numbers beyond 32 bits.
  const std::string token(300, 'Z');
  const std::string set = "SET FPGA " + token + " 99999999999 xFFFFFFFFFF a b c d e f g h";
  const std::string printed = captureStdout([&] { result = executeCmd(set.c_str()); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(printed, "Set FPGA " + std::string(255, 'Z') +
                         " addr: 0x5F5E0FF value: 0xFFFFFFFF (4294967295)\r\n");
  sim_->stop();
  const Lines sent = sim_->record().consoleLines;
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], raw.substr(0, 1023));
  EXPECT_EQ(sent[1], ">DSS:2:5F5E0FFFFFFFFFF");
}

// A console line too short to hold three command letters is never taken as
// answered, even by a reply whose zero bytes stand where the letters would
// (they once matched the line's terminator, and the check then read past the
// line's end).
TEST(ConsoleReply, ALineWithoutThreeLettersIsNeverAnswered) {
  setReadTimeoutForTests(100);
  setSleepScaleForTests(1);
  const struct {
    const char* line;
    std::vector<uint8_t> reply;
  } cases[] = {
      {">", {'<', 0, 0, 0, ':', 'O', 'K', '\r', '\n'}},
      {">D", {'<', 'D', 0, 0, ':', 'O', 'K', '\r', '\n'}},
      {">DS", {'<', 'D', 'S', 0, ':', 'O', 'K', '\r', '\n'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    PtyPair pty;
    HANDLE unused = 0;
    long opened = 1;
    captureStdout([&] { opened = openComPort(pty.portName().c_str(), 38400, &unused); });
    ASSERT_EQ(opened, 0);
    const size_t length = std::strlen(c.line);
    std::thread board([&] {
      pty.receive(length + 1, 2000);  // the line and its carriage return
      pty.send(c.reply);
    });
    // The line alone in a buffer of its size, as a -q argument stands.
    const std::unique_ptr<char[]> line(new char[length + 1]);
    std::memcpy(line.get(), c.line, length + 1);
    ResultCode result = 0;
    const std::string out = captureStdout([&] { result = executeCmd(line.get()); });
    board.join();
    closeComPort(0);
    EXPECT_EQ(result, kErrHardware);
    EXPECT_NE(
        out.find("***ERROR: Console command \"" + std::string(c.line) + "\" refused or garbled"),
        std::string::npos)
        << out;
  }
  setReadTimeoutForTests(kReadTimeoutMs);
  setSleepScaleForTests(100);
}

}  // namespace
