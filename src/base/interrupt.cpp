#include "base/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <initializer_list>

#include "base/run_record.h"

namespace {

std::atomic<const char*> gFileInProgress{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free, "read from a signal handler");

// Only async-signal-safe calls here: unlink, write, sigaction, raise.
void onInterrupt(int signalNumber) {
  const char* path = gFileInProgress.load();
  if (path != nullptr) unlink(path);
  recordInterruptedEnd(signalNumber);
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signalNumber, &fallback, nullptr);
  raise(signalNumber);  // dies of the signal: the shell sees 128 + its number
}

}  // namespace

void installInterruptHandlers() {
  struct sigaction action = {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  // The other two stay blocked while one is handled, so the file goes once.
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, signalNumber);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaction(signalNumber, &action, nullptr);
}

void setFileInProgress(const char* path) { gFileInProgress.store(path); }

bool openMissingStandardStreams() {
  bool allOpen = true;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is taken, and the lower ones are open by
    // now, so /dev/null lands on `fd` itself.
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened == -1) {
      allOpen = false;
    } else if (opened != fd) {
      close(opened);
      allOpen = false;
    }
  }
  return allOpen;
}

void ignoreOutputSignals() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
}
