// The platform-neutral half of IoDescriptor: ownership of the handle and the
// two line-oriented operations. The OS calls are in ioDescriptorLinux.cpp.
#include "io/ioDescriptor.h"

#include <cassert>
#include <cstring>

namespace {
// What handle() answers when no handle is held, so that isValid() can always
// ask a handle. Built before main, marked invalid again at exit.
const IoHandle EMPTY_HANDLE;
}  // namespace

IoDescriptor::IoDescriptor() : handle_(nullptr) {}

IoDescriptor::~IoDescriptor() { IoDescriptor::close(); }

void IoDescriptor::setHandle(const IoHandle* hnd) {
  close();
  handle_ = hnd;
}

const IoHandle& IoDescriptor::handle() const {
  return handle_ != nullptr ? *handle_ : EMPTY_HANDLE;
}

bool IoDescriptor::isValid() const { return handle().isValid(); }

bool IoDescriptor::isOpen() const { return isValid(); }

int IoDescriptor::readLine(char* buffer, int maxLen) {
  assert(buffer != 0);
  char* at = buffer;
  for (;;) {
    if (IoDescriptor::read(at, 1, -1) != 1) return -1;
    if (*at == '\n' || *at == '\r') {
      *at = '\0';
      return static_cast<int>(at - buffer);
    }
    // Past maxLen characters the write position stays put, so the rest of an
    // over-long line lands on the same byte and is dropped.
    if (at - buffer < maxLen) ++at;
  }
}

int IoDescriptor::writeStr(const char* str) {
  assert(str != 0);
  return static_cast<int>(IoDescriptor::write(str, std::strlen(str)));
}
