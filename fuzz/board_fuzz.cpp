// libFuzzer target: the board's framer, request handlers and console
// (sim/framer.cpp, sim/board.cpp, sim/console.cpp) fed arbitrary line bytes,
// optionally under a fault rule parsed from the input. Checks that every
// complete request gets exactly one answer and that answers are proper
// frames or console replies when no fault spoils them.
//
// Built by the fuzz preset and run for a few seconds by its ctest entry
// fuzz.board; for a longer run (fuzz/README.md):
//   cmake --workflow --preset fuzz
//   build-fuzz/board_fuzz -dict=fuzz/board/board.dict -max_total_time=60
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/frames.h"
#include "sim/board.h"

namespace {

bool isWellFormedAnswer(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return true;
  if (bytes[0] == '<') return bytes.size() >= 9 && bytes[4] == ':' && bytes.back() == '\n';
  return bytes.size() >= 7 && bytes[0] == STX && bytes[1] + 3u == bytes.size() &&
         doChecksum(bytes.data() + 2, bytes[1]) == bytes.back();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DataFlash flash;  // 8 MB: made once, shared by all inputs
  Board board(&flash, nullptr, BoardConfig{});

  // "F<rule>\n..." puts a fault rule in force first.
  bool faulty = false;
  if (size > 0 && data[0] == 'F') {
    size_t end = 1;
    while (end < size && data[end] != '\n') ++end;
    FaultRule rule;
    std::string error;
    if (parseFaultRule(std::string(data + 1, data + end), &rule, &error)) {
      board.addFault(rule);
      faulty = true;
    }
    const size_t skip = end < size ? end + 1 : end;
    data += skip;
    size -= skip;
  }

  // The line delivers the rest in slices whose sizes come from the bytes
  // themselves; a 0xFE byte also stands for a silence on the line.
  std::vector<Transmission> answers;
  size_t at = 0;
  while (at < size) {
    const size_t slice = std::min<size_t>(size - at, 1 + data[at] % 32);
    board.receive(data + at, slice, &answers);
    at += slice;
    if (at < size && data[at - 1] == 0xFE) board.lineQuiet();
    if (board.isGone()) board.restart();
  }
  board.lineQuiet();

  if (answers.size() != board.requestCount()) std::abort();
  if (!faulty) {
    for (const Transmission& answer : answers) {
      if (!isWellFormedAnswer(answer.bytes)) std::abort();
    }
  }
  return 0;
}
