/*
 * Keeps validity as one flag that destruction clears; no system call is made.
 */
#include "io/ioHandle.h"

IoHandle::IoHandle(const IoHandle&) = default;

IoHandle& IoHandle::operator=(const IoHandle&) = default;

IoHandle::~IoHandle() { destroy(); }

void IoHandle::destroy() { isValid_ = false; }

bool IoHandle::isValid() const { return isValid_; }
