// The POSIX half of IoDescriptor. The held handle is always an IoHandleLinux;
// its Id() is the file descriptor. Calls interrupted by a signal before they
// moved a byte are restarted here (read, write), so callers never see EINTR
// from a transfer; poll hands EINTR back like any other failure.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

#include "io/ioDescriptor.h"
#include "io/ioHandleLinux.h"

namespace {
// The file descriptor of a valid descriptor's handle; -1 (so that the OS call
// fails with EBADF) if the precondition was broken anyway.
int fdOf(const IoDescriptor& descriptor) {
  if (!descriptor.isValid()) return -1;
  return static_cast<const IoHandleLinux&>(descriptor.handle()).Id();
}

// Runs `transfer` (a read or a write) again while a signal cuts it short
// before it moved a byte.
template <class Transfer>
ssize_t restartingOnSignal(Transfer transfer) {
  ssize_t result;
  do {
    result = transfer();
  } while (result == -1 && errno == EINTR);
  return result;
}
}  // namespace

int IoDescriptor::poll(int timeout) {
  assert(isValid());
  struct pollfd request = {};
  request.fd = fdOf(*this);
  request.events = POLLIN | POLLERR | POLLHUP;
  return ::poll(&request, 1, timeout);
}

ssize_t IoDescriptor::read(void* buffer, size_t nbytes, int /*timeout*/) {
  assert(isValid());
  const int fd = fdOf(*this);
  return restartingOnSignal([&] { return ::read(fd, buffer, nbytes); });
}

ssize_t IoDescriptor::write(const void* buffer, size_t nbytes) {
  assert(isValid());
  const int fd = fdOf(*this);
  return restartingOnSignal([&] { return ::write(fd, buffer, nbytes); });
}

int IoDescriptor::flush() {
  assert(isValid());
  return ::tcflush(fdOf(*this), TCIOFLUSH);
}

void IoDescriptor::close() {
  if (handle_ == nullptr) return;
  if (handle_->isValid()) ::close(static_cast<const IoHandleLinux*>(handle_)->Id());
  delete handle_;
  handle_ = nullptr;
}
