// The account of one run: the steps it took, what each moved and how it
// ended, the first failure, the outcome and the exit status, kept once. The
// driver and the transfers feed it; the console's closing lines and the run
// record are views of it (RunView), so the two can never tell two stories.
//
// The run's result is its first failing step's result; without a failure,
// the last job step's; without any job step, a general failure. The exit
// status is the result's low eight bits: a result of -32000 + k exits with
// k, kResultBadOption with 1 and kResultPortNotOpened with 255.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/report.h"
#include "report/record_labels.h"

class Sha256;

// The usage exit: an option the scanner does not take (status 1).
constexpr ResultCode kResultBadOption = kErrConfused;
// The port cannot be opened, or not again after the reboot (status 255).
constexpr ResultCode kResultPortNotOpened = -1;

// What a step is to the run, for the views: which steps do the job, and what
// the board holds when one of them is cut short.
enum class StepKind {
  kSetup,      // reading the options, checking the inputs: nothing is sent
  kOpen,       // opening the port
  kReboot,     // the reboot into the loader
  kMarker,     // the beta/production marker at DataFlash 0
  kWrite,      // a DataFlash write from a file
  kVerify,     // a read-back of a DataFlash write
  kRead,       // a DataFlash read into a file
  kFirmware,   // the firmware transfer
  kScript,     // a script or one script line
  kJump,       // starting the application
  kCompletion  // the completion notice and the close of the port
};

// True for the steps that do the run's job (their last one's result is the
// run's when nothing failed); the framing around them is not.
bool isJobStep(StepKind kind);

struct Clock {
  timespec wall;       // for the times shown and filed
  timespec monotonic;  // for the durations
  static Clock now();
};

int64_t millisecondsBetween(const timespec& from, const timespec& to);

// Where a transfer stands. `done` of `total` are bytes the step moved of
// those it will move; `shown` is the percent its plain console line shows,
// counted as that line always counted ("label: %03u%%" when `padded`,
// "label: %u%%" otherwise, then `end`).
struct Progress {
  const char* label = "";
  int64_t done = 0;
  int64_t total = 0;
  unsigned shown = 0;
  bool padded = true;
  char end = '\r';
};

// A TLS session a step set up (the open, or a reconnect through the
// reboot): its version, cipher and the SHA-256 of the server's certificate.
struct StepTls {
  std::string version;  // empty: no TLS session was set up
  std::string cipher;
  std::string serverSha256;
};

// How a write step took up what an earlier run left (-R): `run` is that
// run's identifier (empty: the step did not resume); of the blocks it read
// back, `confirmed` held the file's bytes, `rewritten` did not and were
// written again. `completedBy` names the run that wrote (and, with -k,
// verified) the whole image, which this run then did not write again.
struct StepResume {
  std::string run;
  int64_t confirmed = 0;
  int64_t rewritten = 0;
  std::string completedBy;
};

struct AccountStep {
  int index = 0;  // from 1
  std::string name;
  StepKind kind = StepKind::kSetup;
  const char* unit = nullptr;  // "block", "packet" or null
  Clock start{};
  Clock end{};
  bool open = false;  // begun and not yet ended
  ResultCode result = kResultOk;
  int64_t units = 0;
  int64_t bytes = 0;       // in the units acknowledged, fill included
  int64_t dataBytes = 0;   // of those, the step's own data: its file's, the image's
  int64_t dataTotal = -1;  // its own data when it runs to its end; -1: not known
  int64_t resends = 0;
  int64_t progressDone = 0;          // the last Progress reported
  int64_t progressTotal = 0;         // 0 while the step reported none
  std::shared_ptr<Sha256> fileData;  // bytes taken from or given to its file
  std::shared_ptr<Sha256> sentData;  // data bytes sent to the board
  std::string fileDigest;            // given whole, in place of fileData
  std::string fileFormat;            // the format its file was read in ("srec"), or ""
  std::vector<std::pair<const char*, int64_t>> findings;
  StepTls tls;  // the TLS session the step set up, when it set one up
  // A DataFlash write's image (1 to 3, the input "dataflash image N"), 0 for
  // other steps, and the first block it sent: the blocks before were written
  // by an earlier run, which a resumed write continues.
  int image = 0;
  int64_t firstBlock = 0;
  StepResume resume;
  // The blocks from the write's start that the board has acknowledged, in
  // order: those an earlier run had, then this run's.
  int64_t ackedBlocks() const { return firstBlock + units; }
};

// One input file of the run. `size` and `sha256` hold when the file was
// read whole (by the run's own load, as of a firmware file, or by the
// record's hash); `note` says why not otherwise.
struct AccountInput {
  std::string role;  // "firmware", "dataflash image 1", "script", ...
  std::string name;
  int64_t size = -1;
  std::string sha256;
  std::string format;  // a firmware file's: "raw", "hex", "srec", "elf"
  // A DataFlash image's: its address, its length as given (-1: the whole
  // file) and the DataFlash bytes its write covers; extent -1 for others.
  int64_t address = -1;
  int64_t length = 0;
  int64_t extent = -1;
  // With BOARDCTL_SIGNERS: the file's signature was checked over the bytes
  // `sha256` is of; the signer's certificate (subject and SHA-256) when the
  // signature names one, and why it is refused ("" when it is good).
  bool signatureChecked = false;
  std::string signerSubject{};
  std::string signerSha256{};
  std::string signatureProblem{};
};

using RunLabel = RecordLabel;

struct RunStart {
  std::string port;  // as the user named it
  std::string mode;  // "micro-update", "dataflash-write", ...
  std::string job;   // the job in words: "firmware update", ...
  std::vector<std::string> arguments;
  std::vector<AccountInput> inputs;
  std::vector<RunLabel> labels;
  bool verify = false;
  bool resume = false;                 // -R: take up an interrupted write
  std::vector<std::string> portClaim;  // the names the port's claim goes by
  std::string device;                  // the device the port leads to, or ""
};

class RunAccount;

// A view of the account: told of everything as it happens. The default
// of each is to do nothing.
class RunView {
 public:
  virtual ~RunView() = default;
  virtual void runStarted(const RunAccount& /*account*/) {}
  virtual void stepBegan(const RunAccount& /*account*/, const AccountStep& /*step*/) {}
  virtual void unitDone(const RunAccount& /*account*/, const AccountStep& /*step*/) {}
  // A DataFlash write's image or first block is known (RunAccount::writesImage).
  virtual void writeExtent(const RunAccount& /*account*/, const AccountStep& /*step*/) {}
  virtual void progressed(const RunAccount& /*account*/, const AccountStep& /*step*/,
                          const Progress& /*progress*/) {}
  virtual void stepEnded(const RunAccount& /*account*/, const AccountStep& /*step*/) {}
  // The job's steps are over and its result is known (before the framing
  // that ends the run).
  virtual void jobEnded(const RunAccount& /*account*/) {}
  virtual void runEnded(const RunAccount& /*account*/) {}
};

class RunAccount {
 public:
  RunAccount();
  ~RunAccount();
  RunAccount(const RunAccount&) = delete;
  RunAccount& operator=(const RunAccount&) = delete;

  // Views are told in the order they were added; they must outlive the run.
  void addView(RunView* view);

  // The run's start; its time is that of the account's making.
  void start(RunStart start);

  // A step begins; the one before must have ended.
  void beginStep(const std::string& name, StepKind kind, const char* unit = nullptr);
  // A unit of the step was acknowledged; it moved `bytes` bytes, of which
  // `dataBytes` are the step's own data (a file's, the firmware image's),
  // the rest fill that pads the unit; all of them with the first form.
  void unitDone(int64_t bytes) { unitDone(bytes, bytes); }
  void unitDone(int64_t bytes, int64_t dataBytes);
  // The step's own data bytes when it runs to its end (never its fill), for
  // what a cut-short step has done; -1 when they are not known (a FIFO).
  void dataTotal(int64_t bytes) {
    if (AccountStep* step = open()) step->dataTotal = bytes;
  }
  // A unit is sent or asked for again.
  void resend();
  // Data bytes the step took from its file or gave to it.
  void fileData(const uint8_t* bytes, size_t count);
  // Data bytes the step sent to the board (fill included).
  void sentData(const uint8_t* bytes, size_t count);
  // SHA-256 (hex) of the step's file, read whole before the step: stands
  // for fileData's.
  void fileDigest(const std::string& sha256);
  // The format the step's file was read in ("raw", "hex", "srec", "elf").
  void fileFormat(const std::string& format) {
    if (AccountStep* step = open()) step->fileFormat = format;
  }
  // The step writes DataFlash image `image` (1 to 3).
  void writesImage(int image) {
    if (AccountStep* step = open()) {
      step->image = image;
      tell([&](RunView& view) { view.writeExtent(*this, *step); });
    }
  }
  // The write's blocks before `block` are on the board already (an earlier
  // run's, confirmed); it sends from there.
  void startsAtBlock(int64_t block) {
    if (AccountStep* step = open()) {
      step->firstBlock = block;
      tell([&](RunView& view) { view.writeExtent(*this, *step); });
    }
  }
  // What the step took up from an earlier run.
  void resumed(const StepResume& resume) {
    if (AccountStep* step = open()) step->resume = resume;
  }
  // A finding of the step (a verification's mismatch).
  void finding(const char* key, int64_t value);
  // The TLS session the step set up.
  void tlsSession(const StepTls& tls) {
    if (AccountStep* step = open()) step->tls = tls;
  }
  void progress(const Progress& progress);
  // The step ends with `result`, which it returns.
  ResultCode endStep(ResultCode result);
  // beginStep, `body`, endStep with what it returned.
  ResultCode step(const std::string& name, StepKind kind, const char* unit,
                  const std::function<ResultCode()>& body);

  // The job's steps are over: the views say what decided it.
  void endJob();
  // The run is over: the result decides the exit status and the outcome,
  // unless `result` overrides it (the usage exit, a run without arguments).
  void end();
  void endWith(ResultCode result);

  const RunStart& runStart() const { return start_; }
  const Clock& startTime() const { return startTime_; }
  const std::vector<AccountStep>& steps() const { return steps_; }
  // The step under way, or null.
  const AccountStep* currentStep() const;
  // The first step that failed, or null.
  const AccountStep* firstFailure() const;
  // The last job step, or null.
  const AccountStep* lastJobStep() const;
  ResultCode result() const;
  int exitStatus() const { return exitStatusOf(result()); }
  // "ok", "failed", or "refused" when the run failed before the port opened.
  const char* outcome() const;
  bool ended() const { return ended_; }
  const Clock& endTime() const { return endTime_; }

  static int exitStatusOf(ResultCode result) { return result & 0xFF; }
  // The result in words: "OK", "Bad option", "Port not opened", or the
  // category word of the report line.
  static const char* wordOf(ResultCode result);

 private:
  AccountStep* open();
  template <typename Call>
  void tell(Call call) {
    for (RunView* view : views_) call(*view);
  }

  std::vector<RunView*> views_;
  RunStart start_;
  Clock startTime_;
  Clock endTime_{};
  std::vector<AccountStep> steps_;
  bool ended_ = false;
  bool overridden_ = false;
  ResultCode override_ = kResultOk;
};
