#include "base/interrupt.h"
#include "cli/driver.h"

int main(int argc, char** argv) {
  // Before anything is opened: the port must never land on a standard
  // stream, and no signal from a stream or a file limit may end a job that
  // has erased the board's firmware.
  if (!openMissingStandardStreams()) return 255;  // as a port that cannot be opened
  ignoreOutputSignals();
  return runBoardctl(argc, argv);
}
