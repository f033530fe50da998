// The run record's building blocks: the JSON writer against Python's reader
// for every byte a file name can hold, SHA-256 against sha256sum, the UTC
// time against the C library, and the record's lines as a reader sees them.
#include "report/run_record.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "report/json_line.h"
#include "report/run_account.h"
#include "report/sha256.h"
#include "support/capture.h"
#include "support/json_lines.h"
#include "support/sha256sum.h"
#include "support/temp_dir.h"
#include "text/utf8.h"

namespace {

// A test with a folder of its own; the record is closed before the folder goes.
class RecordFolderTest : public testing::Test {
 protected:
  // The environment belongs to the whole process, so a record path set by one test would otherwise
  // still be there for the next. Unsetting a variable that was never set does no harm.
  void TearDown() override { unsetenv("BOARDCTL_RECORD"); }
  std::string path(const std::string& name) const { return dir_.path(name); }
  TempDir dir_{"boardctl-record"};
};

// Two lower-case hex digits for each byte, the form Python's bytes.fromhex reads back. The result
// is plain ASCII, so it passes through the JSON writer unchanged whatever the name holds.
std::string hexOf(const std::string& bytes) {
  std::string out;
  char digits[3];
  for (const char c : bytes) {
    // Without the cast a signed char would be widened with its sign: 0xC3 would print as
    // "ffffffc3" and be cut to "ff" by the three-byte buffer.
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c));
    out += digits;
  }
  return out;
}

using JsonWriterTest = RecordFolderTest;

// Every byte value alone, classic UTF-8 traps, and random byte strings:
// Python must read each line, and the name must come back exactly, from the
// text when it is valid UTF-8 (by Python's strict decoder), else from its
// "_hex" twin.
TEST_F(JsonWriterTest, EveryByteInANameGivesALineAReaderTakesAndTheNameComesBack) {
  std::vector<std::string> names;
  // Byte 0 is left out because a file name cannot hold it. Of the 255 one-byte names, those from
  // 0x80 up are not valid UTF-8 by themselves and so exercise the "_hex" twin.
  for (int byte = 1; byte < 256; ++byte) names.emplace_back(1, static_cast<char>(byte));
  const char* traps[] = {
      "plain.bin",
      "quote\"back\\slash",
      "tab\tnew\nline\r",
      "\x7f",
      "\xc3\xa9t\xc3\xa9.bin",  // é: valid two-byte sequences
      "\xe2\x82\xac",
      "\xf0\x9f\x98\x80",  // € and an emoji
      "\xc0\xaf",
      "\xe0\x80\xaf",      // overlong forms of '/'
      "\xed\xa0\x80",      // a UTF-16 surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xe2\x82",
      "\xf0\x9f\x98",  // cut sequences
      "\xc3\xa9\xff\xc3\xa9",
  };
  for (const char* trap : traps) names.emplace_back(trap);
  // A fixed seed gives the same names on every run, so a line number reported by the checker can
  // be found again.
  std::mt19937 random(7);
  for (int i = 0; i < 2000; ++i) {
    std::string name;
    const int length = 1 + static_cast<int>(random() % 12);
    for (int j = 0; j < length; ++j) {
      // Mostly high bytes, so that sequences, good and bad, are common.
      const unsigned byte = random() % 4 == 0 ? 1 + random() % 127 : 0x80 + random() % 128;
      // Neither range can give 0: a quarter of the bytes fall in 1 to 127, the others in 128 to
      // 255.
      name += static_cast<char>(byte);
    }
    names.push_back(name);
  }
  {
    // The inner block closes the stream, and so flushes the last lines, before Python opens the
    // file.
    std::ofstream out(path("names.jsonl"), std::ios::binary);
    for (const std::string& name : names) {
      JsonLine line;
      // The name is filed both as a single text and inside a list, since the two have separate
      // twins, "name_hex" and "arguments_hex". The checker looks at index 1 of the list because
      // "-c" comes first.
      line.text("name", name).texts("arguments", {"-c", name}).text("expect", hexOf(name));
      out << line.object() << "\n";
    }
  }
  const std::string check = path("check.py");
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before it is run. The script reads bytes and splits at newlines only, so a raw newline from a
  // name would break its line in two and make json.loads fail. Such an exception ends Python with
  // a status other than 0, just as a wrong name does.
  std::ofstream(check) << R"(import json, sys
bad = 0
for number, raw in enumerate(open(sys.argv[1], 'rb'), 1):
    line = json.loads(raw.decode('utf-8'))
    expect = bytes.fromhex(line['expect'])
    try:
        expect.decode('utf-8')
        valid = True
    except UnicodeDecodeError:
        valid = False
    if valid:
        ok = line['name'].encode('utf-8') == expect and 'name_hex' not in line \
            and line['arguments'][1].encode('utf-8') == expect and 'arguments_hex' not in line
    else:
        ok = bytes.fromhex(line['name_hex']) == expect \
            and bytes.fromhex(line['arguments_hex'][1]) == expect
    if not ok:
        print('line', number, 'name', line['expect'])
        bad += 1
sys.exit(1 if bad else 0)
)";
  // Standard error joins the pipe, so a Python traceback shows up in the failure message.
  const std::string command = "python3 " + check + " " + path("names.jsonl") + " 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string said;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) said += buffer;
  // The pipe has been read to its end by now, so the child cannot be stuck on a full one. pclose
  // gives the wait status, which is 0 only for a normal exit with status 0.
  EXPECT_EQ(pclose(pipe), 0) << said;
}

// The valid rows are the first and last code points of each length: U+0080 and U+07FF, U+0800 and
// U+FFFF, U+10000 and U+10FFFF. The invalid ones lie just outside: c1 bf would be an overlong
// U+007F, e0 9f bf an overlong U+07FF, ed bf bf the surrogate U+DFFF, and f4 90 80 80 would be
// U+110000.
TEST(Utf8Test, ValidityFollowsTheStandard) {
  const struct {
    const char* bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"abc", true},
      {"\xc2\x80", true},
      {"\xdf\xbf", true},
      {"\xe0\xa0\x80", true},
      {"\xef\xbf\xbf", true},
      {"\xf0\x90\x80\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\x80", false},
      {"\xc1\xbf", false},
      {"\xe0\x9f\xbf", false},
      {"\xed\xbf\xbf", false},
      {"\xf0\x8f\xbf\xbf", false},
      {"\xf4\x90\x80\x80", false},
      {"\xf5\x80\x80\x80", false},
      {"\xc3", false},
  };
  for (const auto& c : cases) {
    // The bytes are shown in hex, since an invalid sequence would garble the failure message.
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << hexOf(c.bytes);
  }
}

using Sha256Test = RecordFolderTest;

TEST_F(Sha256Test, FileDigestsAreThoseOfSha256sum) {
  std::mt19937 random(3);
  // Around the 55/56/64-byte padding edges, and past the read buffer.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{55}, size_t{56}, size_t{63}, size_t{64},
                            size_t{65}, size_t{65536}, size_t{200001}}) {
    // Padding takes at least 9 bytes, one marker and an 8-byte length. After 55 bytes it just
    // fills a 64-byte block, while 56 bytes already need a second one.
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    const std::string file = path("f" + std::to_string(size));
    // The unnamed stream is closed at the end of the statement, so both sha256sum and digestFile
    // see the whole file.
    std::ofstream(file, std::ios::binary) << bytes;
    const std::string expected = sha256sumOf(file);
    const FileDigest digest = digestFile(file.c_str());
    EXPECT_TRUE(digest.regular);
    EXPECT_EQ(digest.size, static_cast<int64_t>(size));
    EXPECT_EQ(digest.sha256, expected);
    // The running hash gives the same, however the bytes are cut.
    Sha256 running;
    // A piece of 1000 bytes is 15 blocks of 64 and 40 bytes over, so the running hash must carry a
    // part block from call to call. 200001 bytes take 201 calls, the last with a single byte; for
    // size 0 update is not called at all and hex must give the digest of nothing.
    for (size_t at = 0; at < size; at += 1000) {
      const size_t count = std::min<size_t>(1000, size - at);
      running.update(reinterpret_cast<const uint8_t*>(bytes.data()) + at, count);
      (void)running.hex();  // looking at the digest does not end the hash
    }
    EXPECT_EQ(running.hex(), expected);
  }
}

TEST_F(Sha256Test, FifoFolderAndMissingFileAreNotReadAhead) {
  // The assertion matters because without the FIFO the next call would merely see a missing file
  // and test nothing new.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  // A FIFO without a writer: opening it for reading would wait for ever.
  const auto started = std::chrono::steady_clock::now();
  const FileDigest fifo = digestFile(path("fifo").c_str());
  // An open that waits for a writer would hang the test before this line; the bound catches a wait
  // that ends by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  const FileDigest folder = digestFile(dir_.root().c_str());
  const FileDigest missing = digestFile(path("missing").c_str());
  // All three answers have the same shape: not regular, no digest, and a problem in words. A
  // caller can therefore tell a file that was not hashed from an empty one, which is regular and
  // does have a digest.
  for (const FileDigest* digest : {&fifo, &folder, &missing}) {
    EXPECT_FALSE(digest->regular);
    EXPECT_TRUE(digest->sha256.empty());
    EXPECT_FALSE(digest->problem.empty());
  }
  EXPECT_NE(fifo.problem.find("FIFO"), std::string::npos) << fifo.problem;
}

TEST(UtcTimeTest, MatchesTheCLibraryToTheMillisecond) {
  std::vector<int64_t> seconds = {0,
                                  951782400 /* 2000-02-29 */,
                                  951868800 /* 2000-03-01 */,
                                  946684799,
                                  1709164800 /* 2024-02-29 */,
                                  2147483648 /* past 2038 */,
                                  4102444800 /* 2100-01-01 */,
                                  253402300799 /* 9999-12-31 */};
  std::mt19937_64 random(11);
  // The modulus is one more than the last second of the year 9999, so every year fits in four
  // digits and the text keeps its fixed length.
  for (int i = 0; i < 20000; ++i) seconds.push_back(static_cast<int64_t>(random() % 253402300800));
  for (const int64_t second : seconds) {
    const long nanoseconds = static_cast<long>(random() % 1000000000);
    // "2024-02-29T00:00:00.000Z" has 24 characters, and the terminating null makes 25.
    char ours[25];
    formatUtcTime(second, nanoseconds, ours);
    const time_t t = static_cast<time_t>(second);
    struct tm broken;
    ASSERT_NE(gmtime_r(&t, &broken), nullptr);
    char expected[40];
    const size_t length = std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S", &broken);
    // Milliseconds are cut, not rounded: 999999999 nanoseconds give ".999". Rounding up would have
    // to carry into the next second, and formatUtcTime is held to the same rule.
    std::snprintf(expected + length, sizeof expected - length, ".%03ldZ", nanoseconds / 1000000);
    ASSERT_STREQ(ours, expected) << second;
  }
}

class RunRecordTest : public RecordFolderTest {
 protected:
  // A run that `body` feeds through an account whose record is the folder's
  // record.jsonl; its lines as a reader sees them.
  JsonLines run(const std::function<void(RunAccount&)>& body) {
    // The record is declared before the account that is handed a pointer to it, so it is destroyed
    // after the account. The steps are opening, feeding, closing and only then reading the file.
    // Opening keeps what the file already holds, which is why tests that call this in a loop
    // remove the file first.
    RunRecord record;
    std::string why;
    EXPECT_TRUE(record.open(path("record.jsonl"), &why)) << why;
    EXPECT_TRUE(record.isOn());
    RunAccount account;
    account.addView(&record);
    body(account);
    record.close();
    return readJsonLines(path("record.jsonl"));
  }
  // sha256sum's digest of `bytes`.
  std::string sha256Of(const std::string& bytes) {
    // Truncating lets a test call this several times without bytes of a longer earlier text
    // staying behind.
    std::ofstream(path("bytes.bin"), std::ios::binary | std::ios::trunc) << bytes;
    return sha256sumOf(path("bytes.bin"));
  }
};

// Fills only what the tests vary; anything else, such as `verify`, keeps the default of RunStart
// and is set by the caller when it matters.
RunStart startOf(const std::string& port, const std::string& mode,
                 std::vector<AccountInput> inputs = {}, std::vector<RunLabel> labels = {}) {
  RunStart start;
  start.port = port;
  start.mode = mode;
  start.inputs = std::move(inputs);
  start.labels = std::move(labels);
  return start;
}

// The pointers lead into `record.lines`, so they hold only as long as the record lives unchanged.
// Never pass a temporary.
std::vector<const JsonObject*> eventsOf(const JsonLines& record, const char* event) {
  std::vector<const JsonObject*> found;
  for (const JsonObject& line : record.lines) {
    // readJsonLines keeps each value as the JSON text of the line, so a string has its quotes and
    // must be compared through jsonText, while numbers and booleans are compared bare, as "300" or
    // "true".
    if (line.at("event") == jsonText(event)) found.push_back(&line);
  }
  return found;
}

TEST_F(RunRecordTest, StepsCarryTheirCountsAndProgressComesAtMostEvery5Percent) {
  // The input has to exist before the run starts, since the start line files its size and digest.
  std::ofstream(path("image.bin"), std::ios::binary) << std::string(1000, 'x');
  const JsonLines record = run([&](RunAccount& account) {
    RunStart start = startOf("ttyUSB0", "dataflash-write",
                             {{"dataflash image 1", path("image.bin"), -1, "", ""}});
    start.verify = true;
    account.start(start);
    account.beginStep("writing DataFlash", StepKind::kWrite, "block");
    const uint8_t data[132] = {};
    Progress progress;
    progress.total = 300 * 132;
    // Every block moves 132 bytes on the wire, of which 100 are file data, and the two are told
    // separately. Resends come at blocks 100, 200 and 300, which makes the 3 expected on the step
    // line.
    for (int block = 1; block <= 300; ++block) {
      account.unitDone(132);
      account.fileData(data, 100);
      account.sentData(data, 132);
      if (block % 100 == 0) account.resend();
      progress.done = block * 132;
      account.progress(progress);
    }
    // A finding becomes a key of its own on the step line, beside the fixed ones.
    account.finding("mismatch_address", 4096);
    account.endStep(kErrHardware);
    account.end();
  });
  ASSERT_TRUE(record.parsed) << record.problem;
  // Checked before the lines are indexed from the end: a start, a step and an end are the least
  // there can be.
  ASSERT_GE(record.lines.size(), 3u);
  const JsonObject& start = record.lines.front();
  EXPECT_EQ(start.at("event"), jsonText("start"));
  EXPECT_EQ(start.at("port"), jsonText("ttyUSB0"));
  EXPECT_EQ(start.at("verify"), "true");
  EXPECT_EQ(start.count("labels"), 0u);
  // The nested inputs are kept as one piece of raw JSON, so single fields are looked for as text
  // in it.
  EXPECT_NE(start.at("inputs").find("\"sha256\":\"" + sha256sumOf(path("image.bin")) + "\""),
            std::string::npos)
      << start.at("inputs");
  EXPECT_NE(start.at("inputs").find("\"size\":1000"), std::string::npos) << start.at("inputs");

  // Starting at -5 allows a first progress line at 0 percent, as -5 + 5 = 0.
  int lastPercent = -5;
  int progressLines = 0;
  for (const JsonObject* line : eventsOf(record, "progress")) {
    ++progressLines;
    const int percent = std::stoi(line->at("percent"));
    EXPECT_GE(percent, lastPercent + 5);
    lastPercent = percent;
  }
  EXPECT_EQ(lastPercent, 100);
  // With steps of at least 5 percent from 0 to 100 there is room for 21 lines, though the account
  // was told of progress 300 times.
  EXPECT_LE(progressLines, 21);

  // The end line is last, so the step's own line is the one before it.
  const JsonObject& step = record.lines[record.lines.size() - 2];
  EXPECT_EQ(step.at("event"), jsonText("step"));
  EXPECT_EQ(step.at("units"), "300");
  // 300 blocks of 132 bytes: the count is of bytes on the wire, not of the 30000 bytes of file
  // data.
  EXPECT_EQ(step.at("bytes"), "39600");
  EXPECT_EQ(step.at("resends"), "3");
  EXPECT_EQ(step.at("unit"), jsonText("block"));
  EXPECT_EQ(step.at("result"), std::to_string(kErrHardware));
  EXPECT_EQ(step.at("result_word"), jsonText("Hardware"));
  EXPECT_EQ(step.at("mismatch_address"), "4096");
  // The data is all zeros, so the two digests differ only through their lengths, 30000 and 39600
  // bytes. Mixing up fileData and sentData would show here.
  EXPECT_EQ(step.at("sha256"), jsonText(sha256Of(std::string(300 * 100, '\0'))));
  EXPECT_EQ(step.at("sent_sha256"), jsonText(sha256Of(std::string(300 * 132, '\0'))));
  const JsonObject& end = record.lines.back();
  EXPECT_EQ(end.at("event"), jsonText("end"));
  EXPECT_EQ(end.at("exit_status"), "12");
  EXPECT_EQ(end.at("result_word"), jsonText("Hardware"));
  EXPECT_EQ(end.at("outcome"), jsonText("refused"));  // no port was tried
  EXPECT_EQ(end.at("first_failed_step"), jsonText("writing DataFlash"));
  for (const JsonObject& line : record.lines) {
    // The run id ties the lines of one run together in a file that several runs append to.
    EXPECT_EQ(line.at("run"), start.at("run"));
    EXPECT_EQ(line.at("time").size(), 26u) << line.at("time");  // quoted ISO 8601 with ms
  }
}

// A step that succeeds ends its progress at 100, with the bytes it moved:
// a FIFO that ended before its length moved less than was asked for.
TEST_F(RunRecordTest, ASucceedingStepsLastProgressLineSays100) {
  struct Case {
    int64_t done;   // the last progress the transfer told
    int64_t total;  // what it expected to move
    ResultCode result;
    std::string last;  // "percent done total" of the last progress line
  };
  // 2508 bytes are 19 blocks and 1320 are 10. When the short transfer succeeds, its total is
  // brought down to the 1320 that came, which gives 100 percent. When it fails, the total stays
  // and 1320 of 2508 is 52.6, filed as 52.
  const Case cases[] = {
      {2508, 2508, kResultOk, "100 2508 2508"},
      {1320, 2508, kResultOk, "100 1320 1320"},
      {1320, 2508, kErrHardware, "52 1320 2508"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last);
    // The record is appended to, so the lines of the case before would otherwise still be in the
    // file.
    std::remove(path("record.jsonl").c_str());
    const JsonLines record = run([&](RunAccount& account) {
      account.start(startOf("pts/1", "dataflash-write"));
      account.beginStep("writing DataFlash", StepKind::kWrite, "block");
      Progress progress;
      progress.total = c.total;
      progress.done = c.done;
      account.progress(progress);
      account.endStep(c.result);
      account.end();
    });
    ASSERT_TRUE(record.parsed) << record.problem;
    const auto progress = eventsOf(record, "progress");
    // Taking the last element of an empty vector would be undefined, so the test must stop here if
    // there is none.
    ASSERT_FALSE(progress.empty());
    const JsonObject& last = *progress.back();
    EXPECT_EQ(last.at("percent") + " " + last.at("done") + " " + last.at("total"), c.last);
  }
}

// The end line names the result of the exit status, whatever ended the run.
TEST_F(RunRecordTest, EndLineNamesTheResultOfItsExitStatus) {
  // `feed` plays the steps of one run between its start and its end; the strings are what the end
  // line must then say, with an empty `firstFailed` for a run without failure.
  struct Case {
    const char* name;
    std::function<void(RunAccount&)> feed;
    std::string status, word, outcome, firstFailed;
  };
  // The outcome depends on whether a port was tried. The bad option comes before any kOpen step
  // and is "refused"; a port that does not open has been tried and is "failed". In the case of two
  // failures the status is 7 for the earlier kErrWrite, not the 12 that kErrHardware gives in the
  // test above.
  const Case cases[] = {
      {"bad option",
       [](RunAccount& a) {
         // The step runs the function it is given and takes the returned code as its result, so
         // these functions need do nothing else.
         a.step("reading the options", StepKind::kSetup, nullptr, [] { return kResultBadOption; });
       },
       "1", "Bad option", "refused", "reading the options"},
      {"port not opened",
       [](RunAccount& a) {
         a.step("checking the inputs", StepKind::kSetup, nullptr, [] { return kResultOk; });
         a.step("opening the port", StepKind::kOpen, nullptr, [] { return kResultPortNotOpened; });
       },
       "255", "Port not opened", "failed", "opening the port"},
      {"a reboot that did not come back decides, not the writes after it",
       [](RunAccount& a) {
         a.step("opening the port", StepKind::kOpen, nullptr, [] { return kResultOk; });
         a.step("rebooting into the loader", StepKind::kReboot, nullptr,
                [] { return kResultPortNotOpened; });
       },
       "255", "Port not opened", "failed", "rebooting into the loader"},
      {"first failure decides over a later one",
       [](RunAccount& a) {
         a.step("opening the port", StepKind::kOpen, nullptr, [] { return kResultOk; });
         a.step("writing the marker", StepKind::kMarker, "block", [] { return kErrWrite; });
         a.step("updating", StepKind::kFirmware, "packet", [] { return kErrHardware; });
         a.step("starting the application", StepKind::kJump, nullptr, [] { return kResultOk; });
       },
       "7", "Write", "failed", "writing the marker"},
      {"success",
       [](RunAccount& a) {
         a.step("opening the port", StepKind::kOpen, nullptr, [] { return kResultOk; });
         a.step("the command", StepKind::kScript, nullptr, [] { return kResultOk; });
         a.step("sending the completion notice", StepKind::kCompletion, nullptr,
                [] { return kResultOk; });
       },
       "0", "OK", "ok", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path("record.jsonl").c_str());
    const JsonLines record = run([&](RunAccount& account) {
      account.start(startOf("pts/1", "command"));
      c.feed(account);
      account.end();
    });
    ASSERT_TRUE(record.parsed) << record.problem;
    const JsonObject& end = record.lines.back();
    EXPECT_EQ(end.at("exit_status"), c.status);
    EXPECT_EQ(end.at("result_word"), jsonText(c.word));
    EXPECT_EQ(end.at("outcome"), jsonText(c.outcome));
    // A run without a failure files a bare JSON null, which differs from the quoted text "null".
    EXPECT_EQ(end.at("first_failed_step"),
              c.firstFailed.empty() ? "null" : jsonText(c.firstFailed));
    // The failed step's own line carries the same word as the end.
    for (const JsonObject* step : eventsOf(record, "step")) {
      // On success the end holds null, which equals no quoted step name, so nothing is compared
      // then.
      if (step->at("name") == end.at("first_failed_step")) {
        EXPECT_EQ(step->at("result_word"), end.at("result_word"));
      }
    }
  }
}

// The end line a signal makes names the run's first failure, as the
// ordinary end does: neither a later failure nor a later success moves it.
TEST_F(RunRecordTest, InterruptedEndNamesTheFirstFailureWhateverCameAfter) {
  const struct {
    const char* name;
    std::vector<ResultCode> results;  // of steps "step 1", "step 2", ...
    const char* firstFailed;          // null: none
  } cases[] = {
      {"no failure", {kResultOk, kResultOk}, nullptr},
      {"one failure", {kResultOk, kErrWrite}, "step 2"},
      {"a later failure", {kErrWrite, kErrHardware, kErrRead}, "step 1"},
      {"a later success", {kResultOk, kErrHardware, kResultOk}, "step 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path("record.jsonl").c_str());
    const JsonLines record = run([&](RunAccount& account) {
      account.start(startOf("pts/3", "command"));
      for (size_t i = 0; i < c.results.size(); ++i) {
        // The result is copied so that the function given to the step can capture it by value.
        const ResultCode result = c.results[i];
        account.step("step " + std::to_string(i + 1), StepKind::kScript, nullptr,
                     [result] { return result; });
      }
      // This step is left open on purpose: a signal arrives in the middle of a step, and that step
      // has no result and must not be named as a failure.
      account.beginStep("the step under way", StepKind::kScript);
      // The call is static and takes no record, as a signal handler has none to pass; it finds the
      // open record by itself. No signal is raised here, so the test goes on and closes the record
      // as usual.
      RunRecord::writeInterruptedEnd(SIGINT);
    });
    ASSERT_TRUE(record.parsed) << record.problem;
    const JsonObject& end = record.lines.back();
    EXPECT_EQ(end.at("outcome"), jsonText("interrupted"));
    EXPECT_EQ(end.at("first_failed_step"),
              c.firstFailed == nullptr ? "null" : jsonText(c.firstFailed));
  }
}

TEST_F(RunRecordTest, LabelsGoOnTheStartAndTheEndLinesTheInterruptedEndIncluded) {
  const std::vector<RunLabel> labels = {{"serial", "SN-0042"}, {"work_order", "WO 7731"}};
  for (const bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "interrupted" : "ended");
    std::remove(path("record.jsonl").c_str());
    const JsonLines record = run([&](RunAccount& account) {
      // The labels are handed over once, at the start. The end line must repeat them, also when it
      // is written without going through the account.
      account.start(startOf("pts/1", "command", {}, labels));
      if (interrupted) {
        RunRecord::writeInterruptedEnd(SIGINT);
      } else {
        account.end();
      }
    });
    ASSERT_TRUE(record.parsed) << record.problem;
    // No step is run, so exactly the start and the end are expected.
    ASSERT_EQ(record.lines.size(), 2u);
    for (const JsonObject& line : record.lines) {
      // The labels are compared as raw text, so their order is checked too: it is the order given.
      EXPECT_EQ(line.at("labels"), R"({"serial":"SN-0042","work_order":"WO 7731"})");
    }
  }
}

// A line an earlier run could not write whole (a size limit, a full disk)
// stays a bad line alone: the next run's lines start on lines of their own,
// the interrupted end included, and each parses.
TEST_F(RunRecordTest, ALineCutByAnEarlierRunNeverJoinsTheNextRunsLines) {
  // The text has no newline at its end, which is what would make the next line run into it.
  const std::string cut = "{\"event\":\"start\",\"run\":\"host-1-17";
  for (const bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "interrupted end" : "end");
    std::ofstream(path("record.jsonl"), std::ios::binary | std::ios::trunc) << cut;
    // The returned lines are not used, because the file holds a broken line on purpose and cannot
    // parse as a whole. It is read line by line below instead.
    run([&](RunAccount& account) {
      account.start(startOf("ttyUSB0", "command"));
      if (interrupted) {
        // A second cut line is put in behind the back of the open record, so the handler's end
        // line also meets a file that does not end in a newline.
        std::ofstream(path("record.jsonl"), std::ios::binary | std::ios::app) << cut;
        RunRecord::writeInterruptedEnd(SIGINT);
      } else {
        account.endWith(kResultOk);
      }
    });
    std::ifstream file(path("record.jsonl"), std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    // Expected are the cut line, the start and the end, with the second cut line between those two
    // when interrupted. The exact count also rules out empty lines put in as separators.
    ASSERT_EQ(lines.size(), interrupted ? 4u : 3u);
    EXPECT_EQ(lines[0], cut);
    std::ofstream whole(path("whole.jsonl"), std::ios::binary | std::ios::trunc);
    for (size_t i = 1; i < lines.size(); ++i) {
      // Index 2 is the second cut line. It must be unchanged, and is kept out of the file that is
      // parsed next.
      if (interrupted && i == 2) {
        EXPECT_EQ(lines[i], cut);
        continue;
      }
      whole << lines[i] << "\n";
    }
    // Closing writes out what is still buffered before the file is read again.
    whole.close();
    const JsonLines record = readJsonLines(path("whole.jsonl"));
    ASSERT_TRUE(record.parsed) << record.problem;
    ASSERT_EQ(record.lines.size(), 2u);
    EXPECT_EQ(record.lines[0].at("event"), jsonText("start"));
    EXPECT_EQ(record.lines[1].at("event"), jsonText("end"));
  }
}

TEST_F(RunRecordTest, InterruptedEndIsWrittenWithTheStepUnderWayAndTheFirstFailure) {
  const JsonLines record = run([&](RunAccount& account) {
    account.start(startOf("pts/3", "micro-update"));
    // The quotes in the name must be escaped on the end line as well, which the handler writes on
    // its own path.
    account.step("writing the \"PROD\" marker", StepKind::kMarker, "block",
                 [] { return kErrWrite; });
    // 0xFF occurs in no valid UTF-8, so this name cannot be filed as it is.
    account.beginStep("updating the MICRO firmware from fw\xff.bin", StepKind::kFirmware, "packet");
    RunRecord::writeInterruptedEnd(SIGTERM);
  });
  ASSERT_TRUE(record.parsed) << record.problem;
  const JsonObject& end = record.lines.back();
  EXPECT_EQ(end.at("event"), jsonText("end"));
  EXPECT_EQ(end.at("outcome"), jsonText("interrupted"));
  EXPECT_EQ(end.at("signal"), jsonText("SIGTERM"));
  // The shell's convention for a process ended by a signal: 128 and the signal number, so 143 for
  // SIGTERM.
  EXPECT_EQ(end.at("exit_status"), std::to_string(128 + SIGTERM));
  EXPECT_EQ(end.at("first_failed_step"), jsonText("writing the \\\"PROD\\\" marker"));
  EXPECT_EQ(end.at("interrupted_step"), jsonText("updating the MICRO firmware from fw\\ufffd.bin"));
  EXPECT_EQ(end.at("run"), record.lines.front().at("run"));
}

// A DataFlash write that does not complete files exactly how far the board
// acknowledged it, counted from the image's first block (a resumed write's
// earlier blocks included), on its step line or, when a signal ends it, on
// the end line the handler writes; a step that is no write files none.
TEST_F(RunRecordTest, AWriteThatDoesNotCompleteFilesTheBlocksTheBoardAcknowledged) {
  // The filed count is the first block plus the blocks acknowledged now: 30 + 7 = 37 for the
  // failed resumed write, and 12 + 0 = 12 when the signal comes before anything was sent.
  const struct {
    const char* name;
    StepKind kind;
    int image;
    int64_t firstBlock;
    int acked;  // blocks acknowledged in this run
    bool interrupted;
    const char* ackedBlocks;  // the filed count, or null for none
  } cases[] = {
      {"failed write", StepKind::kWrite, 1, 0, 7, false, "7"},
      {"failed resumed write", StepKind::kWrite, 2, 30, 7, false, "37"},
      {"interrupted write", StepKind::kWrite, 1, 0, 5, true, "5"},
      {"interrupted resumed write, nothing sent yet", StepKind::kWrite, 3, 12, 0, true, "12"},
      {"interrupted verification", StepKind::kVerify, 0, 0, 5, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path("record.jsonl").c_str());
    const JsonLines record = run([&](RunAccount& account) {
      account.start(startOf("pts/3", "dataflash-write"));
      // A completed write comes first, so that a case fails if the image or the count of an
      // earlier step is carried over. For the verification this is what shows that the finished
      // write's image is not named.
      account.beginStep("writing DataFlash (a.bin at 0x400)", StepKind::kWrite, "block");
      if (c.image > 0) account.writesImage(c.image);
      account.endStep(kResultOk);
      account.beginStep(c.name, c.kind, "block");
      if (c.image > 0) account.writesImage(c.image);
      account.startsAtBlock(c.firstBlock);
      for (int i = 0; i < c.acked; ++i) account.unitDone(132);
      if (c.interrupted) {
        RunRecord::writeInterruptedEnd(SIGINT);
      } else {
        account.endStep(kErrHardware);
      }
    });
    ASSERT_TRUE(record.parsed) << record.problem;
    // The run is not ended through the account, so the last line is the step's own or the one the
    // handler wrote.
    const JsonObject& line = record.lines.back();
    EXPECT_EQ(line.at("event"), jsonText(c.interrupted ? "end" : "step"));
    if (c.ackedBlocks == nullptr) {
      // Both keys must be missing, not zero: a count of 0 would read as a write that got nowhere.
      EXPECT_EQ(line.count("acked_blocks"), 0u);
      EXPECT_EQ(line.count("interrupted_image"), 0u);
      continue;
    }
    EXPECT_EQ(line.at("acked_blocks"), c.ackedBlocks);
    // Bytes are whole blocks of 132, so 37 blocks give 4884.
    EXPECT_EQ(line.at("acked_bytes"), std::to_string(std::stoll(c.ackedBlocks) * 132));
    // The two lines use different keys for the image, since on an end line it belongs to the step
    // that was cut short and not to the run.
    EXPECT_EQ(line.at(c.interrupted ? "interrupted_image" : "image"), std::to_string(c.image));
  }
}

TEST_F(RunRecordTest, ARecordThatCannotBeWrittenStopsWithOneLineAndTheRunGoesOn) {
  // On Linux /dev/full can be opened like a file, but every write to it fails with "No space left
  // on device". Opening therefore succeeds, and the fault shows only at the first line.
  setenv("BOARDCTL_RECORD", "/dev/full", 1);
  RunRecord record;
  std::string why;
  ASSERT_TRUE(record.openFromEnvironment(&why)) << why;
  RunAccount account;
  account.addView(&record);
  // Three lines would be filed here, yet the message may come only once, so the record has to
  // switch itself off after the first failure.
  const CapturedOutput output = captureOutput([&] {
    account.start(startOf("pts/1", "script"));
    account.step("running the script", StepKind::kScript, nullptr, [] { return kResultOk; });
    account.end();
  });
  EXPECT_FALSE(record.isOn());
  // The whole of standard error is compared, so a second message, or any other, would fail the
  // test.
  EXPECT_EQ(output.err,
            "boardctl: cannot write the run record /dev/full: No space left on device; "
            "recording stops\n");
  EXPECT_EQ(output.out, "");
}

TEST_F(RunRecordTest, AFolderThatCannotTakeTheRecordIsSaid) {
  // The folder "missing" is never made, and opening the record must not make it: the path is
  // reported as unusable.
  setenv("BOARDCTL_RECORD", path("missing/record.jsonl").c_str(), 1);
  RunRecord record;
  std::string why;
  EXPECT_FALSE(record.openFromEnvironment(&why));
  EXPECT_EQ(why, "No such file or directory");
  EXPECT_FALSE(record.isOn());
  // Empty is the same as not set.
  setenv("BOARDCTL_RECORD", "", 1);
  // True means only that nothing went wrong. Whether lines will be filed is told by isOn, so a
  // caller has to ask both.
  EXPECT_TRUE(record.openFromEnvironment(&why));
  EXPECT_FALSE(record.isOn());
}

}  // namespace
