/*
 * Builds the closing report of a run as one string, section by section, without printing it.
 * Counters come from the record, while the firmware line combines them with the packets and the
 * assembled image from the board state. appendLine() gives every line its prefix and line end, so
 * a section supplies just a pattern and its values.
 */
#include "summary.h"

#include <algorithm>
#include <cstdio>

namespace {

// Formats into a fixed buffer: text past 255 characters is cut, while the prefix and the newline
// are added outside it and so survive. The argument types must match the pattern, as in printf.
template <typename... Args>
void appendLine(std::string* text, const char* pattern, Args... args) {
  char line[256];
  std::snprintf(line, sizeof line, pattern, args...);
  *text += "boardsim: ";
  *text += line;
  *text += "\n";
}

// A rule such as "micro-data*:delay=10" hits every packet: list the first few.
constexpr size_t kFaultLinesShown = 20;

// %llu takes unsigned long long, whereas uint64_t may be unsigned long, so 64-bit counters are
// converted before they pass through the variadic call.
unsigned long long ull(uint64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace

std::string summarizeRun(const BoardRecord& record, const BoardState& state) {
  std::string text;

  std::string kinds;
  for (int kind = 0; kind < KIND_COUNT; ++kind) {
    if (record.byKind[kind] == 0) continue;
    if (!kinds.empty()) kinds += ", ";
    kinds += requestKindName(static_cast<RequestKind>(kind));
    kinds += " " + std::to_string(record.byKind[kind]);
  }
  appendLine(&text, "%llu requests%s%s%s", ull(record.requests), kinds.empty() ? "" : " (",
             kinds.c_str(), kinds.empty() ? "" : ")");

  const std::vector<uint8_t> image = assembleImage(state);
  if (state.microPackets.empty()) {
    appendLine(&text, "firmware: no packets; %llu starts, %llu jumps", ull(record.microStarts),
               ull(record.jumps));
  } else {
    const unsigned highest = state.microPackets.rbegin()->first;
    // Packet numbers count from 0, so highest + 1 packets are expected: with 0, 1 and 3 held, 3 +
    // 1 - 3 gives 1 missing. Packets lost after the highest one do not show here.
    const uint64_t missing = highest + 1u - state.microPackets.size();
    appendLine(&text,
               "firmware: %zu packets numbered %u-%u, %llu missing, %llu repeated; image %zu "
               "bytes, crc32 %08X; %llu starts, %llu jumps",
               state.microPackets.size(), state.microPackets.begin()->first, highest, ull(missing),
               ull(record.microPacketRepeats), image.size(), imageCrc32(image),
               ull(record.microStarts), ull(record.jumps));
  }

  std::string range = "nothing written";
  // A lowest address above the highest means no write was recorded; equal addresses still count as
  // a range.
  if (record.lowestWritten <= record.highestWritten) {
    char span[64];
    std::snprintf(span, sizeof span, "0x%08X-0x%08X written", record.lowestWritten,
                  record.highestWritten);
    range = span;
  }
  appendLine(&text,
             "DataFlash: %llu blocks written (%llu bytes), %llu blocks read (%llu bytes), %llu "
             "buffer writes, %llu pages programmed; %s",
             ull(record.dfWrites), ull(record.dfWriteBytes), ull(record.dfReads),
             ull(record.dfReadBytes), ull(record.bufferWrites), ull(record.pagePrograms),
             range.c_str());

  appendLine(&text, "console: %zu commands (%llu FPGA writes, %llu I2C writes)",
             record.consoleLines.size(), ull(record.byKind[KIND_FPGA]),
             ull(record.byKind[KIND_I2C]));
  appendLine(&text, "run control: %llu reboots, %llu update-complete notices", ull(record.reboots),
             ull(record.completes));
  appendLine(&text,
             "line: %llu bad checksums, %llu bad parameters, %llu bytes skipped, %llu unfinished "
             "requests dropped, %llu bytes ignored while away",
             ull(record.checksumErrors), ull(record.badParameters), ull(record.garbageBytes),
             ull(record.droppedPartials), ull(record.ignoredWhileAway));
  appendLine(&text, "faults injected: %zu", record.faultsInjected.size());
  const size_t shown = std::min(record.faultsInjected.size(), kFaultLinesShown);
  // The fault text goes in as an argument, not as the pattern, so a percent sign in it prints as
  // it is.
  for (size_t i = 0; i < shown; ++i) appendLine(&text, "  %s", record.faultsInjected[i].c_str());
  if (shown < record.faultsInjected.size()) {
    appendLine(&text, "  ... and %zu more", record.faultsInjected.size() - shown);
  }
  return text;
}
