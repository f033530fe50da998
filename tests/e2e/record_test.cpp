// The run record of the real binary (BOARDCTL_RECORD) and read-back
// verification (-k): what a production line files for a good run, a refused
// job, a failed step and an interrupted run; one file shared by parallel
// runs; verification catching a board that keeps other bytes than it
// acknowledged, in every mode that writes DataFlash.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "board_fixture.h"
#include "support/json_lines.h"
#include "support/sha256sum.h"

namespace e2e {
namespace {

// The lines of one event kind.
std::vector<JsonObject> linesOf(const JsonLines& record, const std::string& event) {
  std::vector<JsonObject> lines;
  for (const JsonObject& line : record.lines) {
    if (line.at("event") == jsonText(event)) lines.push_back(line);
  }
  return lines;
}

struct VerifyCase {
  const char* name;
  std::vector<std::string> args;
  const char* fault;    // the DataFlash write that keeps other bytes
  int bit;              // the bit of the byte below that the fault inverts
  uint32_t badAddress;  // where the flipped bit lands
  uint8_t wrote;        // the byte sent there
  std::string failedStep;
  bool withoutVerification;  // also run without -k: exit 0 over wrong data
};

class RecordTest : public BoardTest {
 protected:
  // sha256sum's digest of `bytes`.
  std::string sha256Of(const Bytes& bytes) { return sha256sumOf(writeFile("digest.bin", bytes)); }
  std::string sha256Of(const std::string& text) {
    return sha256Of(Bytes(text.begin(), text.end()));
  }

  // boardctl with the record asked for in its environment.
  ProcessResult recorded(std::vector<std::string> args, const std::string& record) {
    args.insert(args.begin(),
                {"/usr/bin/env", "BOARDCTL_RECORD=" + record, kBoardctl, "-c", sim_->portName()});
    return runProcess(args, "", 90000);
  }

  // Runs each case against a board that keeps one bit of one DataFlash
  // write inverted: without -k the run succeeds over wrong data; with -k
  // the verification step fails, naming the address and both bytes, the run
  // goes on (the firmware still goes), and the first failing step decides
  // the result.
  void expectVerificationCatches(const std::vector<VerifyCase>& cases) {
    for (const VerifyCase& c : cases) {
      SCOPED_TRACE(c.name);
      char line[128];
      std::snprintf(line, sizeof line,
                    "***ERROR: DataFlash verification failed at 0x%08X: wrote 0x%02X, read 0x%02X",
                    static_cast<unsigned>(c.badAddress), c.wrote,
                    static_cast<unsigned>(c.wrote ^ (1u << c.bit)));
      // Without -k only where no firmware follows: the hole is the same in
      // every mode (the fault matrix shows it for each), and each firmware
      // transfer costs the loader's fixed erase wait and pause.
      for (const bool verify : {false, true}) {
        if (!verify && !c.withoutVerification) continue;
        SCOPED_TRACE(verify ? "with -k" : "without -k");
        startBoard({c.fault});
        std::vector<std::string> args = c.args;
        if (verify) args.insert(args.begin(), "-k");
        const std::string file =
            path(std::to_string(c.badAddress) + (verify ? "-k" : "") + ".jsonl");
        const ProcessResult r = recorded(args, file);
        const Bytes stored = sim_->readDataFlash(c.badAddress, 1);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_NE(stored[0], c.wrote) << "the fault did not hit";
        if (!verify) {
          EXPECT_EQ(r.exitStatus, 0) << r.out;  // the hole verification closes
          sim_->stop();
          continue;
        }
        EXPECT_EQ(r.exitStatus, 12) << r.out;
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        // Named on the console when a later step ran after it.
        const bool lastStep = c.args[1] == "-w" && c.badAddress != 1;
        EXPECT_EQ(r.out.find("***ERROR: First failed step: " + c.failedStep) != std::string::npos,
                  !lastStep)
            << r.out;
        if (std::string(c.args[1]) == "-uA" || std::string(c.args[1]) == "-uN") {
          Bytes sent = patternBytes(700, 5);
          sent.resize(7 * 128, 0x55);
          EXPECT_EQ(sim_->image(), sent) << "the run goes on to the firmware";
        }
        const JsonLines record = readJsonLines(file);
        ASSERT_TRUE(record.parsed) << record.problem;
        EXPECT_EQ(record.lines.front().at("verify"), "true");
        EXPECT_EQ(record.lines.back().at("first_failed_step"), jsonText(c.failedStep));
        bool found = false;
        for (const JsonObject& step : linesOf(record, "step")) {
          if (step.at("name") != jsonText(c.failedStep)) continue;
          found = true;
          EXPECT_EQ(step.at("mismatch_address"), std::to_string(c.badAddress));
          EXPECT_EQ(step.at("wrote"), std::to_string(c.wrote));
        }
        EXPECT_TRUE(found);
        sim_->stop();
      }
    }
  }

  const Bytes one = patternBytes(1000, 6);
  const Bytes two = patternBytes(500, 7);
  const Bytes three = patternBytes(300, 8);
};

TEST_F(RecordTest, GoodRunIsFiledWithItsInputsStepsAndEndAndPrintsWhatItPrintsWithout) {
  startBoard();
  const std::string firmware = writeFile("fw.bin", patternBytes(700, 1));
  const std::string image = writeFile("image one.bin", patternBytes(1000, 2));
  const std::vector<std::string> args = {"-n",  "-uA",   firmware, "10000", "-1",
                                         image, "20000", "-1",     image};
  const ProcessResult plain = boardctl(args);
  ASSERT_EQ(plain.exitStatus, 0) << plain.out;
  const ProcessResult withRecord = recorded(args, path("record.jsonl"));
  ASSERT_EQ(withRecord.exitStatus, 0) << withRecord.out;
  EXPECT_EQ(withRecord.out, plain.out);
  EXPECT_EQ(withRecord.err, plain.err);

  const JsonLines record = readJsonLines(path("record.jsonl"));
  ASSERT_TRUE(record.parsed) << record.problem;
  const JsonObject& start = record.lines.front();
  EXPECT_EQ(start.at("event"), jsonText("start"));
  EXPECT_EQ(start.at("port"), jsonText(sim_->portName()));
  EXPECT_EQ(start.at("mode"), jsonText("update-two-images"));
  EXPECT_EQ(start.at("version"), jsonText("2.40"));
  EXPECT_EQ(start.at("verify"), "false");
  EXPECT_EQ(start.at("arguments"), "[\"-c\",\"" + sim_->portName() + "\",\"-n\",\"-uA\",\"" +
                                       firmware + "\",\"10000\",\"-1\",\"" + image +
                                       "\",\"20000\",\"-1\",\"" + image + "\"]");
  for (const std::string& file : {firmware, image}) {
    EXPECT_NE(start.at("inputs").find("\"sha256\":\"" + sha256sumOf(file) + "\""),
              std::string::npos)
        << start.at("inputs");
  }
  EXPECT_NE(start.at("inputs").find("\"size\":700"), std::string::npos);
  // The firmware's format is known from its name before the file is read.
  EXPECT_NE(start.at("inputs").find("{\"format\":\"raw\",\"name\":\"" + firmware + "\""),
            std::string::npos)
      << start.at("inputs");
  EXPECT_NE(start.at("inputs").find("\"size\":1000"), std::string::npos);

  // Every step of the run, the framing included.
  const std::vector<JsonObject> steps = linesOf(record, "step");
  const std::vector<std::string> names = {
      "checking the inputs",
      "opening the port",
      "writing the PROD marker at DataFlash 0",
      "writing DataFlash image 1 (" + image + " at 0x10000)",
      "writing DataFlash image 2 (" + image + " at 0x20000)",
      "updating the MICRO firmware from " + firmware,
      "starting the application",
      "sending the completion notice",
  };
  ASSERT_EQ(steps.size(), names.size());
  int64_t stepsMs = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].at("name"), jsonText(names[i]));
    EXPECT_EQ(steps[i].at("result"), "0");
    EXPECT_EQ(steps[i].at("result_word"), jsonText("OK"));
    EXPECT_EQ(steps[i].at("resends"), "0");
    stepsMs += std::stoll(steps[i].at("duration_ms"));
  }
  const JsonObject& marker = steps[2];
  EXPECT_EQ(marker.at("bytes"), "4");
  EXPECT_EQ(marker.at("sent_sha256"), jsonText(sha256Of("PROD")));
  const JsonObject& imageOne = steps[3];
  EXPECT_EQ(imageOne.at("units"), "8");  // 1000 bytes round up to 1056: 8 blocks of 132
  EXPECT_EQ(imageOne.at("bytes"), "1056");
  EXPECT_EQ(imageOne.at("sha256"), jsonText(sha256sumOf(image)));  // the file's bytes sent
  Bytes blocks = readFile(image);
  blocks.resize(1056, 0xCC);  // the fill of the last block
  EXPECT_EQ(imageOne.at("sent_sha256"), jsonText(sha256Of(blocks)));
  const JsonObject& update = steps[5];
  EXPECT_EQ(update.at("unit"), jsonText("packet"));
  EXPECT_EQ(update.at("units"), "7");  // 700 bytes: 6 packets and the one that always follows
  EXPECT_EQ(update.at("bytes"), "896");
  EXPECT_EQ(update.at("sha256"), jsonText(sha256sumOf(firmware)));
  Bytes packets = readFile(firmware);
  packets.resize(896, 0x55);  // the image's fill
  EXPECT_EQ(update.at("sent_sha256"), jsonText(sha256Of(packets)));

  // Progress counts bytes and ends at 100 for each step that moved data.
  std::map<std::string, JsonObject> lastProgress;
  for (const JsonObject& line : linesOf(record, "progress")) lastProgress[line.at("name")] = line;
  ASSERT_EQ(lastProgress.size(), 3u);
  for (const auto& [name, line] : lastProgress) {
    SCOPED_TRACE(name);
    EXPECT_EQ(line.at("percent"), "100");
    EXPECT_EQ(line.at("done"), line.at("total"));
  }
  EXPECT_EQ(lastProgress[jsonText(names[3])].at("total"), "1056");
  EXPECT_EQ(lastProgress[jsonText(names[5])].at("total"), "896");

  const JsonObject& end = record.lines.back();
  EXPECT_EQ(end.at("event"), jsonText("end"));
  EXPECT_EQ(end.at("exit_status"), "0");
  EXPECT_EQ(end.at("outcome"), jsonText("ok"));
  EXPECT_EQ(end.at("result_word"), jsonText("OK"));
  EXPECT_EQ(end.at("first_failed_step"), "null");
  // The steps account for the whole run: the 2 s pause before the jump
  // and the erase wait are in them.
  const int64_t runMs = std::stoll(end.at("duration_ms"));
  EXPECT_GT(runMs, 4000);
  EXPECT_LE(std::llabs(runMs - stepsMs), 100) << stepsMs << " of " << runMs;
}

// A firmware file and a DataFlash image from FIFOs: neither can be read
// ahead for the start line, and each step files the SHA-256 of the bytes it
// took from its FIFO.
TEST_F(RecordTest, FifoSourcesAreHashedWhereTheirBytesAreRead) {
  startBoard();
  const Bytes firmware = patternBytes(900, 11);
  const Bytes image = patternBytes(500, 12);
  const std::string firmwareFifo = path("fw.fifo.bin");
  const std::string imageFifo = path("image.fifo");
  ASSERT_EQ(mkfifo(firmwareFifo.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(imageFifo.c_str(), 0600), 0);
  const auto feed = [](const std::string& fifo, const Bytes& bytes) {
    return std::thread([fifo, bytes] {
      std::ofstream(fifo, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
    });
  };
  std::thread firmwareWriter = feed(firmwareFifo, firmware);
  std::thread imageWriter = feed(imageFifo, image);
  const ProcessResult r = recorded({"-n", "-uA", firmwareFifo, "10000", "500", imageFifo, "20000",
                                    "-1", writeFile("b.bin", image)},
                                   path("record.jsonl"));
  firmwareWriter.join();
  imageWriter.join();
  ASSERT_EQ(r.exitStatus, 0) << r.out;
  const JsonLines record = readJsonLines(path("record.jsonl"));
  ASSERT_TRUE(record.parsed) << record.problem;
  std::map<std::string, JsonObject> steps;
  for (const JsonObject& step : linesOf(record, "step")) steps[step.at("name")] = step;
  EXPECT_EQ(steps[jsonText("updating the MICRO firmware from " + firmwareFifo)].at("sha256"),
            jsonText(sha256Of(firmware)));
  EXPECT_EQ(
      steps[jsonText("writing DataFlash image 1 (" + imageFifo + " at 0x10000)")].at("sha256"),
      jsonText(sha256Of(image)));
}

TEST_F(RecordTest, RefusedJobFailedStepAndInterruptedRunAreFiledWithTheirEnd) {
  const std::string firmware = writeFile("fw.bin", patternBytes(3000, 3));
  const struct {
    const char* name;
    std::vector<std::string> faults;
    std::vector<std::string> args;
    int signalNumber;  // sent once the board has seen `requests` requests; 0: none
    uint64_t requests;
    int exitStatus;
    const char* outcome;
    std::string firstFailedStep;  // "" for null
    std::string failedStepResends;
  } cases[] = {
      {"refused before the port",
       {},
       {"-n", "-w", "0", "-1", path("missing.bin")},
       0,
       0,
       5,
       "refused",
       "checking the inputs",
       ""},
      {"marker refused, firmware resent once",
       {"df-write#1:refuse", "micro-data#3:refuse"},
       {"-n", "-uM", firmware},
       0,
       0,
       12,
       "failed",
       "writing the PROD marker at DataFlash 0",
       "1"},
      {"Ctrl-C during a read",
       {"df-read#5:silent"},
       {"-n", "-r", "0", "2000", path("out.bin")},
       SIGINT,
       5,
       128 + SIGINT,
       "interrupted",
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startBoard(c.faults);
    const std::string file = path(std::string("record-") + c.outcome + ".jsonl");
    std::vector<std::string> args = {"/usr/bin/env", "BOARDCTL_RECORD=" + file, kBoardctl, "-c",
                                     sim_->portName()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r;
    if (c.signalNumber != 0) {
      ChildProcess child = startProcess(args);
      ASSERT_TRUE(sim_->waitForRequests(c.requests, 15000));
      kill(child.pid, c.signalNumber);
      r = finishProcess(child, 5000);
    } else {
      r = runProcess(args, "", 90000);
      EXPECT_EQ(r.exitStatus, c.exitStatus) << r.out;
    }
    const JsonLines record = readJsonLines(file);
    ASSERT_TRUE(record.parsed) << record.problem;
    ASSERT_GE(record.lines.size(), 2u);
    EXPECT_EQ(record.lines.front().at("event"), jsonText("start"));
    const JsonObject& end = record.lines.back();
    EXPECT_EQ(end.at("event"), jsonText("end"));
    EXPECT_EQ(end.at("exit_status"), std::to_string(c.exitStatus));
    EXPECT_EQ(end.at("outcome"), jsonText(c.outcome));
    EXPECT_EQ(end.at("first_failed_step"),
              c.firstFailedStep.empty() ? "null" : jsonText(c.firstFailedStep));
    if (c.signalNumber != 0) {
      EXPECT_EQ(end.at("signal"), jsonText("SIGINT"));
      EXPECT_EQ(end.at("interrupted_step"), jsonText("reading DataFlash"));
    }
    if (!c.failedStepResends.empty()) {
      std::map<std::string, JsonObject> steps;
      for (const JsonObject& step : linesOf(record, "step")) steps[step.at("name")] = step;
      EXPECT_EQ(steps[jsonText(c.firstFailedStep)].at("result_word"), jsonText("Hardware"));
      const JsonObject& update = steps[jsonText("updating the MICRO firmware from " + firmware)];
      EXPECT_EQ(update.at("resends"), c.failedStepResends);
      EXPECT_EQ(update.at("result"), "0");
    }
    // The end names the result of its exit status, as the failed step does.
    const char* words[] = {"OK", "", "", "", "", "Open", "", "", "", "", "", "", "Hardware"};
    if (c.exitStatus < 13) {
      EXPECT_EQ(end.at("result_word"), jsonText(words[c.exitStatus]));
    }
    sim_->stop();
  }
}

// Eight stations' runs at once, appending to one file: every line parses and
// every run has its start, its steps and its end.
TEST_F(RecordTest, EightRunsShareOneFileAndEveryLineParses) {
  constexpr int kRuns = 8;
  std::vector<std::unique_ptr<BoardSim>> boards;
  std::vector<ChildProcess> children;
  const std::string record = path("shared.jsonl");
  const std::string image = writeFile("image.bin", patternBytes(20000, 4));
  for (int i = 0; i < kRuns; ++i) {
    boards.push_back(std::make_unique<BoardSim>(SimOptions()));
    std::string error;
    ASSERT_TRUE(boards.back()->start(&error)) << error;
  }
  for (int i = 0; i < kRuns; ++i) {
    children.push_back(startProcess({"/usr/bin/env", "BOARDCTL_RECORD=" + record, kBoardctl, "-c",
                                     boards[i]->portName(), "-n", "-k", "-w", "400", "-1", image}));
  }
  for (ChildProcess& child : children) {
    const ProcessResult r = finishProcess(child, 90000);
    EXPECT_EQ(r.exitStatus, 0) << r.out;
  }
  for (auto& board : boards) board->stop();

  const JsonLines lines = readJsonLines(record);
  ASSERT_TRUE(lines.parsed) << lines.problem;
  std::map<std::string, std::vector<std::string>> eventsOfRun;
  for (const JsonObject& line : lines.lines)
    eventsOfRun[line.at("run")].push_back(line.at("event"));
  ASSERT_EQ(eventsOfRun.size(), static_cast<size_t>(kRuns));
  for (const auto& run : eventsOfRun) {
    SCOPED_TRACE(run.first);
    const std::vector<std::string>& events = run.second;
    EXPECT_EQ(events.front(), jsonText("start"));
    EXPECT_EQ(events.back(), jsonText("end"));
    // The check, the port, the marker and the image, each with its
    // read-back, and the completion notice.
    EXPECT_EQ(std::count(events.begin(), events.end(), jsonText("step")), 7);
  }
}

// A board that acknowledges a DataFlash write and keeps other bytes: without
// -k the run succeeds over wrong data; with -k the verification step fails,
// naming the address and both bytes, the run goes on (the firmware still
// goes), and the first failing step decides the result.
TEST_F(RecordTest, VerificationCatchesABoardThatStoresOtherBytesInTheMarkerAndAWrite) {
  const std::string a = writeFile("a.bin", one);
  expectVerificationCatches({
      {"-w, 2nd block of the file",
       {"-n", "-w", "10000", "-1", a},
       "df-write#3:flip-bit=21",
       5,
       0x10000 + 132 + 2,
       one[132 + 2],
       "verifying DataFlash (" + a + " at 0x10000)",
       true},
      {"the marker",
       {"-n", "-w", "10000", "-1", a},
       "df-write#1:flip-bit=9",
       1,
       1,
       'R',
       "verifying the PROD marker at DataFlash 0",
       true},
  });
}

TEST_F(RecordTest, VerificationCatchesABoardThatStoresOtherBytesInTheImagesOfAnUpdate) {
  const std::string firmware = writeFile("fw.bin", patternBytes(700, 5));
  const std::string a = writeFile("a.bin", one);
  const std::string b = writeFile("b.bin", two);
  const std::string c3 = writeFile("c.bin", three);
  expectVerificationCatches({
      {"-uA, image 2",
       {"-n", "-uA", firmware, "10000", "-1", a, "20000", "-1", b},
       "df-write#11:flip-bit=0",
       0,
       0x20000 + 132,
       two[132],
       "verifying DataFlash image 2 (" + b + " at 0x20000)",
       false},
      {"-uN, image 3",
       {"-n", "-uN", firmware, "10000", "-1", a, "20000", "-1", b, "30000", "-1", c3},
       "df-write#16:flip-bit=7",
       7,
       0x30000 + 264,
       three[264],
       "verifying DataFlash image 3 (" + c3 + " at 0x30000)",
       false},
  });
}

TEST_F(RecordTest, VerifiedRunReadsBackEveryWrittenBlockAndSucceeds) {
  startBoard();
  const Bytes bytes = patternBytes(5000, 9);
  const std::string image = writeFile("image.bin", bytes);
  const ProcessResult r = boardctl({"-n", "-k", "-w", "4000", "-1", image});
  ASSERT_EQ(r.exitStatus, 0) << r.out;
  EXPECT_NE(r.out.find("DataFlash verified: 4 bytes at 0x00000000\r\n"), std::string::npos);
  // The write ends with the block in which the file ends: 38 blocks of
  // 132 bytes, all read back.
  EXPECT_NE(r.out.find("DataFlash verified: 5016 bytes at 0x00004000\r\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(sim_->readDataFlash(0x4000, bytes.size()), bytes);
  EXPECT_EQ(sim_->readDataFlash(0, 4), Bytes({'P', 'R', 'O', 'D'}));
}

}  // namespace
}  // namespace e2e
