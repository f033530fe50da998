// What a production line reads from a run: its exit status and report line.
// Inputs a run can check without the board are refused before the port is
// opened, and a failing step decides the result even when later steps
// succeed. Each case runs the binary against a board of its own; the cases
// run side by side, since most of their time is spent in the tool's fixed
// waits and read time-outs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "board_fixture.h"

namespace e2e {
namespace {

// How a run ends: its exit status and the last line of its standard output.
struct Ending {
  int exitStatus;
  const char* reportLine;
};

constexpr Ending kBadParameter = {3, "***ERROR:  Bad parameter (errNbr=-31997)"};
constexpr Ending kOpenError = {5, "***ERROR:  Open (errNbr=-31995)"};
constexpr Ending kReadError = {6, "***ERROR:  Read (errNbr=-31994)"};
constexpr Ending kGeneric = {11, "***ERROR:  Generic (errNbr=-31989)"};
constexpr Ending kHardware = {12, "***ERROR:  Hardware (errNbr=-31988)"};
constexpr Ending kNotSupported = {14, "***ERROR:  Not supported (errNbr=-31986)"};

constexpr Ending success(const char* lastLine) { return {0, lastLine}; }

// One run and what a production line must read from it, written as a chain
// of named parts so that a row reads on its own:
//   Outcome("missing firmware").run({"-uM", "{dir}/none.bin"}).ends(kOpenError).boardUntouched()
// Every row says how the run ends and whether it reached the board; the
// board's faults, the "First failed step" line and another line the output
// must hold are there when the row names them. "{dir}" in the arguments and
// lines is the test's folder.
struct Outcome {
  enum class Board { kUnsaid, kReached, kUntouched };

  explicit Outcome(const char* caseName) : name(caseName) {}
  // boardsim fault rules in force from the start
  Outcome& faults(std::vector<std::string> rules) {
    faultRules = std::move(rules);
    return *this;
  }
  // boardctl's arguments after "-c PORT"
  Outcome& run(std::vector<std::string> arguments) {
    args = std::move(arguments);
    return *this;
  }
  Outcome& ends(Ending how) {
    ending = how;
    return *this;
  }
  // The run names this step as its first failure (none unless given).
  Outcome& firstFailedStep(const char* line) {
    stepLine = line;
    return *this;
  }
  // Standard output holds this line somewhere.
  Outcome& prints(const char* line) {
    mustPrint = line;
    return *this;
  }
  // The board received requests and the run ended with the completion notice.
  Outcome& boardReached() {
    board = Board::kReached;
    return *this;
  }
  // The board received nothing at all and the port was never opened.
  Outcome& boardUntouched() {
    board = Board::kUntouched;
    return *this;
  }

  const char* name;
  std::vector<std::string> faultRules;
  std::vector<std::string> args;
  Ending ending = {-1, nullptr};
  const char* stepLine = nullptr;
  const char* mustPrint = nullptr;
  Board board = Board::kUnsaid;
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

class OutcomeTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_.write("fw.bin", patternBytes(600, 3));
    const Bytes image = patternBytes(100, 4);  // one 132-byte block each
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) dir_.write(name, image);
    dir_.write("empty.bin", "");
    dir_.write("nodata.hex", ":00000001FF\n");
    dir_.write("digit.hex", ":01000000G1EE\n:00000001FF\n");
    // Data at 0x00000 and at 0x40000: more than the transfer sends.
    dir_.write("beyond.hex", ":0100000011EE\n:020000040004F6\n:0100000022DD\n:00000001FF\n");
    dir_.write("script.txt", "WAIT 0\n");
    Bytes saved = patternBytes(300, 6);  // a saved DataFlash: the marker, then images
    std::copy_n("PROD", 4, saved.begin());
    dir_.write("saved.bin", saved);
    dir_.write("ro.bin", "RO");  // the marker's bytes 1 and 2, then the write's fill
    EXPECT_EQ(mkfifo((dir_.root() + "/fifo").c_str(), 0600), 0);
  }

  // Starts one board per case, then runs every case's boardctl at once.
  std::vector<OutcomeRun> runAll(const std::vector<Outcome>& cases) {
    std::vector<std::unique_ptr<BoardSim>> boards;
    for (const Outcome& c : cases) {
      SimOptions options;
      options.awayMs = 200;
      boards.push_back(std::make_unique<BoardSim>(options));
      std::string error;
      EXPECT_TRUE(boards.back()->start(&error)) << error;
      for (const std::string& rule : c.faultRules)
        EXPECT_TRUE(boards.back()->addFault(rule, &error)) << c.name << ": " << error;
    }
    std::vector<std::future<ProcessResult>> running;
    for (size_t i = 0; i < cases.size(); ++i) {
      std::vector<std::string> args = {kBoardctl, "-c", boards[i]->portName()};
      for (const std::string& arg : cases[i].args) args.push_back(replaceDir(arg, dir_.root()));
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

  void check(const std::vector<Outcome>& cases, const std::vector<OutcomeRun>& runs) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const Outcome& c = cases[i];
      const ProcessResult& r = runs[i].process;
      SCOPED_TRACE(c.name);
      ASSERT_NE(c.ending.reportLine, nullptr) << "the row does not say how the run ends";
      ASSERT_NE(c.board, Outcome::Board::kUnsaid) << "the row does not say if the board is reached";
      EXPECT_FALSE(r.timedOut);
      EXPECT_EQ(r.exitStatus, c.ending.exitStatus) << r.out;
      EXPECT_EQ(lastLine(r.out), c.ending.reportLine) << r.out;
      if (c.mustPrint != nullptr) {
        EXPECT_NE(r.out.find(replaceDir(c.mustPrint, dir_.root())), std::string::npos) << r.out;
      }
      const size_t step = r.out.find("***ERROR: First failed step: ");
      if (c.stepLine == nullptr) {
        EXPECT_EQ(step, std::string::npos) << r.out;
      } else {
        EXPECT_NE(r.out.find(replaceDir(c.stepLine, dir_.root()) + "\n"), std::string::npos)
            << r.out;
      }
      if (c.board == Outcome::Board::kUntouched) {
        EXPECT_EQ(runs[i].seen.requests, 0u) << "the board was touched";
        EXPECT_EQ(r.out.find("Using port"), std::string::npos) << "the port was opened";
      } else {
        // Every run that reached the board leaves it running its
        // application and ends with the completion notice.
        EXPECT_EQ(runs[i].seen.completes, 1u);
      }
    }
  }

  TempDir dir_{"boardctl-outcome"};
};

// Refused inputs never reach the board: no reboot, no marker, no jump, not
// even the completion notice. The reboot is asked for (no -n), so a run that
// touched the board would show it.
TEST_F(OutcomeTest, InputsAreCheckedBeforeTheBoardIsTouched) {
  const std::vector<Outcome> cases = {
      Outcome("empty firmware").run({"-uM", "{dir}/empty.bin"}).ends(kGeneric).boardUntouched(),
      Outcome("HEX without data records")
          .run({"-uM", "{dir}/nodata.hex"})
          .ends(kGeneric)
          .boardUntouched(),
      Outcome("HEX data beyond the image")
          .run({"-uM", "{dir}/beyond.hex"})
          .ends(kGeneric)
          .boardUntouched(),
      Outcome("illegal HEX digit").run({"-uM", "{dir}/digit.hex"}).ends(kGeneric).boardUntouched(),
      Outcome("missing firmware").run({"-uM", "{dir}/none.bin"}).ends(kOpenError).boardUntouched(),
      Outcome("firmware refused after good images")
          .run({"-uA", "{dir}/empty.bin", "c6000", "-1", "{dir}/a.bin", "318000", "-1",
                "{dir}/b.bin"})
          .ends(kGeneric)
          .boardUntouched(),
      Outcome("missing first image")
          .run({"-uA", "{dir}/fw.bin", "c6000", "-1", "{dir}/none.bin", "318000", "-1",
                "{dir}/b.bin"})
          .ends(kOpenError)
          .boardUntouched(),
      Outcome("third image length below -1")
          .run({"-uN", "{dir}/fw.bin", "400", "-1", "{dir}/a.bin", "1000", "-1", "{dir}/b.bin",
                "2000", "-2", "{dir}/c.bin"})
          .ends(kBadParameter)
          .boardUntouched(),
      Outcome("write length below -1")
          .run({"-w", "100", "-2", "{dir}/a.bin"})
          .ends(kBadParameter)
          .boardUntouched(),
      Outcome("read into a missing folder")
          .run({"-r", "0", "16", "{dir}/no/out.bin"})
          .ends(kOpenError)
          .boardUntouched(),
      Outcome("missing script").run({"-f", "{dir}/none.txt"}).ends(kGeneric).boardUntouched(),
      Outcome("code file that cannot be created")
          .run({"-o", "{dir}/no/code.c", "-f", "{dir}/script.txt"})
          .ends(kGeneric)
          .boardUntouched(),
  };
  check(cases, runAll(cases));
}

// A command line the tool could only read in part (a number with more in it
// than its digits, a group without its file, a range past the end of
// DataFlash, two images on top of each other, nothing to do) is refused with
// one line that names what is wrong, and the board receives nothing.
TEST_F(OutcomeTest, CommandLinesReadInPartAreRefusedBeforeTheBoard) {
  const std::string longName(600, 'x');
  const std::vector<Outcome> cases = {
      Outcome("address with a letter too many")
          .run({"-r", "100g", "64", "{dir}/out"})
          .ends(kBadParameter)
          .prints("***ERROR: -r address \"100g\"")
          .boardUntouched(),
      Outcome("address of nine digits")
          .run({"-w", "000000100", "-1", "{dir}/a.bin"})
          .ends(kBadParameter)
          .prints("more than 8 digits")
          .boardUntouched(),
      Outcome("length past 32 bits")
          .run({"-w", "0", "4294967360", "{dir}/a.bin"})
          .ends(kBadParameter)
          .prints("***ERROR: -w length \"4294967360\"")
          .boardUntouched(),
      Outcome("length of eleven digits")
          .run({"-r", "0", "99999999999", "{dir}/out"})
          .ends(kBadParameter)
          .prints("too many digits")
          .boardUntouched(),
      Outcome("read without its file")
          .run({"-r", "100", "64"})
          .ends(kGeneric)
          .prints("-r needs ADDR LEN FILE: FILE missing")
          .boardUntouched(),
      Outcome("update without its second group")
          .run({"-uA", "{dir}/fw.bin", "c6000", "-1", "{dir}/a.bin"})
          .ends(kGeneric)
          .prints("-u group 2 needs ADDR LEN FILE")
          .boardUntouched(),
      Outcome("option after the groups")
          .run({"-uA", "{dir}/fw.bin", "c6000", "-1", "{dir}/a.bin", "318000", "-1", "{dir}/b.bin",
                "-p"})
          .ends(kBadParameter)
          .prints("-u group 3 address \"-p\"")
          .boardUntouched(),
      Outcome("images on top of each other")
          .run({"-uA", "{dir}/fw.bin", "0xc6000", "-1", "{dir}/a.bin", "0xc6080", "-1",
                "{dir}/b.bin"})
          .ends(kBadParameter)
          .prints("DataFlash image 1 ({dir}/a.bin at 0xC6000) and image 2 ({dir}/b.bin at 0xC6080) "
                  "overlap")
          .boardUntouched(),
      // The marker goes to DataFlash 0 first: a source over it keeps it only
      // by holding the same bytes there (a saved DataFlash written back).
      Outcome("image over the marker")
          .run({"-uA", "{dir}/fw.bin", "2", "-1", "{dir}/a.bin", "318000", "-1", "{dir}/b.bin"})
          .ends(kBadParameter)
          .prints("***ERROR: DataFlash image 1 ({dir}/a.bin at 0x2) covers 0x2 to 0x3 of the PROD "
                  "marker at DataFlash 0x0 to 0x3, and the file holds other bytes there\r\n")
          .boardUntouched(),
      Outcome("third image over the marker")
          .run({"-uN", "{dir}/fw.bin", "c6000", "-1", "{dir}/a.bin", "318000", "-1", "{dir}/b.bin",
                "0", "-1", "{dir}/c.bin"})
          .ends(kBadParameter)
          .prints("DataFlash image 3 ({dir}/c.bin at 0x0) covers 0x0 to 0x3 of the PROD marker")
          .boardUntouched(),
      Outcome("saved PROD DataFlash written back as a beta build")
          .run({"-b", "-w", "0", "-1", "{dir}/saved.bin"})
          .ends(kBadParameter)
          .prints(
              "***ERROR: DataFlash write ({dir}/saved.bin at 0x0) covers 0x0 to 0x3 of the BETA "
              "marker")
          .boardUntouched(),
      Outcome("file that ends inside the marker")
          .run({"-w", "1", "-1", "{dir}/ro.bin"})
          .ends(kBadParameter)
          .prints("({dir}/ro.bin at 0x1) covers 0x1 to 0x3 of the PROD marker")
          .boardUntouched(),
      Outcome("FIFO over the marker")
          .run({"-w", "0", "1056", "{dir}/fifo"})
          .ends(kBadParameter)
          .prints("and a FIFO cannot be read ahead to check its bytes there")
          .boardUntouched(),
      Outcome("write past the end")
          .run({"-w", "83FFF0", "-1", "{dir}/a.bin"})
          .ends(kBadParameter)
          .prints("past the end of DataFlash")
          .boardUntouched(),
      Outcome("read past the end")
          .run({"-r", "0x83FFF0", "17", "{dir}/out"})
          .ends(kBadParameter)
          .prints("past the end of DataFlash")
          .boardUntouched(),
      Outcome("write length 0")
          .run({"-w", "0", "0", "{dir}/a.bin"})
          .ends(kGeneric)
          .prints("DataFlash write length 0")
          .boardUntouched(),
      Outcome("read length 0")
          .run({"-r", "0", "0", "{dir}/out"})
          .ends(kGeneric)
          .prints("DataFlash read length 0")
          .boardUntouched(),
      Outcome("empty whole file")
          .run({"-w", "0", "-1", "{dir}/empty.bin"})
          .ends(kGeneric)
          .prints("is empty: nothing to write")
          .boardUntouched(),
      Outcome("folder as DataFlash source")
          .run({"-w", "0", "64", "{dir}"})
          .ends(kOpenError)
          .prints("{dir}: Is a directory")
          .boardUntouched(),
      Outcome("no mode")
          .run({"-b"})
          .ends(kNotSupported)
          .prints("No run mode given")
          .boardUntouched(),
      Outcome("file name too long to keep")
          .run({"-f", longName})
          .ends(kBadParameter)
          .prints("-f script file name longer than 511 characters")
          .boardUntouched(),
  };
  const std::vector<OutcomeRun> runs = runAll(cases);
  check(cases, runs);
  for (const char* name : {"/out", "/(null)"})
    EXPECT_NE(access((dir_.root() + name).c_str(), F_OK), 0) << name << " was created";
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
  const std::vector<Outcome> cases = {
      Outcome("marker refused, firmware good")
          .faults({"df-write#1:refuse"})
          .run({"-n", "-uM", "{dir}/fw.bin"})
          .ends(kHardware)
          .firstFailedStep("***ERROR: First failed step: writing the PROD marker at DataFlash 0")
          .boardReached(),
      Outcome("BETA marker refused, write good")
          .faults({"df-write#1:refuse"})
          .run({"-n", "-b", "-w", "100", "-1", "{dir}/a.bin"})
          .ends(kHardware)
          .firstFailedStep("***ERROR: First failed step: writing the BETA marker at DataFlash 0")
          .boardReached(),
      Outcome("first image refused")
          .faults({"df-write#2x4:refuse"})
          .run(uA)
          .ends(kHardware)
          .firstFailedStep(
              "***ERROR: First failed step: writing DataFlash image 1 ({dir}/a.bin at 0xC6000)")
          .boardReached(),
      Outcome("second image refused, firmware refused too")
          .faults({"df-write#3x4:refuse", "micro-data#1:refuse"})
          .run(uA)
          .ends(kHardware)
          .firstFailedStep(
              "***ERROR: First failed step: writing DataFlash image 2 ({dir}/b.bin at 0x318000)")
          .boardReached(),
      Outcome("third image refused")
          .faults({"df-write#4x4:refuse"})
          .run(uN)
          .ends(kHardware)
          .firstFailedStep(
              "***ERROR: First failed step: writing DataFlash image 3 ({dir}/c.bin at 0x400000)")
          .boardReached(),
      Outcome("firmware refused: the last step speaks for itself")
          .faults({"micro-data#1:refuse"})
          .run({"-n", "-uM", "{dir}/fw.bin"})
          .ends(kHardware)
          .boardReached(),
      Outcome("all good").run(uN).ends(success("MICRO update: 100%")).boardReached(),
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
  dir_.write("late.txt", "SET FPGA SX35 1 2\nSET FPGA SX35 3 4\n");
  dir_.write("refused.txt", "SET I2C 0x48 1 2\nSET FPGA SX35 5 6\nbogus line\nSET FPGA 2VP2 7 8\n");
  const std::vector<Outcome> cases = {
      Outcome("FPGA write refused")
          .faults({"fpga:refuse"})
          .run({"-q", "SET FPGA SX35 0x10 0x20"})
          .ends(kHardware)
          .boardReached(),
      Outcome("FPGA write garbled")
          .faults({"fpga:bad-checksum"})
          .run({"-q", "SET FPGA SX35 0x10 0x20"})
          .ends(kHardware)
          .boardReached(),
      Outcome("FPGA write unanswered")
          .faults({"fpga:silent"})
          .run({"-q", "SET FPGA SX35 0x10 0x20"})
          .ends(kReadError)
          .boardReached(),
      Outcome("raw command refused")
          .faults({"fpga:refuse"})
          .run({"-q", ">DSS:1:00100020"})
          .ends(kHardware)
          .boardReached(),
      Outcome("I2C write refused")
          .faults({"i2c:refuse"})
          .run({"-q", "SET I2C 0x48 0x01 0x80"})
          .ends(kHardware)
          .boardReached(),
      Outcome("late answer")
          .faults({"fpga#1:delay=4000"})
          .run({"-f", "{dir}/late.txt"})
          .ends(kReadError)
          .boardReached(),
      Outcome("script: first failing line decides")
          .faults({"i2c:refuse"})
          .run({"-f", "{dir}/refused.txt"})
          .ends(kHardware)
          .boardReached(),
      Outcome("good write")
          .run({"-q", "SET FPGA SX35 0x10 0x20"})
          .ends(success("Set FPGA SX35 addr: 0x0010 value: 0x0020 (32)"))
          .boardReached(),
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
