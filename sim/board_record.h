// What the simulated board saw and did, for tests and the run summary: the
// requests it received, by kind and byte for byte, counters of its work and
// of trouble on the line, and the faults it committed. What the board holds
// (packets, registers) is in board_state.h; the DataFlash in dataflash.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "request_kind.h"

struct BoardRecord {
  uint64_t requests = 0;  // complete frames (good or bad checksum) and console lines
  std::array<uint64_t, KIND_COUNT> byKind{};  // well-formed requests of each kind
  // Every complete binary request as it arrived, in order: bad checksums,
  // refusals and requests a fault spoiled included.
  std::vector<std::vector<uint8_t>> frames;

  // The line.
  uint64_t checksumErrors = 0;    // frames refused with STATUS_CHECKSUM
  uint64_t badParameters = 0;     // frames refused with STATUS_BAD_PARAMETERS
  uint64_t garbageBytes = 0;      // bytes skipped while looking for a request
  uint64_t droppedPartials = 0;   // unfinished requests dropped after a silence
  uint64_t ignoredWhileAway = 0;  // bytes that arrived while the board was away

  // Firmware loader.
  uint64_t microStarts = 0;
  uint64_t microPacketRepeats = 0;  // packets stored again with a number already held
  // The number of every firmware packet request that arrived whole with its
  // right length, in order: refused, repeated and out-of-range ones included.
  std::vector<uint16_t> microPacketOrder;
  uint64_t jumps = 0;
  uint64_t completes = 0;
  uint64_t reboots = 0;

  // DataFlash.
  uint64_t dfWrites = 0;
  uint64_t dfWriteBytes = 0;
  uint64_t dfReads = 0;
  uint64_t dfReadBytes = 0;
  uint64_t bufferWrites = 0;
  uint64_t pagePrograms = 0;
  uint32_t lowestWritten = 0xFFFFFFFFu;  // first and last byte address written
  uint32_t highestWritten = 0;
  std::vector<std::pair<uint32_t, uint16_t>> dfWriteLog;  // address and count of each write
  std::vector<std::pair<uint32_t, uint16_t>> dfReadLog;   // address and count of each read

  // Console lines as received, without the line end.
  std::vector<std::string> consoleLines;

  // Faults: one line per request hit, "micro-data#5x3:refuse=BUSY on micro-data #6".
  std::vector<std::string> faultsInjected;
};
