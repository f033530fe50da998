// Strict readers of the numbers typed on the command line. Each reads its
// text whole or refuses it: no trailing characters, no more digits than the
// field takes, no value out of its range. The forms users type are taken:
// hexadecimal with or without "0x"/"0X", decimal lengths, "-1" for a whole
// file.
#pragma once

#include <cstdint>

// The outcome of reading one number: `why` is null when the text was read
// whole (then `value` holds it), else a short reason for the refusal line.
struct NumberReading {
  int64_t value = 0;
  const char* why = nullptr;
  bool ok() const { return why == nullptr; }
};

// A DataFlash address: 1 to 8 hexadecimal digits, optionally after "0x" or
// "0X"; nothing before or after. The value is not range-checked here.
NumberReading readHexAddress(const char* text);

// A byte count: an optional sign, then 1 to 10 decimal digits, or 1 to 8
// hexadecimal digits after "0x"/"0X"; leading blanks are skipped (as the C
// library's atol does), nothing may follow. Values beyond 32 bits are
// refused; the caller checks its own range.
NumberReading readLengthNumber(const char* text);
