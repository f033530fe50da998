// -R: a DataFlash write cut short (Ctrl-C, a full disk under the record, a
// board whose bytes changed) is taken up from what the board acknowledged,
// and the board ends up holding what one uninterrupted run leaves; every
// resume the record does not prove is refused before the port.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "base/record_reader.h"
#include "board_fixture.h"
#include "support/sha256sum.h"

namespace e2e {
namespace {

constexpr size_t kBlocks = 100;
constexpr size_t kImageBytes = kBlocks * 132 - 40;  // the last block carries 40 bytes of fill
constexpr uint32_t kAddress = 0x400;

class ResumeTest : public BoardTest {
 protected:
  void SetUp() override {
    image_ = patternBytes(kImageBytes, 35);
    file_ = writeFile("img.bin", image_);
  }

  std::string record() const { return path("record.jsonl"); }

  // boardctl with the record (and `labels` when given) and "-c <port>".
  std::vector<std::string> command(const std::vector<std::string>& args,
                                   const std::string& labels = "") const {
    std::vector<std::string> line = {"/usr/bin/env", "BOARDCTL_RECORD=" + record()};
    if (!labels.empty()) line.push_back("BOARDCTL_RECORD_LABELS=" + labels);
    line.insert(line.end(), {kBoardctl, "-c", sim_->portName()});
    line.insert(line.end(), args.begin(), args.end());
    return line;
  }
  ProcessResult run(const std::vector<std::string>& args, const std::string& labels = "") {
    return runProcess(command(args, labels), "", 60000);
  }
  std::vector<std::string> write(bool resume, const std::string& file = "") const {
    std::vector<std::string> args = {"-n"};
    if (resume) args.push_back("-R");
    args.insert(args.end(), {"-w", "400", "-1", file.empty() ? file_ : file});
    return args;
  }

  // Starts the write and ends it with `signalNumber` once the board has
  // taken about 90 % of its blocks.
  void interruptAt90(int signalNumber, const ProcessSetup& setup = {}) {
    ChildProcess child = startProcess(command(write(false)), setup);
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(sim_->waitForRequests(1 + kBlocks * 9 / 10, 30000));
    kill(child.pid, signalNumber);
    const ProcessResult cut = finishProcess(child, 10000);
    ASSERT_FALSE(cut.timedOut);
    ASSERT_LT(sim_->record().dfWriteLog.size(), 1 + kBlocks) << "the write was not cut short";
  }

  // The whole DataFlash that one uninterrupted write of the image leaves on
  // a fresh board.
  Bytes uninterruptedDataFlash() {
    SimOptions options;
    BoardSim other(options);
    std::string error;
    EXPECT_TRUE(other.start(&error)) << error;
    const ProcessResult r =
        runProcess({kBoardctl, "-c", other.portName(), "-n", "-w", "400", "-1", file_}, "", 60000);
    EXPECT_EQ(r.exitStatus, 0) << r.out;
    Bytes whole = other.readDataFlash(0, 8650752);
    other.stop();
    return whole;
  }

  // The record's lines that read, in order.
  std::vector<RecordValue> lines() const {
    std::ifstream in(record());
    std::vector<RecordValue> values;
    std::string line;
    while (std::getline(in, line)) {
      RecordValue value;
      std::string why;
      if (readRecordLine(line, &value, &why)) values.push_back(value);
    }
    return values;
  }
  // The last line of `event` ("step" lines: with `name`).
  RecordValue last(const char* event, const std::string& name = "") const {
    RecordValue found;
    for (const RecordValue& line : lines()) {
      const std::string* e = line.textAt("event");
      const std::string* n = line.textAt("name");
      if (e != nullptr && *e == event && (name.empty() || (n != nullptr && *n == name)))
        found = line;
    }
    return found;
  }
  std::string stepName() const { return "writing DataFlash (" + file_ + " at 0x400)"; }

  Bytes image_;
  std::string file_;
};

int64_t integer(const RecordValue& value, const char* key) {
  int64_t number = -1;
  EXPECT_TRUE(value.integerAt(key, &number)) << key;
  return number;
}

// Ctrl-C, SIGTERM, and Ctrl-C with the record on a disk that filled up
// midway (the step's last progress lines and the handler's end line lost):
// the resumed run starts at the last block the record proves, never later,
// and the board ends up as one uninterrupted run leaves it.
TEST_F(ResumeTest, AnInterruptedWriteResumesToTheDataFlashOfOneUninterruptedRun) {
  const Bytes expected = uninterruptedDataFlash();
  const struct {
    const char* name;
    int signalNumber;
    bool diskFills;  // the record's file may grow by about half the write's lines only
  } cases[] = {
      {"Ctrl-C", SIGINT, false},
      {"SIGTERM", SIGTERM, false},
      {"Ctrl-C, the disk under the record full midway", SIGINT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(record().c_str());
    startBoard();
    ProcessSetup setup;
    // The start line and the first steps take about 2 KB, each progress
    // line (one per 5 %) about 200 bytes.
    if (c.diskFills) setup.fileLimit = 4096;
    interruptAt90(c.signalNumber, setup);
    const int64_t blocksBefore = static_cast<int64_t>(sim_->record().dfWriteLog.size()) - 1;
    const RecordValue end = last("end");
    int64_t proven = -1;
    if (c.diskFills) {
      EXPECT_EQ(end.find("event"), nullptr) << "the end line fit on the full disk";
      proven = integer(last("progress"), "done") / 132;
      EXPECT_LT(proven, blocksBefore * 3 / 4);
    } else {
      EXPECT_EQ(*end.textAt("outcome"), "interrupted");
      proven = integer(end, "acked_blocks");
      EXPECT_EQ(integer(end, "interrupted_image"), 1);
      // Every acknowledged block reached the board; one more may have been
      // written without its acknowledgement being read.
      EXPECT_GE(blocksBefore, proven);
      EXPECT_LE(blocksBefore, proven + 1);
    }

    const std::string interruptedRun = *last("start").textAt("run");
    const ProcessResult resumed = run(write(true));
    EXPECT_EQ(resumed.exitStatus, 0) << resumed.out;
    EXPECT_EQ(sim_->readDataFlash(0, 8650752), expected);
    const RecordValue step = last("step", stepName());
    const RecordValue* how = step.find("resumed");
    ASSERT_NE(how, nullptr);
    const int64_t from = integer(*how, "from_block");
    EXPECT_GE(from, proven);
    EXPECT_LE(from, proven + 1);
    // It wrote from there on, and nothing before the blocks it read back.
    const BoardRecord seen = sim_->record();
    const auto& writes = seen.dfWriteLog;
    ASSERT_GT(writes.size(), static_cast<size_t>(blocksBefore) + 1);
    const size_t firstResumed = static_cast<size_t>(blocksBefore) + 2;  // then the marker
    EXPECT_EQ(writes[firstResumed - 1].first, 0u) << "the marker goes first, as in every run";
    if (from < static_cast<int64_t>(kBlocks)) {
      EXPECT_EQ(writes[firstResumed].first, kAddress + from * 132);
    }
    EXPECT_EQ(writes.size() - firstResumed, kBlocks - static_cast<size_t>(from));
    // The read-back: the last two acknowledged blocks and the one after.
    const size_t reads = seen.dfReadLog.size();
    ASSERT_GE(reads, 2u);
    EXPECT_EQ(seen.dfReadLog[0].first, kAddress + (proven - 2) * 132);
    EXPECT_EQ(reads, proven < static_cast<int64_t>(kBlocks) ? 3u : 2u);
    EXPECT_EQ(integer(*how, "confirmed_blocks") + integer(*how, "rewritten_blocks"),
              static_cast<int64_t>(reads));
    EXPECT_EQ(*how->textAt("run"), interruptedRun);
    // The two runs together sent the file with its fill, as one run does.
    EXPECT_EQ(*step.textAt("sha256"), sha256sumOf(file_));
    sim_->stop();
  }
}

}  // namespace
}  // namespace e2e
