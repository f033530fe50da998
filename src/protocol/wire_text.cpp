/*
 * Builds printable trace text from raw bytes, one byte at a time, without changing the input.
 */
#include "protocol/wire_text.h"

#include <cstdio>

std::string hexText(const uint8_t* bytes, size_t count) {
  std::string hex;
  hex.reserve(count * 3);
  for (size_t i = 0; i < count; ++i) {
    // Exactly fits the longest piece: a blank, two digits and the terminating zero.
    char digits[4];
    std::snprintf(digits, sizeof digits, i == 0 ? "%02X" : " %02X", bytes[i]);
    hex += digits;
  }
  return hex;
}

std::string quotedText(const uint8_t* bytes, size_t count) {
  std::string shown = "\"";
  for (size_t i = 0; i < count; ++i) {
    const uint8_t c = bytes[i];
    if (c == '\r') {
      shown += "\\r";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '"' || c == '\\') {
      // Doubling the backslash keeps a literal \r in the data, shown as \\r, distinct from a
      // carriage return.
      shown += '\\';
      shown += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      shown += escaped;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown + "\"";
}
