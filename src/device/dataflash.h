// DataFlash transfers between disk files and the board's serial DataFlash.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/report.h"
#include "report/run_account.h"

constexpr int kDfBlockBytes = 132;       // bytes per request of the file transfers
constexpr int32_t kDfRoundBytes = 1056;  // write lengths round up to whole pages
constexpr uint8_t kDfBlockFill = 0xCC;   // block bytes the file does not supply

// Writes `length` bytes of `fileName` (-1: the whole file) at `address`,
// rounded up to a multiple of 1056, in 132-byte blocks with retries; the
// write ends early after the block that reaches the end of the file.
// Returns 0, kErrGeneric when nothing was written, the last writeFlash code
// after a give-up, kErrOpen for a file that cannot be opened, kErrBadParameter
// (nothing opened or sent) for a length below -1, kErrRead when the file
// cannot be read (the blocks before stay written).
// When `written` is not null, it receives the blocks the board acknowledged,
// as they were sent (file bytes and fill), for verifyFlash.
// `account` gets the step's blocks, resends, progress ("WRITE DF update")
// and the SHA-256 of the file bytes taken and of the bytes sent.
ResultCode writeFlashFromFile(RunAccount& account, uint32_t address, int32_t length,
                              const char* fileName, std::vector<uint8_t>* written = nullptr);

// Reads `length` bytes from `address` into `fileName` (created or truncated).
// A block that fails is asked for again (at most 3 times in a row, 31 times
// in all, with the "Retrying" line and a drain, as the writes do); only the
// attempt that ends the read reports its failure.
// Returns 0, kErrGeneric for a length of 0 or less (empty file), the failed
// readFlash code (the file keeps the blocks read before; a run interrupted by
// a signal removes it, see base/interrupt.h), kErrOpen, or
// kErrWrite with an "***ERROR" line when the file cannot be written or closed.
// `account` gets the blocks, resends, progress ("READ DF update") and the
// SHA-256 of the bytes given to the file.
ResultCode readFlashToFile(RunAccount& account, uint32_t address, int32_t length,
                           const char* fileName);

// Opens and checks a DataFlash source before the port is opened, so that
// the write sends the file that was checked: refuses a length below -1
// (kErrBadParameter) or of 0 (kErrGeneric, nothing to write), a file that
// cannot be opened or is a folder (kErrOpen), a size that cannot be told for
// -1 (kErrRead: a pipe, a FIFO, a device), an empty file for -1
// (kErrGeneric), and a write that would reach past the end of DataFlash
// (kErrBadParameter). Prints the lines the write would print for the same
// failure, or one "***ERROR" line naming the file and why. On success
// *file is the open stream, for writeFlashFromOpenFile (the caller closes
// it), or null for a FIFO: opening a FIFO waits for its writer, so the
// write opens it itself; *extent is the number of DataFlash bytes from
// `address` the write will cover (dataflashWriteExtent). Sends nothing.
ResultCode openFlashSource(uint32_t address, int32_t length, const char* fileName, std::FILE** file,
                           int64_t* extent);

// DataFlash bytes a file write covers: `length` (or `fileSize` for -1)
// rounded up to 1056, cut after the 132-byte block in which a file of
// `fileSize` bytes ends (fileSize -1: unknown, the rounded length counts).
int64_t dataflashWriteExtent(int32_t length, int64_t fileSize);

// writeFlashFromFile on a stream that is already open at its start (from
// openFlashSource), with its results and refusals; the stream is left open.
ResultCode writeFlashFromOpenFile(RunAccount& account, uint32_t address, int32_t length,
                                  std::FILE* file, const char* fileName,
                                  std::vector<uint8_t>* written = nullptr);

// Where a write takes up an earlier run's (-R): the blocks that run's board
// acknowledged, in order from the write's first, and that run's identifier.
struct DfResumePoint {
  int64_t ackedBlocks = 0;
  std::string run;
};
constexpr int kDfResumeReadBack = 2;  // acknowledged blocks read back before going on

// writeFlashFromOpenFile for a write that run `point.run` left after
// `point.ackedBlocks` blocks; `file` is a regular file. Before it writes, it
// reads back the last kDfResumeReadBack acknowledged blocks and the block
// after them, whose acknowledgement may never have been read: an
// acknowledged block that holds other bytes than the file ends the write
// with kErrHardware and a line naming the address (the board changed: write
// it whole); the block after is written again only when it differs. Then it
// writes from the first block not confirmed, with the write's own lines,
// retries and results. The account gets the first block, a StepResume
// (blocks confirmed and rewritten) and the SHA-256 of the file bytes and of
// the blocks of the whole range, the earlier run's included; `written`
// (when not null) gets every block of the range, so that verifyFlash reads
// the whole range back. kErrRead when the file cannot be read or tells no
// size; a length below -1 is refused as writeFlashFromFile refuses it.
ResultCode writeFlashResuming(RunAccount& account, uint32_t address, int32_t length,
                              std::FILE* file, const char* fileName, const DfResumePoint& point,
                              std::vector<uint8_t>* written = nullptr);

// The blocks a write of `length` bytes of the regular file `file` sends, fill
// included, appended to `blocks` (read with pread: the stream's position
// stays). False when the file has no size or cannot be read.
bool blocksOfFileWrite(std::FILE* file, int32_t length, std::vector<uint8_t>* blocks);

// Reads back `expected.size()` bytes from `address` in 132-byte blocks (a
// block that fails is asked for again under the transfers' retry rule) and
// compares them with `expected`. Tells `account` its progress ("VERIFY DF")
// and a mismatch's address and bytes; prints
// "DataFlash verified: N bytes at 0xADDR\r\n" when every byte matches.
// Returns 0; kErrHardware with the line
// "***ERROR: DataFlash verification failed at 0xADDR: wrote 0xWW, read 0xRR"
// for the first byte that differs; or the failed read's code (with the
// read's own lines) when the board does not give the bytes back.
ResultCode verifyFlash(RunAccount& account, uint32_t address, const std::vector<uint8_t>& expected);

// Checks that readFlashToFile could create or overwrite `fileName`: an
// existing file must be writable and not a folder, a new one's folder
// writable. Else prints the read's "Couldn't open DFlash file for Writing"
// line and report line and returns kErrOpen. Creates nothing.
ResultCode checkFlashTarget(const char* fileName);

// One OP_DF_WRITE of `count` (cut to 135) bytes. 0, kErrWrite or kErrHardware.
ResultCode writeFlash(uint32_t address, uint16_t count, const uint8_t* data);

// One OP_DF_READ of `count` (cut to 135) bytes into `buffer` (its first
// `count` bytes are zeroed first). 0, kErrWrite, or kErrHardware with the
// reply check's report and "***ERROR occurred in reading of FLASH but
// continuing operations" for a bad reply, and also for a well-formed reply
// shorter than count + 8 bytes (the buffer then keeps its zeros).
ResultCode readFlash(uint32_t address, uint16_t count, uint8_t* buffer);

// Not called by any run mode: offered for tests and engineering tools.
// Page write through DataFlash buffer 2 (selector 1) or buffer 1 (any other).
ResultCode writeFlashPage(uint16_t page, const uint8_t* data, uint16_t count, int bufferSelector);

// Not called by any run mode: offered for tests and engineering tools.
// Page size (positive) or a negative result code; a good reply shorter than
// the 10 bytes that carry the size is kErrHardware.
int32_t readFlashPageSize();

// Not called by any run mode: offered for tests and engineering tools.
// Prints "Status Byte = 0x%02X\n". 0 or kErrHardware.
ResultCode readStatusByteOfFlash();
