// The POSIX handle: a file descriptor number. -1 means none; any other value,
// negative ones included, counts as valid. The handle never closes its file
// descriptor: IoDescriptor::close does.
#pragma once

#include "io/ioHandle.h"

class IoHandleLinux : public IoHandle {
 public:
  // The only way to make one: a new heap handle for `hnd`, owned by the
  // caller (normally handed straight to IoDescriptor::setHandle). Valid
  // exactly when hnd != -1. Never returns null.
  static const IoHandleLinux* create(int hnd);

  // Marks the handle invalid; the file descriptor stays open.
  ~IoHandleLinux() override;

  // The file descriptor number (-1 for none).
  int Id() const;

 protected:
  const int id_;

 private:
  explicit IoHandleLinux(int hnd);
  IoHandleLinux() = delete;
  IoHandleLinux(const IoHandleLinux&) = delete;
  IoHandleLinux& operator=(const IoHandleLinux&) = delete;
};
