// Where an interrupted DataFlash write can be taken up (-R): read from the
// run record's lines (base/run_record.h) before the port is opened. Nothing
// is guessed: the earlier run must be on the same port (by its claim, not by
// how it was spelt), on the same board (its device and its "serial" label,
// where either was filed), with the same images (SHA-256, address, length),
// and no later run on that port may have written DataFlash over them. What
// the board acknowledged is taken from the last thing the record proves:
// the step line, else the end line the signal handler wrote, else the last
// progress line of the step, else nothing (block 0); never more.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One DataFlash image of the run that asks.
struct ResumeImage {
  std::string stepName;  // its write step's name, as the run names it
  std::string fileName;
  std::string sha256;  // of the whole file
  int64_t address = 0;
  int64_t length = 0;  // as given, -1 for the whole file
  int64_t extent = 0;  // DataFlash bytes its write covers
};

struct ResumeQuery {
  std::string mode;                    // "dataflash-write", "update-two-images", ...
  std::vector<std::string> portClaim;  // the names this run's port's claim goes by
  std::string device;                  // the device the port leads to now, or ""
  bool hasSerial = false;              // the station's "serial" label, when given
  std::string serial;
  std::vector<ResumeImage> images;
  std::string self;  // the asking run's own identifier: its lines are passed over
};

// What to do with one image.
struct ResumeImagePlan {
  enum class Kind {
    kWhole,     // write it whole: the earlier run never started it
    kResume,    // take it up after `ackedBlocks` blocks
    kComplete,  // the earlier run wrote it whole (and verified it when `verified`)
  };
  Kind kind = Kind::kWhole;
  int64_t ackedBlocks = 0;
  bool verified = false;
  const char* proof = "";  // which line proved ackedBlocks: "step", "end", "progress", "none"
};

struct ResumePlan {
  bool ok = false;
  std::string why;  // a refusal: one sentence without the full stop
  std::string run;  // the run taken up
  std::vector<ResumeImagePlan> images;
};

// Looks through `lines` (the record's lines, in the order of the file; lines
// that do not read are passed over) for the latest run on the query's port
// that left a DataFlash write unfinished, and plans its taking-up, or says
// why it cannot be.
ResumePlan findResumePoint(const std::vector<std::string>& lines, const ResumeQuery& query);

// Whether two filed device texts (IoDeviceIdentity::text()) may be the same
// board's adapter: a pseudo-terminal's text names its session, new with
// every start of its owner, so only devices that name hardware are compared:
// a USB adapter by its serial number or its place on the bus, whatever
// number the kernel gave it, else the device number; one filed where the
// other is not differs. Two runs whose devices are the same hardware are on
// the same port even when their claims differ (ttyUSB0 come back as ttyUSB1).
bool sameBoardDevice(const std::string& filed, const std::string& now);
