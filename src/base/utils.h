// Small utilities of the tool: the millisecond sleep and a few helpers for
// console interaction, files, text and bit fiddling.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest wait mySleep accepts: the microsecond count must fit 32 bits, as the
// system's microsecond sleep takes it. Longer (or negative) waits are clamped
// to [0, kMaxSleepMs]; no caller in the tool asks for more than 7000 ms.
constexpr int32_t kMaxSleepMs = 4294967;

// Suspends the process for `ms` milliseconds (clamped as above).
void mySleep(int32_t ms);

// Test seam: scales every mySleep by percent/100 (100 restores real time).
// In-process tests use it to shorten the device's fixed pauses; the boardctl
// binary never calls it.
void setSleepScaleForTests(int percent);

// Not called by any run mode: offered for tests and engineering tools.
// Prints text1 then text2, reads one character from standard input and returns
// it upper-cased when it is a letter (EOF when input has ended).
int userInteraction(const char* text1, const char* text2);

// Prints text1 then text2, reads one blank-delimited word into `buffer`
// (never more than bufferSize - 1 characters plus the terminator) and returns
// the number of items read: 1, 0, or EOF.
int userInteractions(const char* text1, const char* text2, char* buffer, size_t bufferSize);

// Not called by any run mode: offered for tests and engineering tools.
// Size of the file in bytes, counted by reading it in 512-byte blocks. Prints
// "ERROR: Cannot open file \"<path>\"\n" and returns 0 when it cannot be opened.
uint32_t countBytes(const char* path);

// Not called by any run mode: offered for tests and engineering tools.
// 1 when the file can be opened for reading, else 0.
int isExistingFile(const char* path);

// The byte with its bit order reversed (bit 7 becomes bit 0, ...).
uint8_t invertEndian(uint8_t value);

// The 16-bit value with its two bytes exchanged.
uint16_t swapBytes(uint16_t value);

// Copies `source` into the fixed-size text field `field` of `capacity` bytes,
// cutting it to capacity - 1 characters so the field always ends with a zero.
// A null source leaves an empty field.
void copyToField(char* field, size_t capacity, const char* source);

// Copies `source` into `destination` up to its first carriage return, line
// feed or end, and ends the copy with a zero there. `destination` must hold
// that many characters and the zero.
void nullTerminate(const char* source, char* destination);

// Cuts `text` in place at its first carriage return or line feed.
void nullTerminateSelf(char* text);
