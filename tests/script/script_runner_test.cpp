// Script files run against the board simulator: console output, what the
// board received, the generated C code, stepping and the failures of the run.
#include "script/script_runner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "script/interpreter.h"
#include "script/script_fixture.h"

namespace {

using Lines = std::vector<std::string>;

class RunScriptTest : public ScriptBoardTest {
 protected:
  void TearDown() override {
    // Stepping reads standard input; leave it at an empty input for the others.
    if (std::freopen("/dev/null", "r", stdin) == nullptr) ADD_FAILURE() << "stdin";
    ScriptBoardTest::TearDown();
  }
};

TEST_F(RunScriptTest, WritesTheCodeOfFpgaWritesAndComments) {
  const std::string script = writeFile(".txt",
                                       "-- reset clocks\r\n"
                                       "SET FPGA SX35 0x10 0x20\n"
                                       "\n"
                                       "   \t\n"
                                       "SET FPGA 2VP2 16 32  \n"
                                       "set fpga sx35 16 32\n"
                                       "SET FPGA 2VP2 1 xFFFFFFFF\n"
                                       "SET I2C 0x48 0x01 0x80\n"
                                       "--reset\n"
                                       "WAIT 0x1F4\n"
                                       "--\tend");
  output_Code = true;
  const std::string code = tempPath(".c");
  copyToField(output_Code_fname, kCodeFileNameField, code.c_str());

  ResultCode result = -1;
  const std::string out = captureStdout([&] { result = runScript(script.c_str()); });
  EXPECT_EQ(result, kErrGeneric) << "line 9 does not parse";
  EXPECT_EQ(readFile(code),
            "void patch_script(void) {\r\n"
            "//  reset clocks\r\n"
            "fpga_write(SPI_FPGA_SX35, 0x0010, 0x0020);\r\n"
            "fpga_write(SPI_FPGA_2VP2, 0x0010, 32);\r\n"
            "fpga_write(SPI_FPGA_SX35, 0x0010, 32);\r\n"
            "fpga_write(SPI_FPGA_2VP2, 0x0001, -1);\r\n"
            "// \tend\r\n"
            "}\r\n");
  EXPECT_EQ(out, "running script: " + script + "\r\n" +
                     "Set FPGA SX35 addr: 0x0010 value: 0x0020 (32)\r\n"
                     "Set FPGA 2VP2 addr: 0x0010 value: 0x0020 (32)\r\n"
                     "Set fpga sx35 addr: 0x0010 value: 0x0020 (32)\r\n"
                     "Set FPGA 2VP2 addr: 0x0001 value: 0xFFFFFFFF (4294967295)\r\n"
                     "Set I2C 0x48 addr: 0x0001 value: 0x0080 (128)\r\n"
                     "Failed to parse line(9)\r\n"
                     "Wait 500 ms\r\n"
                     "end of script\r\n");
  EXPECT_EQ(outputFp, nullptr);
  sim_->stop();
  EXPECT_EQ(sim_->record().consoleLines,
            (Lines{">DSS:1:00100020", ">DSS:2:00100020", ">DSS:1:00100020", ">DSS:2:0001FFFFFFFF",
                   ">DII:48:0180"}));
}

TEST_F(RunScriptTest, WithoutCodeOutputWritesNoFile) {
  const std::string script = writeFile(".txt", "-- note\nSET FPGA SX35 1 2\n");
  const std::string code = tempPath(".c");
  copyToField(output_Code_fname, kCodeFileNameField, code.c_str());  // -o name but no -o flag
  ResultCode result = -1;
  captureStdout([&] { result = runScript(script.c_str()); });
  EXPECT_EQ(result, kResultOk);
  EXPECT_EQ(std::fopen(code.c_str(), "r"), nullptr);
}

TEST_F(RunScriptTest, LongLineRunsInPiecesEachCounted) {
  const std::string script = writeFile(
      ".txt", "-- " + std::string(1020, 'a') + std::string(480, 'b') + "\nbogus\nWAIT 1\n");
  output_Code = true;
  const std::string code = tempPath(".c");
  copyToField(output_Code_fname, kCodeFileNameField, code.c_str());
  ResultCode result = -1;
  const std::string out = captureStdout([&] { result = runScript(script.c_str()); });
  EXPECT_EQ(result, kErrGeneric);
  EXPECT_EQ(out, "running script: " + script + "\r\n" +
                     "Failed to parse line(2)\r\nFailed to parse line(3)\r\nWait 1 ms\r\n"
                     "end of script\r\n");
  EXPECT_EQ(readFile(code),
            "void patch_script(void) {\r\n//  " + std::string(1020, 'a') + "\r\n}\r\n");
}

TEST_F(RunScriptTest, MissingScriptIsGenericWithoutAMessage) {
  const std::string missing = tempPath(".txt");
  output_Code = true;
  const std::string code = tempPath(".c");
  copyToField(output_Code_fname, kCodeFileNameField, code.c_str());
  ResultCode result = 0;
  EXPECT_EQ(captureStdout([&] { result = runScript(missing.c_str()); }), "");
  EXPECT_EQ(result, kErrGeneric);
  EXPECT_EQ(std::fopen(code.c_str(), "r"), nullptr) << "code file created for a missing script";
}

TEST_F(RunScriptTest, UnopenableCodeFileRunsNoLine) {
  const std::string script = writeFile(".txt", "SET FPGA SX35 0x10 0x20\nSTEP ON\n");
  output_Code = true;
  copyToField(output_Code_fname, kCodeFileNameField, "/nonexistent-boardctl-dir/code.c");
  ResultCode result = 0;
  EXPECT_EQ(captureStdout([&] { result = runScript(script.c_str()); }),
            "Couldn't open script code output file\r\n");
  EXPECT_EQ(result, kErrGeneric);
  EXPECT_FALSE(stepScript);
  EXPECT_EQ(outputFp, nullptr);
  sim_->stop();
  EXPECT_EQ(sim_->record().requests, 0u);
}

// Stepping waits for one character after every line that did something
// (result 0), from the line after "STEP ON" until "STEP OFF".
TEST_F(RunScriptTest, SteppingReadsOneCharacterPerActiveLine) {
  const std::string keys = writeFile(".in", "abcdef");
  ASSERT_NE(std::freopen(keys.c_str(), "r", stdin), nullptr);
  const std::string script = writeFile(".txt",
                                       "WAIT 0\n"
                                       "STEP ON\n"
                                       "WAIT 0\n"
                                       "-- no stop here\n"
                                       "\n"
                                       "--bad\n"
                                       "SET FPGA SX35 1 2\n"
                                       "STEP OFF\n"
                                       "WAIT 0\n");
  ResultCode result = -1;
  captureStdout([&] { result = runScript(script.c_str()); });
  EXPECT_EQ(result, kErrGeneric) << "--bad does not parse";
  EXPECT_FALSE(stepScript);
  EXPECT_EQ(std::getchar(), 'c') << "stepping read the wrong number of characters";
}

// Stepping set from the command line waits after every line; when the keys
// run out (input at its end) the script goes on instead of hanging.
TEST_F(RunScriptTest, SteppingFromTheCommandLineGoesOnAtEndOfInput) {
  const std::string keys = writeFile(".in", "ab");
  ASSERT_NE(std::freopen(keys.c_str(), "r", stdin), nullptr);
  stepScript = true;
  const std::string script = writeFile(".txt", "WAIT 0\nWAIT 0\nWAIT 0\n");
  ResultCode result = -1;
  const std::string out = captureStdout([&] { result = runScript(script.c_str()); });
  EXPECT_EQ(result, kResultOk);
  EXPECT_EQ(out, "running script: " + script + "\r\n" +
                     "Wait 0 ms\r\nWait 0 ms\r\nWait 0 ms\r\nend of script\r\n");
  EXPECT_EQ(std::getchar(), EOF) << "both keys taken, the third wait met the end of input";
  EXPECT_TRUE(std::feof(stdin));
}

}  // namespace
