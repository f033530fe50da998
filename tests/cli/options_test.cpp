/*
 * Runs the command-line parser on argument lists built from words and checks what it leaves
 * behind: the run mode and address groups in a RunState, the global settings, and the text on each
 * output stream. The global settings and the scanner's position outlive a parse, so both are reset
 * around each fixture test and again between parses within one. A command line that cannot be
 * taken whole does not change the returned outcome; the refusal is kept in the RunState with a
 * line that explains it. The number readers beneath the parser are also tested directly, the
 * lenient ones apart from the strict ones.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/mygetopt.h"
#include "cli/numbers.h"
#include "support/capture.h"

namespace {

// A writable argv built from words, with the program name first.
class CommandLine {
 public:
  explicit CommandLine(std::vector<std::string> words) : words_(std::move(words)) {
    // The pointers lead into the strings held by this object. A short string keeps its characters
    // inside itself, so copying or moving a CommandLine would leave them pointing into the old
    // one.
    for (std::string& w : words_) pointers_.push_back(w.data());
    // argv ends with a null pointer, as main's does; argc() does not count it.
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

class OptionsTest : public testing::Test {
 protected:
  // Tests also call this between two parses. It leaves `state_` alone, so a test that needs fresh
  // groups or no earlier refusal must assign a new RunState as well.
  void SetUp() override {
    resetRunSettings();
    cli::resetOptionScanner();
  }
  void TearDown() override {
    resetRunSettings();
    cli::resetOptionScanner();
  }

  // Parses `words` (after the program name "boardctl") and keeps what was
  // printed on each stream.
  OptionsOutcome parse(std::vector<std::string> words) {
    words.insert(words.begin(), "boardctl");
    // The words are held in a member so that any pointers into argv kept by the parser stay good
    // for the checks after this call. The next parse replaces them.
    line_ = std::make_unique<CommandLine>(std::move(words));
    OptionsOutcome outcome = OptionsOutcome::kRun;
    // The captures are nested so that one call to the parser fills both strings, each with its own
    // stream.
    err_ = captureStderr([&] {
      out_ = captureStdout([&] { outcome = parseOptions(line_->argc(), line_->argv(), state_); });
    });
    return outcome;
  }

  RunState state_;
  std::unique_ptr<CommandLine> line_;
  std::string out_;
  std::string err_;
};

// Reading stops at the first character that is not a hex digit, so "0x100" gives 0 and "12g4"
// gives 0x12. A ninth digit is dropped, and eight digits may set the sign bit, which turns
// FFFFFFFF into -1.
TEST(Axtoi, ReadsUpToEightHexDigitsWithoutPrefix) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"1", 1},
      {"c6000", 0xC6000},
      {"318000", 0x318000},
      {"aBcD", 0xABCD},
      {"0x100", 0},
      {"", 0},
      {"12g4", 0x12},
      {"FFFFFFFF", -1},
      {"123456789", 0x12345678},
      {"-1", 0},
      {"7fffffff", 0x7FFFFFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(axtoi(c.text), c.value) << c.text;
}

// The result is the number modulo 2^32 taken as signed: 4294967295 becomes -1, and
// 18446744073709551617, which is 2^64 + 1, becomes 1.
TEST(ReadDecimal, ReadsLikeAtolAndWrapsTo32Bits) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"16896", 16896},
      {"-1", -1},
      {"  +42x", 42},
      {"\t-7", -7},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"4294967295", -1},
      {"2147483648", INT32_MIN},
      // Past 32 bits, and past the 64 bits one read of the digits holds.
      {"4294967296", 0},
      {"-4294967297", -1},
      {"18446744073709551617", 1},
      {"123456789012345678901234567890", 1312754386},
  };
  for (const auto& c : cases) EXPECT_EQ(readDecimal(c.text), c.value) << c.text;
}

TEST_F(OptionsTest, ScannerHandlesClustersSeparateArgumentsAndDoubleDash) {
  // Two options share the first word, -c takes the next word as its value, and -v at the end of
  // the last cluster ends the parse after -p has been stored.
  EXPECT_EQ(parse({"-bn", "-c", "com2", "-pv"}), OptionsOutcome::kExitVersion);
  EXPECT_TRUE(isBeta);
  EXPECT_FALSE(rebootRequired);
  EXPECT_TRUE(state_.pauseAtEnd);
  EXPECT_STREQ(gComPortName, "com2");
  EXPECT_EQ(out_, "boardctl Version 2.40\r\n");

  SetUp();
  // -b takes no value, so the scan goes on inside the word; -c does, and takes the rest of it,
  // "pts/3".
  EXPECT_EQ(parse({"-bcpts/3", "--", "-n"}), OptionsOutcome::kRun);
  EXPECT_STREQ(gComPortName, "pts/3");
  EXPECT_TRUE(rebootRequired) << "-n after -- is not an option";
  EXPECT_EQ(state_.mode, RUNMODE_NONE);

  SetUp();
  EXPECT_EQ(parse({"-n", "word", "-b"}), OptionsOutcome::kRun);
  EXPECT_FALSE(isBeta) << "scanning stops at the first non-option";
  // Index 0 is the program name and 1 is -n, so 2 is "word", the first argument left unread.
  EXPECT_EQ(cli::optind, 2);

  SetUp();
  EXPECT_EQ(parse({"-", "-b"}), OptionsOutcome::kRun);
  EXPECT_FALSE(isBeta) << "a lone '-' ends the options";
}

TEST_F(OptionsTest, BadOptionsPrintTheScannerMessageUsageAndEcho) {
  EXPECT_EQ(parse({"-x"}), OptionsOutcome::kExitUsage);
  EXPECT_EQ(err_, "boardctl: illegal option -- x\n");
  EXPECT_NE(out_.find("\nUsage of boardctl:\n\n"), std::string::npos);
  const std::string echo = "to update all codes\r\nParameters received: -x ";
  // The size is compared first because the subtraction is unsigned: on a shorter output it would
  // wrap and make compare throw.
  EXPECT_TRUE(out_.size() > echo.size() &&
              out_.compare(out_.size() - echo.size(), echo.size(), echo) == 0)
      << out_;

  SetUp();
  EXPECT_EQ(parse({"-n", "-c"}), OptionsOutcome::kExitUsage);
  EXPECT_EQ(err_, "boardctl: option requires an argument -- c\n");

  SetUp();
  // In a getopt option string the colon marks an option that takes a value, so it must not be
  // found there as an option itself.
  EXPECT_EQ(parse({"-b:"}), OptionsOutcome::kExitUsage);
  EXPECT_EQ(err_, "boardctl: illegal option -- :\n");
}

TEST_F(OptionsTest, UsageTextRunsTheExamplesTogether) {
  // The name shown comes from the argument, not from a fixed text. The test of bad options above
  // relies on the last words of this text too, so a change to the ending touches both.
  const std::string out = captureStdout([] { printUsage("bc"); });
  EXPECT_EQ(out,
            "\nUsage of bc:\n\n"
            "  1) bc <ASCII command>       ( without the \">\" prefix )\n\n"
            "  2) bc -<options>\n"
            "       Possible -<options>:\n"
            "          -f ==> commands from a script File\n"
            "          -u ==> Upgrade firmware\n"
            "          -r ==> Read Dataflash\n"
            "          -w ==> Write Dataflash\n"
            "example:\nbc -c com1 -r 1 16896 test3.bin\tto save DF into test3.bin"
            "example:\nbc -c com1 -w 1 16896 test3.bin\tto write DF from test3.bin"
            "example:\nbc -c com1 -uM code.bin\tto update micro code"
            "example:\nbc -c com1 -uA code.bin c6000 -1 sx35.bin 318000 -1 2vp2.bin\tto update "
            "all codes");
}

TEST_F(OptionsTest, DataFlashGroupsAreTakenByPosition) {
  EXPECT_EQ(parse({"-c", "com1", "-r", "1", "16896", "test3.bin"}), OptionsOutcome::kRun);
  EXPECT_EQ(state_.mode, RUNMODE_DATAFLASH_READ);
  EXPECT_EQ(state_.groups[0].address, 1);
  EXPECT_EQ(state_.groups[0].length, 16896);
  EXPECT_STREQ(state_.groups[0].fileName, "test3.bin");
  EXPECT_EQ(state_.refused, kResultOk);
  EXPECT_EQ(out_, "an update requested\nOption -r DFAddr:1 DFlen:16896 DFFile:test3.bin\n");

  SetUp();
  state_ = RunState();
  // 83FFFF is 8650751, the last byte of the 8650752 that DataFlash holds, so it is still a good
  // address. The message prints it in decimal.
  EXPECT_EQ(parse({"-w", "83FFFF", "-1", "-img"}), OptionsOutcome::kRun);
  EXPECT_EQ(state_.mode, RUNMODE_DATAFLASH_WRITE);
  EXPECT_STREQ(state_.groups[0].fileName, "-img") << "a value starting with '-' is a value";
  EXPECT_EQ(state_.refused, kResultOk);
  EXPECT_EQ(out_, "an update requested\nOption -w DFAddr:8650751 DFlen:-1 DFFile:-img\n");
}

// Every number of a group is read whole or the run is refused; the value
// of a number that is read whole is what its text says.
TEST(StrictNumbers, AddressesAndLengthsAreReadWholeOrRefused) {
  const struct {
    const char* text;
    bool ok;
    int64_t value;
  } addresses[] = {
      {"1", true, 1},
      {"c6000", true, 0xC6000},
      {"0xc6000", true, 0xC6000},
      {"0X318000", true, 0x318000},
      {"aBcD", true, 0xABCD},
      {"FFFFFFFF", true, 0xFFFFFFFF},
      {"00000100", true, 0x100},
      {"000000100", false, 0},  // 9 digits
      {"100g", false, 0},
      {"0x", false, 0},
      {"", false, 0},
      {"-1", false, 0},
      {" 10", false, 0},
      {"10 ", false, 0},
      {"0x0x10", false, 0},
      {"0xFFFFFFFF", true, 0xFFFFFFFF},
      {"0x000000100", false, 0},  // 9 digits after the prefix
      {"12345678g", false, 0},
  };
  for (const auto& c : addresses) {
    const NumberReading reading = readHexAddress(c.text);
    EXPECT_EQ(reading.ok(), c.ok) << c.text;
    // The value is compared only for a number that was read; what a refused reading holds is left
    // open.
    if (c.ok) {
      EXPECT_EQ(reading.value, c.value) << c.text;
    }
  }
  // Lengths are decimal unless prefixed with 0x, and may have leading spaces and a sign.
  // 4294967360 is 2^32 + 64: cut to 32 bits it would pass as 64, so it has to be refused.
  const struct {
    const char* text;
    bool ok;
    int64_t value;
  } lengths[] = {
      {"16896", true, 16896},
      {"-1", true, -1},
      {"+42", true, 42},
      {"  7", true, 7},
      {"0x400", true, 0x400},
      {"4294967295", true, 4294967295ll},
      {"4294967296", false, 0},
      {"4294967360", false, 0},
      {"99999999999", false, 0},
      {"100g", false, 0},
      {"1e3", false, 0},
      {"12 ", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"0x", false, 0},
      {"0xFFFFFFFF", true, 4294967295ll},
      {"0x100000000", false, 0},  // 9 hexadecimal digits
      {"-0x10", true, -16},
      {"-4294967295", true, -4294967295ll},
      {"0000016896", true, 16896},
      {"00000016896", false, 0},  // 11 digits, leading zeros included
      {"- 5", false, 0},
  };
  for (const auto& c : lengths) {
    const NumberReading reading = readLengthNumber(c.text);
    EXPECT_EQ(reading.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(reading.value, c.value) << c.text;
    }
  }
}

// A command line that cannot be taken whole is refused, with the first
// offending argument named, whatever mode it asked for.
TEST_F(OptionsTest, ArgumentsReadOnlyInPartAreRefused) {
  // 600 characters are more than each of the name limits in the table, the largest of which is
  // 511.
  const std::string longName(600, 'f');
  // A value that is missing gives kErrGeneric, and one that is there but cannot be used gives
  // kErrBadParameter. Address 840000 is 8650752, the first one past the end, and length 8650753 is
  // one byte too many. After two full groups a further word opens a third, so "-p" is read as its
  // address and not as an option.
  const struct {
    std::vector<std::string> words;
    ResultCode refused;
    const char* line;
  } cases[] = {
      {{"-r", "100g", "64", "out"},
       kErrBadParameter,
       "***ERROR: -r address \"100g\": a character that is not a hexadecimal digit"},
      {{"-r", "000000100", "64", "out"}, kErrBadParameter, "-r address \"000000100\": more than 8"},
      {{"-w", "840000", "64", "out"},
       kErrBadParameter,
       "past the end of DataFlash (8650752 bytes)"},
      {{"-w", "0", "4294967360", "a"}, kErrBadParameter, "-w length \"4294967360\""},
      {{"-w", "0", "8650753", "a"}, kErrBadParameter, "more than DataFlash holds"},
      {{"-r", "100", "64"}, kErrGeneric, "-r needs ADDR LEN FILE: FILE missing"},
      {{"-w", "100"}, kErrGeneric, "-w needs ADDR LEN FILE: LEN missing"},
      {{"-uA", "fw", "c6000", "-1", "a.bin"}, kErrGeneric, "-u group 2 needs ADDR LEN FILE"},
      {{"-uN", "fw", "0", "-1", "a", "1000", "-1", "b"}, kErrGeneric, "-u group 3 needs"},
      {{"-uA", "fw", "c6000", "-1", "a", "318000", "-1", "b", "-p"},
       kErrBadParameter,
       "-u group 3 address \"-p\""},
      {{"-uMA", "fw"}, kErrBadParameter, "-u letter \"MA\": one letter expected"},
      {{"-c", longName, "-q", "WAIT 1"}, kErrBadParameter, "-c port name longer than 254"},
      {{"-f", longName}, kErrBadParameter, "-f script file name longer than 511"},
      {{"-o", longName, "-f", "s"}, kErrBadParameter, "-o code file name longer than 255"},
      {{"-uM", longName}, kErrBadParameter, "-u firmware file name longer than 511"},
      {{"-w", "0", "1", longName}, kErrBadParameter, "-w file name longer than 511"},
      // Each refusal says what a reader going left to right meets first.
      {{"-r", "12345678g", "64", "out"},
       kErrBadParameter,
       "-r address \"12345678g\": a character that is not a hexadecimal digit"},
      {{"-r", "0x", "64", "out"}, kErrBadParameter, "-r address \"0x\": no digits"},
      {{"-w", "0", "1234567890x", "a"},
       kErrBadParameter,
       "-w length \"1234567890x\": a character that is not a decimal digit"},
      {{"-w", "0", "00000016896", "a"},
       kErrBadParameter,
       "-w length \"00000016896\": too many digits"},
      {{"-w", "0", "4294967296", "a"}, kErrBadParameter, "-w length \"4294967296\": too large"},
      {{"-w", "0", "0x123456789", "a"},
       kErrBadParameter,
       "-w length \"0x123456789\": more than 8 digits"},
      {{"-w", "0", "-", "a"}, kErrBadParameter, "-w length \"-\": no digits"},
      // The first refusal is the one reported.
      {{"-r", "x", "y", "z", "-w", "0", "1"}, kErrBadParameter, "-r address \"x\""},
  };
  for (const auto& c : cases) {
    SetUp();
    state_ = RunState();
    // The outcome is still kRun, so a caller has to look at `refused` before it acts on the mode.
    EXPECT_EQ(parse(c.words), OptionsOutcome::kRun);
    EXPECT_EQ(state_.refused, c.refused) << c.words[0] << " " << c.line;
    EXPECT_NE(state_.refusalLine.find(c.line), std::string::npos) << state_.refusalLine;
    // Searching backwards from position 0 can match only there, so this checks that the line
    // begins with the prefix.
    EXPECT_EQ(state_.refusalLine.rfind("***ERROR: ", 0), 0u) << state_.refusalLine;
  }
}

TEST_F(OptionsTest, UpdateModesTakeTheirGroups) {
  EXPECT_EQ(parse({"-c", "com1", "-uA", "code.bin", "0xc6000", "-1", "sx35.bin", "318000", "-1",
                   "2vp2.bin"}),
            OptionsOutcome::kRun);
  EXPECT_EQ(state_.mode, RUNMODE_UPDATE_TWO_IMAGES);
  EXPECT_EQ(updateMode, 'A');
  EXPECT_STREQ(updateFile, "code.bin");
  EXPECT_EQ(state_.refused, kResultOk);
  // The addresses were given in hex but are shown in decimal: c6000 is 811008 and 318000 is
  // 3244032. The 0x prefix on the first makes no difference.
  EXPECT_EQ(out_,
            "Option -uA param code.bin\n"
            "loading multiple files...\r\n"
            "sx35 done. 811008 -1 sx35.bin\r\n"
            "2vp2 done. 3244032 -1 2vp2.bin\r\n");

  // An empty argument after two groups is not consumed and keeps two images.
  SetUp();
  state_ = RunState();
  // The letter may also stand as a word of its own after -u. The two groups then take six words,
  // and the empty one follows them at index 10.
  EXPECT_EQ(parse({"-u", "X", "f", "1", "2", "a", "3", "4", "b", ""}), OptionsOutcome::kRun);
  EXPECT_EQ(state_.mode, RUNMODE_UPDATE_TWO_IMAGES);
  EXPECT_EQ(cli::optind, 10) << "the empty word stays unread";
  EXPECT_EQ(state_.refused, kResultOk);

  // Missing values never read past the end of the command line; the option
  // messages still show them as 0 and "(null)".
  SetUp();
  state_ = RunState();
  // The mode follows from the letter alone, before any group has been found, so three images are
  // announced although none was named.
  EXPECT_EQ(parse({"-uN", "fw.hex"}), OptionsOutcome::kRun);
  EXPECT_EQ(state_.mode, RUNMODE_UPDATE_THREE_IMAGES);
  EXPECT_EQ(out_,
            "Option -uN param fw.hex\nloading multiple files...\r\n"
            "sx35 done. 0 0 (null)\r\n2vp2 done. 0 0 (null)\r\nsx35-2 done. 0 0 (null)\r\n");
  EXPECT_EQ(state_.refused, kErrGeneric);

  SetUp();
  state_ = RunState();
  EXPECT_EQ(parse({"-r", "10"}), OptionsOutcome::kRun);
  EXPECT_EQ(cli::optind, 3) << "never reads past the end";
  // The address 10 is hex and shows as 16. The length and the file name were not given.
  EXPECT_EQ(out_, "an update requested\nOption -r DFAddr:16 DFlen:0 DFFile:(null)\n");

  SetUp();
  state_ = RunState();
  EXPECT_EQ(parse({"-uM"}), OptionsOutcome::kRun);
  EXPECT_EQ(state_.mode, RUNMODE_MICRO_UPDATE);
  EXPECT_STREQ(updateFile, "(null)");
}

TEST_F(OptionsTest, LastModeOptionWinsAndSettingsAreStored) {
  // The later -r decides the mode, but the script name stored by -f is kept.
  EXPECT_EQ(parse({"-f", "script.txt", "-r", "0", "4", "out.bin"}), OptionsOutcome::kRun);
  EXPECT_EQ(state_.mode, RUNMODE_DATAFLASH_READ);
  EXPECT_STREQ(scriptFile, "script.txt");

  SetUp();
  // `state_` still holds the read mode from the parse before, so the check below shows that -q
  // replaces it.
  EXPECT_EQ(parse({"-s", "-o", "regs.c", "-q", "STEP ON"}), OptionsOutcome::kRun);
  EXPECT_EQ(state_.mode, RUNMODE_COMMAND);
  EXPECT_TRUE(stepScript);
  EXPECT_FALSE(rebootRequired);
  EXPECT_TRUE(output_Code);
  EXPECT_STREQ(output_Code_fname, "regs.c");
  EXPECT_STREQ(cmd, "STEP ON");
}

}  // namespace
