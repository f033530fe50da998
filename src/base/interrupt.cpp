/*
 * Reacts to SIGINT, SIGTERM and SIGHUP with state that normal code leaves in lock-free atomics:
 * the path of one file and a small table of hook pointers. The handler unlinks that path, runs the
 * hooks, then restores the default action and raises the signal again. SignalSafeText lets a
 * handler read a text by switching between two buffers. The set-up of descriptors and output
 * signals at the end shares none of this state.
 */
#include "base/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace {

std::atomic<const char*> gFileInProgress{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free, "read from a signal handler");

constexpr int kMaxHooks = 4;
std::atomic<InterruptHook> gHooks[kMaxHooks];
static_assert(std::atomic<InterruptHook>::is_always_lock_free, "read from a signal handler");

// Only async-signal-safe calls here: unlink, write, sigaction, raise, and
// hooks that keep to the same.
void onInterrupt(int signalNumber) {
  const char* path = gFileInProgress.load();
  if (path != nullptr) unlink(path);
  for (const auto& hook : gHooks) {
    const InterruptHook call = hook.load();
    if (call != nullptr) call(signalNumber);
  }
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  // The default action must be back before the raise. The signal is blocked while its handler
  // runs, so the raised one waits and takes effect when this function returns.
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

SignalSafeText::SignalSafeText(const char* fallback) : fallback_(fallback) {
  std::strcpy(buffers_[0], fallback);
  std::strcpy(buffers_[1], fallback);
}

void SignalSafeText::set(const char* text, size_t length) {
  // One byte is kept for the terminator: 8191 bytes fit, 8192 already give the fallback.
  if (length >= kCapacity) {
    text = fallback_;
    length = std::strlen(fallback_);
  }
  const int next = 1 - active_.load();
  std::memcpy(buffers_[next], text, length);
  buffers_[next][length] = '\0';
  // Switched last: a signal that comes before this store still finds the old text whole.
  active_.store(next);
}

void addInterruptHook(InterruptHook hook) {
  for (auto& slot : gHooks) {
    // Set anew on each pass, as a failed exchange overwrites it with the slot's content. When
    // other hooks hold all the slots, this one is left out.
    InterruptHook empty = nullptr;
    if (slot.load() == hook || slot.compare_exchange_strong(empty, hook)) return;
  }
}

void removeInterruptHook(InterruptHook hook) {
  for (auto& slot : gHooks) {
    InterruptHook expected = hook;
    slot.compare_exchange_strong(expected, nullptr);
  }
}

const char* signalName(int signalNumber) {
  switch (signalNumber) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

void setFileInProgress(const char* path) { gFileInProgress.store(path); }

bool openMissingStandardStreams() {
  bool allOpen = true;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // A failure other than EBADF counts as open.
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
