/*
 * Keeps the module and level last set in file-wide pointers, so they label every later notice
 * until set again, whichever caller posts it.
 */
#include "io/ioUtils.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
const char* module = nullptr;
const char* level = nullptr;
constexpr size_t kMessageBytes = 1025;  // 1024 characters and the terminator
}  // namespace

void ioSetModule(const char* m) {
  // "src/io/port.cpp" gives "port.cpp"; a null `m` skips the search and clears the module.
  const char* slash = m != nullptr ? std::strrchr(m, '/') : nullptr;
  module = slash != nullptr ? slash + 1 : m;
}

void ioSetLevel(const char* l) { level = l; }

void ioPostNotify(const char* fmt, ...) {
  char message[kMessageBytes];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(message, sizeof message, fmt, args);
  va_end(args);
  std::fprintf(stderr, "%s: %s > %s\n", level ? level : "", module ? module : "", message);
}
