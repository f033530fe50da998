// boardsim's reader of digit strings. It reads as the tool's one reader
// (base/number_text.h) does, on std::from_chars, but is its own: sim uses
// the protocol layer only.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Reads `text` whole as 1 to `maxDigits` digits of `base` (10 or 16, either
// case for hexadecimal): no sign, no prefix, no blank, nothing after.
// Returns true with `*value` set; false, with `*value` untouched, for an
// empty text, another character, more digits than `maxDigits` (leading
// zeros count) or a value past 64 bits.
inline bool readWholeNumber(std::string_view text, int base, size_t maxDigits, uint64_t* value) {
  if (text.empty() || text.size() > maxDigits) return false;
  // Into an unsigned type from_chars takes no sign, and no prefix or blank
  // for any: what it stops at is what is refused.
  const char* const last = text.data() + text.size();
  uint64_t read = 0;
  const auto [end, error] = std::from_chars(text.data(), last, read, base);
  if (error != std::errc() || end != last) return false;
  *value = read;
  return true;
}
