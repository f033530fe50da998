// The port handle of the handle-style port interface. The board's port
// adapter keeps one connection per process, so a handle's value is never
// read: it is carried through the calls for their signature's sake.
#pragma once

#include <cstdint>

using HANDLE = int32_t;
