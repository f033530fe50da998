/*
 * Each byte indexes a digit table twice, high nibble first: 0x3C gives "3c".
 */
#include "text/hex_text.h"

std::string lowerHex(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}
