// Serial port settings: the value tables both ways, setParameters and dump.
#include <gtest/gtest.h>

#include <string>

#include "io/ioSerialDescriptor.h"

namespace {

using Serial = IoSerialDescriptor;

// Runs numbers and words through the static conversion tables of the serial settings class,
// forwards and back, and then checks the object that stores the converted values. The table tests
// come first because the settings tests build on them: setParameters and the long constructor take
// plain numbers and words, and what the tables do with a miss shows up again as an undefined
// field. dumpOf catches what a settings object prints and expectedDump builds the same text from
// plain values, so a whole object is compared in one step. No state is shared between the tests.
TEST(SerialTablesTest, SpeedsBothWays) {
  const int bauds[] = {50,   75,   110,  134,  150,   200,   300,   600,   1200,
                       1800, 2400, 4800, 9600, 19200, 38400, 57600, 76800, 115200};
  // The loop index doubles as the enumerator value: 50 baud is 0, 9600 is 12 and 115200 is 17. A
  // speed added in the middle of the enumeration shifts the ones behind it and has to be added at
  // the same place here.
  for (int i = 0; i < 18; ++i) {
    EXPECT_EQ(Serial::intToSpeed(bauds[i]), static_cast<Serial::Speed>(i)) << bauds[i];
    EXPECT_EQ(Serial::speedToInt(static_cast<Serial::Speed>(i)), bauds[i]);
  }
  // The loop proves positions but no names. This line ties the name SPEED_38400 to the number,
  // which sits at index 14.
  EXPECT_EQ(Serial::intToSpeed(38400), Serial::SPEED_38400);
  EXPECT_EQ(Serial::speedToInt(Serial::SPEED_MINIMUM), 50);
  EXPECT_EQ(Serial::speedToInt(Serial::SPEED_MAXIMUM), 115200);
  // The lookup is exact, neither rounded nor clamped: 38401 does not fall back to 38400, and
  // 230400 does not become the maximum of 115200.
  for (int miss : {38401, -1, 0, 230400}) {
    EXPECT_EQ(Serial::intToSpeed(miss), Serial::SPEED_UNDEFINED) << miss;
  }
  EXPECT_EQ(Serial::speedToInt(Serial::SPEED_UNDEFINED), -1);
  // 18 is the first value behind the last speed (17), so the way back has to check its range
  // before it uses the value.
  EXPECT_EQ(Serial::speedToInt(static_cast<Serial::Speed>(18)), -1);
}

TEST(SerialTablesTest, SmallNumberTablesBothWays) {
  // The expected ids are plain ints so that a miss can be written as -1. Each number goes to both
  // tables, and no row hits in both: 7 is a size but no stop bit count, 2 the reverse.
  struct Case {
    int number;
    int sizeId;      // intToSize result
    int stopBitsId;  // intToStopBits result
  } const cases[] = {
      {5, Serial::SIZE_5, -1},
      {6, Serial::SIZE_6, -1},
      {7, Serial::SIZE_7, -1},
      {8, Serial::SIZE_8, -1},
      {1, -1, Serial::STOPBITS_1},
      {2, -1, Serial::STOPBITS_2},
      {9, -1, -1},
      {0, -1, -1},
      {-1, -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Serial::intToSize(c.number), c.sizeId) << c.number;
    EXPECT_EQ(Serial::intToStopBits(c.number), c.stopBitsId) << c.number;
    // Only a hit can be turned back into its number. For 7 the size is converted back to 7, while
    // the stop bits id is -1 and its way back is skipped.
    if (c.sizeId != -1) {
      EXPECT_EQ(Serial::sizeToInt(static_cast<Serial::Size>(c.sizeId)), c.number);
    }
    if (c.stopBitsId != -1) {
      EXPECT_EQ(Serial::stopBitsToInt(static_cast<Serial::StopBits>(c.stopBitsId)), c.number);
    }
  }
  EXPECT_EQ(Serial::sizeToInt(Serial::SIZE_UNDEFINED), -1);
  EXPECT_EQ(Serial::stopBitsToInt(Serial::STOPBITS_UNDEFINED), -1);
}

// Each word goes to all three parsers, so a word of one table must miss in the other two. The rows
// at the end show that the match covers the whole word: "n" is no short form of "none", and the
// blank in "rw " is not trimmed. "undefined" is a word the class prints but does not accept.
TEST(SerialTablesTest, WordsMatchIgnoringCaseAndNeverTakeUndefined) {
  struct Case {
    const char* word;
    int interfaceId;
    int parityId;
    int modeId;
  } const cases[] = {
      {"rs232", Serial::INTERFACE_RS232, -1, -1},
      {"RS422", Serial::INTERFACE_RS422, -1, -1},
      {"none", -1, Serial::PARITY_NONE, -1},
      {"NoNe", -1, Serial::PARITY_NONE, -1},
      {"odd", -1, Serial::PARITY_ODD, -1},
      {"EVEN", -1, Serial::PARITY_EVEN, -1},
      {"r", -1, -1, Serial::MODE_READ_ONLY},
      {"W", -1, -1, Serial::MODE_WRITE_ONLY},
      {"Rw", -1, -1, Serial::MODE_READ_WRITE},
      {"n", -1, -1, -1},
      {"", -1, -1, -1},
      {"undefined", -1, -1, -1},
      {"rw ", -1, -1, -1},
      {nullptr, -1, -1, -1},
  };
  for (const Case& c : cases) {
    // Building a std::string from a null pointer is undefined behaviour, so the label swaps in a
    // printable text. The parsers below still get the null itself.
    const std::string label = c.word ? c.word : "(null)";
    EXPECT_EQ(Serial::stringToInterface(c.word), c.interfaceId) << label;
    EXPECT_EQ(Serial::stringToParity(c.word), c.parityId) << label;
    EXPECT_EQ(Serial::stringToMode(c.word), c.modeId) << label;
  }
}

// Words come out in lower case whatever case was read: "RS422" is accepted on the way in and
// printed as "rs422".
TEST(SerialTablesTest, EnumeratorsToWords) {
  EXPECT_STREQ(Serial::interfaceToString(Serial::INTERFACE_RS232), "rs232");
  EXPECT_STREQ(Serial::interfaceToString(Serial::INTERFACE_RS422), "rs422");
  EXPECT_STREQ(Serial::interfaceToString(Serial::INTERFACE_UNDEFINED), "undefined");
  EXPECT_STREQ(Serial::parityToString(Serial::PARITY_NONE), "none");
  EXPECT_STREQ(Serial::parityToString(Serial::PARITY_EVEN), "even");
  EXPECT_STREQ(Serial::parityToString(Serial::PARITY_ODD), "odd");
  EXPECT_STREQ(Serial::parityToString(Serial::PARITY_UNDEFINED), "undefined");
  EXPECT_STREQ(Serial::modeToString(Serial::MODE_READ_ONLY), "r");
  EXPECT_STREQ(Serial::modeToString(Serial::MODE_WRITE_ONLY), "w");
  EXPECT_STREQ(Serial::modeToString(Serial::MODE_READ_WRITE), "rw");
  EXPECT_STREQ(Serial::modeToString(Serial::MODE_UNDEFINED), "undefined");
  EXPECT_STREQ(Serial::modeToString(static_cast<Serial::Mode>(3)), "undefined");
}

// A miss does not stop the call. With speed 1234 the result is false and the speed is undefined,
// yet parity even, size 7, 2 stop bits and mode "r" behind it are still stored.
TEST(SerialSettingsTest, SetParametersStoresEveryFieldAndReportsMisses) {
  struct Case {
    int speed;
    const char* parity;
    int size;
    int stopBits;
    const char* mode;
    bool block;
    bool ok;
    Serial::Speed wantSpeed;
    Serial::Parity wantParity;
    Serial::Size wantSize;
    Serial::StopBits wantStopBits;
    Serial::Mode wantMode;
  } const cases[] = {
      {38400, "none", 8, 1, "rw", true, true, Serial::SPEED_38400, Serial::PARITY_NONE,
       Serial::SIZE_8, Serial::STOPBITS_1, Serial::MODE_READ_WRITE},
      {9600, "odd", 9, 1, "rw", false, false, Serial::SPEED_9600, Serial::PARITY_ODD,
       Serial::SIZE_UNDEFINED, Serial::STOPBITS_1, Serial::MODE_READ_WRITE},
      {1234, "even", 7, 2, "r", true, false, Serial::SPEED_UNDEFINED, Serial::PARITY_EVEN,
       Serial::SIZE_7, Serial::STOPBITS_2, Serial::MODE_READ_ONLY},
      {115200, "mark", 5, 3, "x", false, false, Serial::SPEED_115200, Serial::PARITY_UNDEFINED,
       Serial::SIZE_5, Serial::STOPBITS_UNDEFINED, Serial::MODE_UNDEFINED},
  };
  for (const Case& c : cases) {
    // A new object for each row keeps values of the row before from hiding a field that was not
    // written. Row three then differs from the defaults (9600, none, 8, 1, "rw") in all five
    // converted fields, and the rows with block false cover the flag.
    Serial settings;
    // Name and interface get values other than their defaults, so the last two checks of the loop
    // notice a reset as well as a change.
    settings.setPort("ttyS3");
    settings.setInterface(Serial::INTERFACE_RS422);
    EXPECT_EQ(settings.setParameters(c.speed, c.parity, c.size, c.stopBits, c.mode, c.block), c.ok)
        << c.speed << " " << c.parity;
    EXPECT_EQ(settings.speed(), c.wantSpeed);
    EXPECT_EQ(settings.parity(), c.wantParity);
    EXPECT_EQ(settings.size(), c.wantSize);
    EXPECT_EQ(settings.stopBits(), c.wantStopBits);
    EXPECT_EQ(settings.mode(), c.wantMode);
    EXPECT_EQ(settings.isBlocking(), c.block);
    EXPECT_EQ(settings.interface(), Serial::INTERFACE_RS422) << "interface touched";
    EXPECT_STREQ(settings.port(), "ttyS3") << "name touched";
  }
}

// dump writes to standard output, so the text has to be caught there. Google Test allows one such
// capture at a time, therefore each start here is paired with its end before the function returns.
std::string dumpOf(const Serial& settings) {
  ::testing::internal::CaptureStdout();
  settings.dump();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

std::string expectedDump(const char* port, const char* interface, int speed, const char* parity,
                         int size, int stopBits, const char* mode, const char* blocking) {
  // snprintf cuts the text at 1023 characters. That is ample for the short port names used here,
  // but a name like the one of 3000 characters below would not fit.
  char text[1024];
  std::snprintf(text, sizeof text,
                "\n\nPort Configuration Dump: \n==========================================\n"
                "  Port (filename) : %s\n  Interface       : %s\n  Speed           : %d baud\n"
                "  Parity          : %s\n  Character Size  : %d\n  Stop Bits       : %d\n"
                "  Mode            : %s\n  Blocking        : %s\n",
                port, interface, speed, parity, size, stopBits, mode, blocking);
  return text;
}

TEST(SerialSettingsTest, DumpOfDefaultsFullConstructorAndUndefinedSettings) {
  Serial fresh;
  EXPECT_STREQ(fresh.port(), "");
  EXPECT_EQ(dumpOf(fresh), expectedDump("", "rs232", 9600, "none", 8, 1, "rw", "true"));

  Serial full("ttyUSB0", "RS422", 19200, "even", 7, 2, "w", false);
  EXPECT_EQ(dumpOf(full), expectedDump("ttyUSB0", "rs422", 19200, "even", 7, 2, "w", "false"));

  // Apart from port name and blocking flag, each argument misses its table. The constructor still
  // builds an object, whose words print as "undefined" and whose numbers print as -1.
  Serial undefined("x", "rs485", 1, "?", 4, 0, "", true);
  EXPECT_EQ(undefined.interface(), Serial::INTERFACE_UNDEFINED);
  EXPECT_EQ(dumpOf(undefined),
            expectedDump("x", "undefined", -1, "undefined", -1, -1, "undefined", "true"));
}

TEST(SerialSettingsTest, PortNameIsACopyOfAnyLength) {
  Serial settings;
  // The length shows up any fixed limit on the name: a copy cut short would fail the comparison
  // with 3000 characters.
  std::string name(3000, 'p');
  settings.setPort(name.c_str());
  name.assign(3000, 'q');  // the caller's text changes; the copy does not
  EXPECT_EQ(std::string(settings.port()), std::string(3000, 'p'));
  // Null drops the stored name. EXPECT_STREQ tells a null pointer from an empty text, so port()
  // must still return a real string here.
  settings.setPort(nullptr);
  EXPECT_STREQ(settings.port(), "");
}

}  // namespace
