#include "cli/input_check.h"

#include "device/dataflash.h"
#include "device/micro_update.h"
#include "script/script_runner.h"

namespace {

bool updatesFirmware(RunMode mode) {
  return mode == RUNMODE_MICRO_UPDATE || mode == RUNMODE_UPDATE_TWO_IMAGES ||
         mode == RUNMODE_UPDATE_THREE_IMAGES;
}

}  // namespace

ResultCode checkRunInputs(const RunState& state) {
  for (int i = 0; i < dataflashSourceGroups(state.mode); ++i) {
    const ArgGroup& group = state.groups[i];
    const ResultCode checked = checkFlashSource(group.length, group.fileName);
    if (checked != kResultOk) return checked;
  }
  if (updatesFirmware(state.mode)) return loadMicro(updateFile, false);
  if (state.mode == RUNMODE_DATAFLASH_READ) return checkFlashTarget(state.groups[0].fileName);
  if (state.mode == RUNMODE_SCRIPT) return checkScriptInputs(scriptFile);
  return kResultOk;
}
