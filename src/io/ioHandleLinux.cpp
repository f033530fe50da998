/*
 * Wraps a descriptor number and settles validity at construction: -1 is invalid, 0 valid.
 */
#include "io/ioHandleLinux.h"

const IoHandleLinux* IoHandleLinux::create(int hnd) { return new IoHandleLinux(hnd); }

IoHandleLinux::IoHandleLinux(int hnd) : id_(hnd) { isValid_ = (id_ != -1); }

IoHandleLinux::~IoHandleLinux() { isValid_ = false; }

int IoHandleLinux::Id() const { return id_; }
