// The one hexadecimal digit decoder under every number reader of the tool.
#include <gtest/gtest.h>

#include <cstdio>

#include "text/digits.h"

namespace {

TEST(HexDigitValue, DecodesBothLetterCasesAndRefusesTheNeighbours) {
  struct Case {
    char c;
    int value;
  };
  const Case cases[] = {
      {'0', 0},
      {'9', 9},
      {'a', 10},
      {'f', 15},
      {'A', 10},
      {'F', 15},
      {'c', 12},
      {'D', 13},
      // The characters on either side of each range.
      {'/', -1},
      {':', -1},
      {'`', -1},
      {'g', -1},
      {'@', -1},
      {'G', -1},
      // Letters that prefix or follow numbers elsewhere, blanks and the end.
      {'x', -1},
      {'X', -1},
      {'h', -1},
      {' ', -1},
      {'-', -1},
      {'\0', -1},
      {'\r', -1},
      {'\n', -1},
      // Bytes above 0x7F are negative chars on this platform.
      {static_cast<char>(0xB0), -1},
      {static_cast<char>(0xC6), -1},
      {static_cast<char>(0xFF), -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hexDigitValue(c.c), c.value) << "character code " << static_cast<int>(c.c);
  }
}

// Every byte: exactly the 22 digit characters decode, each to the value
// printf writes it for.
TEST(HexDigitValue, AgreesWithPrintfOverEveryByte) {
  int digits = 0;
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const int value = hexDigitValue(c);
    if (value < 0) {
      EXPECT_EQ(value, -1) << "byte " << byte;
      continue;
    }
    ++digits;
    ASSERT_LT(value, 16) << "byte " << byte;
    char lower[8];
    char upper[8];
    std::snprintf(lower, sizeof lower, "%x", static_cast<unsigned>(value));
    std::snprintf(upper, sizeof upper, "%X", static_cast<unsigned>(value));
    EXPECT_TRUE(c == lower[0] || c == upper[0]) << "byte " << byte << " decoded as " << value;
  }
  EXPECT_EQ(digits, 22);
}

static_assert(hexDigitValue('e') == 14 && hexDigitValue('E') == 14 && hexDigitValue('z') == -1,
              "usable where a constant is needed");

}  // namespace
