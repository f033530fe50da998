// libFuzzer target: the script line interpreter on arbitrary lines, with the
// board's replies from the input too (fuzz_line.h). Runs the runner's trim,
// gethexval on the line with an arbitrary digit limit, and executeCmd (the
// tokenizer, the number reader on every operand, the exchanges), with the
// generated-code output open or not. Waits are scaled to nothing.
//
// Checks the interpreter's contract: the trim takes only trailing blanks and
// line ends; the line is never changed; the result
// is one a line can have; every token fits its slot; a raw console line
// goes out as typed (cut to a script line's length) with one carriage
// return; and a line that sends nothing leaves the line untouched.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "base/settings.h"
#include "base/utils.h"
#include "fuzz/fuzz_line.h"
#include "link/comport.h"
#include "script/interpreter.h"

namespace {

constexpr size_t kScriptLineChars = 1023;  // longest raw console line sent

std::FILE* gCodeSink = nullptr;  // generated code goes nowhere, but is formatted

bool isLineResult(ResultCode result) {
  return result == kResultOk || result == 1 || result == kErrGeneric || result == kErrWrite ||
         result == kErrRead || result == kErrHardware;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  setSleepScaleForTests(0);
  gCodeSink = std::fopen("/dev/null", "w");
  return gCodeSink != nullptr ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const bool refuseWrites = input.ConsumeIntegralInRange<int>(0, 15) == 0;
  const bool writeCode = input.ConsumeBool();
  const int limit = input.ConsumeIntegral<int>();
  const std::string text = input.ConsumeRandomLengthString(1500);
  std::deque<std::string> replies;
  while (input.remaining_bytes() > 0 && replies.size() < 4) {
    replies.push_back(input.ConsumeRandomLengthString(600));
  }
  // executeCmd takes a C string: the line ends at its first zero byte.
  const std::string lineText = text.c_str();

  (void)gethexval(lineText.c_str(), limit);

  // The runner trims each script line before running it: only trailing
  // blanks, tabs and line ends go.
  std::string trimmed = lineText;
  strtrim(&trimmed[0]);
  const size_t kept = std::strlen(trimmed.c_str());
  if (lineText.compare(0, kept, trimmed.c_str()) != 0 ||
      lineText.find_first_not_of(" \t\r\n", kept) != std::string::npos ||
      (kept > 0 && std::strchr(" \t\r\n", trimmed[kept - 1]) != nullptr)) {
    std::abort();
  }

  resetRunSettings();
  outputFp = writeCode ? gCodeSink : nullptr;
  // The line in a buffer of its exact size, so that reading past its end
  // is seen.
  const std::unique_ptr<char[]> exact(new char[lineText.size() + 1]);
  std::memcpy(exact.get(), lineText.c_str(), lineText.size() + 1);
  FuzzLine line(replies, refuseWrites);
  ResultCode result;
  {
    AttachedLine attached(&line);
    result = executeCmd(exact.get());
  }
  outputFp = nullptr;

  if (lineText != exact.get()) std::abort();  // the caller's line is never changed
  if (!isLineResult(result)) std::abort();
  for (const char* token : parsed) {
    if (strnlen(token, kTokenBytes) >= kTokenBytes) std::abort();
  }
  const char first = parsed[0][0];
  if (first == '>' || first == '.') {
    if (!refuseWrites && line.written() != lineText.substr(0, kScriptLineChars) + "\r") {
      std::abort();
    }
  } else if (striCmp(parsed[0], "SET") != 0 && !line.written().empty()) {
    std::abort();  // only register writes and console lines talk to the board
  }
  return 0;
}
