#include "cli/input_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/signed_inputs.h"
#include "device/dataflash.h"
#include "device/micro_update.h"
#include "device/run_control.h"
#include "protocol/requests.h"
#include "script/interpreter.h"
#include "script/script_runner.h"

namespace {

// The DataFlash bytes one source of the run covers.
struct Extent {
  uint32_t from = 0;
  int64_t bytes = 0;
  bool overlaps(const Extent& other) const {
    return from < other.from + other.bytes && other.from < from + bytes;
  }
};

// The source in words, as the run's steps name it.
std::string sourceText(RunMode mode, int index, const ArgGroup& group) {
  char text[kFileNameField + 64];
  if (mode == RUNMODE_DATAFLASH_WRITE) {
    std::snprintf(text, sizeof text, "DataFlash write (%s at 0x%X)", group.fileName,
                  static_cast<unsigned>(group.address));
  } else {
    std::snprintf(text, sizeof text, "DataFlash image %d (%s at 0x%X)", index + 1, group.fileName,
                  static_cast<unsigned>(group.address));
  }
  return text;
}

// Every update and DataFlash write puts the build marker at DataFlash 0
// first; a source written over it afterwards would leave the board without
// its marker while the run reports success. A saved DataFlash written back
// holds the marker itself and may cover it: its bytes there must be the ones
// this run writes. The write sends the file from its start and fills a short
// last block with 0xCC, so a file that ends before the marker does is
// refused too. A FIFO cannot be looked at before the write reads it, unless
// it was read whole for its signature (its copy in memory is the source then).
ResultCode checkMarkerKept(RunMode mode, int index, const ArgGroup& group, std::FILE* source) {
  const uint32_t address = static_cast<uint32_t>(group.address);
  if (address >= kCodeMarkerBytes) return kResultOk;
  const char* marker = codeMarker(isBeta);
  const size_t wanted = kCodeMarkerBytes - address;
  char held[kCodeMarkerBytes] = {};
  const char* why = nullptr;
  if (source == nullptr) {
    why = "a FIFO cannot be read ahead to check its bytes there";
  } else {
    const ssize_t got = pread(fileno(source), held, wanted, 0);
    if (got < 0) {
      why = "the file cannot be read there";
    } else if (static_cast<size_t>(got) < wanted ||
               std::memcmp(held, marker + address, wanted) != 0) {
      why = "the file holds other bytes there";
    }
  }
  if (why == nullptr) return kResultOk;
  std::printf(
      "***ERROR: %s covers 0x%X to 0x%X of the %s marker at DataFlash 0x0 to 0x%X, and %s\r\n",
      sourceText(mode, index, group).c_str(), static_cast<unsigned>(address),
      static_cast<unsigned>(kCodeMarkerBytes - 1), marker,
      static_cast<unsigned>(kCodeMarkerBytes - 1), why);
  return kErrBadParameter;
}

// A source's signature, and the switch of its write to the bytes verified:
// the stream the check opened gives way to one over the bytes read for the
// signature (a FIFO's too), and the extent is that of those bytes. A file
// that changed between its open and that read is refused.
ResultCode checkSignedSource(RunState& state, int index, int64_t* extent) {
  const ArgGroup& group = state.groups[index];
  const ResultCode sign = checkSignedFile(group.fileName, "DFlash file");
  if (sign != kResultOk) return sign;
  const std::vector<uint8_t>* bytes = signedBytes(group.fileName);
  const bool fifo = state.sources[index].get() == nullptr;
  const int64_t verified =
      dataflashWriteExtent(group.length, fifo ? -1 : static_cast<int64_t>(bytes->size()));
  if (verified != *extent) {
    std::printf("***ERROR: DFlash file %s changed while it was read for its signature\r\n",
                group.fileName);
    return kErrGeneric;
  }
  state.sources[index].reset(openSignedBytes(group.fileName));
  if (!state.sources[index]) return errmsg(kErrRead, group.fileName);
  return kResultOk;
}

// The firmware's signature first, so that a file no trusted signer made is
// never parsed; then its load from the bytes verified. A file that could
// not be read whole gets the load's own refusal first.
ResultCode checkSignedFirmware() {
  if (std::strcmp(updateFile, "(null)") == 0 || signedBytes(updateFile) == nullptr) {
    const ResultCode loaded = loadMicro(updateFile, false);
    if (loaded != kResultOk) return loaded;
  }
  const ResultCode sign = checkSignedFile(updateFile, "MICRO file");
  if (sign != kResultOk) return sign;
  const std::vector<uint8_t>* bytes = signedBytes(updateFile);
  return loadMicroFromBytes(bytes->data(), bytes->size(), updateFile, false);
}

// The script's signature, after the checks of the script's name and of -o
// when it could not be read whole (their refusals come first then).
ResultCode checkSignedScript() {
  if (signedBytes(scriptFile) == nullptr) {
    const ResultCode checked = checkScriptInputs(scriptFile);
    if (checked != kResultOk) return checked;
  }
  const ResultCode sign = checkSignedFile(scriptFile, "Script");
  if (sign != kResultOk) return sign;
  return checkScriptInputs(scriptFile);
}

// Whether `mode` sends the board a file: only then are signatures asked.
bool sendsFiles(RunMode mode) {
  return updatesFirmware(mode) || dataflashSourceGroups(mode) > 0 || mode == RUNMODE_SCRIPT;
}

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
    if (signaturesRequired()) {
      const ResultCode sign = checkSignedSource(state, i, &bytes);
      if (sign != kResultOk) return sign;
    }
    const ResultCode marker = checkMarkerKept(state.mode, i, group, state.sources[i].get());
    if (marker != kResultOk) return marker;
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
  const bool signedRun = signaturesRequired() && sendsFiles(state.mode);
  if (signedRun) {
    const ResultCode signers = checkSignerList();
    if (signers != kResultOk) return signers;
  }
  const ResultCode sources = checkSources(state);
  if (sources != kResultOk) return sources;
  if (updatesFirmware(state.mode)) {
    return signedRun ? checkSignedFirmware() : loadMicro(updateFile, false);
  }
  if (state.mode == RUNMODE_DATAFLASH_READ) return checkReadRange(state.groups[0]);
  if (state.mode == RUNMODE_SCRIPT) {
    return signedRun ? checkSignedScript() : checkScriptInputs(scriptFile);
  }
  // The one line of -q is the whole script: one that does not parse is
  // refused here, as a script's refusals are, and the board gets nothing.
  if (state.mode == RUNMODE_COMMAND && (cmd == nullptr || !scriptLineParses(cmd))) {
    std::printf("Failed to parse line(1)\r\n");
    return kErrGeneric;
  }
  return kResultOk;
}
