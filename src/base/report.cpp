#include "base/report.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

void reportUnopenable(const char* path, bool forWriting, int error) {
  const int saved = errno;
  // The lines before it come first when both streams go to one file.
  std::fflush(stdout);
  std::fprintf(stderr, "boardctl: cannot open \"%s\"%s: %s\n", path,
               forWriting ? " for writing" : "", std::strerror(error));
  std::fflush(stderr);
  errno = saved;
}

FileOwner openReported(const char* path, const char* mode) {
  const bool forWriting = std::strpbrk(mode, "wa+") != nullptr;
  FileOwner file(std::fopen(path, mode));
  if (!file) {
    reportUnopenable(path, forWriting, errno);
    return file;
  }
  struct stat status;
  if (!forWriting && fstat(fileno(file.get()), &status) == 0 && S_ISDIR(status.st_mode)) {
    reportUnopenable(path, false, EISDIR);
    errno = EISDIR;
  }
  return file;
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
