#include "cli/numbers.h"

#include <cctype>
#include <string_view>

#include "text/digits.h"

namespace {

// One run of digits as a command-line field takes it, and the words of the
// refusal line for each way it can fail.
struct DigitRule {
  int base;
  size_t maxDigits;
  const char* digits;    // the characters that are digits of `base`
  const char* notDigit;  // a character that is none of them
  const char* tooMany;   // more than maxDigits of them
};

// 8 digits: a 32-bit address.
constexpr DigitRule kHexRule = {16, 8, "0123456789abcdefABCDEF",
                                "a character that is not a hexadecimal digit",
                                "more than 8 digits"};
// 10 digits: room for 4294967295 (larger values are refused as too large).
constexpr DigitRule kDecimalRule = {10, 10, "0123456789", "a character that is not a decimal digit",
                                    "too many digits"};

// Reads `digits` whole under `rule`. A refusal names what a reader going
// left to right meets first: a stray character within the first
// maxDigits + 1 places, else the digit that is one too many.
NumberReading readRun(std::string_view digits, const DigitRule& rule) {
  uint64_t value = 0;
  if (readDigits(digits, rule.base, rule.maxDigits, &value)) {
    return {static_cast<int64_t>(value), nullptr};
  }
  if (digits.empty()) return {0, "no digits"};
  const size_t other = digits.find_first_not_of(rule.digits);
  return {0, other <= rule.maxDigits ? rule.notDigit : rule.tooMany};
}

}  // namespace

NumberReading readHexAddress(const char* text) {
  if (text == nullptr) return {0, "missing"};
  std::string_view digits = text;
  takeHexPrefix(&digits);
  return readRun(digits, kHexRule);
}

NumberReading readLengthNumber(const char* text) {
  if (text == nullptr) return {0, "missing"};
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  std::string_view digits = text;
  NumberReading reading;
  if (takeHexPrefix(&digits)) {
    reading = readRun(digits, kHexRule);  // 8 digits never pass 32 bits
  } else {
    reading = readRun(digits, kDecimalRule);
    if (reading.ok() && reading.value > 0xFFFFFFFFll) return {0, "too large"};
  }
  if (reading.ok() && negative) reading.value = -reading.value;
  return reading;
}
