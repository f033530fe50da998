// The script interpreter: its text helpers, and every kind of line run
// against the board simulator.
#include "script/interpreter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/transactions.h"
#include "link/wire_trace.h"
#include "script/script_fixture.h"
#include "sim/faults.h"
#include "support/pty_pair.h"

namespace {

using Registers = std::map<std::pair<uint32_t, uint32_t>, uint32_t>;
using Lines = std::vector<std::string>;

struct NumberCase {
  const char* text;
  ScriptNumber kind;
  bool read;       // read whole and in range
  uint32_t value;  // when read
};

// Every form a user types, each field's boundaries, and the texts the old
// reader took in part or guessed at ("1a", "0X10", "128" in a byte field).
TEST(ReadScriptNumber, ReadsWholeNumbersWithinTheirField) {
  const NumberCase cases[] = {
      {"0", SCRIPT_NUMBER_FPGA, true, 0},
      {"16", SCRIPT_NUMBER_FPGA, true, 16},
      {"0x80", SCRIPT_NUMBER_FPGA, true, 0x80},
      {"0X80", SCRIPT_NUMBER_FPGA, true, 0x80},
      {"x10", SCRIPT_NUMBER_FPGA, true, 0x10},
      {"0x1F4", SCRIPT_NUMBER_FPGA, true, 0x1F4},
      {"0xabCD", SCRIPT_NUMBER_FPGA, true, 0xABCD},
      {"0xFFFF", SCRIPT_NUMBER_FPGA, true, 0xFFFF},
      {"65535", SCRIPT_NUMBER_FPGA, true, 65535},
      {"00000016", SCRIPT_NUMBER_FPGA, true, 16},
      {"0x00000010", SCRIPT_NUMBER_FPGA, true, 0x10},
      {"0x10000", SCRIPT_NUMBER_FPGA, false, 0},
      {"65536", SCRIPT_NUMBER_FPGA, false, 0},
      {"0x12345", SCRIPT_NUMBER_FPGA, false, 0},
      {"000000016", SCRIPT_NUMBER_FPGA, false, 0},
      {"0x000000010", SCRIPT_NUMBER_FPGA, false, 0},
      {"1a", SCRIPT_NUMBER_FPGA, false, 0},
      {"1A", SCRIPT_NUMBER_FPGA, false, 0},
      {"2O", SCRIPT_NUMBER_FPGA, false, 0},
      {"-1", SCRIPT_NUMBER_FPGA, false, 0},
      {"+1", SCRIPT_NUMBER_FPGA, false, 0},
      {"0x-1", SCRIPT_NUMBER_FPGA, false, 0},
      {"", SCRIPT_NUMBER_FPGA, false, 0},
      {"0x", SCRIPT_NUMBER_FPGA, false, 0},
      {"x", SCRIPT_NUMBER_FPGA, false, 0},
      {"X10", SCRIPT_NUMBER_FPGA, false, 0},
      {"5x10", SCRIPT_NUMBER_FPGA, false, 0},
      {"0xx10", SCRIPT_NUMBER_FPGA, false, 0},
      {"12x4", SCRIPT_NUMBER_FPGA, false, 0},
      {"0x1G", SCRIPT_NUMBER_FPGA, false, 0},
      {"42 7", SCRIPT_NUMBER_FPGA, false, 0},
      {"1.5", SCRIPT_NUMBER_FPGA, false, 0},
      // The "x" form keeps the digit count and the field of the others.
      {"x00000010", SCRIPT_NUMBER_FPGA, true, 0x10},
      {"x000000010", SCRIPT_NUMBER_FPGA, false, 0},
      {"xFFFF", SCRIPT_NUMBER_FPGA, true, 0xFFFF},
      {"x10000", SCRIPT_NUMBER_FPGA, false, 0},
      {"x1G", SCRIPT_NUMBER_FPGA, false, 0},
      {"x-1", SCRIPT_NUMBER_FPGA, false, 0},
      {"x0x10", SCRIPT_NUMBER_FPGA, false, 0},
      {"x100", SCRIPT_NUMBER_I2C, false, 0},
      {"0xFF", SCRIPT_NUMBER_I2C, true, 0xFF},
      {"255", SCRIPT_NUMBER_I2C, true, 255},
      {"128", SCRIPT_NUMBER_I2C, true, 128},
      {"0x80", SCRIPT_NUMBER_I2C, true, 0x80},
      {"0x001", SCRIPT_NUMBER_I2C, true, 1},
      {"256", SCRIPT_NUMBER_I2C, false, 0},
      {"0x100", SCRIPT_NUMBER_I2C, false, 0},
      {"0x1FF", SCRIPT_NUMBER_I2C, false, 0},
      {"0x1F4", SCRIPT_NUMBER_WAIT, true, 500},
      {"4294967", SCRIPT_NUMBER_WAIT, true, 4294967},
      {"4294968", SCRIPT_NUMBER_WAIT, false, 0},
      {"0xFFFFFFFF", SCRIPT_NUMBER_WAIT, false, 0},
      {"99999999", SCRIPT_NUMBER_WAIT, false, 0},
      {"0", SCRIPT_NUMBER_UNDEFINED, false, 0},
  };
  for (const NumberCase& c : cases) {
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(readScriptNumber(c.text, c.kind, &value), c.read)
        << '"' << c.text << "\" kind " << c.kind;
    EXPECT_EQ(value, c.read ? c.value : 0xDEADBEEF) << '"' << c.text << "\" kind " << c.kind;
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
       {">DII:48:0180"},
       {},
       {{{0x48, 1}, 0x80}},
       0},
      {"Set Fpga 2Vp2 0X1f x10",
       "Set Fpga 2Vp2 addr: 0x001F value: 0x0010 (16)\r\n",
       {">DSS:2:001F0010"},
       {{{2, 0x1F}, 0x10}},
       {},
       0},
      {"SET I2C 0xFF 255 0x00",
       "Set I2C 0xFF addr: 0x00FF value: 0x0000 (0)\r\n",
       {">DII:FF:FF00"},
       {},
       {{{0xFF, 0xFF}, 0}},
       0},
      {"SET GPIO 3 1 1", "", {}, {}, {}, kErrGeneric},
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

// A line whose numbers do not read whole, whose target or FPGA is unknown,
// or whose tokens are too few, too many or too long, does not parse: nothing
// is printed or sent, and stepping stays as it was.
TEST_F(ExecuteCmdTest, LinesThatDoNotReadWholeDoNotParse) {
  const std::string longToken(256, '1');
  const std::string cases[] = {
      "SET FPGA SX35 0x10 0x12345",
      "SET FPGA SX35 0x10000 1",
      "SET FPGA SX35 65536 1",
      "SET FPGA SX35 0X11 1a",
      "SET FPGA SX35 2O 1",
      "SET FPGA SX35 -1 2",
      "SET FPGA SX35 1 +2",
      "SET FPGA SX35 X10 1",
      "SET FPGA SX35 0x000000010 1",
      "SET FPGA SX35 1",
      "SET FPGA SX35",
      "SET FPGA SX35 1 2 3",
      "SET FPGA SX35 1 2 --",
      "SET FPGA FOO 1 2",
      "SET FPGA SX3 1 2",
      "SET FPGA 1 2",
      "SET GPIO 1 2",
      "SET",
      "SET I2C 0x48 0x1FF 1",
      "SET I2C 0x48 1 256",
      "SET I2C 0x148 1 1",
      "SET I2C 72 1",
      "SET I2C 72 1 2 3",
      "SET I2C 0x48 0x01 0x80 a b c d e f g h",
      "SET FPGA SX35 " + longToken + " 1",
      "SET FPGA SX35 0x" + std::string(254, '0') + "1 1",
      "WAIT",
      "WAIT 1 2",
      "WAIT -5",
      "WAIT 1s",
      "WAIT 4294968",
      "STEP ONE",
      "STEP ON now",
      "STEP 1",
      "STEP " + longToken,
      ">DSR:1:" + std::string(1017, '0'),
  };
  for (const std::string& line : cases) {
    SCOPED_TRACE(line.substr(0, 80));
    stepScript = true;
    ResultCode result = -1;
    EXPECT_EQ(captureStdout([&] { result = executeCmd(line.c_str()); }), "");
    EXPECT_EQ(result, kErrGeneric);
    EXPECT_TRUE(stepScript);
  }
  sim_->stop();
  EXPECT_EQ(sim_->record().requests, 0u);
  EXPECT_EQ(sim_->record().consoleLines, Lines{});
  EXPECT_TRUE(sim_->state().fpgaRegisters.empty());
  EXPECT_TRUE(sim_->state().i2cRegisters.empty());
}

// Every reason a line can be refused for has its words, naming the field
// and its range, the missing or the trailing words; a line that parses has
// none. Nothing here reaches a board.
TEST(ScriptLineRefusal, SaysWhyALineDoesNotParse) {
  const std::string fpgaForm = "(SET FPGA <SX35|2VP2> <register> <value>)";
  const std::string i2cForm = "(SET I2C <device> <register> <value>)";
  const std::string notWhole = " is not a whole number (decimal, or hexadecimal after 0x)";
  const struct {
    std::string line;
    std::string why;
  } cases[] = {
      {"SET FPGA SX35 0x10000 1", "FPGA register \"0x10000\" is out of its field (0 to 0xFFFF)"},
      {"SET FPGA SX35 65536 1", "FPGA register \"65536\" is out of its field (0 to 0xFFFF)"},
      {"SET FPGA SX35 0x10 0x12345", "FPGA value \"0x12345\" is out of its field (0 to 0xFFFF)"},
      {"SET FPGA SX35 x10000 1", "FPGA register \"x10000\" is out of its field (0 to 0xFFFF)"},
      {"SET FPGA SX35 0X11 1a", "FPGA value \"1a\"" + notWhole},
      {"SET FPGA SX35 -1 2", "FPGA register \"-1\"" + notWhole},
      {"SET FPGA SX35 0x1G 2", "FPGA register \"0x1G\"" + notWhole},
      {"SET FPGA SX35 X10 2", "FPGA register \"X10\"" + notWhole},
      {"SET FPGA SX35 0x 2", "FPGA register \"0x\"" + notWhole},
      {"SET FPGA SX35 0x000000010 1", "FPGA register \"0x000000010\" has more than 8 digits"},
      {"SET FPGA SX35 000000016 1", "FPGA register \"000000016\" has more than 8 digits"},
      {"SET I2C 0x148 1 1", "I2C device \"0x148\" is out of its field (0 to 0xFF)"},
      {"SET I2C 0x48 0x1FF 1", "I2C register \"0x1FF\" is out of its field (0 to 0xFF)"},
      {"SET I2C 72 1 256", "I2C value \"256\" is out of its field (0 to 0xFF)"},
      {"WAIT 4294968", "WAIT time \"4294968\" is out of its field (0 to 4294967 ms)"},
      {"WAIT 1s", "WAIT time \"1s\"" + notWhole},
      {"SET FPGA SX35 1", "missing argument " + fpgaForm},
      {"SET FPGA 1 2", "missing argument " + fpgaForm},
      {"SET I2C 72 1", "missing argument " + i2cForm},
      {"SET",
       "missing argument (SET FPGA <SX35|2VP2> <register> <value> or SET I2C <device> "
       "<register> <value>)"},
      {"WAIT", "missing argument (WAIT <milliseconds>)"},
      {"SET FPGA SX35 1 2 3", "trailing text \"3\" " + fpgaForm},
      {"SET FPGA SX35 1 2 -- set the clock", "trailing text \"-- set the clock\" " + fpgaForm},
      {"SET I2C 0x48 0x01 0x80\t a b", "trailing text \"a b\" " + i2cForm},
      {"WAIT 1 2", "trailing text \"2\" (WAIT <milliseconds>)"},
      {"STEP ON now", "trailing text \"now\" (STEP, STEP ON or STEP OFF)"},
      {"STEP ONE", "STEP takes ON or OFF, not \"ONE\""},
      {"SET FPGA SX3 1 2", "unknown FPGA \"SX3\" (SX35 or 2VP2)"},
      {"SET GPIO 1 2", "unknown target \"GPIO\" (FPGA or I2C)"},
      {"SET FPGA SX35 " + std::string(256, '1') + " 1", "a word of more than 255 characters"},
      {"SET GPIO " + std::string(256, '1'), "a word of more than 255 characters"},
      {"STEP " + std::string(256, 'O'), "a word of more than 255 characters"},
      {"SETT FPGA SX35 1 2",
       "unknown command \"SETT\" (STEP, SET, WAIT, a console command after > or ., or a "
       "comment after --)"},
      {"--set the clock",
       "unknown command \"--set\" (a comment is \"--\", a blank, then its text)"},
      {">DSR:1:" + std::string(1017, '0'), "the line is longer than 1023 characters"},
      // Lines that parse have no reason.
      {"SET FPGA sx35 0x10 0x20", ""},
      {"set i2c 0x48 0x01 0x80", ""},
      {"WAIT 4294967", ""},
      {"STEP", ""},
      {"STEP off", ""},
      {"-- set the clock", ""},
      {">DSR:1:" + std::string(1016, '0'), ""},
      {".anything at all", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    std::string why = "(not called)";
    EXPECT_EQ(captureStdout([&] { why = scriptLineRefusal(c.line.c_str()); }), "");
    EXPECT_EQ(why, c.why);
  }
}

// "STEP ON" and "STEP OFF" switch stepping (any letter case); "STEP" alone
// switches it off.
TEST_F(ExecuteCmdTest, StepSwitchesSteppingOnAndOff) {
  const struct {
    const char* line;
    const char* console;
    bool stepping;
  } cases[] = {
      {"STEP ON", "Script Stepping ON\r\n", true},
      {"STEP", "Script Stepping OFF\r\n", false},
      {"step on", "Script Stepping ON\r\n", true},
      {"STEP OFF", "Script Stepping OFF\r\n", false},
      {"Step ON", "Script Stepping ON\r\n", true},
      {"step\toff", "Script Stepping OFF\r\n", false},
      {" STEP ON ", "Script Stepping ON\r\n", true},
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

// A raw command goes out whole up to the longest script line (1023
// characters); a longer one does not parse instead of going out cut.
TEST_F(ExecuteCmdTest, RawCommandGoesOutWholeOrNotAtAll) {
  const std::string fits = ">DSR:1:" + std::string(1016, '7');
  ASSERT_EQ(fits.size(), 1023u);
  ResultCode result = -1;
  const std::string out = captureStdout([&] { result = executeCmd(fits.c_str()); });
  EXPECT_EQ(out.rfind("CMD: " + fits + "\r\n", 0), 0u);
  EXPECT_EQ(captureStdout([&] { result = executeCmd((fits + "7").c_str()); }), "");
  EXPECT_EQ(result, kErrGeneric);
  sim_->stop();
  EXPECT_EQ(sim_->record().consoleLines, Lines{fits});
}

struct WaitCase {
  const char* line;
  const char* fault;  // a boardsim fault rule, or empty
  ResultCode result;
  size_t windowWaits;   // reads that met silence for the whole read time-out
  size_t arrivalWaits;  // reads that met silence for the short arrival gap
};

// How long each exchange listens, seen in the wire trace: a reply whose end
// is known ends at its line end, with no silent wait at all; only an answer
// of no known form (or none) waits out the read time-out, and a failure
// then drains what is still arriving, not another whole time-out.
TEST_F(ExecuteCmdTest, ExchangesEndWhenTheAnswerIsIn) {
  const WaitCase cases[] = {
      {"SET FPGA SX35 1 2", "", 0, 0, 0},
      {"SET I2C 0x48 1 2", "", 0, 0, 0},
      {"SET I2C 0x48 1 2", "i2c:delay=60", 0, 0, 0},
      {">DSR:1:0010", "", 0, 0, 1},  // and lines right behind the answer
      {".reset", "", 0, 1, 0},       // no known form: the board may still answer
      {"SET FPGA SX35 1 2", "fpga:refuse", kErrHardware, 0, 1},
      {"SET I2C 0x48 1 2", "i2c:silent", kErrRead, 1, 1},
      {"SET I2C 0x48 1 2", "i2c:short=4", kErrHardware, 1, 1},
      {"SET I2C 0x48 1 2", "i2c:noise", kErrHardware, 1, 1},
      {">ABC:1", "console-other:silent", kErrRead, 1, 1},
  };
  const std::string window = "read: nothing within " + std::to_string(kTestReadTimeoutMs) + " ms";
  const std::string arrival = "read: nothing within " + std::to_string(kArrivingQuietMs) + " ms";
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " " + c.fault);
    const std::string trace = tempPath(".trace");
    ASSERT_EQ(setenv("BOARDCTL_TRACE", trace.c_str(), 1), 0);
    stopWireTrace();
    SimOptions options;
    if (c.fault[0] != '\0') {
      FaultRule rule;
      std::string error;
      ASSERT_TRUE(parseFaultRule(c.fault, &rule, &error)) << error;
      options.faults.push_back(rule);
    }
    startBoard(options);
    ResultCode result = -1;
    captureStdout([&] { result = executeCmd(c.line); });
    closeComPort(gCom);
    stopWireTrace();
    unsetenv("BOARDCTL_TRACE");
    EXPECT_EQ(result, c.result);
    const std::string text = readFile(trace);
    EXPECT_EQ(countOf(text, window), c.windowWaits) << text;
    EXPECT_EQ(countOf(text, arrival), c.arrivalWaits) << text;
  }
}

// A console line on a pseudo-terminal whose other end the test plays as the
// board; the time-outs are shortened, and put back whatever the test did.
class ConsoleLineTest : public testing::Test {
 protected:
  void SetUp() override {
    setReadTimeoutForTests(2000);
    setSleepScaleForTests(1);
    HANDLE unused = 0;
    long opened = 1;
    captureStdout([&] { opened = openComPort(pty.portName().c_str(), 38400, &unused); });
    ASSERT_EQ(opened, 0);
  }
  void TearDown() override {
    closeComPort(0);
    setReadTimeoutForTests(kReadTimeoutMs);
    setSleepScaleForTests(100);
  }
  PtyPair pty;
};

// A ">" command whose answer runs to several lines gets them all, so the
// next command's answer is its own.
TEST_F(ConsoleLineTest, LinesRightBehindTheAnswerBelongToIt) {
  const std::string first = "<ABC:OK\r\nline two\r\nline three\r\n";
  const std::string second = "<ABD:OK:2\r\n";
  std::thread board([&] {
    pty.receive(std::strlen(">ABC:1\r"), 2000);
    pty.send(std::vector<uint8_t>(first.begin(), first.end()));
    pty.receive(std::strlen(">ABD:2\r"), 2000);
    pty.send(std::vector<uint8_t>(second.begin(), second.end()));
  });
  ResultCode results[2] = {-1, -1};
  const std::string out = captureStdout([&] {
    results[0] = executeCmd(">ABC:1");
    results[1] = executeCmd(">ABD:2");
  });
  board.join();
  EXPECT_EQ(results[0], kResultOk);
  EXPECT_EQ(results[1], kResultOk);
  EXPECT_EQ(out, "CMD: >ABC:1\r\nREPLY: " + first + "\nCMD: >ABD:2\r\nREPLY: " + second + "\n");
}

// What came in before a command went out (a late answer to an earlier
// one) is not taken for its answer: a register write is judged by what the
// board says after it.
TEST_F(ConsoleLineTest, WhatCameBeforeTheCommandIsNoAnswerToIt) {
  const std::string late = "<DII:OK\r\n";
  pty.send(std::vector<uint8_t>(late.begin(), late.end()));
  const std::string refusal = "<DII:ER\r\n";
  std::thread board([&] {
    pty.receive(std::strlen(">DII:48:0102\n\r"), 2000);
    pty.send(std::vector<uint8_t>(refusal.begin(), refusal.end()));
  });
  usleep(50000);  // the late answer is in before the command goes out
  ResultCode result = 0;
  const std::string out = captureStdout([&] { result = executeCmd("SET I2C 0x48 1 2"); });
  board.join();
  EXPECT_EQ(result, kErrHardware);
  EXPECT_NE(out.find("reply \"<DII:ER\""), std::string::npos) << out;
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
