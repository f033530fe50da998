// The digit reader as boardsim's options and fault rules take it: whole
// texts of the given digits only.
#include <gtest/gtest.h>

#include <cstdint>

#include "text/digits.h"

namespace {

TEST(SimWholeNumber, ReadsWholeDigitsOrRefuses) {
  const struct {
    const char* text;
    int base;
    size_t maxDigits;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", 10, 1, true, 0},
      {"1000000000", 10, 10, true, 1000000000},
      {"00000000001", 10, 10, false, 0},  // leading zeros count
      {"18446744073709551615", 10, 20, true, UINT64_MAX},
      {"18446744073709551616", 10, 20, false, 0},  // past 64 bits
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t value = 12345;
    EXPECT_EQ(readDigits(c.text, c.base, c.maxDigits, &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 12345u);
  }
}

}  // namespace
