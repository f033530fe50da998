// The signatures a station asks of every file a run sends. With
// BOARDCTL_SIGNERS=FILE set, the firmware, each DataFlash image and the
// script are read whole into memory once, before the record's start line,
// and that buffer is hashed, verified against FILE.p7s beside the file, and
// the one the run sends: a file rewritten after the check, or a FIFO, cannot
// give the board other bytes than the ones verified. Without the variable
// nothing here reads a file, and the run reads its files as it always has.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/report.h"
#include "cli/options.h"
#include "report/run_account.h"

// The most bytes a signed file may hold: it is read whole before the port
// opens (the largest ELF file the loader reads is as large).
constexpr size_t kMaxSignedFileBytes = 64u << 20;
// The most bytes a .p7s may hold: a signature with its certificates is a
// few kilobytes.
constexpr size_t kMaxSignatureBytes = 1u << 20;

// True when BOARDCTL_SIGNERS names a file (set and not empty).
bool signaturesRequired();

// Reads the signer list and every file `state`'s mode sends, with its .p7s,
// and checks each signature. Prints nothing: the input check reports what
// it found, in the run's order. Does nothing when signatures are not
// required or the run is refused already. A FIFO is read here, so a run
// waits here for its writer.
void readSignedInputs(const RunState& state);

// Fills the size and SHA-256 of `input` from the bytes read for its file,
// and its signer (or why its signature is refused); leaves it as it is
// when its file was not read whole.
void describeSignedInput(AccountInput* input);

// The run's check of the signer list: 0, or after one "***ERROR" line and a
// hint, kErrOpen when BOARDCTL_SIGNERS cannot be read and kErrGeneric when
// it names no certificate.
ResultCode checkSignerList();

// The check of `fileName`'s signature, `what` naming the file in the
// refusal ("MICRO file"): 0 when it was read whole and its signature is
// good; else one "***ERROR" line naming the file and why, a hint on
// standard error, and kErrOpen for a .p7s that cannot be opened, kErrGeneric
// otherwise. A file that could not be read at all is kErrOpen with its
// reason (the callers let the run's own check report that first).
ResultCode checkSignedFile(const char* fileName, const char* what);

// The bytes read and verified for `fileName`, or null when it was not read.
const std::vector<uint8_t>* signedBytes(const char* fileName);

// A stream over a sealed copy of the bytes read for `fileName` in memory,
// at its start, with a descriptor (fstat tells its size, pread reads it), or
// null when they were not read or no copy can be made.
std::FILE* openSignedBytes(const char* fileName);
