#include "text/digits.h"

#include <charconv>

bool readDigits(std::string_view text, int base, size_t maxDigits, uint64_t* value) {
  if (text.empty() || text.size() > maxDigits || (base != 10 && base != 16)) return false;
  // from_chars would take a leading '-' for a signed type only, and no
  // prefix or blank for any: what it stops at is what is refused.
  uint64_t read = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), read, base);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  *value = read;
  return true;
}

bool takeHexPrefix(std::string_view* text) {
  if (text->size() < 2 || (*text)[0] != '0' || ((*text)[1] != 'x' && (*text)[1] != 'X')) {
    return false;
  }
  text->remove_prefix(2);
  return true;
}
