/*
 * Pins the exact bytes the report functions print on stdout, together with the results of small
 * bit, byte and text helpers. Calls that come back, or leave by an exception, are captured in this
 * process; a fatal stop that ends its process runs in a child, where its exit status can be read.
 * The fatal handler outlives the call that sets it, so the test that installs one also clears it.
 */
#include "base/report.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/utils.h"
#include "support/capture.h"
#include "support/child.h"

namespace {

struct ReportCase {
  ResultCode code;
  const char* context;
  const char* line;
};

TEST(Errmsg, PrintsTheReportLineAndReturnsTheCode) {
  // The codes on either side of the named errors, -32001 and -31985, still print a line, as
  // Unknown. Negative codes give an error line, positive ones a warning, and 0 prints nothing even
  // with a context.
  const ReportCase cases[] = {
      {0, "ignored", ""},
      {kErrOpen, "code.bin", "***ERROR:  Open (errNbr=-31995) --> code.bin\n"},
      {kErrGeneric, nullptr, "***ERROR:  Generic (errNbr=-31989)\n"},
      {kErrBasic, nullptr, "***ERROR:  Basic (errNbr=-32000)\n"},
      {kErrNotSupported, nullptr, "***ERROR:  Not supported (errNbr=-31986)\n"},
      {-31985, nullptr, "***ERROR:  Unknown (errNbr=-31985)\n"},
      {-32001, nullptr, "***ERROR:  Unknown (errNbr=-32001)\n"},
      {-1, nullptr, "***ERROR:  Unknown (errNbr=-1)\n"},
      {INT32_MIN, nullptr, "***ERROR:  Unknown (errNbr=-2147483648)\n"},
      {1, nullptr, "===WARNING:  User cancellation (errNbr=1)\n"},
      {2, nullptr, "===WARNING:  Unknown (errNbr=2)\n"},
  };
  for (const ReportCase& c : cases) {
    ResultCode returned = 12345;
    EXPECT_EQ(captureStdout([&] { returned = errmsg(c.code, c.context); }), c.line) << c.code;
    EXPECT_EQ(returned, c.code);
  }
}

TEST(Errmsg, PrintsALongContextWhole) {
  const std::string longName(511, 'f');
  const std::string out = captureStdout([&] { errmsg(kErrOpen, longName.c_str()); });
  EXPECT_EQ(out, "***ERROR:  Open (errNbr=-31995) --> " + longName + "\n");
}

// A blank follows every byte, the last one too, so the line ends in " \n". With no bytes the
// prefix and line end remain.
TEST(PrintHex, DumpsUpperCaseBytesAfterThePrefix) {
  const uint8_t bytes[] = {0x02, 0x0a, 0xff};
  EXPECT_EQ(captureStdout([&] { printHex(bytes, 3, "Command = "); }), "Command = 02 0A FF \n");
  EXPECT_EQ(captureStdout([&] { printHex(bytes, 0, "Response= "); }), "Response= \n");
  EXPECT_EQ(captureStdout([&] { printHex(bytes, 2, nullptr); }), "02 0A \n");
}

TEST(FatalError, PrintsTheFatalLineAndExitsWith255) {
  const ChildResult child = runInChild([] { fatalError("Illegal HEX digit found"); });
  EXPECT_EQ(child.exitStatus, 255);
  EXPECT_EQ(child.out, "\n*** FATAL ERROR: Illegal HEX digit found\n");
}

struct FatalCaught {};

// The seam fuzzers use to go on after a fatal stop: the line is printed as
// ever, then the handler leaves; a handler that returns still ends the
// process with 255, and clearing it restores the plain exit.
TEST(FatalError, AHandlerRunsAfterTheLineAndNeverLetsTheCallerGoOn) {
  setFatalHandlerForTests([](const char*) { throw FatalCaught{}; });
  bool caught = false;
  const std::string out = captureStdout([&] {
    // Caught inside the lambda, so captureStdout returns normally with the text.
    try {
      fatalError("Illegal HEX digit found");
    } catch (const FatalCaught&) {
      caught = true;
    }
  });
  EXPECT_TRUE(caught);
  EXPECT_EQ(out, "\n*** FATAL ERROR: Illegal HEX digit found\n");

  setFatalHandlerForTests([](const char*) {});
  ChildResult child = runInChild([] { fatalError("returning handler"); });
  EXPECT_EQ(child.exitStatus, 255);
  EXPECT_EQ(child.out, "\n*** FATAL ERROR: returning handler\n");

  // The setter returns the handler it replaces: non-null here shows the one set above was still
  // installed.
  EXPECT_NE(setFatalHandlerForTests(nullptr), nullptr);
  child = runInChild([] { fatalError("no handler"); });
  EXPECT_EQ(child.exitStatus, 255);
}

TEST(SmallUtilities, BitAndByteOrder) {
  EXPECT_EQ(invertEndian(0x01), 0x80);
  EXPECT_EQ(invertEndian(0xF0), 0x0F);
  EXPECT_EQ(invertEndian(0xA5), 0xA5);
  // The bits of the byte are mirrored: 0x12 is 00010010, which reads backwards as 01001000, or
  // 0x48.
  EXPECT_EQ(invertEndian(0x12), 0x48);
  EXPECT_EQ(swapBytes(0x1234), 0x3412);
  EXPECT_EQ(swapBytes(0x00FF), 0xFF00);
}

TEST(CopyToField, CutsLongTextsToTheFieldCapacity) {
  char field[8];
  // Without zeros in the field beforehand, a missing terminator would show. Eight bytes hold seven
  // characters and the zero.
  std::memset(field, 'x', sizeof field);
  copyToField(field, sizeof field, "0123456789");
  EXPECT_STREQ(field, "0123456");
  copyToField(field, sizeof field, "ab");
  EXPECT_STREQ(field, "ab");
  copyToField(field, sizeof field, nullptr);
  EXPECT_STREQ(field, "");
}

}  // namespace
