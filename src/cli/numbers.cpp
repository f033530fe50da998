#include "cli/numbers.h"

#include <cctype>

#include "base/utils.h"

namespace {

constexpr int kMaxHexDigits = 8;       // a 32-bit address
constexpr int kMaxDecimalDigits = 10;  // 4294967295

bool hasHexPrefix(const char* text) { return text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

// Reads 1..kMaxHexDigits hexadecimal digits that make up the whole text.
NumberReading readHexDigits(const char* text) {
  NumberReading reading;
  int digits = 0;
  for (const char* p = text; *p != '\0'; ++p, ++digits) {
    const int digit = hexDigitValue(*p);
    if (digit < 0) {
      reading.why = "a character that is not a hexadecimal digit";
      return reading;
    }
    if (digits == kMaxHexDigits) {
      reading.why = "more than 8 digits";
      return reading;
    }
    reading.value = reading.value * 16 + digit;
  }
  if (digits == 0) reading.why = "no digits";
  return reading;
}

}  // namespace

NumberReading readHexAddress(const char* text) {
  if (text == nullptr) return {0, "missing"};
  return readHexDigits(hasHexPrefix(text) ? text + 2 : text);
}

NumberReading readLengthNumber(const char* text) {
  if (text == nullptr) return {0, "missing"};
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  NumberReading reading;
  if (hasHexPrefix(text)) {
    reading = readHexDigits(text + 2);
  } else {
    int digits = 0;
    for (const char* p = text; *p != '\0'; ++p, ++digits) {
      if (*p < '0' || *p > '9') return {0, "a character that is not a decimal digit"};
      if (digits == kMaxDecimalDigits) return {0, "too many digits"};
      reading.value = reading.value * 10 + (*p - '0');
    }
    if (digits == 0) return {0, "no digits"};
    if (reading.value > 0xFFFFFFFFll) return {0, "too large"};
  }
  if (reading.ok() && negative) reading.value = -reading.value;
  return reading;
}
