// The format the firmware file was read in goes on the firmware step's line
// of the run record, whether the run sends the image its input check loaded
// or loads the file at the step; no other step carries one.
#include <gtest/gtest.h>

#include <string>

#include "device/micro_update.h"
#include "firmware/micro_image.h"
#include "linked_fixture.h"
#include "report/run_record.h"
#include "support/firmware_files.h"
#include "support/json_lines.h"

using devtest::Bytes;

namespace {

class MicroImageRecordTest : public devtest::LinkedDeviceTest {};

TEST_F(MicroImageRecordTest, TheFirmwareStepFilesItsFileFormat) {
  devtest::ElfImage elf;
  elf.segments.push_back({PT_LOAD, 0x100, 0x100, devtest::randomBytes(300, 1), 0, true});
  const Bytes elfBytes = elf.write();
  struct Case {
    const char* name;
    std::string content;
    const char* word;
    bool checkedFirst;  // loaded by the input check, sent as held
  };
  const Case cases[] = {
      {"fw.hex", devtest::dataRecord(0, {1, 2, 3}) + devtest::kEofRecord, "hex", true},
      {"fw.bin", std::string(300, '\x01'), "raw", false},
      {"fw.S19", devtest::srecData(0x10, {1, 2, 3}), "srec", true},
      {"fw.mot", devtest::srecData(0x10, {1, 2, 3}), "srec", false},
      {"fw.elf", std::string(elfBytes.begin(), elfBytes.end()), "elf", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    const std::string file = dir_.path(c.name);
    const std::string recordPath = dir_.path(std::string(c.name) + ".jsonl");
    writeFile(file, c.content);
    ResultCode rc = -1;
    if (c.checkedFirst) {
      captureStdout([&] { rc = loadMicro(file.c_str(), false); });
      ASSERT_EQ(rc, kResultOk);
    } else {
      // The last load was of another file and format: the step must file
      // the format of the file it loads itself.
      const std::string other = dir_.path("other.elf");
      writeFile(other, elfBytes);
      captureStdout([&] { rc = openMicro(other.c_str()); });
      ASSERT_EQ(rc, kResultOk);
    }
    {
      RunRecord record;
      std::string why;
      ASSERT_TRUE(record.open(recordPath, &why)) << why;
      RunAccount account;
      account.addView(&record);
      account.start(RunStart());
      account.step("checking the inputs", StepKind::kSetup, nullptr, [] { return kResultOk; });
      account.step("updating the MICRO firmware", StepKind::kFirmware, "packet", [&] {
        ResultCode sent = -1;
        captureStdout([&] { sent = updateMicro(account, file.c_str()); });
        return sent;
      });
      account.end();
    }
    const JsonLines lines = readJsonLines(recordPath);
    ASSERT_TRUE(lines.parsed) << lines.problem;
    int steps = 0;
    for (const JsonObject& line : lines.lines) {
      if (line.at("event") != jsonText("step")) continue;
      ++steps;
      if (line.at("name") == jsonText("checking the inputs")) {
        EXPECT_EQ(line.count("format"), 0u);
      } else {
        EXPECT_EQ(line.at("result"), "0");
        EXPECT_EQ(line.at("format"), jsonText(c.word));
      }
    }
    EXPECT_EQ(steps, 2);
  }
}

}  // namespace
