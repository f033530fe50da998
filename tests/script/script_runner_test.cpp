// Script files run against the board simulator: console output, what the
// board received, the generated C code, stepping and the failures of the run.
#include "script/script_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
                                       "SET FPGA 2VP2 1 xFFFF\n"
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
            "fpga_write(SPI_FPGA_2VP2, 0x0001, 65535);\r\n"
            "// \tend\r\n"
            "}\r\n");
  EXPECT_EQ(out, "running script: " + script + "\r\n" +
                     "Set FPGA SX35 addr: 0x0010 value: 0x0020 (32)\r\n"
                     "Set FPGA 2VP2 addr: 0x0010 value: 0x0020 (32)\r\n"
                     "Set fpga sx35 addr: 0x0010 value: 0x0020 (32)\r\n"
                     "Set FPGA 2VP2 addr: 0x0001 value: 0xFFFF (65535)\r\n"
                     "Set I2C 0x48 addr: 0x0001 value: 0x0080 (128)\r\n"
                     "Failed to parse line(9)\r\n"
                     "Wait 500 ms\r\n"
                     "end of script\r\n");
  EXPECT_EQ(codeOutput(), nullptr);
  sim_->stop();
  EXPECT_EQ(sim_->record().consoleLines,
            (Lines{">DSS:1:00100020", ">DSS:2:00100020", ">DSS:1:00100020", ">DSS:2:0001FFFF",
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

// A line longer than 1023 characters, or one holding a zero byte, is one
// line that does not parse: read to its end, counted once, never run in
// part, however its tail looks. Blanks and line ends at the end of a line
// do not count against its length.
TEST_F(RunScriptTest, OverlongLinesAreOneLineThatDoesNotParse) {
  const std::string fits = "-- " + std::string(1020, 'a');
  const std::string script =
      writeFile(".txt", "-- " + std::string(1100, 'a') + " SET FPGA SX35 0x77 0x77\n" +      // 1
                            std::string(1030, ' ') + "SET FPGA SX35 0x78 0x78\n" +           // 2
                            "SET FPGA SX35 0x79 0x79 " + std::string(1000, ' ') + "x\r\n" +  // 3
                            fits + "\r\n" +                                                  // 4
                            "SET FPGA SX35 0x10 0x20" + std::string(1100, ' ') + "\r\n" +    // 5
                            std::string("SET FPGA SX35 1 2\0SET FPGA SX35 3 4\n", 36) +      // 6
                            "bogus\n" +                                                      // 7
                            "WAIT 1\n" +                                                     // 8
                            "-- " + std::string(1100, 'b'));                                 // 9
  output_Code = true;
  const std::string code = tempPath(".c");
  copyToField(output_Code_fname, kCodeFileNameField, code.c_str());
  ResultCode result = -1;
  const std::string out = captureStdout([&] { result = runScript(script.c_str()); });
  EXPECT_EQ(result, kErrGeneric);
  EXPECT_EQ(out, "running script: " + script + "\r\n" +
                     "Failed to parse line(1)\r\nFailed to parse line(2)\r\n"
                     "Failed to parse line(3)\r\n"
                     "Set FPGA SX35 addr: 0x0010 value: 0x0020 (32)\r\n"
                     "Failed to parse line(6)\r\nFailed to parse line(7)\r\nWait 1 ms\r\n"
                     "Failed to parse line(9)\r\nend of script\r\n");
  EXPECT_EQ(readFile(code), "void patch_script(void) {\r\n// " + fits.substr(2) +
                                "\r\nfpga_write(SPI_FPGA_SX35, 0x0010, 0x0020);\r\n}\r\n");
  sim_->stop();
  EXPECT_EQ(sim_->record().consoleLines, Lines{">DSS:1:00100020"});
}

// Beside each "Failed to parse line(N)" on standard output, standard error
// says why, as "boardctl: <script>:<N>: <why>": the interpreter's reason, or
// the runner's own for a line too long or holding a zero byte. Lines that
// parse get none.
TEST_F(RunScriptTest, EachLineThatDoesNotParseSaysWhyOnStandardError) {
  const std::string script = writeFile(".txt",
                                       "SET FPGA SX35 0x10 0x20\n"  // 1
                                       "SET FPGA SX35 0x10000 1\n"  // 2
                                       "-- " +
                                           std::string(1100, 'a') + "\n" +               // 3
                                           std::string("SET FPGA SX35 1 2\0 3\n", 21) +  // 4
                                           "WAIT\r\n"                                    // 5
                                           ">DII:48:0102\n"                              // 6
                                           "bogus line\n");                              // 7
  ResultCode result = 0;
  const CapturedOutput output = captureOutput([&] { result = runScript(script.c_str()); });
  EXPECT_EQ(result, kErrGeneric);
  for (unsigned line : {2u, 3u, 4u, 5u, 7u}) {
    EXPECT_NE(output.out.find("Failed to parse line(" + std::to_string(line) + ")\r\n"),
              std::string::npos)
        << output.out;
  }
  EXPECT_NE(output.out.find("Set FPGA SX35 addr: 0x0010 value: 0x0020 (32)\r\n"), std::string::npos)
      << output.out;
  EXPECT_NE(output.out.find("CMD: >DII:48:0102\r\n"), std::string::npos) << output.out;
  const std::string at = "boardctl: " + script + ":";
  EXPECT_EQ(output.err,
            at + "2: FPGA register \"0x10000\" is out of its field (0 to 0xFFFF)\n" + at +
                "3: the line is longer than 1023 characters\n" + at +
                "4: the line holds a zero byte\n" + at +
                "5: missing argument (WAIT <milliseconds>)\n" + at +
                "7: unknown command \"bogus\" (STEP, SET, WAIT, a console command after > or ., "
                "or a comment after --)\n");
}

// The generated code compiles, and every FPGA write of the script is still
// a call in it, whatever the comments before it hold: a trailing backslash
// (alone, behind blanks, or as the trigraph ??/) would join the write to the
// comment, a carriage return would end the comment early.
TEST_F(RunScriptTest, CommentsNeverSwallowAWrite) {
  const std::string script = writeFile(".txt",
                                       "-- reset clocks\n"
                                       "-- path C:\\board\\\n"
                                       "SET FPGA SX35 0x10 0x20\n"
                                       "-- what?\?/\n"
                                       "SET FPGA 2VP2 17 1\n"
                                       "-- x\\\v\f\n"
                                       "SET FPGA SX35 0x11 0x21\n"
                                       "-- early\rfpga_write(SPI_FPGA_SX35, 0x0099, 9);\n"
                                       "-- tab\t\\\t\x01\n"
                                       "SET FPGA 2VP2 0x12 0xFFFF\n"
                                       "-- \\\n"
                                       "SET FPGA SX35 0x13 19\n");
  output_Code = true;
  const std::string code = tempPath(".c");
  copyToField(output_Code_fname, kCodeFileNameField, code.c_str());
  ResultCode result = -1;
  captureStdout([&] { result = runScript(script.c_str()); });
  ASSERT_EQ(result, kResultOk);
  const std::string text = readFile(code);
  // Ordinary comments keep their exact form.
  EXPECT_EQ(text.rfind("void patch_script(void) {\r\n//  reset clocks\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("//  path C:\\board\\ //\r\n"), std::string::npos) << text;

  const std::string main = writeFile(".main.c",
                                     "#include <stdio.h>\n"
                                     "#define SPI_FPGA_SX35 1\n"
                                     "#define SPI_FPGA_2VP2 2\n"
                                     "static void fpga_write(int fpga, unsigned reg, int value) {\n"
                                     "  printf(\"%d %04x %d\\n\", fpga, reg, value);\n"
                                     "}\n"
                                     "#include \"" +
                                         code +
                                         "\"\n"
                                         "int main(void) {\n"
                                         "  patch_script();\n"
                                         "  return 0;\n"
                                         "}\n");
  const std::string flags = " -std=c99 -Wall -Werror ";
  ASSERT_EQ(std::system(("cc" + flags + "-fsyntax-only " + main).c_str()), 0) << text;
  const std::string program = tempPath(".out");
  ASSERT_EQ(std::system(("cc" + flags + "-o " + program + " " + main).c_str()), 0) << text;
  const std::string calls = tempPath(".calls");
  ASSERT_EQ(std::system((program + " > " + calls).c_str()), 0);
  EXPECT_EQ(readFile(calls),
            "1 0010 32\n"
            "2 0011 1\n"
            "1 0011 33\n"
            "2 0012 65535\n"
            "1 0013 19\n");
}

// A code file that cannot be written to its end (here a full disk) fails
// the script with the Write error; the lines still ran on the board.
TEST_F(RunScriptTest, CodeFileWriteFailureIsTheWriteError) {
  const std::string script = writeFile(".txt", "-- note\nSET FPGA SX35 0x10 0x20\n");
  output_Code = true;
  copyToField(output_Code_fname, kCodeFileNameField, "/dev/full");
  ResultCode result = -1;
  const std::string out = captureStdout([&] { result = runScript(script.c_str()); });
  EXPECT_EQ(result, kErrWrite);
  EXPECT_NE(out.find("***ERROR: Writing script code output file /dev/full failed: No space left "
                     "on device\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("end of script"), std::string::npos) << out;
  EXPECT_EQ(codeOutput(), nullptr);
  sim_->stop();
  EXPECT_EQ(sim_->record().consoleLines, Lines{">DSS:1:00100020"});
}

// A script whose read fails halfway: the lines read so far ran, the rest
// did not, and the run is the Read error, not a script that simply ended;
// the cut code file is removed.
TEST_F(RunScriptTest, ReadErrorIsNoEndOfScript) {
  struct Source {
    std::string text;
    size_t at = 0;
  } source{"SET FPGA SX35 0x10 0x20\n-- before\nSET FPGA SX35 0x11 0x21\n"};
  cookie_io_functions_t io = {};
  io.read = [](void* cookie, char* buffer, size_t size) -> ssize_t {
    Source* from = static_cast<Source*>(cookie);
    if (from->at == from->text.size()) {
      errno = EIO;
      return -1;
    }
    const size_t n = std::min(size, from->text.size() - from->at);
    std::memcpy(buffer, from->text.data() + from->at, n);
    from->at += n;
    return static_cast<ssize_t>(n);
  };
  std::FILE* stream = fopencookie(&source, "r", io);
  ASSERT_NE(stream, nullptr);
  output_Code = true;
  const std::string code = tempPath(".c");
  copyToField(output_Code_fname, kCodeFileNameField, code.c_str());
  ResultCode result = -1;
  const std::string out = captureStdout([&] { result = runScriptStream(stream, "cut.txt"); });
  std::fclose(stream);
  EXPECT_EQ(result, kErrRead);
  EXPECT_EQ(out,
            "running script: cut.txt\r\n"
            "Set FPGA SX35 addr: 0x0010 value: 0x0020 (32)\r\n"
            "Set FPGA SX35 addr: 0x0011 value: 0x0021 (33)\r\n"
            "***ERROR: Reading script cut.txt failed after line 3: Input/output error\r\n"
            "Removed the incomplete code file " +
                code + "\r\n");
  EXPECT_EQ(std::fopen(code.c_str(), "r"), nullptr);
  EXPECT_EQ(codeOutput(), nullptr);
}

// Refused before anything is created or truncated: a folder for a script,
// and a code file that is the script itself under any of its names.
TEST_F(RunScriptTest, FolderOrScriptAsCodeFileIsRefusedUntouched) {
  const std::string lines = "SET FPGA SX35 0x10 0x20\n";
  const std::string script = writeFile(".txt", lines);
  const std::string symlinked = tempPath(".lnk");
  ASSERT_EQ(symlink(script.c_str(), symlinked.c_str()), 0);
  const std::string hardlinked = tempPath(".hard");
  ASSERT_EQ(link(script.c_str(), hardlinked.c_str()), 0);
  const std::string folder = tempPath(".d");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);

  const struct {
    std::string script;
    std::string code;  // empty: no -o
    std::string line;
  } cases[] = {
      {folder, "", "Script " + folder + " is a folder, not a file\r\n"},
      {folder, tempPath(".c"), "Script " + folder + " is a folder, not a file\r\n"},
      {script, script, "Script code output file " + script + " is the script itself\r\n"},
      {script, symlinked, "Script code output file " + symlinked + " is the script itself\r\n"},
      {symlinked, hardlinked,
       "Script code output file " + hardlinked + " is the script itself\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script + " -o " + c.code);
    output_Code = !c.code.empty();
    copyToField(output_Code_fname, kCodeFileNameField, c.code.c_str());
    ResultCode result = 0;
    EXPECT_EQ(captureStdout([&] { result = checkScriptInputs(c.script.c_str()); }), c.line);
    EXPECT_EQ(result, kErrGeneric);
    EXPECT_EQ(captureStdout([&] { result = runScript(c.script.c_str()); }), c.line);
    EXPECT_EQ(result, kErrGeneric);
    EXPECT_EQ(readFile(script), lines);
    if (!c.code.empty() && c.script == folder) {
      EXPECT_EQ(std::fopen(c.code.c_str(), "r"), nullptr) << "code file created";
    }
  }
  rmdir(folder.c_str());
  sim_->stop();
  EXPECT_EQ(sim_->record().requests, 0u);
}

TEST_F(RunScriptTest, MissingScriptIsGenericWithItsReasonOnStandardErrorOnly) {
  const std::string missing = tempPath(".txt");
  output_Code = true;
  const std::string code = tempPath(".c");
  copyToField(output_Code_fname, kCodeFileNameField, code.c_str());
  ResultCode result = 0;
  const CapturedOutput output = captureOutput([&] { result = runScript(missing.c_str()); });
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "boardctl: cannot open \"" + missing + "\": No such file or directory\n");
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
  EXPECT_EQ(codeOutput(), nullptr);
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
