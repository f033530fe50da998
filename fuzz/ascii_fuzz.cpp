// libFuzzer target: the ASCII console exchange (sendAsciiCmd and its reply
// check) on arbitrary commands and replies, over an in-process line whose
// board side the input plays (fuzz_line.h).
//
// Checks the exchange's contract: the command goes out as given; a write
// that fails gives the Write error and nothing else; a line that stays
// silent gives the Read error; an accepted reply names the command's three
// letters at positions 1 to 3 (and acknowledges a W command with "OK" at 5
// and 6), and any other reply is the Hardware error.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "base/utils.h"
#include "fuzz/fuzz_line.h"
#include "link/ascii.h"
#include "link/comport.h"

namespace {

// What the exchange's single read of up to 255 bytes brings from `replies`.
std::string firstRead(const std::deque<std::string>& replies) {
  return replies.empty() ? std::string() : replies.front().substr(0, 255);
}

char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const bool refuseWrites = input.ConsumeIntegralInRange<int>(0, 15) == 0;
  const int verbosity = input.ConsumeIntegralInRange<int>(0, 3);
  const bool withContext = input.ConsumeBool();
  const std::string command = input.ConsumeRandomLengthString(400);
  const int32_t length =
      input.ConsumeIntegralInRange<int32_t>(-1, static_cast<int32_t>(command.size()));
  const std::string context = input.ConsumeRandomLengthString(300);
  const std::deque<std::string> replies = consumeReplies(&input);
  const std::string reply = firstRead(replies);

  FuzzLine line(replies, refuseWrites);
  ResultCode result;
  {
    AttachedLine attached(&line);
    result =
        sendAsciiCmd(command.c_str(), length, withContext ? context.c_str() : nullptr, verbosity);
  }

  if (refuseWrites || length < 0) {
    // A refused write and a negative length (nothing can be written) alike.
    if (result != kErrWrite) std::abort();
    return 0;
  }
  if (line.written() != command.substr(0, static_cast<size_t>(length))) std::abort();
  if (reply.empty()) {
    if (result != kErrRead) std::abort();
    return 0;
  }
  // The reply as the check sees it: the link's '#' prefill of 8 bytes, the
  // received bytes over it and a zero after them.
  std::string seen(std::max<size_t>(8, reply.size() + 1), '#');
  seen.replace(0, reply.size(), reply);
  seen[reply.size()] = '\0';
  // A command too short for its three letters, or with a zero among them,
  // names no command: no reply answers it.
  bool answers = true;
  for (int i = 1; i <= 3; ++i) {
    const char letter = i < length ? upper(command[static_cast<size_t>(i)]) : '\0';
    answers = answers && letter != '\0' && seen[static_cast<size_t>(i)] == letter;
  }
  const bool writeCommand = length > 1 && upper(command[1]) == 'W';
  if (writeCommand && seen.compare(5, 2, "OK") != 0) answers = false;
  if (result != (answers ? kResultOk : kErrHardware)) std::abort();
  return 0;
}
