// What a production line reads from a run: its exit status and report line.
// Inputs a run can check without the board are refused before the port is
// opened, and a failing step decides the result even when later steps
// succeed. Each case runs the binary against a board of its own; the cases
// run side by side, since most of their time is spent in the tool's fixed
// waits and read time-outs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "board_fixture.h"

namespace e2e {
namespace {

struct OutcomeCase {
  const char* name;
  std::vector<std::string> faults;  // boardsim fault rules
  std::vector<std::string> args;    // after "-c PORT"; "{dir}" is the case folder
  int exitStatus;
  const char* reportLine;     // the last line of standard output
  const char* stepLine;       // the "First failed step" line, or null for none
  bool boardTouched;          // false: the board received nothing at all
  const char* why = nullptr;  // a line standard output must hold, or null
};

struct OutcomeRun {
  ProcessResult process;
  BoardRecord seen;  // what the board received
  BoardState held;   // what it holds afterwards
};

std::string replaceDir(std::string text, const std::string& dir) {
  const std::string key = "{dir}";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key))
    text.replace(at, key.size(), dir);
  return text;
}

void writeText(const std::string& file, const std::string& text) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr) << file;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
}

class OutcomeTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/boardctl-outcome-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const Bytes firmware = patternBytes(600, 3);
    writeText(dir_ + "/fw.bin", std::string(firmware.begin(), firmware.end()));
    const Bytes image = patternBytes(100, 4);  // one 132-byte block each
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
      writeText(dir_ + "/" + name, std::string(image.begin(), image.end()));
    writeText(dir_ + "/empty.bin", "");
    writeText(dir_ + "/nodata.hex", ":00000001FF\n");
    writeText(dir_ + "/digit.hex", ":01000000G1EE\n:00000001FF\n");
    // Data at 0x00000 and at 0x40000: more than the transfer sends.
    writeText(dir_ + "/beyond.hex", ":0100000011EE\n:020000040004F6\n:0100000022DD\n:00000001FF\n");
    writeText(dir_ + "/script.txt", "WAIT 0\n");
  }

  void TearDown() override { ASSERT_EQ(std::system(("rm -rf " + dir_).c_str()), 0); }

  // Starts one board per case, then runs every case's boardctl at once.
  std::vector<OutcomeRun> runAll(const std::vector<OutcomeCase>& cases) {
    std::vector<std::unique_ptr<BoardSim>> boards;
    for (const OutcomeCase& c : cases) {
      SimOptions options;
      options.awayMs = 200;
      boards.push_back(std::make_unique<BoardSim>(options));
      std::string error;
      EXPECT_TRUE(boards.back()->start(&error)) << error;
      for (const std::string& rule : c.faults)
        EXPECT_TRUE(boards.back()->addFault(rule, &error)) << c.name << ": " << error;
    }
    std::vector<std::future<ProcessResult>> running;
    for (size_t i = 0; i < cases.size(); ++i) {
      std::vector<std::string> args = {kBoardctl, "-c", boards[i]->portName()};
      for (const std::string& arg : cases[i].args) args.push_back(replaceDir(arg, dir_));
      running.push_back(std::async(std::launch::async, [args] { return runProcess(args); }));
    }
    std::vector<OutcomeRun> runs(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      runs[i].process = running[i].get();
      boards[i]->stop();
      runs[i].seen = boards[i]->record();
      runs[i].held = boards[i]->state();
    }
    return runs;
  }

  // What the last line shows on a terminal: progress lines end in a bare
  // carriage return and the next line overwrites them.
  static std::string lastLine(std::string out) {
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    const size_t start = out.find_last_of("\r\n");
    return start == std::string::npos ? out : out.substr(start + 1);
  }

  void check(const std::vector<OutcomeCase>& cases, const std::vector<OutcomeRun>& runs) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const OutcomeCase& c = cases[i];
      const ProcessResult& r = runs[i].process;
      SCOPED_TRACE(c.name);
      EXPECT_FALSE(r.timedOut);
      EXPECT_EQ(r.exitStatus, c.exitStatus) << r.out;
      EXPECT_EQ(lastLine(r.out), c.reportLine) << r.out;
      if (c.why != nullptr) {
        EXPECT_NE(r.out.find(replaceDir(c.why, dir_)), std::string::npos) << r.out;
      }
      const size_t step = r.out.find("***ERROR: First failed step: ");
      if (c.stepLine == nullptr) {
        EXPECT_EQ(step, std::string::npos) << r.out;
      } else {
        EXPECT_NE(r.out.find(replaceDir(c.stepLine, dir_) + "\n"), std::string::npos) << r.out;
      }
      if (!c.boardTouched) {
        EXPECT_EQ(runs[i].seen.requests, 0u) << "the board was touched";
        EXPECT_EQ(r.out.find("Using port"), std::string::npos) << "the port was opened";
      } else {
        // Every run that reached the board leaves it running its
        // application and ends with the completion notice.
        EXPECT_EQ(runs[i].seen.completes, 1u);
      }
    }
  }

  std::string dir_;
};

// Refused inputs never reach the board: no reboot, no marker, no jump, not
// even the completion notice. The reboot is asked for (no -n), so a run that
// touched the board would show it.
TEST_F(OutcomeTest, InputsAreCheckedBeforeTheBoardIsTouched) {
  const std::vector<OutcomeCase> cases = {
      {"empty firmware",
       {},
       {"-uM", "{dir}/empty.bin"},
       11,
       "***ERROR:  Generic (errNbr=-31989)",
       nullptr,
       false},
      {"HEX without data records",
       {},
       {"-uM", "{dir}/nodata.hex"},
       11,
       "***ERROR:  Generic (errNbr=-31989)",
       nullptr,
       false},
      {"HEX data beyond the image",
       {},
       {"-uM", "{dir}/beyond.hex"},
       11,
       "***ERROR:  Generic (errNbr=-31989)",
       nullptr,
       false},
      {"illegal HEX digit",
       {},
       {"-uM", "{dir}/digit.hex"},
       11,
       "***ERROR:  Generic (errNbr=-31989)",
       nullptr,
       false},
      {"missing firmware",
       {},
       {"-uM", "{dir}/none.bin"},
       5,
       "***ERROR:  Open (errNbr=-31995)",
       nullptr,
       false},
      {"firmware refused after good images",
       {},
       {"-uA", "{dir}/empty.bin", "c6000", "-1", "{dir}/a.bin", "318000", "-1", "{dir}/b.bin"},
       11,
       "***ERROR:  Generic (errNbr=-31989)",
       nullptr,
       false},
      {"missing first image",
       {},
       {"-uA", "{dir}/fw.bin", "c6000", "-1", "{dir}/none.bin", "318000", "-1", "{dir}/b.bin"},
       5,
       "***ERROR:  Open (errNbr=-31995)",
       nullptr,
       false},
      {"third image length below -1",
       {},
       {"-uN", "{dir}/fw.bin", "0", "-1", "{dir}/a.bin", "1000", "-1", "{dir}/b.bin", "2000", "-2",
        "{dir}/c.bin"},
       3,
       "***ERROR:  Bad parameter (errNbr=-31997)",
       nullptr,
       false},
      {"write length below -1",
       {},
       {"-w", "100", "-2", "{dir}/a.bin"},
       3,
       "***ERROR:  Bad parameter (errNbr=-31997)",
       nullptr,
       false},
      {"read into a missing folder",
       {},
       {"-r", "0", "16", "{dir}/no/out.bin"},
       5,
       "***ERROR:  Open (errNbr=-31995)",
       nullptr,
       false},
      {"missing script",
       {},
       {"-f", "{dir}/none.txt"},
       11,
       "***ERROR:  Generic (errNbr=-31989)",
       nullptr,
       false},
      {"code file that cannot be created",
       {},
       {"-o", "{dir}/no/code.c", "-f", "{dir}/script.txt"},
       11,
       "***ERROR:  Generic (errNbr=-31989)",
       nullptr,
       false},
  };
  check(cases, runAll(cases));
}

// A command line the tool could only read in part (a number with more in it
// than its digits, a group without its file, a range past the end of
// DataFlash, two images on top of each other, nothing to do) is refused with
// one line that names what is wrong, and the board receives nothing.
TEST_F(OutcomeTest, CommandLinesReadInPartAreRefusedBeforeTheBoard) {
  const std::string longName(600, 'x');
  const char* bad = "***ERROR:  Bad parameter (errNbr=-31997)";
  const char* generic = "***ERROR:  Generic (errNbr=-31989)";
  const std::vector<OutcomeCase> cases = {
      {"address with a letter too many",
       {},
       {"-r", "100g", "64", "{dir}/out"},
       3,
       bad,
       nullptr,
       false,
       "***ERROR: -r address \"100g\""},
      {"address of nine digits",
       {},
       {"-w", "000000100", "-1", "{dir}/a.bin"},
       3,
       bad,
       nullptr,
       false,
       "more than 8 digits"},
      {"length past 32 bits",
       {},
       {"-w", "0", "4294967360", "{dir}/a.bin"},
       3,
       bad,
       nullptr,
       false,
       "***ERROR: -w length \"4294967360\""},
      {"length of eleven digits",
       {},
       {"-r", "0", "99999999999", "{dir}/out"},
       3,
       bad,
       nullptr,
       false,
       "too many digits"},
      {"read without its file",
       {},
       {"-r", "100", "64"},
       11,
       generic,
       nullptr,
       false,
       "-r needs ADDR LEN FILE: FILE missing"},
      {"update without its second group",
       {},
       {"-uA", "{dir}/fw.bin", "c6000", "-1", "{dir}/a.bin"},
       11,
       generic,
       nullptr,
       false,
       "-u group 2 needs ADDR LEN FILE"},
      {"option after the groups",
       {},
       {"-uA", "{dir}/fw.bin", "c6000", "-1", "{dir}/a.bin", "318000", "-1", "{dir}/b.bin", "-p"},
       3,
       bad,
       nullptr,
       false,
       "-u group 3 address \"-p\""},
      {"images on top of each other",
       {},
       {"-uA", "{dir}/fw.bin", "0xc6000", "-1", "{dir}/a.bin", "0xc6080", "-1", "{dir}/b.bin"},
       3,
       bad,
       nullptr,
       false,
       "DataFlash image 1 ({dir}/a.bin at 0xC6000) and image 2 ({dir}/b.bin at 0xC6080) overlap"},
      {"write past the end",
       {},
       {"-w", "83FFF0", "-1", "{dir}/a.bin"},
       3,
       bad,
       nullptr,
       false,
       "past the end of DataFlash"},
      {"read past the end",
       {},
       {"-r", "0x83FFF0", "17", "{dir}/out"},
       3,
       bad,
       nullptr,
       false,
       "past the end of DataFlash"},
      {"write length 0",
       {},
       {"-w", "0", "0", "{dir}/a.bin"},
       11,
       generic,
       nullptr,
       false,
       "DataFlash write length 0"},
      {"read length 0",
       {},
       {"-r", "0", "0", "{dir}/out"},
       11,
       generic,
       nullptr,
       false,
       "DataFlash read length 0"},
      {"empty whole file",
       {},
       {"-w", "0", "-1", "{dir}/empty.bin"},
       11,
       generic,
       nullptr,
       false,
       "is empty: nothing to write"},
      {"folder as DataFlash source",
       {},
       {"-w", "0", "64", "{dir}"},
       5,
       "***ERROR:  Open (errNbr=-31995)",
       nullptr,
       false,
       "{dir}: Is a directory"},
      {"no mode",
       {},
       {"-b"},
       14,
       "***ERROR:  Not supported (errNbr=-31986)",
       nullptr,
       false,
       "No run mode given"},
      {"file name too long to keep",
       {},
       {"-f", longName},
       3,
       bad,
       nullptr,
       false,
       "-f script file name longer than 511 characters"},
  };
  const std::vector<OutcomeRun> runs = runAll(cases);
  check(cases, runs);
  for (const char* name : {"/out", "/(null)"})
    EXPECT_NE(access((dir_ + name).c_str(), F_OK), 0) << name << " was created";
}

// The sequence runs every step; the first failing one decides the result and
// is named when a later step followed it.
TEST_F(OutcomeTest, FirstFailingStepDecidesTheResult) {
  const std::string two[] = {"{dir}/fw.bin", "c6000", "-1",         "{dir}/a.bin",
                             "318000",       "-1",    "{dir}/b.bin"};
  std::vector<std::string> uA = {"-n", "-uA"};
  uA.insert(uA.end(), std::begin(two), std::end(two));
  std::vector<std::string> uN = {"-n", "-uN"};
  uN.insert(uN.end(), std::begin(two), std::end(two));
  uN.insert(uN.end(), {"400000", "-1", "{dir}/c.bin"});
  // DataFlash writes: 1 is the marker, then one block per image.
  const std::vector<OutcomeCase> cases = {
      {"marker refused, firmware good",
       {"df-write#1:refuse"},
       {"-n", "-uM", "{dir}/fw.bin"},
       12,
       "***ERROR:  Hardware (errNbr=-31988)",
       "***ERROR: First failed step: writing the PROD marker at DataFlash 0",
       true},
      {"BETA marker refused, write good",
       {"df-write#1:refuse"},
       {"-n", "-b", "-w", "100", "-1", "{dir}/a.bin"},
       12,
       "***ERROR:  Hardware (errNbr=-31988)",
       "***ERROR: First failed step: writing the BETA marker at DataFlash 0",
       true},
      {"first image refused",
       {"df-write#2x4:refuse"},
       uA,
       12,
       "***ERROR:  Hardware (errNbr=-31988)",
       "***ERROR: First failed step: writing DataFlash image 1 ({dir}/a.bin at 0xC6000)",
       true},
      {"second image refused, firmware refused too",
       {"df-write#3x4:refuse", "micro-data#1:refuse"},
       uA,
       12,
       "***ERROR:  Hardware (errNbr=-31988)",
       "***ERROR: First failed step: writing DataFlash image 2 ({dir}/b.bin at 0x318000)",
       true},
      {"third image refused",
       {"df-write#4x4:refuse"},
       uN,
       12,
       "***ERROR:  Hardware (errNbr=-31988)",
       "***ERROR: First failed step: writing DataFlash image 3 ({dir}/c.bin at 0x400000)",
       true},
      {"firmware refused: the last step speaks for itself",
       {"micro-data#1:refuse"},
       {"-n", "-uM", "{dir}/fw.bin"},
       12,
       "***ERROR:  Hardware (errNbr=-31988)",
       nullptr,
       true},
      {"all good", {}, uN, 0, "MICRO update: 100%", nullptr, true},
  };
  const std::vector<OutcomeRun> runs = runAll(cases);
  check(cases, runs);
  // Whatever failed, the board always got its firmware request and the jump.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const bool updates =
        cases[i].args[1] == "-uM" || cases[i].args[1] == "-uA" || cases[i].args[1] == "-uN";
    EXPECT_EQ(runs[i].seen.jumps, updates ? 1u : 0u);
    if (updates) {
      EXPECT_EQ(runs[i].seen.microStarts, 1u);
    }
  }
  EXPECT_EQ(runs[0].held.microPackets.size(), 6u) << "the firmware went on after the marker";
}

// Register writes and console commands the board does not carry out fail the
// run; a late answer is drained and never taken for the next line's.
TEST_F(OutcomeTest, ConsoleWritesTheBoardDoesNotCarryOutFailTheRun) {
  writeText(dir_ + "/late.txt", "SET FPGA SX35 1 2\nSET FPGA SX35 3 4\n");
  writeText(dir_ + "/refused.txt",
            "SET I2C 0x48 1 2\nSET FPGA SX35 5 6\nbogus line\nSET FPGA 2VP2 7 8\n");
  const std::vector<OutcomeCase> cases = {
      {"FPGA write refused",
       {"fpga:refuse"},
       {"-q", "SET FPGA SX35 0x10 0x20"},
       12,
       "***ERROR:  Hardware (errNbr=-31988)",
       nullptr,
       true},
      {"FPGA write garbled",
       {"fpga:bad-checksum"},
       {"-q", "SET FPGA SX35 0x10 0x20"},
       12,
       "***ERROR:  Hardware (errNbr=-31988)",
       nullptr,
       true},
      {"FPGA write unanswered",
       {"fpga:silent"},
       {"-q", "SET FPGA SX35 0x10 0x20"},
       6,
       "***ERROR:  Read (errNbr=-31994)",
       nullptr,
       true},
      {"raw command refused",
       {"fpga:refuse"},
       {"-q", ">DSS:1:00100020"},
       12,
       "***ERROR:  Hardware (errNbr=-31988)",
       nullptr,
       true},
      {"I2C write refused",
       {"i2c:refuse"},
       {"-q", "SET I2C 0x48 0x01 0x80"},
       12,
       "***ERROR:  Hardware (errNbr=-31988)",
       nullptr,
       true},
      {"late answer",
       {"fpga#1:delay=4000"},
       {"-f", "{dir}/late.txt"},
       6,
       "***ERROR:  Read (errNbr=-31994)",
       nullptr,
       true},
      {"script: first failing line decides",
       {"i2c:refuse"},
       {"-f", "{dir}/refused.txt"},
       12,
       "***ERROR:  Hardware (errNbr=-31988)",
       nullptr,
       true},
      {"good write",
       {},
       {"-q", "SET FPGA SX35 0x10 0x20"},
       0,
       "Set FPGA SX35 addr: 0x0010 value: 0x0020 (32)",
       nullptr,
       true},
  };
  const std::vector<OutcomeRun> runs = runAll(cases);
  check(cases, runs);

  const std::string& late = runs[5].process.out;
  EXPECT_NE(late.find("***ERROR: No reply to console command \">DSS:1:00010002\"\n"),
            std::string::npos)
      << late;
  EXPECT_NE(late.find("***ERROR: Script line(1) was not carried out\r\n"), std::string::npos);
  EXPECT_EQ(late.find("line(2)"), std::string::npos) << "the second line got its own answer";
  EXPECT_EQ(runs[5].held.fpgaRegisters.at({1, 3}), 4u);

  const std::string& script = runs[6].process.out;
  EXPECT_NE(script.find("***ERROR: Console command \">DII:48:0102\" refused or garbled, reply "
                        "\"<DII:ER\"\n***ERROR: Script line(1) was not carried out\r\n"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("Failed to parse line(3)\r\n"), std::string::npos);
  EXPECT_NE(script.find("end of script\r\n"), std::string::npos) << "the script ran to its end";
  EXPECT_EQ(runs[6].held.fpgaRegisters.at({2, 7}), 8u);
}

}  // namespace
}  // namespace e2e
