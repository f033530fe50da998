/*
 * Reports a run on standard output as its events arrive, from stepBegan to runEnded. On a terminal
 * one progress line is redrawn in place; gProgressOpen records that it stands unfinished, and the
 * stream filter, the interrupt hook and stepEnded use it to end that line before other text.
 * Meanwhile gInterruptNote is kept ready with the state of the board, so that the hook has only to
 * write it out. When output is not a terminal, progress is printed plainly, with neither note nor
 * verdict.
 */
#include "report/console_view.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/interrupt.h"

namespace {

constexpr int64_t kLongTransferMs = 10000;  // a transfer this long shows its times
constexpr int64_t kEstimateAfterMs = 1000;  // the rate of the first second is a guess

// An open progress line on the terminal: the next other text starts on a
// line of its own. Read by the signal handler too.
std::atomic<bool> gProgressOpen{false};
bool gRenderingProgress = false;  // the filter lets the progress line itself through
static_assert(std::atomic<bool>::is_always_lock_free, "read from a signal handler");

SignalSafeText gInterruptNote;  // "while <step>: <what the board holds>"

// Uses write alone, so that the interrupt hook can call it from a signal handler, where stdio is
// not allowed. A partial write continues where it stopped; a result of 0 counts as failure, which
// keeps the loop from spinning.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// The filtered streams keep pointers to these two as their cookies, so they must live as long as
// the streams do.
int gOutFd = STDOUT_FILENO;
int gErrFd = STDERR_FILENO;

ssize_t filteredWrite(void* cookie, const char* data, size_t size) {
  const int fd = *static_cast<const int*>(cookie);
  // The order of the tests matters: exchange clears the flag, so it must not run for an empty
  // write or for the progress line itself. Text that begins with a newline ends the open line
  // unaided. The added newline goes to standard output even when the text is for standard error,
  // because the progress line stands there.
  if (size > 0 && !gRenderingProgress && gProgressOpen.exchange(false) && data[0] != '\n') {
    writeAll(STDOUT_FILENO, "\n", 1);
  }
  return writeAll(fd, data, size) ? static_cast<ssize_t>(size) : -1;
}

std::FILE* filtered(int* fd) {
  cookie_io_functions_t functions = {};
  functions.write = filteredWrite;
  std::FILE* stream = fopencookie(fd, "w", functions);
  if (stream != nullptr) setvbuf(stream, nullptr, _IOLBF, 4096);
  return stream;
}

void writeInterruptNote(int signalNumber) {
  if (gProgressOpen.exchange(false)) writeAll(STDOUT_FILENO, "\n", 1);
  const char* name = signalName(signalNumber);
  writeAll(STDOUT_FILENO, "*** ", 4);
  writeAll(STDOUT_FILENO, name, std::strlen(name));
  const char* note = gInterruptNote.get();
  writeAll(STDOUT_FILENO, ": interrupted ", 14);
  writeAll(STDOUT_FILENO, note, std::strlen(note));
  writeAll(STDOUT_FILENO, "\n", 1);
}

int64_t elapsedMs(const AccountStep& step) {
  return millisecondsBetween(step.start.monotonic, Clock::now().monotonic);
}

std::string format(const char* pattern, long long a, long long b) {
  // The firmware pattern in boardAfter has 143 fixed characters, so its two numbers may have 16
  // digits together before snprintf cuts the text.
  char text[160];
  std::snprintf(text, sizeof text, pattern, a, b);
  return text;
}

}  // namespace

ConsoleView::ConsoleView(bool terminal) : terminal_(terminal) {
  if (!terminal_) return;
  // The note is filled before the hook is installed, so that an interrupt right afterwards finds
  // text to print.
  renderInterruptNote(nullptr);
  addInterruptHook(writeInterruptNote);
}

ConsoleView::~ConsoleView() {
  if (terminal_) removeInterruptHook(writeInterruptNote);
}

bool ConsoleView::standardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

void ConsoleView::filterTerminalStreams() {
  static bool done = false;
  if (done || !standardOutputIsTerminal()) return;
  done = true;
  // What the old streams still buffer must go out before they are replaced, or it would appear
  // after newer text.
  std::fflush(stdout);
  std::fflush(stderr);
  if (std::FILE* out = filtered(&gOutFd)) stdout = out;
  if (isatty(STDERR_FILENO) == 1) {
    if (std::FILE* err = filtered(&gErrFd)) {
      setvbuf(err, nullptr, _IONBF, 0);
      stderr = err;
    }
  }
}

std::string ConsoleView::duration(int64_t milliseconds) {
  if (milliseconds < 0) milliseconds = 0;
  char text[32];
  // Below a minute 12,340 ms reads "12.3 s"; from there on seconds are cut, not rounded, so
  // 125,900 ms reads "2:05". Minutes do not turn into hours: a full hour reads "60:00".
  if (milliseconds < 60000) {
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(milliseconds) / 1000.0);
  } else {
    const int64_t seconds = milliseconds / 1000;
    std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64, seconds / 60, seconds % 60);
  }
  return text;
}

std::string ConsoleView::boardAfter(const AccountStep& step) {
  // The file's or the image's own bytes: the fill that pads the last block
  // or packet was never theirs.
  const long long done = step.dataBytes;
  const long long total = step.dataTotal;
  switch (step.kind) {
    case StepKind::kSetup:
    case StepKind::kOpen:
      return "nothing was sent to the board";
    case StepKind::kReboot:
      return "the board was asked to restart into its loader";
    case StepKind::kMarker:
      return "the marker at DataFlash 0 may be the old one, the new one or cut";
    case StepKind::kWrite:
      // A write with no length known yet has no total to name.
      return (total < 0 ? format("%lld", done, 0) : format("%lld of %lld", done, total)) +
             " bytes of it are written, the block under way may be cut, the rest of the range "
             "holds what it held";
    case StepKind::kVerify:
      return "DataFlash holds what was written; the read-back did not finish";
    case StepKind::kRead:
      return "the board is unchanged; the unfinished file was removed";
    case StepKind::kFirmware:
      return format(
          "the loader erased the application and holds %lld of %lld bytes of the "
          "new firmware: the board has no application it can start until an update "
          "completes",
          done, total);
    case StepKind::kScript:
      return "the lines before the one under way were carried out, the rest were not";
    case StepKind::kJump:
      return "the board was told to start its application";
    case StepKind::kCompletion:
      return "the job was done; the completion notice may not have reached the board";
  }
  return "";
}

void ConsoleView::renderInterruptNote(const AccountStep* step) {
  std::string note;
  if (step == nullptr) {
    note = "between steps; the completion notice was not sent";
  } else {
    note = "while " + step->name + ": " + boardAfter(*step);
    // In the completion step the notice itself is under way, and boardAfter already says that it
    // may not have arrived.
    if (step->kind != StepKind::kCompletion) note += "; the completion notice was not sent";
  }
  gInterruptNote.set(note.c_str(), note.size());
}

void ConsoleView::stepBegan(const RunAccount& /*account*/, const AccountStep& step) {
  // -1 means that no bytes have been timed yet; a starting point left from an earlier step would
  // spoil the estimate.
  rateFromMs_ = -1;
  if (terminal_) renderInterruptNote(&step);
}

void ConsoleView::unitDone(const RunAccount& /*account*/, const AccountStep& step) {
  // Only the notes of these two kinds name the bytes done, so only they go stale as units finish.
  if (terminal_ && (step.kind == StepKind::kWrite || step.kind == StepKind::kFirmware)) {
    renderInterruptNote(&step);
  }
}

void ConsoleView::renderTerminalProgress(const AccountStep& step, const Progress& progress,
                                         bool final) {
  const int64_t elapsed = elapsedMs(step);
  int percent = progress.total > 0 ? static_cast<int>(progress.done * 100 / progress.total) : 0;
  std::string times;
  if (final) {
    percent = 100;
    if (elapsed >= kLongTransferMs) times = "  in " + duration(elapsed);
  } else if (progress.done > 0 && progress.total > 0) {
    // The rate counts from the first bytes moved: a wait before them (the
    // loader's erase) says nothing about the rest.
    if (rateFromMs_ < 0) {
      rateFromMs_ = elapsed;
      rateFromBytes_ = progress.done;
    }
    const int64_t measuredMs = elapsed - rateFromMs_;
    const int64_t measuredBytes = progress.done - rateFromBytes_;
    if (measuredMs >= kEstimateAfterMs && measuredBytes > 0) {
      // With 1,000 of 11,000 bytes first seen at 3,000 ms and 3,000 at 5,000 ms, 2,000 bytes took
      // 2,000 ms, so the other 8,000 need about 8,000 ms. The expected whole of 13,000 ms passes
      // kLongTransferMs, and the line shows "5.0 s gone, about 8.0 s left".
      const int64_t left = measuredMs * (progress.total - progress.done) / measuredBytes;
      if (elapsed + left >= kLongTransferMs) {
        times = "  " + duration(elapsed) + " gone, about " + duration(left) + " left";
      }
    }
  }
  // The flag must stay up until fflush returns, since buffered text may reach filteredWrite only
  // then; with the flag down the filter would break the very line being redrawn.
  gRenderingProgress = true;
  // The carriage return goes back to the start of the line, and the escape sequence clears what a
  // longer earlier text left behind.
  std::printf("\r%s: %3d%%%s\x1b[K%s", progress.label, percent, times.c_str(), final ? "\n" : "");
  std::fflush(stdout);
  gRenderingProgress = false;
  gProgressOpen.store(!final);
  // Only the pointer is kept, so the label's text must stay valid until stepEnded has used it.
  progressLabel_ = final ? nullptr : progress.label;
  if (final) rateFromMs_ = -1;
}

void ConsoleView::progressed(const RunAccount& /*account*/, const AccountStep& step,
                             const Progress& progress) {
  if (terminal_) {
    renderTerminalProgress(step, progress, progress.end == '\n');
    return;
  }
  std::printf(progress.padded ? "%s: %03u%%%c" : "%s: %u%%%c", progress.label, progress.shown,
              progress.end);
  std::fflush(stdout);
}

void ConsoleView::stepEnded(const RunAccount& /*account*/, const AccountStep& step) {
  if (!terminal_) return;
  // A line that other text has already ended is not drawn again. One still open is completed at
  // 100% after a success; after a failure it keeps its last percentage and merely gets its
  // newline.
  if (progressLabel_ != nullptr && gProgressOpen.load()) {
    if (step.result == kResultOk) {
      Progress whole;
      whole.label = progressLabel_;
      whole.done = whole.total = step.progressDone;
      renderTerminalProgress(step, whole, true);
    } else {
      gProgressOpen.store(false);
      std::fputs("\n", stdout);
    }
  }
  progressLabel_ = nullptr;
  renderInterruptNote(nullptr);
}

void ConsoleView::jobEnded(const RunAccount& account) {
  const AccountStep* failed = account.firstFailure();
  // The last job step's own lines already tell about its failure.
  if (failed != nullptr && isJobStep(failed->kind) && failed != account.lastJobStep()) {
    std::printf("***ERROR: First failed step: %s\n", failed->name.c_str());
  }
  errmsg(account.result(), nullptr);
}

std::string ConsoleView::verdict(const RunAccount& account) {
  const RunStart& start = account.runStart();
  const ResultCode result = account.result();
  const std::string took =
      duration(millisecondsBetween(account.startTime().monotonic, account.endTime().monotonic));
  const std::string job = start.job.empty() ? "the command line" : start.job;
  char status[64];
  std::snprintf(status, sizeof status, "%s, exit status %d", RunAccount::wordOf(result),
                account.exitStatus());
  // Success is settled first, then a refusal, whose text states that nothing was sent; what
  // remains is a failure, which names the first failed step if the account has one.
  if (result == kResultOk) return "Finished: " + job + " on " + start.port + " in " + took + ": OK";
  if (std::strcmp(account.outcome(), "refused") == 0) {
    return "Refused: " + job + " for " + start.port + ": " + status +
           "; nothing was sent to the board";
  }
  std::string line = "Failed: " + job + " on " + start.port + " after " + took + ": " + status;
  if (const AccountStep* failed = account.firstFailure()) {
    line += "; first failed step: " + failed->name;
  }
  return line;
}

void ConsoleView::runEnded(const RunAccount& account) {
  if (!terminal_) return;
  std::printf("%s\n", verdict(account).c_str());
  std::fflush(stdout);
}
