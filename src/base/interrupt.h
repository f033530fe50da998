// Ctrl-C, SIGTERM and a hang-up of the terminal end a run at once: the
// process dies of the signal, as it would without a handler, whatever
// exchange with the board it was waiting on. The kernel releases the port
// (and its locks) with the process. A few things are done first: a file that
// a transfer is filling is removed, so that an interrupted read never leaves
// a file that looks like a whole image; then the hooks run (the person at the
// terminal is told what was cut short, the run record gets its end line).
//
// Nothing more is sent to the board, the completion notice included: the
// signal may come while a frame is half written, and bytes added to a cut
// frame would be taken by the board as the rest of it.
#pragma once

#include <atomic>
#include <cstddef>

// Installs the handlers for SIGINT, SIGTERM and SIGHUP. The boardctl program
// calls it once, before it opens the port.
void installInterruptHandlers();

// Text a signal handler may read while the run renders the next version:
// two buffers, so that the one being read is never the one being written.
// Texts longer than the buffer are kept as `fallback`.
class SignalSafeText {
 public:
  static constexpr size_t kCapacity = 8192;
  explicit SignalSafeText(const char* fallback = "");
  void set(const char* text, size_t length);
  const char* get() const { return buffers_[active_.load()]; }

 private:
  char buffers_[2][kCapacity];
  const char* fallback_;
  std::atomic<int> active_{0};
};

// A function the interrupt handler calls with the signal's number, after the
// file in progress is removed; async-signal-safe. At most four; the run's
// views add theirs when they start.
using InterruptHook = void (*)(int signalNumber);
void addInterruptHook(InterruptHook hook);
void removeInterruptHook(InterruptHook hook);

// "SIGINT", "SIGTERM", "SIGHUP" or "signal". Async-signal-safe.
const char* signalName(int signalNumber);

// Names the file a transfer is filling, or null once it is whole (or kept as
// it is after a failure). `path` must stay valid until the next call.
void setFileInProgress(const char* path);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed
// (standard input for reading, the others for writing), so that the serial
// port, opened later, can never become standard input or output: otherwise
// the pauses would read the board's bytes and progress text would go to the
// board. Call it first thing in main. False when /dev/null cannot be
// opened; the descriptors that were open are left alone either way.
bool openMissingStandardStreams();

// Ignores SIGPIPE and SIGXFSZ, so that a reader of standard output that goes
// away (boardctl ... | head) or a file-size limit (ulimit -f) makes the write
// fail (EPIPE, EFBIG) instead of killing the process in the middle of a job
// with the board: the run goes on and reports a failed file write like a
// full disk. Call it before the port is opened.
void ignoreOutputSignals();
