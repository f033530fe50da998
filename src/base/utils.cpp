/*
 * Provides the timed wait, the console prompts, and small file, bit and text helpers. The one
 * state they share is the sleep scale, which setSleepScaleForTests sets and mySleep reads. Both
 * prompts flush standard output before they wait for input, so the question is visible first.
 */
#include "base/utils.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/file_owner.h"

namespace {
int gSleepScalePercent = 100;
}

void mySleep(int32_t ms) {
  if (ms <= 0) return;
  if (ms > kMaxSleepMs) ms = kMaxSleepMs;
  // 64 bits leave room for the scaling: 4294967000 us times 50 percent would not fit in 32.
  uint64_t us = static_cast<uint64_t>(ms) * 1000u;
  if (gSleepScalePercent != 100) us = us * static_cast<uint64_t>(gSleepScalePercent) / 100u;
  // usleep may refuse a second or more on some systems; sleep whole seconds first.
  while (us >= 1000000u) {
    // 2500 ms goes as 999999, 999999 and then 500002 us.
    usleep(999999);
    us -= 999999;
  }
  if (us > 0) usleep(static_cast<useconds_t>(us));
}

void setSleepScaleForTests(int percent) { gSleepScalePercent = percent < 0 ? 0 : percent; }

int userInteraction(const char* text1, const char* text2) {
  std::printf("%s", text1 ? text1 : "");
  std::printf("%s", text2 ? text2 : "");
  std::fflush(stdout);
  const int c = std::getchar();
  return c == EOF ? EOF : std::toupper(c);
}

int userInteractions(const char* text1, const char* text2, char* buffer, size_t bufferSize) {
  std::printf("%s", text1 ? text1 : "");
  std::printf("%s", text2 ? text2 : "");
  std::fflush(stdout);
  // A size of 1 would give a field width of 0, which scanf does not allow.
  if (buffer == nullptr || bufferSize < 2) return 0;
  char format[32];
  // The width leaves out the terminating zero: a 16-byte buffer gives "%15s".
  std::snprintf(format, sizeof format, "%%%zus", bufferSize - 1);
  return std::scanf(format, buffer);
}

uint32_t countBytes(const char* path) {
  const FileOwner file(std::fopen(path, "rb"));
  if (!file) {
    std::printf("ERROR: Cannot open file \"%s\"\n", path);
    return 0;
  }
  uint8_t block[512];
  uint32_t total = 0;
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, file.get())) > 0) {
    total += static_cast<uint32_t>(got);
  }
  return total;
}

int isExistingFile(const char* path) { return FileOwner(std::fopen(path, "r")) ? 1 : 0; }

uint8_t invertEndian(uint8_t value) {
  uint8_t out = 0;
  for (int bit = 0; bit < 8; ++bit) {
    // Bit 1 sets 0x40, bit 2 sets 0x20 and bit 4 sets 0x08, so 0x16 becomes 0x68.
    if (value & (1u << bit)) out |= static_cast<uint8_t>(0x80u >> bit);
  }
  return out;
}

uint16_t swapBytes(uint16_t value) { return static_cast<uint16_t>((value << 8) | (value >> 8)); }

void copyToField(char* field, size_t capacity, const char* source) {
  if (capacity == 0) return;
  if (source == nullptr) {
    field[0] = '\0';
    return;
  }
  // Looks at no more than capacity - 1 bytes of the source, however long it is.
  const size_t length = strnlen(source, capacity - 1);
  std::memcpy(field, source, length);
  field[length] = '\0';
}

void nullTerminate(const char* source, char* destination) {
  size_t i = 0;
  for (; source[i] != '\0' && source[i] != '\r' && source[i] != '\n'; ++i) {
    destination[i] = source[i];
  }
  destination[i] = '\0';
}

// Without either character strcspn gives the full length, and the zero lands on the existing one.
void nullTerminateSelf(char* text) { text[std::strcspn(text, "\r\n")] = '\0'; }
