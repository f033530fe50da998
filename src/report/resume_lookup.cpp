#include "report/resume_lookup.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "report/record_reader.h"

namespace {

constexpr int64_t kBlockBytes = 132;  // a DataFlash write's block

// One run's lines, as the record has them.
struct RunLines {
  std::string id;
  const RecordValue* start = nullptr;
  const RecordValue* end = nullptr;
  std::vector<const RecordValue*> steps;
  std::vector<const RecordValue*> progress;
};

bool isHardwareDevice(const std::string& text) {
  return !text.empty() && text.compare(0, 4, "pty ") != 0;
}

// What a device text says of the hardware, whatever number the kernel gave
// it this time: "usb 0403:6001 serial A1 if 00" of "device 188:0 usb ...";
// empty for a pseudo-terminal or a bare device number.
std::string hardwareOf(const std::string& text) {
  if (text.compare(0, 7, "device ") != 0) return "";
  const size_t detail = text.find(' ', 7);
  return detail == std::string::npos ? "" : text.substr(detail + 1);
}

// The same port: by its claim, or, for an adapter the kernel named anew
// when it came back (ttyUSB0 as ttyUSB1, behind the same serial/by-id
// name), by the hardware it is.
bool samePort(const RecordValue& start, const ResumeQuery& query) {
  const std::vector<std::string>& claim = query.portClaim;
  const std::string* device = start.textAt("device");
  if (device != nullptr && !hardwareOf(*device).empty() &&
      hardwareOf(*device) == hardwareOf(query.device))
    return true;
  const RecordValue* filed = start.find("port_claim");
  if (filed == nullptr || filed->type != RecordValue::Type::kArray) return false;
  for (const RecordValue& key : filed->items) {
    if (key.type != RecordValue::Type::kText) continue;
    if (std::find(claim.begin(), claim.end(), key.text) != claim.end()) return true;
  }
  return false;
}

// The run's DataFlash images by number (1 to 3): its start line's inputs.
struct FiledImage {
  std::string name;
  std::string sha256;
  int64_t address = -1;
  int64_t length = 0;
  int64_t extent = -1;
};

std::map<int64_t, FiledImage> imagesOf(const RecordValue& start) {
  std::map<int64_t, FiledImage> images;
  const RecordValue* inputs = start.find("inputs");
  if (inputs == nullptr || inputs->type != RecordValue::Type::kArray) return images;
  for (const RecordValue& input : inputs->items) {
    const std::string* role = input.textAt("role");
    if (role == nullptr || role->compare(0, 16, "dataflash image ") != 0) continue;
    const std::string number = role->substr(16);
    if (number.size() != 1 || number[0] < '1' || number[0] > '3') continue;
    FiledImage image;
    if (const std::string* name = input.textAt("name")) image.name = *name;
    if (const std::string* sha = input.textAt("sha256")) image.sha256 = *sha;
    input.integerAt("address", &image.address);
    input.integerAt("length", &image.length);
    input.integerAt("extent", &image.extent);
    images[number[0] - '0'] = image;
  }
  return images;
}

const std::string& outcomeOf(const RunLines& run) {
  static const std::string none;
  const std::string* outcome = run.end != nullptr ? run.end->textAt("outcome") : nullptr;
  return outcome != nullptr ? *outcome : none;
}

std::string hexAddress(int64_t address) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(address));
  return text;
}

// What differs between an image the run asks for and the one filed.
std::string differenceOf(const ResumeImage& asked, const FiledImage& filed) {
  if (filed.sha256 != asked.sha256) return "its SHA-256 differs";
  if (filed.address != asked.address) return "its address differs";
  if (filed.length != asked.length) return "its length differs";
  return "";
}

// The blocks of image `image` the record proves the board acknowledged in
// `run`, whose step for it did not complete; false when a line claims more
// than the image has (a line boardctl did not write).
bool provenBlocks(const RunLines& run, int image, const ResumeImage& asked,
                  const RecordValue* stepLine, ResumeImagePlan* plan) {
  const int64_t blocks = asked.extent / kBlockBytes;
  int64_t acked = -1;
  if (stepLine != nullptr && stepLine->integerAt("acked_blocks", &acked)) {
    plan->proof = "step";
  } else if (int64_t interrupted = 0;
             run.end != nullptr && run.end->integerAt("interrupted_image", &interrupted) &&
             interrupted == image && run.end->integerAt("acked_blocks", &acked)) {
    plan->proof = "end";
  } else {
    // A progress line counts the bytes of the blocks acknowledged, in order.
    acked = 0;
    plan->proof = "none";
    for (const RecordValue* line : run.progress) {
      const std::string* name = line->textAt("name");
      int64_t done = 0;
      if (name == nullptr || *name != asked.stepName || !line->integerAt("done", &done)) continue;
      if (done < 0) return false;
      acked = done / kBlockBytes;
      plan->proof = "progress";
    }
  }
  if (acked < 0 || acked > blocks) return false;
  plan->ackedBlocks = acked;
  return true;
}

// The step line of image `image` in `run`, or null.
const RecordValue* stepOf(const RunLines& run, int image) {
  for (const RecordValue* line : run.steps) {
    int64_t number = 0;
    if (line->integerAt("image", &number) && number == image) return line;
  }
  return nullptr;
}

// The result of the read-back step that followed `write` in `run`: true
// with *passed set when there is one.
bool verificationOf(const RunLines& run, const RecordValue& write, bool* passed) {
  int64_t index = 0;
  const std::string* name = write.textAt("name");
  if (!write.integerAt("step", &index) || name == nullptr) return false;
  const std::string verifyName = "verifying" + name->substr(std::min<size_t>(7, name->size()));
  for (const RecordValue* line : run.steps) {
    int64_t number = 0;
    int64_t result = 0;
    const std::string* other = line->textAt("name");
    if (!line->integerAt("step", &number) || number != index + 1 || other == nullptr ||
        *other != verifyName || !line->integerAt("result", &result))
      continue;
    *passed = result == 0;
    return true;
  }
  return false;
}

ResumePlan refused(const std::string& why) {
  ResumePlan plan;
  plan.why = why;
  return plan;
}

// Every line of `values` (the record's lines that read, kept by the caller)
// grouped by run in the order the runs began; the asking run's own lines
// (`self`) are passed over.
std::vector<RunLines> runsOf(const std::vector<RecordValue>& values, const std::string& self) {
  std::vector<RunLines> runs;
  std::map<std::string, size_t> runIndex;
  for (const RecordValue& value : values) {
    const std::string* id = value.textAt("run");
    const std::string* event = value.textAt("event");
    if (id == nullptr || event == nullptr || *id == self) continue;
    auto found = runIndex.find(*id);
    if (found == runIndex.end()) {
      if (*event != "start") continue;  // a run's lines begin with its start
      found = runIndex.emplace(*id, runs.size()).first;
      runs.emplace_back();
      runs.back().id = *id;
    }
    RunLines& run = runs[found->second];
    if (*event == "start" && run.start == nullptr) {
      run.start = &value;
    } else if (*event == "end") {
      run.end = &value;
    } else if (*event == "step") {
      run.steps.push_back(&value);
    } else if (*event == "progress") {
      run.progress.push_back(&value);
    }
  }
  return runs;
}

// The latest run on this port that touched DataFlash images and did not end
// well: its index in `runs`, or -1.
int latestUnfinished(const std::vector<RunLines>& runs, const ResumeQuery& query) {
  int taken = -1;
  for (size_t i = 0; i < runs.size(); ++i) {
    const RunLines& run = runs[i];
    if (!samePort(*run.start, query) || imagesOf(*run.start).empty()) continue;
    const std::string& outcome = outcomeOf(run);
    if (outcome == "ok" || outcome == "refused") continue;
    taken = static_cast<int>(i);
  }
  return taken;
}

// Why `run` did not write the images the query asks for (its mode, their
// count, an image's SHA-256, address or length), or "".
std::string imagesDiffer(const RunLines& run, const ResumeQuery& query) {
  const std::map<int64_t, FiledImage> filed = imagesOf(*run.start);
  const std::string* mode = run.start->textAt("mode");
  const std::string earlier =
      "the last unfinished DataFlash write on this port (run " + run.id + ")";
  if (mode == nullptr || *mode != query.mode || filed.size() != query.images.size()) {
    return earlier + " was a " + (mode != nullptr ? *mode : "run") + " of " +
           std::to_string(filed.size()) + " image(s), this run is a " + query.mode + " of " +
           std::to_string(query.images.size());
  }
  for (size_t i = 0; i < query.images.size(); ++i) {
    const ResumeImage& asked = query.images[i];
    const auto image = filed.find(static_cast<int64_t>(i + 1));
    const std::string difference =
        image == filed.end() ? "it is not there" : differenceOf(asked, image->second);
    if (difference.empty()) continue;
    const std::string earlierName = image == filed.end() ? std::string("?") : image->second.name;
    return earlier + " wrote " + earlierName + " as image " + std::to_string(i + 1) + "; " +
           asked.fileName + " at " + hexAddress(asked.address) + ": " + difference;
  }
  return "";
}

// Why the board may not be the one `run` wrote to (its adapter and its
// serial label, where either was filed), or "".
std::string boardDiffers(const RunLines& run, const ResumeQuery& query) {
  const std::string* device = run.start->textAt("device");
  if (!sameBoardDevice(device != nullptr ? *device : "", query.device)) {
    return "the port leads to another device than in run " + run.id + " (" +
           (device != nullptr ? *device : std::string("none filed")) + ", now " +
           (query.device.empty() ? std::string("none") : query.device) + ")";
  }
  const RecordValue* labels = run.start->find("labels");
  const std::string* serial = labels != nullptr ? labels->textAt("serial") : nullptr;
  if ((serial != nullptr) != query.hasSerial || (serial != nullptr && *serial != query.serial)) {
    return "the board's serial label differs from run " + run.id + "'s (" +
           (serial != nullptr ? *serial : std::string("none")) + ", now " +
           (query.hasSerial ? query.serial : std::string("none")) + ")";
  }
  return "";
}

// Which later run on this port (after runs[taken]) wrote DataFlash over an
// image the query asks for, or "".
std::string laterWriteOver(const std::vector<RunLines>& runs, size_t taken,
                           const ResumeQuery& query) {
  const RunLines& run = runs[taken];
  for (size_t i = taken + 1; i < runs.size(); ++i) {
    const RunLines& later = runs[i];
    if (!samePort(*later.start, query) || outcomeOf(later) == "refused") continue;
    for (const auto& written : imagesOf(*later.start)) {
      const FiledImage& other = written.second;
      for (const ResumeImage& asked : query.images) {
        const bool overlaps = other.extent < 0 || (other.address < asked.address + asked.extent &&
                                                   asked.address < other.address + other.extent);
        if (!overlaps) continue;
        return "run " + later.id + ", after run " + run.id + ", wrote " + other.name + " at " +
               hexAddress(other.address) + " over " + asked.fileName + "'s range";
      }
    }
  }
  return "";
}

// What to do with each image `run` wrote: complete (and verified) where its
// step succeeded, unless its read-back failed; else taken up where its
// record stands.
ResumePlan planImages(const RunLines& run, const ResumeQuery& query) {
  ResumePlan plan;
  plan.run = run.id;
  const RecordValue* verifyFiled = run.start->find("verify");
  const bool verified = verifyFiled != nullptr &&
                        verifyFiled->type == RecordValue::Type::kBoolean && verifyFiled->boolean;
  bool unfinished = false;
  for (size_t i = 0; i < query.images.size(); ++i) {
    const int image = static_cast<int>(i + 1);
    ResumeImagePlan imagePlan;
    const RecordValue* stepLine = stepOf(run, image);
    int64_t result = -1;
    if (stepLine != nullptr && stepLine->integerAt("result", &result) && result == 0) {
      bool passed = false;
      const bool checked = verified && verificationOf(run, *stepLine, &passed);
      if (checked && !passed) {
        // The board gave other bytes back: nothing of it is proven.
        imagePlan.kind = ResumeImagePlan::Kind::kWhole;
        unfinished = true;
      } else {
        imagePlan.kind = ResumeImagePlan::Kind::kComplete;
        imagePlan.verified = checked;
      }
    } else {
      // Every image the run left unfinished is taken up where its own
      // record stands: a failed step does not stop the later ones.
      imagePlan.kind = ResumeImagePlan::Kind::kResume;
      if (!provenBlocks(run, image, query.images[i], stepLine, &imagePlan)) {
        return refused("run " + run.id + "'s record of image " + std::to_string(image) +
                       " claims more blocks than it has");
      }
      unfinished = true;
    }
    plan.images.push_back(imagePlan);
  }
  if (!unfinished && query.mode == "dataflash-write") {
    return refused("run " + run.id + " wrote " + query.images.front().fileName + " at " +
                   hexAddress(query.images.front().address) + " whole: nothing to resume");
  }
  plan.ok = true;
  return plan;
}

}  // namespace

bool sameBoardDevice(const std::string& filed, const std::string& now) {
  if (!isHardwareDevice(filed) && !isHardwareDevice(now)) return true;
  if (!hardwareOf(filed).empty()) return hardwareOf(filed) == hardwareOf(now);
  return filed == now;
}

ResumePlan findResumePoint(const std::vector<std::string>& lines, const ResumeQuery& query) {
  // The runs point into these values: they stay here until the plan is made.
  std::vector<RecordValue> values;
  values.reserve(lines.size());
  for (const std::string& line : lines) {
    RecordValue value;
    std::string why;
    if (readRecordLine(line, &value, &why)) values.push_back(std::move(value));
  }
  const std::vector<RunLines> runs = runsOf(values, query.self);
  const int taken = latestUnfinished(runs, query);
  if (taken < 0) {
    const ResumeImage& first = query.images.front();
    return refused("the record holds no unfinished DataFlash write on this port, of " +
                   first.fileName + " at " + hexAddress(first.address) + " or any other");
  }
  const RunLines& run = runs[static_cast<size_t>(taken)];
  std::string why = imagesDiffer(run, query);
  if (why.empty()) why = boardDiffers(run, query);
  if (why.empty()) why = laterWriteOver(runs, static_cast<size_t>(taken), query);
  if (!why.empty()) return refused(why);
  return planImages(run, query);
}
