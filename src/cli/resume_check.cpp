#include "cli/resume_check.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "cli/signed_inputs.h"
#include "device/dataflash.h"
#include "link/comport.h"
#include "report/sha256.h"

namespace {

constexpr size_t kLongestRecordLine = 1 << 20;  // longer ones are no line of ours

ResultCode refuse(ResultCode code, const std::string& why) {
  std::printf("***ERROR: Cannot resume (-R): %s\r\n", why.c_str());
  return code;
}

// The record's lines; false when the file cannot be read.
bool readRecord(const char* path, std::vector<std::string>* lines) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() <= kLongestRecordLine) lines->push_back(line);
  }
  return !in.bad();
}

std::string hexAddress(int64_t address) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(address));
  return text;
}

// The record -R reads: BOARDCTL_RESUME_RECORD's, else BOARDCTL_RECORD's.
// The module's runs file their own record on a pipe and name the file of
// the earlier runs apart. Null, with the refusal printed, when neither
// names a file that can be read back.
const char* resumeRecordPath() {
  const char* path = std::getenv("BOARDCTL_RESUME_RECORD");
  if (path == nullptr || *path == '\0') path = std::getenv("BOARDCTL_RECORD");
  if (path == nullptr || *path == '\0') {
    refuse(kErrBadParameter,
           "BOARDCTL_RECORD is not set: it must name the record of the interrupted run");
    return nullptr;
  }
  struct stat status;
  if (stat(path, &status) == 0 && !S_ISREG(status.st_mode)) {
    // A pipe would give its bytes to us instead of its reader, or wait.
    refuse(kErrBadParameter, std::string(path) +
                                 " is no regular file: the interrupted run's record cannot "
                                 "be read back from it (BOARDCTL_RESUME_RECORD names one)");
    return nullptr;
  }
  return path;
}

// What the record's earlier run must have written of DataFlash image
// `index`: its step, its bytes' hash and where they go.
ResultCode describeImage(const RunState& state, int index, ResumeImage* image) {
  const ArgGroup& group = state.groups[index];
  // A FIFO gives its bytes once: what the earlier run took of it is gone.
  if (state.sources[index].get() == nullptr) {
    return refuse(kErrBadParameter,
                  std::string(group.fileName) + " is a FIFO: a write from it cannot be taken up");
  }
  FileDigest digest = digestFile(group.fileName);
  // A signed image is sent from the bytes read and verified: the earlier
  // run is matched by those, not by a second read of the file (a FIFO
  // stays refused, signed or not).
  AccountInput verified;
  verified.name = group.fileName;
  describeSignedInput(&verified);
  if (digest.regular && !verified.sha256.empty()) {
    digest = {true, verified.size, verified.sha256, ""};
  }
  if (!digest.regular) return refuse(kErrRead, std::string(group.fileName) + ": " + digest.problem);
  image->stepName = imageStepName(state, index);
  image->fileName = group.fileName;
  image->sha256 = digest.sha256;
  image->address = static_cast<uint32_t>(group.address);
  image->length = group.length;
  image->extent = dataflashWriteExtent(group.length, digest.size);
  return kResultOk;
}

// This run as the record's earlier run must match it: the mode, the port
// and device by what they are, the board's serial label, every image.
ResultCode describeRun(const RunState& state, const std::vector<RecordLabel>& labels,
                       const std::string& selfRun, ResumeQuery* query) {
  query->mode = runModeName(state.mode);
  query->self = selfRun;
  std::string why;
  if (!comPortClaimKeys(gComPortName, &query->portClaim, &why)) {
    return refuse(kErrBadParameter, std::string("port ") + gComPortName + ": " + why);
  }
  query->device = comPortDeviceText(gComPortName);
  for (const RecordLabel& label : labels) {
    if (label.key != "serial") continue;
    query->hasSerial = true;
    query->serial = label.value;
  }
  for (int i = 0; i < dataflashSourceGroups(state.mode); ++i) {
    ResumeImage image;
    const ResultCode described = describeImage(state, i, &image);
    if (described != kResultOk) return described;
    query->images.push_back(image);
  }
  return kResultOk;
}

}  // namespace

std::string imageStepName(const RunState& state, int index) {
  const ArgGroup& group = state.groups[index];
  const std::string where =
      std::string(group.fileName) + " at " + hexAddress(static_cast<uint32_t>(group.address));
  if (state.mode == RUNMODE_DATAFLASH_WRITE) return "writing DataFlash (" + where + ")";
  return "writing DataFlash image " + std::to_string(index + 1) + " (" + where + ")";
}

ResultCode checkResume(RunState& state, const std::vector<RecordLabel>& labels,
                       const std::string& selfRun) {
  if (!state.resume) return kResultOk;
  if (dataflashSourceGroups(state.mode) == 0) {
    return refuse(kErrBadParameter,
                  "it takes up a DataFlash write, and goes with -w, -uA or -uN only");
  }
  const char* path = resumeRecordPath();
  if (path == nullptr) return kErrBadParameter;
  ResumeQuery query;
  const ResultCode described = describeRun(state, labels, selfRun, &query);
  if (described != kResultOk) return described;
  std::vector<std::string> lines;
  if (!readRecord(path, &lines)) {
    std::printf("***ERROR: Couldn't read the run record %s\r\n", path);
    return kErrOpen;
  }
  state.resumePlan = findResumePoint(lines, query);
  if (!state.resumePlan.ok) return refuse(kErrGeneric, state.resumePlan.why);
  return kResultOk;
}
