// The run record: with BOARDCTL_RECORD=FILE in the environment, boardctl
// appends to FILE one JSON object per line (JSON Lines) telling what the run
// did, for a production line to file: which files went onto which board,
// over which port, when, with how many resends, and how it ended. It is a
// view of the run's account (base/run_account.h): the console's closing
// lines are another, so the two always agree. Standard output does not
// change; without the variable nothing is written and nothing is hashed.
//
// Every line carries "event", "run" (an identifier of this run: host name,
// process id and start time), "pid" and "time" (UTC, ISO 8601 with
// milliseconds). The events, in order:
//   start     once: tool version, host, port (with the names its claim goes
//             by and the device it leads to), mode, arguments, verify, the
//             station's labels, and every input file with its size and
//             SHA-256 (a DataFlash image's with its address and extent;
//             with BOARDCTL_SIGNERS, of the bytes verified, and its signer);
//   progress  while a step moves data: at most one per 5 percent, and one
//             at 100 when the step succeeded;
//   step      at the end of each step: its name, start and end time,
//             duration, result code and word, units moved, bytes, resends,
//             the SHA-256 of its file's bytes and of the bytes it sent, the
//             firmware file's format, and what the step found (a
//             verification's mismatch); a DataFlash write's image and the
//             blocks the board acknowledged, and what it took up (-R);
//   end       once: exit status, outcome ("ok", "failed", "refused",
//             "interrupted"), the first failing step, the duration, the
//             labels. A run killed by SIGINT, SIGTERM or SIGHUP writes it
//             from the signal handler, with the signal and the step under way
//             (of a DataFlash write, its image and the blocks acknowledged).
// Each line goes out in one write() on a descriptor opened with O_APPEND, so
// the runs of a station can share one file: their lines never mix. A line
// that was cut (a size limit, a full disk) stays a bad line of its own: the
// next line written to the file starts on a new line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/interrupt.h"
#include "report/json_line.h"
#include "report/run_account.h"

class RunRecord : public RunView {
 public:
  RunRecord();
  ~RunRecord() override;
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;

  // Opens the record when BOARDCTL_RECORD names a file (created when
  // missing, never truncated). Returns false, with `why` set, when it names
  // one that cannot be opened for appending; true when it is open or not
  // asked for.
  bool openFromEnvironment(std::string* why);
  // Opens `path` for appending; false with `why` set when it cannot.
  bool open(const std::string& path, std::string* why);
  bool isOn() const { return fd_.load() >= 0; }
  // The path of the record (for messages), empty when off.
  const std::string& path() const { return path_; }
  // This run's identifier ("run" on every line), empty when off.
  const std::string& runId() const { return runId_; }
  // Closes the record; no more lines.
  void close();

  void runStarted(const RunAccount& account) override;
  void stepBegan(const RunAccount& account, const AccountStep& step) override;
  void unitDone(const RunAccount& account, const AccountStep& step) override;
  void writeExtent(const RunAccount& account, const AccountStep& step) override;
  void progressed(const RunAccount& account, const AccountStep& step,
                  const Progress& progress) override;
  void stepEnded(const RunAccount& account, const AccountStep& step) override;
  void runEnded(const RunAccount& account) override;

  // The end line of a run killed by `signalNumber`, for the open record the
  // interrupt handler knows: async-signal-safe.
  static void writeInterruptedEnd(int signalNumber);

 private:
  JsonLine lineFor(const char* event) const;
  void emit(const JsonLine& line);
  void emitProgress(const AccountStep& step, int percent, int64_t done, int64_t total);
  void interruptedEnd(int signalNumber);
  void keepAckedExtent(const AccountStep& step);
  static void fileWriteExtent(const AccountStep& step, JsonLine* line);

  std::atomic<int> fd_{-1};
  std::string path_;
  std::string runId_;
  std::string runIdJson_;  // quoted, for the handler
  long pid_ = 0;
  timespec startMonotonic_{};
  int lastProgress_ = -1;
  SignalSafeText failedStepJson_{"null"};
  SignalSafeText currentStepJson_{"null"};
  SignalSafeText labelsJson_{"null"};
  // The DataFlash write under way (its image, 0 for none) and the blocks the
  // board acknowledged of it, for the interrupt handler.
  std::atomic<int> writingImage_{0};
  std::atomic<int64_t> ackedBlocks_{0};
  static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");
  static_assert(std::atomic<int64_t>::is_always_lock_free, "read from a signal handler");
};

// UTC time as ISO 8601 with milliseconds, "2026-12-17T02:45:01.123Z", of
// `seconds` and `nanoseconds` since the epoch; writes 25 characters and a
// zero into `out`. Async-signal-safe.
void formatUtcTime(int64_t seconds, long nanoseconds, char out[25]);
