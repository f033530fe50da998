// The notification channel: one line per notice on standard error.
#include <gtest/gtest.h>

#include <string>

#include "io/ioUtils.h"

namespace {

// Module and level are set before the capture starts, so the returned text holds just what the
// post wrote. Both settings outlast the call, so a test that posts directly has to set its own.
std::string postAndCapture(const char* module, const char* level, const std::string& message) {
  ioSetModule(module);
  ioSetLevel(level);
  ::testing::internal::CaptureStderr();
  // The message goes in as an argument to "%s", so a percent sign inside it would not be read as a
  // conversion.
  ioPostNotify("%s", message.c_str());
  return ::testing::internal::GetCapturedStderr();
}

// A module that ends in a slash, or is empty, shows as nothing, yet the separators stay:
// "trailing/" gives "WARNING:  > m" with two spaces.
TEST(NotifyTest, ModuleIsTheTextAfterItsLastSlash) {
  struct Case {
    const char* module;
    const char* shown;
  } const cases[] = {
      {"ioSerialConnection", "ioSerialConnection"},
      {"src/io/ioSerialConnectionLinux", "ioSerialConnectionLinux"},
      {"/abs/path/unit", "unit"},
      {"trailing/", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(postAndCapture(c.module, "WARNING", "m"),
              std::string("WARNING: ") + c.shown + " > m\n")
        << c.module;
  }
}

TEST(NotifyTest, LineFormatWithTheTwoLevels) {
  // The level is printed as given, and the two trailing blanks pad ERROR to the seven letters of
  // WARNING so that the colons line up.
  EXPECT_EQ(postAndCapture("ioSerialConnectionLinux", "ERROR  ", "Invalid port name."),
            "ERROR  : ioSerialConnectionLinux > Invalid port name.\n");
  EXPECT_EQ(postAndCapture("ioSerialConnection", "WARNING", "Error reading port x: EOF."),
            "WARNING: ioSerialConnection > Error reading port x: EOF.\n");
}

TEST(NotifyTest, FormatsArgumentsAndWritesAConversionFreeFormatAsIs) {
  ioSetModule("m");
  ioSetLevel("WARNING");
  ::testing::internal::CaptureStderr();
  ioPostNotify("Error opening port %s : %s.", "ttyS0", "No such file or directory");
  // Without arguments the format is still interpreted, so the doubled percent sign comes out as
  // one.
  ioPostNotify("100%% plain");
  ioPostNotify("no conversions at all");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "WARNING: m > Error opening port ttyS0 : No such file or directory.\n"
            "WARNING: m > 100% plain\n"
            "WARNING: m > no conversions at all\n");
}

TEST(NotifyTest, MessagesAreCutAt1024Characters) {
  const std::string head = "WARNING: m > ";
  // The lengths straddle the limit: 1023 and 1024 pass whole, 1025 and 2000 both keep 1024. The
  // limit counts the message alone, so a cut line has 13 characters of head, 1024 of message and
  // the newline, 1038 in all.
  for (size_t length : {1023u, 1024u, 1025u, 2000u}) {
    const std::string message(length, 'x');
    const std::string line = postAndCapture("m", "WARNING", message);
    const size_t kept = length < 1024 ? length : 1024;
    EXPECT_EQ(line, head + std::string(kept, 'x') + "\n") << length;
  }
}

}  // namespace
