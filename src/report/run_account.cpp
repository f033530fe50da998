/*
 * Keeps the ordered list of a run's steps and works out the run's result and outcome from it. At
 * most the last step is open; calls that feed a step reach it through open() and do nothing when
 * there is none. Where views are told of a change, the account's state is updated first, so a view
 * reads the new values. The result is computed on each call, so it can still change until the last
 * step has ended or endWith() has fixed it.
 */
#include "report/run_account.h"

#include "report/sha256.h"

// A new StepKind counts as a job step unless it is listed here.
bool isJobStep(StepKind kind) {
  switch (kind) {
    case StepKind::kSetup:
    case StepKind::kOpen:
    case StepKind::kReboot:
    case StepKind::kJump:
    case StepKind::kCompletion:
      return false;
    default:
      return true;
  }
}

Clock Clock::now() {
  Clock clock;
  clock_gettime(CLOCK_REALTIME, &clock.wall);
  clock_gettime(CLOCK_MONOTONIC, &clock.monotonic);
  return clock;
}

// The nanosecond part may be negative and then corrects the seconds: from 1.9 s to 3.1 s gives
// 2000 - 800 = 1200.
int64_t millisecondsBetween(const timespec& from, const timespec& to) {
  return (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * 1000 +
         (to.tv_nsec - from.tv_nsec) / 1000000;
}

RunAccount::RunAccount() : startTime_(Clock::now()) {}

RunAccount::~RunAccount() = default;

void RunAccount::addView(RunView* view) { views_.push_back(view); }

void RunAccount::start(RunStart start) {
  start_ = std::move(start);
  tell([&](RunView& view) { view.runStarted(*this); });
}

// The pointer leads into steps_, so it must not be kept across beginStep(), whose push_back may
// move the steps.
AccountStep* RunAccount::open() {
  return const_cast<AccountStep*>(currentStep());  // the account's own step
}

const AccountStep* RunAccount::currentStep() const {
  return !steps_.empty() && steps_.back().open ? &steps_.back() : nullptr;
}

void RunAccount::beginStep(const std::string& name, StepKind kind, const char* unit) {
  if (open() != nullptr) endStep(kErrGeneric);  // a step left open ends as a failure
  AccountStep step;
  step.index = static_cast<int>(steps_.size()) + 1;
  step.name = name;
  step.kind = kind;
  step.unit = unit;
  step.start = Clock::now();
  step.open = true;
  steps_.push_back(std::move(step));
  tell([&](RunView& view) { view.stepBegan(*this, steps_.back()); });
}

void RunAccount::unitDone(int64_t bytes, int64_t dataBytes) {
  AccountStep* step = open();
  if (step == nullptr) return;
  ++step->units;
  step->bytes += bytes;
  step->dataBytes += dataBytes;
  tell([&](RunView& view) { view.unitDone(*this, *step); });
}

void RunAccount::resend() {
  if (AccountStep* step = open()) ++step->resends;
}

void RunAccount::fileData(const uint8_t* bytes, size_t count) {
  AccountStep* step = open();
  if (step == nullptr) return;
  // Made at the first call, so a null hash means the step reported no file data.
  if (step->fileData == nullptr) step->fileData = std::make_shared<Sha256>();
  step->fileData->update(bytes, count);
}

void RunAccount::sentData(const uint8_t* bytes, size_t count) {
  AccountStep* step = open();
  if (step == nullptr) return;
  if (step->sentData == nullptr) step->sentData = std::make_shared<Sha256>();
  step->sentData->update(bytes, count);
}

void RunAccount::fileDigest(const std::string& sha256) {
  if (AccountStep* step = open()) step->fileDigest = sha256;
}

void RunAccount::finding(const char* key, int64_t value) {
  if (AccountStep* step = open()) step->findings.emplace_back(key, value);
}

void RunAccount::progress(const Progress& progress) {
  AccountStep* step = open();
  if (step == nullptr) return;
  step->progressDone = progress.done;
  step->progressTotal = progress.total;
  tell([&](RunView& view) { view.progressed(*this, *step, progress); });
}

// Without an open step the result is handed back but not recorded, so it has no part in result().
// The step is closed before the views are told: in stepEnded, currentStep() is already null.
ResultCode RunAccount::endStep(ResultCode result) {
  AccountStep* step = open();
  if (step == nullptr) return result;
  step->end = Clock::now();
  step->result = result;
  step->open = false;
  tell([&](RunView& view) { view.stepEnded(*this, *step); });
  return result;
}

ResultCode RunAccount::step(const std::string& name, StepKind kind, const char* unit,
                            const std::function<ResultCode()>& body) {
  beginStep(name, kind, unit);
  // The body must not begin a step itself: that would end this one with kErrGeneric, and the
  // body's result would go to the inner step.
  return endStep(body());
}

void RunAccount::endJob() {
  tell([&](RunView& view) { view.jobEnded(*this); });
}

void RunAccount::end() {
  if (ended_) return;
  // Closed before endTime_ is taken, so that the last step's end is read before the run's.
  if (open() != nullptr) endStep(kErrGeneric);
  endTime_ = Clock::now();
  ended_ = true;
  tell([&](RunView& view) { view.runEnded(*this); });
}

void RunAccount::endWith(ResultCode result) {
  // Set before end(), because views may ask for result() in runEnded.
  overridden_ = true;
  override_ = result;
  end();
}

const AccountStep* RunAccount::firstFailure() const {
  for (const AccountStep& step : steps_) {
    if (!step.open && step.result != kResultOk) return &step;
  }
  return nullptr;
}

const AccountStep* RunAccount::lastJobStep() const {
  for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
    if (isJobStep(step->kind)) return &*step;
  }
  return nullptr;
}

// If a write fails and a later verify succeeds, the write's result stands. A run with only setup
// and open steps that went well still gives kErrGeneric.
ResultCode RunAccount::result() const {
  if (overridden_) return override_;
  if (const AccountStep* failed = firstFailure()) return failed->result;
  const AccountStep* last = lastJobStep();
  return last != nullptr ? last->result : kErrGeneric;
}

const char* RunAccount::outcome() const {
  if (result() == kResultOk) return "ok";
  // A run that tried the port has touched the line: it failed. One that
  // ended before was refused, and the board never heard of it.
  for (const AccountStep& step : steps_) {
    // The step's own result does not matter: a port that could not be opened also counts as
    // "failed".
    if (step.kind == StepKind::kOpen) return "failed";
  }
  return "refused";
}

const char* RunAccount::wordOf(ResultCode result) {
  if (result == kResultOk) return "OK";
  // kResultBadOption is the same value as kErrConfused, so it must be caught before resultWord()
  // is asked.
  if (result == kResultBadOption) return "Bad option";
  if (result == kResultPortNotOpened) return "Port not opened";
  return resultWord(result);
}
