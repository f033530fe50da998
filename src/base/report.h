// Result codes and the console report lines of the tool.
//
// Every device-facing operation returns a result code: 0 for success,
// -32000 + k for an error of category k, a positive value for a warning.
// The process exits with the low eight bits of the run's last result, so an
// error of category k ends the process with status k.
#pragma once

#include <cstdint>

#include "base/file_owner.h"

using ResultCode = int32_t;

constexpr ResultCode kResultOk = 0;
constexpr ResultCode kErrBasic = -32000;
constexpr ResultCode kErrConfused = -31999;
constexpr ResultCode kErrFatal = -31998;
constexpr ResultCode kErrBadParameter = -31997;
constexpr ResultCode kErrMemory = -31996;
constexpr ResultCode kErrOpen = -31995;   // a file cannot be opened
constexpr ResultCode kErrRead = -31994;   // no reply to an ASCII command; a DataFlash source
                                          // file that cannot be read or sized
constexpr ResultCode kErrWrite = -31993;  // a port write failed or fell short; a DataFlash
                                          // read whose file cannot be written
constexpr ResultCode kErrNullPointer = -31992;
constexpr ResultCode kErrIllegalRequest = -31991;
constexpr ResultCode kErrSystemCall = -31990;
constexpr ResultCode kErrGeneric = -31989;   // general failure; a run's result before any step
constexpr ResultCode kErrHardware = -31988;  // the board refused or garbled a reply
constexpr ResultCode kErrNoMatch = -31987;
constexpr ResultCode kErrNotSupported = -31986;  // a run without a mode
constexpr ResultCode kWarnUserCancellation = 1;

// Category word of a result code as the report line shows it ("Generic",
// "User cancellation", "Unknown", ...). Never null.
const char* resultWord(ResultCode code);

// Prints the report line for `code` on standard output and returns `code`
// unchanged. Prints nothing for 0. `context` may be null; when given it is
// appended after " --> " whatever its length.
ResultCode errmsg(ResultCode code, const char* context);

// Names a file the tool cannot open, and why, on standard error:
// "boardctl: cannot open \"<path>\": <strerror(error)>", with " for writing"
// after the name when `forWriting`. The report line that the failure prints
// on standard output is the caller's, as it always was; this line goes
// beside it. errno is left as it was.
void reportUnopenable(const char* path, bool forWriting, int error);

// std::fopen(path, mode) for every file the tool reads or writes, with the
// reason named by reportUnopenable when the file cannot be used: when fopen
// fails (the owner is then empty, errno kept), and when a folder is opened
// for reading, which fopen takes although no byte can be read from it (the
// stream is then returned all the same, errno set to EISDIR, so that the
// caller refuses it in the words it always used).
FileOwner openReported(const char* path, const char* mode);

// Prints "\n*** FATAL ERROR: <text>\n" on standard output and ends the process
// with exit status 255. Never returns; no report line or port close follows.
// With a handler set (tests and fuzzers only), the handler runs after the
// line is printed instead of the exit; it must not return (it throws or jumps
// away), and the process still ends as above if it does.
[[noreturn]] void fatalError(const char* text);

// Test seam: what fatalError does instead of ending the process, or null (the
// default) to end it. The boardctl binary never sets one. Returns the handler
// that was in force.
using FatalHandler = void (*)(const char* text);
FatalHandler setFatalHandlerForTests(FatalHandler handler);

// Prints `prefix` (when not null), then each byte as "%02X ", then "\n".
void printHex(const uint8_t* data, uint32_t length, const char* prefix);
