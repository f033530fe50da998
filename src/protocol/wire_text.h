// How the bytes of the line read in a wire trace, the same for the tool's
// trace and the simulator's: binary frames as hex, console text quoted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// "02 05 03 00 01 04 88 90": two upper-case hex digits a byte, one blank
// between; empty for no bytes.
std::string hexText(const uint8_t* bytes, size_t count);

// The bytes in double quotes: printable characters as they are, \r and \n as
// such, '"' and '\' escaped with a backslash, any other byte as \xHH.
std::string quotedText(const uint8_t* bytes, size_t count);
