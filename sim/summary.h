// The few lines boardsim prints when it ends: what the board received.
#pragma once

#include <string>

#include "board_record.h"
#include "board_state.h"

// Lines starting "boardsim: ", each ending in "\n": the requests by kind,
// the firmware packets and image, DataFlash blocks, console commands, reboots,
// line trouble, and the faults injected (the first 20 listed one a line):
//   boardsim: 13 requests (micro-start 1, micro-data 10, jump 1, reboot 1)
//   boardsim: firmware: 9 packets numbered 0-8, 0 missing, 1 repeated; image 1152 bytes, ...
//   boardsim: faults injected: 1
//   boardsim:   micro-data#5:refuse=BUSY on micro-data #5
// `state` gives the packets the loader holds; `record` everything else.
std::string summarizeRun(const BoardRecord& record, const BoardState& state);
