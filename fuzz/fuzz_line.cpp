#include "fuzz/fuzz_line.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/utils.h"
#include "link/comport.h"

// The port adapter pauses 10 ms after every write with the system's
// microsecond sleep, which the board's receiver needs on a real line. This
// line is memory and the fuzz process has nothing else to pace, so the
// pause is dropped for the whole process, and the tool's own waits (mySleep)
// are scaled to nothing before the first input.
extern "C" int usleep(useconds_t) { return 0; }

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  setSleepScaleForTests(0);
  return 0;
}

FuzzLine::FuzzLine(std::deque<std::string> replies, bool refuseWrites)
    : replies_(std::move(replies)), refuseWrites_(refuseWrites) {}

ssize_t FuzzLine::read(void* buffer, size_t nbytes, int /*timeout*/) {
  if (nbytes == 0 || replies_.empty()) return 0;
  const std::string& part = replies_.front();
  const size_t count = std::min(nbytes, part.size() - taken_);
  if (count > 0) std::memcpy(buffer, part.data() + taken_, count);
  taken_ += count;
  if (taken_ == part.size()) {
    replies_.pop_front();
    taken_ = 0;
  }
  return static_cast<ssize_t>(count);
}

ssize_t FuzzLine::write(const void* buffer, size_t nbytes) {
  if (refuseWrites_) return -1;
  written_.append(static_cast<const char*>(buffer), nbytes);
  return static_cast<ssize_t>(nbytes);
}

AttachedLine::AttachedLine(FuzzLine* line) { _ioConnection = line; }

AttachedLine::~AttachedLine() { _ioConnection = nullptr; }
