// The run record: with BOARDCTL_RECORD=FILE in the environment, boardctl
// appends to FILE one JSON object per line (JSON Lines) telling what the run
// did, for a production line to file: which files went onto which board,
// over which port, when, with how many resends, and how it ended. Standard
// output does not change; without the variable nothing is written and
// nothing is formatted or hashed.
//
// Every line carries "event", "run" (an identifier of this run: host name,
// process id and start time), "pid" and "time" (UTC, ISO 8601 with
// milliseconds). The events, in order:
//   start     once: tool version, host, port, mode, arguments, verify, and
//             every input file with its size and SHA-256;
//   progress  while a step moves data: at most one per 5 percent;
//   step      at the end of each step: its name, start and end time,
//             duration, result code and word, units moved, bytes, resends,
//             and what the step found (a verification's mismatch);
//   end       once: exit status, outcome ("ok", "failed", "refused",
//             "interrupted"), the first failing step, the duration. A run
//             killed by SIGINT, SIGTERM or SIGHUP writes it from the signal
//             handler, with the signal and the step under way.
// Each line goes out in one write() on a descriptor opened with O_APPEND, so
// the runs of a station can share one file: their lines never mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json_line.h"
#include "base/report.h"

// Opens the record when BOARDCTL_RECORD names a file (created when missing,
// never truncated). Returns false, with `why` set, when it names one that
// cannot be opened for appending; true when it is open or not asked for.
bool startRunRecordFromEnvironment(std::string* why);

// True while a record is being written.
bool runRecordOn();

// The path of the record (for messages), empty when off.
const std::string& runRecordPath();

// One input file of the run.
struct RecordedInput {
  std::string role;  // "firmware", "dataflash image 1", "script", ...
  std::string name;
};

// The start line. Hashes every input file that is a regular file.
void recordRunStart(const std::string& port, const std::string& mode,
                    const std::vector<std::string>& arguments,
                    const std::vector<RecordedInput>& inputs, bool verify);

// A step begins; `unit` names what it moves ("block", "packet"), or null.
void recordStepBegin(const std::string& name, const char* unit);
// A unit of the step was acknowledged; it moved `bytes` bytes.
void recordUnitDone(int64_t bytes);
// A unit is sent or asked for again.
void recordResend();
// Data bytes the step took from its file or gave to it: their SHA-256 is
// the step's "sha256".
void recordStepData(const uint8_t* bytes, size_t count);
// A finding of the step (a field of its line).
void recordStepNumber(const char* key, int64_t value);
// Where the step stands: a progress line when it crossed the next 5 percent.
void recordProgress(int64_t done, int64_t total);
// The step ends with `result`: its line.
void recordStepEnd(ResultCode result);

// The end line, and the record is closed. `outcome` is "ok", "failed" or
// "refused"; `exitStatus` what the shell sees.
void recordRunEnd(int exitStatus, ResultCode result, const char* outcome);

// The end line of a run killed by `signalNumber`, written from the signal
// handler: async-signal-safe.
void recordInterruptedEnd(int signalNumber);

// Closes the record without an end line: for tests, which run many records
// in one process.
void stopRunRecord();

// UTC time as ISO 8601 with milliseconds, "2026-12-17T02:45:01.123Z", of
// `seconds` and `nanoseconds` since the epoch; writes 25 characters and a
// zero into `out`. Async-signal-safe.
void formatUtcTime(int64_t seconds, long nanoseconds, char out[25]);
