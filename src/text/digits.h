// The one reader under every number the tool and the board take from text:
// command-line addresses and lengths, script numbers, HEX and S-record
// fields, a network port, boardsim's options and fault rules. Each caller
// keeps its own documented rule (which prefixes, how many digits, which
// range) and builds it on these; none of them reads a number in part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Reads `text` whole as 1 to `maxDigits` digits of `base` (10 or 16, either
// case for hexadecimal): no sign, no prefix, no blank, nothing after.
// Returns true with `*value` set; false, with `*value` untouched, for an
// empty text, another character, more digits than `maxDigits` (leading
// zeros count) or a value past 64 bits.
bool readDigits(std::string_view text, int base, size_t maxDigits, uint64_t* value);

// True, with the prefix taken off `*text`, when it starts with "0x" or "0X".
bool takeHexPrefix(std::string_view* text);

// The value of one hexadecimal digit ('0'-'9', 'a'-'f', 'A'-'F'): 0 to 15,
// or -1 for any other character. Every number reader that takes hexadecimal
// decodes its digits here and keeps its own rule for prefixes, digit counts
// and range.
constexpr int hexDigitValue(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}
