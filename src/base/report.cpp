#include "base/report.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Category words, indexed by k of the code -32000 + k.
constexpr const char* kCategoryWords[] = {
    "Basic",       "Confused", "Fatal",    "Bad parameter", "Memory",
    "Open",        "Read",     "Write",    "NULL pointer",  "Illegal request",
    "System call", "Generic",  "Hardware", "No match",      "Not supported",
};
constexpr int kCategoryCount = sizeof(kCategoryWords) / sizeof(kCategoryWords[0]);

FatalHandler gFatalHandler = nullptr;  // set by tests and fuzzers only

}  // namespace

const char* resultWord(ResultCode code) {
  if (code < 0) {
    const int64_t k = static_cast<int64_t>(code) + 32000;
    return (k >= 0 && k < kCategoryCount) ? kCategoryWords[k] : "Unknown";
  }
  return code == kWarnUserCancellation ? "User cancellation" : "Unknown";
}

ResultCode errmsg(ResultCode code, const char* context) {
  if (code == kResultOk) return code;
  const char* tag = code < 0 ? "***ERROR" : "===WARNING";
  // The line format has two blanks after the colon, whatever the category.
  // Printed piecewise so that no context, however long, is cut.
  if (context != nullptr) {
    std::printf("%s:  %s (errNbr=%d) --> %s\n", tag, resultWord(code), code, context);
  } else {
    std::printf("%s:  %s (errNbr=%d)\n", tag, resultWord(code), code);
  }
  return code;
}

void fatalError(const char* text) {
  std::printf("\n*** FATAL ERROR: %s\n", text);
  std::fflush(stdout);
  if (gFatalHandler != nullptr) gFatalHandler(text);
  std::exit(-1);  // the shell sees 255
}

FatalHandler setFatalHandlerForTests(FatalHandler handler) {
  const FatalHandler previous = gFatalHandler;
  gFatalHandler = handler;
  return previous;
}

void printHex(const uint8_t* data, uint32_t length, const char* prefix) {
  if (prefix != nullptr) std::printf("%s", prefix);
  for (uint32_t i = 0; i < length; ++i) std::printf("%02X ", data[i]);
  std::printf("\n");
}
