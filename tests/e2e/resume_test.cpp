// -R: a DataFlash write cut short (Ctrl-C, a full disk under the record, a
// board whose bytes changed) is taken up from what the board acknowledged,
// and the board ends up holding what one uninterrupted run leaves; every
// resume the record does not prove is refused before the port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "board_fixture.h"
#include "report/record_reader.h"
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
  // Runs the -R write: it ends with status 0 and leaves the board as
  // `expected`, and its step line, left in *step, says it took up from block
  // `proven` or the one after.
  void resumeExpectingFrom(const Bytes& expected, int64_t proven, RecordValue* step);

  Bytes image_;
  std::string file_;
};

std::string readText(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int64_t integer(const RecordValue& value, const char* key) {
  int64_t number = -1;
  EXPECT_TRUE(value.integerAt(key, &number)) << key;
  return number;
}

void ResumeTest::resumeExpectingFrom(const Bytes& expected, int64_t proven, RecordValue* step) {
  const ProcessResult resumed = run(write(true));
  EXPECT_EQ(resumed.exitStatus, 0) << resumed.out;
  EXPECT_EQ(sim_->readDataFlash(0, 8650752), expected);
  *step = last("step", stepName());
  const RecordValue* how = step->find("resumed");
  ASSERT_NE(how, nullptr);
  EXPECT_GE(integer(*how, "from_block"), proven);
  EXPECT_LE(integer(*how, "from_block"), proven + 1);
}

// Ctrl-C, SIGTERM, and Ctrl-C with the record cut midway by a file-size
// limit (the step's last progress lines and the handler's end line lost):
// the resumed run starts at the last block the record proves, never later,
// and the board ends up as one uninterrupted run leaves it.
TEST_F(ResumeTest, AnInterruptedWriteResumesToTheDataFlashOfOneUninterruptedRun) {
  const Bytes expected = uninterruptedDataFlash();
  const struct {
    const char* name;
    int signalNumber;
    bool fileLimit;  // a file-size limit lets the record grow by about half the write's lines
  } cases[] = {
      {"Ctrl-C", SIGINT, false},
      {"SIGTERM", SIGTERM, false},
      {"Ctrl-C, the record cut midway by a file-size limit", SIGINT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(record().c_str());
    startBoard();
    ProcessSetup setup;
    // The start line and the first steps take about 2 KB, each progress
    // line (one per 5 %) about 200 bytes.
    if (c.fileLimit) setup.fileLimit = 4096;
    interruptAt90(c.signalNumber, setup);
    const int64_t blocksBefore = static_cast<int64_t>(sim_->record().dfWriteLog.size()) - 1;
    const RecordValue end = last("end");
    int64_t proven = -1;
    if (c.fileLimit) {
      EXPECT_EQ(end.find("event"), nullptr) << "the end line fit under the limit";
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
    RecordValue step;
    ASSERT_NO_FATAL_FAILURE(resumeExpectingFrom(expected, proven, &step));
    const RecordValue* how = step.find("resumed");
    const int64_t from = integer(*how, "from_block");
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
    Bytes sent = image_;
    sent.resize(kBlocks * 132, 0xCC);
    EXPECT_EQ(*step.textAt("sent_sha256"), sha256sumOf(writeFile("sent.bin", sent)));
    sim_->stop();
  }
}

// A resumed write cut short again files its blocks from the image's start,
// the earlier run's included, so a third run takes up where the second
// stood, from the second run.
TEST_F(ResumeTest, AResumedWriteCutShortAgainIsTakenUpFromWhereItStood) {
  const Bytes expected = uninterruptedDataFlash();
  startBoard();
  interruptAt90(SIGINT);
  const int64_t firstStood = integer(last("end"), "acked_blocks");
  // The second run stalls two blocks in (after its marker): a silent board,
  // then Ctrl-C.
  std::string error;
  ASSERT_TRUE(sim_->addFault("df-write#4:silent", &error)) << error;
  const size_t writes = sim_->record().dfWriteLog.size();
  ChildProcess second = startProcess(command(write(true)));
  ASSERT_GT(second.pid, 0);
  for (int i = 0; i < 3000 && sim_->record().dfWriteLog.size() < writes + 3; ++i) usleep(10000);
  ASSERT_EQ(sim_->record().dfWriteLog.size(), writes + 3);
  usleep(300000);  // the silent block is under way
  kill(second.pid, SIGINT);
  ASSERT_FALSE(finishProcess(second, 10000).timedOut);
  const RecordValue secondEnd = last("end");
  const std::string secondRun = *secondEnd.textAt("run");
  const int64_t secondStood = integer(secondEnd, "acked_blocks");
  EXPECT_GT(secondStood, firstStood);

  const ProcessResult third = run(write(true));
  EXPECT_EQ(third.exitStatus, 0) << third.out;
  EXPECT_NE(third.out.find("from run " + secondRun + ": " + std::to_string(secondStood) + " of "),
            std::string::npos)
      << third.out;
  EXPECT_EQ(sim_->readDataFlash(0, 8650752), expected);
}

// The board answers the block under way when Ctrl-C came 600 ms late, so
// that answer is still on its way when the resumed run starts: no answer of
// the resumed run's is taken for another's, and the read-back does not take
// the late frame's bytes for DataFlash (it would see a board that changed).
TEST_F(ResumeTest, AnAnswerStillOnItsWayFromTheCutRunIsNotTakenForTheReadBack) {
  const Bytes expected = uninterruptedDataFlash();
  startBoard({"df-write#50:delay=600"});  // the marker, then block 48
  ChildProcess child = startProcess(command(write(false)));
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(sim_->waitForRequests(50, 30000));
  kill(child.pid, SIGINT);
  ASSERT_FALSE(finishProcess(child, 10000).timedOut);
  EXPECT_EQ(integer(last("end"), "acked_blocks"), 48);

  const ProcessResult resumed = run(write(true));
  EXPECT_EQ(resumed.exitStatus, 0) << resumed.out;
  EXPECT_EQ(resumed.out.find("the board changed"), std::string::npos) << resumed.out;
  EXPECT_EQ(sim_->readDataFlash(0, 8650752), expected);
}

// The record on a file system that fills up in the middle of the write (a
// 8 KiB tmpfs, half taken, in a mount namespace of the test's own): its
// later progress lines and the handler's end line find no room. The resume
// takes the last progress line that made it, and the board ends up as after
// one whole write.
TEST_F(ResumeTest, ARecordOnAFullDiskResumesFromItsLastLineThatMadeIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  const Bytes expected = uninterruptedDataFlash();
  startBoard();
  const std::string disk = path("disk");
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  // Inside the namespace: the tmpfs, one of its two pages taken, boardctl
  // in the background (its pid for the test), and the record copied out
  // once it has ended.
  const std::string script =
      "mount -t tmpfs -o size=8k boardctl-record \"$1\" || exit 97\n"
      "head -c 4096 /dev/zero >\"$1/filler\" || exit 98\n"
      "shift; out=$1; pidfile=$2; shift 2\n"
      "BOARDCTL_RECORD=$DISK/record.jsonl \"$@\" & echo $! >\"$pidfile\"\n"
      "wait $!; status=$?\n"
      "cp \"$DISK/record.jsonl\" \"$out\"; exit $status\n";
  std::vector<std::string> line = {"/usr/bin/env",  "DISK=" + disk, "unshare", "-m",
                                   "--propagation", "private",      "sh",      "-c",
                                   script,          "sh",           disk,      record(),
                                   path("pid"),     kBoardctl,      "-c",      sim_->portName()};
  const std::vector<std::string> args = write(false);
  line.insert(line.end(), args.begin(), args.end());
  ChildProcess child = startProcess(line);
  ASSERT_GT(child.pid, 0);
  if (!sim_->waitForRequests(1 + kBlocks * 9 / 10, 30000)) {
    const ProcessResult failed = finishProcess(child, 10000);
    if (failed.exitStatus == 97) GTEST_SKIP() << "cannot mount a tmpfs here: " << failed.err;
    FAIL() << failed.out << failed.err;
  }
  pid_t tool = 0;
  std::ifstream(path("pid")) >> tool;
  ASSERT_GT(tool, 0);
  kill(tool, SIGINT);
  const ProcessResult cut = finishProcess(child, 10000);
  ASSERT_EQ(cut.exitStatus, 128 + SIGINT) << cut.out << cut.err;
  EXPECT_NE(cut.err.find("cannot write the run record"), std::string::npos) << cut.err;
  const int64_t blocksBefore = static_cast<int64_t>(sim_->record().dfWriteLog.size()) - 1;
  EXPECT_EQ(last("end").find("event"), nullptr) << "the end line found room";
  const int64_t proven = integer(last("progress"), "done") / 132;
  EXPECT_LT(proven, blocksBefore * 3 / 4);

  RecordValue step;
  resumeExpectingFrom(expected, proven, &step);
}

// Every resume the record does not prove is refused before the port, with
// a line saying why: the board receives nothing at all.
TEST_F(ResumeTest, AResumeTheRecordDoesNotProveIsRefusedBeforeThePort) {
  startBoard();
  interruptAt90(SIGINT);
  const std::string interrupted = readText(record());
  const std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const Bytes other = patternBytes(kImageBytes, 36);
  const std::string otherFile = writeFile("other.bin", other);
  const struct {
    const char* name;
    std::function<void()> prepare;  // after the interrupted run's record is put back
    std::vector<std::string> args;
    bool withRecord;
    std::string labels;
    int status;
    std::string line;
  } cases[] = {
      {"no record named", [] {}, write(true), false, "", 3,
       "***ERROR: Cannot resume (-R): BOARDCTL_RECORD is not set: it must name the record of the "
       "interrupted run\r\n"},
      {"a read",
       [] {},
       {"-n", "-R", "-r", "400", "132", path("out.bin")},
       true,
       "",
       3,
       "***ERROR: Cannot resume (-R): it takes up a DataFlash write, and goes with -w, -uA or -uN "
       "only\r\n"},
      {"a FIFO",
       [] {},
       {"-n", "-R", "-w", "400", "13200", fifo},
       true,
       "",
       3,
       "***ERROR: Cannot resume (-R): " + fifo +
           " is a FIFO: a write from it cannot be taken up\r\n"},
      {"a record without that run", [&] { std::remove(record().c_str()); }, write(true), true, "",
       11,
       "***ERROR: Cannot resume (-R): the record holds no unfinished DataFlash write on this port, "
       "of " +
           file_ + " at 0x400 or any other\r\n"},
      {"another file", [] {}, write(true, otherFile), true, "", 11,
       "; " + otherFile + " at 0x400: its SHA-256 differs\r\n"},
      {"another address",
       [] {},
       {"-n", "-R", "-w", "800", "-1", file_},
       true,
       "",
       11,
       ": its address differs\r\n"},
      {"another length",
       [] {},
       {"-n", "-R", "-w", "400", "13200", file_},
       true,
       "",
       11,
       ": its length differs\r\n"},
      {"a later run wrote over the range",
       [&] {
         const ProcessResult later = run({"-n", "-w", "2000", "-1", otherFile});
         ASSERT_EQ(later.exitStatus, 0) << later.out;
       },
       write(true), true, "", 11, " over " + file_ + "'s range\r\n"},
      {"another serial label", [] {}, write(true), true, "serial=SN-2", 11,
       "the board's serial label differs from run "},
      {"another adapter",
       [&] {
         std::string text = readText(record());
         const size_t at = text.find("\"device\":\"pty ");
         ASSERT_NE(at, std::string::npos);
         text.replace(at + 10, text.find('"', at + 10) - at - 10,
                      "device 188:0 usb 0403:6001 serial A1 if 00");
         std::ofstream(record(), std::ios::trunc) << text;
       },
       write(true), true, "", 11, "the port leads to another device than in run "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(record(), std::ios::trunc) << interrupted;
    c.prepare();
    const uint64_t before = sim_->record().requests;
    const ProcessResult r =
        c.withRecord ? run(c.args, c.labels)
                     : runProcess(
                           [&] {
                             std::vector<std::string> line = {kBoardctl, "-c", sim_->portName()};
                             line.insert(line.end(), c.args.begin(), c.args.end());
                             return line;
                           }(),
                           "", 60000);
    EXPECT_EQ(r.exitStatus, c.status) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Opening port"), std::string::npos) << r.out;
    EXPECT_EQ(sim_->record().requests, before) << "a refused resume reached the board";
  }
}

// The board changed under the record: a block the earlier run had confirmed
// reads back with other bytes. The write ends with Hardware naming the
// address, and nothing of the image is written.
TEST_F(ResumeTest, ABlockTheBoardHadConfirmedReadingOtherwiseEndsWithHardware) {
  startBoard();
  interruptAt90(SIGINT);
  int64_t acked = -1;
  ASSERT_TRUE(last("end").integerAt("acked_blocks", &acked));
  const uint32_t changed = kAddress + static_cast<uint32_t>(acked - 1) * 132 + 7;
  ASSERT_TRUE(
      sim_->writeDataFlash(changed, {static_cast<uint8_t>(~image_[(acked - 1) * 132 + 7])}));
  const size_t writesBefore = sim_->record().dfWriteLog.size();
  const ProcessResult r = run(write(true));
  EXPECT_EQ(r.exitStatus, 12) << r.out;
  char line[160];
  std::snprintf(line, sizeof line, "***ERROR: DataFlash at 0x%08X holds 0x%02X, not the 0x%02X of ",
                changed, static_cast<uint8_t>(~image_[(acked - 1) * 132 + 7]),
                image_[(acked - 1) * 132 + 7]);
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the board changed since; write it whole, without -R\r\n"),
            std::string::npos)
      << r.out;
  const BoardRecord seen = sim_->record();
  ASSERT_EQ(seen.dfWriteLog.size(), writesBefore + 1) << "more than the marker was written";
  EXPECT_EQ(seen.dfWriteLog.back().first, 0u);
  EXPECT_EQ(integer(last("step", stepName()), "mismatch_address"), changed);
}

// An update cut short in its second image: the first image is not written
// again, the second is taken up, the firmware goes whole; with -k every
// image's whole range is read back. The board ends up as after one
// uninterrupted update.
TEST_F(ResumeTest, AnUpdateTakesUpItsImageAndSendsTheFirmwareWhole) {
  const Bytes firmware = patternBytes(3000, 37);
  const std::string fw = writeFile("fw.bin", firmware);
  const std::string second = writeFile("second.bin", patternBytes(kImageBytes, 38));
  const std::vector<std::string> update = {"-n", "-k",  "-uA",    fw,   "400",
                                           "-1", file_, "100000", "-1", second};
  startBoard();
  const ProcessResult whole = boardctl(update);
  ASSERT_EQ(whole.exitStatus, 0) << whole.out;
  const Bytes expected = sim_->readDataFlash(0, 8650752);
  const Bytes expectedImage = sim_->image();
  sim_->stop();

  startBoard();
  ChildProcess child = startProcess(command(update));
  ASSERT_GT(child.pid, 0);
  // The marker, image 1 and its read-back, then 90 % of image 2.
  ASSERT_TRUE(sim_->waitForRequests(1 + 2 * kBlocks + kBlocks * 9 / 10, 30000));
  kill(child.pid, SIGINT);
  ASSERT_FALSE(finishProcess(child, 10000).timedOut);
  const std::string earlier = *last("start").textAt("run");
  const size_t writesBefore = sim_->record().dfWriteLog.size();
  ASSERT_LT(writesBefore, 1 + 2 * kBlocks);

  std::vector<std::string> resumed = update;
  resumed.insert(resumed.begin() + 1, "-R");
  const ProcessResult r = run(resumed);
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  EXPECT_NE(r.out.find(file_ + " was written whole by run " + earlier +
                       " and verified: not written again\r\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(sim_->readDataFlash(0, 8650752), expected);
  EXPECT_EQ(sim_->image(), expectedImage);
  const BoardRecord seen = sim_->record();
  for (size_t i = writesBefore; i < seen.dfWriteLog.size(); ++i) {
    EXPECT_FALSE(seen.dfWriteLog[i].first >= kAddress && seen.dfWriteLog[i].first < 0x100000)
        << "image 1 written again at " << seen.dfWriteLog[i].first;
  }
  // Both images read back whole: image 2's earlier blocks too.
  const std::string verified =
      "DataFlash verified: " + std::to_string(kBlocks * 132) + " bytes at ";
  EXPECT_NE(r.out.find(verified + "0x00100000"), std::string::npos) << r.out;
  const RecordValue first = last("step", "writing DataFlash image 1 (" + file_ + " at 0x400)");
  ASSERT_NE(first.textAt("completed_by"), nullptr);
  EXPECT_EQ(*first.textAt("completed_by"), earlier);
  EXPECT_EQ(integer(first, "units"), 0);
  const RecordValue secondStep =
      last("step", "writing DataFlash image 2 (" + second + " at 0x100000)");
  ASSERT_NE(secondStep.find("resumed"), nullptr);
  EXPECT_EQ(*secondStep.find("resumed")->textAt("run"), earlier);
  EXPECT_EQ(*secondStep.textAt("sha256"), sha256sumOf(second));
}

}  // namespace
}  // namespace e2e
