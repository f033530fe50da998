#include "cli/resume_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/utils.h"
#include "support/capture.h"
#include "support/temp_dir.h"

namespace {

// Which file -R reads the earlier run from: BOARDCTL_RESUME_RECORD when it
// names one, else BOARDCTL_RECORD. A FIFO stands for the file that must not
// be read (its bytes are its reader's): the refusal names the file chosen.
class ResumeRecordChoice : public testing::Test {
 protected:
  void SetUp() override {
    resetRunSettings();
    saved_[0] = get("BOARDCTL_RESUME_RECORD");
    saved_[1] = get("BOARDCTL_RECORD");
    ASSERT_EQ(mkfifo(dir_.path("record.fifo").c_str(), 0600), 0);
    ASSERT_TRUE(writeFile(dir_.path("record.jsonl"), ""));
  }
  void TearDown() override {
    put("BOARDCTL_RESUME_RECORD", saved_[0]);
    put("BOARDCTL_RECORD", saved_[1]);
    resetRunSettings();
  }

  static std::optional<std::string> get(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  }
  static void put(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // "fifo" and "file" stand for the test's two records; other texts are
  // taken as they are.
  std::optional<std::string> named(const char* text) const {
    if (text == nullptr) return std::nullopt;
    const std::string word(text);
    if (word == "fifo") return dir_.path("record.fifo");
    if (word == "file") return dir_.path("record.jsonl");
    return word;
  }

  TempDir dir_;
  std::optional<std::string> saved_[2];
};

TEST_F(ResumeRecordChoice, ResumeRecordFirstThenTheRecord) {
  struct Case {
    RunMode mode;
    const char* resumeRecord;  // null: unset
    const char* record;
    ResultCode result;
    const char* says;     // in the one refusal line
    const char* notSays;  // null: nothing ruled out
  };
  const Case cases[] = {
      {RUNMODE_DATAFLASH_READ, "file", "file", kErrBadParameter, "goes with -w, -uA or -uN only",
       nullptr},
      {RUNMODE_DATAFLASH_WRITE, nullptr, nullptr, kErrBadParameter, "BOARDCTL_RECORD is not set",
       nullptr},
      {RUNMODE_DATAFLASH_WRITE, "", "", kErrBadParameter, "BOARDCTL_RECORD is not set", nullptr},
      {RUNMODE_DATAFLASH_WRITE, "fifo", "file", kErrBadParameter, "record.fifo is no regular file",
       nullptr},
      {RUNMODE_DATAFLASH_WRITE, nullptr, "fifo", kErrBadParameter, "record.fifo is no regular file",
       nullptr},
      {RUNMODE_DATAFLASH_WRITE, "", "fifo", kErrBadParameter, "record.fifo is no regular file",
       nullptr},
      {RUNMODE_UPDATE_TWO_IMAGES, "fifo", nullptr, kErrBadParameter,
       "record.fifo is no regular file", nullptr},
      // The resume record chosen, the FIFO beside it is not looked at: the
      // run goes on to its images (a source not opened is a FIFO's).
      {RUNMODE_DATAFLASH_WRITE, "file", "fifo", kErrBadParameter, "image.bin is a FIFO",
       "no regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(runModeName(c.mode)) +
                 " BOARDCTL_RESUME_RECORD=" + (c.resumeRecord ? c.resumeRecord : "(unset)") +
                 " BOARDCTL_RECORD=" + (c.record ? c.record : "(unset)"));
    put("BOARDCTL_RESUME_RECORD", named(c.resumeRecord));
    put("BOARDCTL_RECORD", named(c.record));
    copyToField(gComPortName, sizeof gComPortName, "/dev/null");
    RunState state;
    state.mode = c.mode;
    state.resume = true;
    for (ArgGroup& group : state.groups)
      copyToField(group.fileName, sizeof group.fileName, "image.bin");
    ResultCode result = kResultOk;
    const std::string out = captureStdout([&] { result = checkResume(state, {}, "run-2"); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out.rfind("***ERROR: Cannot resume (-R): ", 0), 0u) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    if (c.notSays != nullptr) {
      EXPECT_EQ(out.find(c.notSays), std::string::npos) << out;
    }
    EXPECT_FALSE(state.resumePlan.ok);
  }
}

TEST_F(ResumeRecordChoice, WithoutResumeNothingIsRead) {
  put("BOARDCTL_RESUME_RECORD", named("fifo"));
  RunState state;
  state.mode = RUNMODE_DATAFLASH_WRITE;
  ResultCode result = kErrGeneric;
  EXPECT_EQ(captureStdout([&] { result = checkResume(state, {}, "run-2"); }), "");
  EXPECT_EQ(result, kResultOk);
}

}  // namespace
