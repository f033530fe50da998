// The reader under every number, the tool's and boardsim's: whole texts of
// the given digits only.
#include <gtest/gtest.h>

#include "text/digits.h"

namespace {

// Each row runs one text through readDigits under its own base and digit limit. The limit applies
// apart from the 64-bit range: "1ffffffff" would fit in 64 bits but has nine digits against a
// limit of 8, so it is refused.
TEST(NumberText, ReadsWholeDigitsOrRefuses) {
  const struct {
    const char* text;
    int base;
    // SIZE_MAX lifts the limit, so a long run of leading zeros still reads as 4294967295.
    size_t maxDigits;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", 10, 1, true, 0},
      {"4294967295", 10, 10, true, 4294967295u},
      {"18446744073709551615", 10, 20, true, UINT64_MAX},
      {"18446744073709551616", 10, 20, false, 0},  // past 64 bits
      {"00001", 10, 4, false, 0},                  // leading zeros count
      {"00000000001", 10, 10, false, 0},
      {"1000000000", 10, 10, true, 1000000000},
      {"000000000000000000000000000004294967295", 10, SIZE_MAX, true, 4294967295u},
      {"7F", 16, 2, true, 0x7F},
      {"7f", 16, 2, true, 0x7F},
      {"ffffffff", 16, 8, true, 0xFFFFFFFFu},
      {"1ffffffff", 16, 8, false, 0},
      {"", 10, 8, false, 0},
      {"-1", 10, 8, false, 0},
      {"-0", 10, 8, false, 0},
      {"+1", 10, 8, false, 0},
      {" 1", 10, 8, false, 0},
      {"1 ", 10, 8, false, 0},
      {"0x10", 16, 8, false, 0},  // the prefix is the caller's rule
      {"12a", 10, 8, false, 0},
      {"g", 16, 8, false, 0},
      {"10", 8, 8, false, 0},  // only bases 10 and 16
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects 12345, so a refused read that stores anything, even 0, fails the second
    // check.
    uint64_t value = 12345;
    EXPECT_EQ(readDigits(c.text, c.base, c.maxDigits, &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 12345u);
  }
}

TEST(NumberText, HexPrefixIsTakenOnlyWhenThere) {
  const struct {
    const char* text;
    bool taken;
    const char* rest;
  } cases[] = {{"0x1F", true, "1F"}, {"0X1f", true, "1f"},  {"0x", true, ""},
               {"1F", false, "1F"},  {"x10", false, "x10"}, {"0", false, "0"}};
  for (const auto& c : cases) {
    // A fresh view for each row, since a taken prefix moves its start: "0x1F" becomes "1F", and a
    // bare "0x" becomes empty. Without a prefix the view must stay whole.
    std::string_view text = c.text;
    EXPECT_EQ(takeHexPrefix(&text), c.taken) << c.text;
    EXPECT_EQ(text, c.rest) << c.text;
  }
}

}  // namespace
