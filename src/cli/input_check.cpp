#include "cli/input_check.h"

#include <cstdio>

#include "device/dataflash.h"
#include "device/micro_update.h"
#include "protocol/requests.h"
#include "script/interpreter.h"
#include "script/script_runner.h"

namespace {

bool updatesFirmware(RunMode mode) {
  return mode == RUNMODE_MICRO_UPDATE || mode == RUNMODE_UPDATE_TWO_IMAGES ||
         mode == RUNMODE_UPDATE_THREE_IMAGES;
}

// The DataFlash bytes one source of the run covers.
struct Extent {
  uint32_t from = 0;
  int64_t bytes = 0;
  bool overlaps(const Extent& other) const {
    return from < other.from + other.bytes && other.from < from + bytes;
  }
};

ResultCode checkSources(RunState& state) {
  Extent extents[3];
  for (int i = 0; i < dataflashSourceGroups(state.mode); ++i) {
    const ArgGroup& group = state.groups[i];
    const uint32_t address = static_cast<uint32_t>(group.address);
    std::FILE* file = nullptr;
    int64_t bytes = 0;
    const ResultCode checked =
        openFlashSource(address, group.length, group.fileName, &file, &bytes);
    if (checked != kResultOk) return checked;
    state.sources[i].reset(file);
    extents[i] = {address, bytes};
    // A later image written over an earlier one of the same run would leave
    // the first one broken while the run reports success.
    for (int j = 0; j < i; ++j) {
      if (!extents[i].overlaps(extents[j])) continue;
      std::printf("***ERROR: DataFlash image %d (%s at 0x%X) and image %d (%s at 0x%X) overlap\r\n",
                  j + 1, state.groups[j].fileName, static_cast<unsigned>(extents[j].from), i + 1,
                  group.fileName, static_cast<unsigned>(extents[i].from));
      return kErrBadParameter;
    }
  }
  return kResultOk;
}

ResultCode checkReadRange(const ArgGroup& group) {
  if (group.length == 0) {
    std::printf("***ERROR: DataFlash read length 0 for %s: nothing to read\r\n", group.fileName);
    return kErrGeneric;
  }
  const int64_t end = static_cast<int64_t>(group.address) + group.length;
  if (group.length < 0 || end > kDataFlashBytes) {
    std::printf("***ERROR: Reading %d bytes at 0x%X: %s\r\n", static_cast<int>(group.length),
                static_cast<unsigned>(group.address),
                group.length < 0 ? "a read length must be positive"
                                 : "past the end of DataFlash (8650752 bytes)");
    return kErrBadParameter;
  }
  return checkFlashTarget(group.fileName);
}

}  // namespace

ResultCode checkRunInputs(RunState& state) {
  if (state.refused != kResultOk) {
    std::printf("%s", state.refusalLine.c_str());
    return state.refused;
  }
  if (state.mode == RUNMODE_NONE) {
    std::printf("***ERROR: No run mode given (-u, -w, -r, -f or -q): nothing to do\r\n");
    return kErrNotSupported;
  }
  const ResultCode sources = checkSources(state);
  if (sources != kResultOk) return sources;
  if (updatesFirmware(state.mode)) return loadMicro(updateFile, false);
  if (state.mode == RUNMODE_DATAFLASH_READ) return checkReadRange(state.groups[0]);
  if (state.mode == RUNMODE_SCRIPT) return checkScriptInputs(scriptFile);
  // The one line of -q is the whole script: one that does not parse is
  // refused here, as a script's refusals are, and the board gets nothing.
  if (state.mode == RUNMODE_COMMAND && (cmd == nullptr || !scriptLineParses(cmd))) {
    std::printf("Failed to parse line(1)\r\n");
    return kErrGeneric;
  }
  return kResultOk;
}
