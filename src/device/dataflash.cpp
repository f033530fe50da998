// DataFlash transfers through the controller. The controller reads and
// writes up to 135 bytes of DataFlash per request; the file transfers move
// 132-byte blocks (eight to 1056 bytes, the unit write lengths round up to),
// and a file write repeats a refused block at the same address with the same
// bytes, held in memory.
#include "device/dataflash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "base/file_owner.h"
#include "base/interrupt.h"
#include "device/transfer_retry.h"
#include "link/reply_check.h"
#include "link/transactions.h"
#include "protocol/frames.h"

namespace {

constexpr int kBlockBuffer = kDfBlockBytes + 1;  // a block, or a discarding read plus its zero
constexpr const RequestInfo& kDfWrite = requestInfo(OP_DF_WRITE);
constexpr const RequestInfo& kDfRead = requestInfo(OP_DF_READ);
constexpr const RequestInfo& kPageSize = requestInfo(OP_DF_PAGE_SIZE);  // 7 bytes, size, checksum
constexpr const RequestInfo& kDfStatus = requestInfo(OP_DF_STATUS);
constexpr int32_t kFrameOverheadBytes = 3;  // STX, the length byte and the checksum around a body
constexpr char kReadFailedLine[] =
    "***ERROR occurred in reading of FLASH but continuing operations\n";

// Size of an open file in bytes, or -1 when it cannot be told: only a
// regular file has one (a pipe, a FIFO, a terminal or /dev/zero has none).
int64_t fileSize(std::FILE* file) {
  struct stat status;
  if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return static_cast<int64_t>(status.st_size);
}

// The one rule of a write's length, for the check before the port and the
// write's own start: -1 stands for the whole file; any other negative length
// is a mistake on the command line and must not turn into a huge rounded
// write. True, with the refusal printed, for such a length.
bool lengthRefused(int32_t length, const char* fileName) {
  if (length >= -1) return false;
  std::printf("***ERROR: Invalid DataFlash write length %d for %s\r\n", static_cast<int>(length),
              fileName);
  return true;
}

ResultCode refuseUnreadable(const char* fileName) {
  std::printf("Couldn't read DFlash file: %s\r\n", fileName);
  return errmsg(kErrOpen, fileName);
}

// A pipe or FIFO cannot tell its size: writing "the whole file" would
// silently send nothing.
ResultCode refuseUnsized(const char* fileName) {
  std::printf("***ERROR: Couldn't tell the size of DFlash file: %s\r\n", fileName);
  return kErrRead;
}

// A file that gave no bytes where the write needed them.
ResultCode refuseFileRead(const char* fileName) {
  std::printf("***ERROR: Couldn't read DFlash file: %s\r\n", fileName);
  return kErrRead;
}

bool isFifo(const char* fileName) {
  struct stat status;
  return stat(fileName, &status) == 0 && S_ISFIFO(status.st_mode);
}

// One request of the catalogue: sends `request`, reads at most `limit` bytes
// of reply into `reply` (kReplyBufferSize bytes) and judges them with
// isReplyOK, which prints its lines as `info` and `finalAttempt` say.
// Returns the count of bytes received (0 or more) for a good reply; sendCmd's
// failure when the request did not go out, with nothing read; kErrHardware,
// which sendCmd never returns, for a bad reply.
int32_t exchange(const RequestInfo& info, const uint8_t* request, int32_t length, int32_t limit,
                 uint8_t* reply, bool finalAttempt = true) {
  int32_t received = limit;
  const ResultCode sent = sendCmd(request, length, reply, &received);
  if (sent != kResultOk) return sent;
  if (!isReplyOK(info, request, length, reply, received, finalAttempt)) return kErrHardware;
  return received;
}

}  // namespace

ResultCode writeFlash(uint32_t address, uint16_t count, const uint8_t* data) {
  if (count > kDfMaxCount) count = kDfMaxCount;
  uint8_t request[kMaxRequestBytes];
  const int length = buildDfWrite(request, address, data, count);
  uint8_t reply[kReplyBufferSize] = {};
  // Not reported here: the file write retries and reports its own give-up.
  const int32_t received = exchange(kDfWrite, request, length, kDfWrite.replyBytes, reply);
  return received < 0 ? received : kResultOk;
}

namespace {

// One OP_DF_READ; `finalAttempt` tells whether a failure ends the transfer,
// which is when the reply check and the read's own lines report it.
ResultCode readFlashBlock(uint32_t address, uint16_t count, uint8_t* buffer, bool finalAttempt) {
  if (count > kDfMaxCount) count = kDfMaxCount;
  std::memset(buffer, 0, count);
  uint8_t request[kMaxRequestBytes];
  const int length = buildDfRead(request, address, count);
  uint8_t reply[kReplyBufferSize] = {};
  const int32_t wanted = count + kDfRead.replyBytes;
  const int32_t received = exchange(kDfRead, request, length, wanted, reply, finalAttempt);
  if (received == kErrHardware && finalAttempt) std::printf("%s", kReadFailedLine);
  if (received < 0) return received;
  // A well-formed reply that stops short carries fewer data bytes than asked
  // for; the rest of the reply buffer is filler, never DataFlash content.
  // And the frame must be this read's answer: its length byte says how many
  // data bytes it carries. An answer to an earlier request still on its way
  // (a run cut short a moment before) is a whole frame of its own length,
  // with this reply's first bytes behind it, and would be taken for data.
  const bool another = received >= wanted && reply[1] != wanted - kFrameOverheadBytes;
  if (received < wanted || another) {
    if (finalAttempt) {
      std::printf(another ? "***ERROR: reply of another request when reading FLASH at 0x%08X: %d "
                            "of %d bytes received\n"
                          : "***ERROR: short reply when reading FLASH at 0x%08X: %d of %d bytes "
                            "received\n",
                  static_cast<unsigned>(address),
                  static_cast<int>(another ? reply[1] + 3 : received), static_cast<int>(wanted));
      std::printf("%s", kReadFailedLine);
    }
    return kErrHardware;
  }
  std::memcpy(buffer, reply + 7, count);
  return kResultOk;
}

// Reads one block of a read or a read-back, asking for it again under the
// transfers' retry rule until it comes or the rule gives up. `blocksDone`
// counts the blocks before it, for the retry line. Returns 0 with the block
// counted in the account, or the code of the attempt that ended it.
// A resumed write's read-back is no unit of its step (`countUnit` false).
ResultCode readBlockRetrying(RunAccount& account, uint32_t address, uint16_t count, uint8_t* block,
                             TransferRetries* retries, int blocksDone, bool countUnit = true) {
  for (;;) {
    const bool lastAttempt = retries->exhausted();
    const ResultCode result = readFlashBlock(address, count, block, lastAttempt);
    if (result == kResultOk) break;
    if (lastAttempt) return result;
    retries->retry(blocksDone + 1, block);
  }
  retries->unitSucceeded();
  if (countUnit) account.unitDone(count);
  return kResultOk;
}

// What a block loop does with a block read: `count` bytes at `offset` from
// the loop's first address. 0 goes on; any other code ends the loop with it.
using BlockTaker = std::function<ResultCode(const uint8_t* block, uint16_t count, int64_t offset)>;

// The block loop of a read and a read-back (verifyFlash): `total` bytes from
// `address` in 132-byte blocks, the last one shorter, each under the
// transfers' retry rule, handed to `take` in order. Returns 0 after the last
// block, the code of the block the rule gave up on, or `take`'s code.
ResultCode readBlocks(RunAccount& account, uint32_t address, int64_t total,
                      const BlockTaker& take) {
  uint8_t block[kBlockBuffer];
  TransferRetries retries(account);
  int blocksDone = 0;
  for (int64_t done = 0; done < total; done += kDfBlockBytes) {
    const uint16_t count =
        total - done > kDfBlockBytes ? kDfBlockBytes : static_cast<uint16_t>(total - done);
    const uint32_t at = address + static_cast<uint32_t>(done);
    ResultCode result = readBlockRetrying(account, at, count, block, &retries, blocksDone);
    if (result != kResultOk) return result;
    ++blocksDone;
    result = take(block, count, done);
    if (result != kResultOk) return result;
  }
  return kResultOk;
}

// A byte the board gave back other than the one written, told to the account.
void noteMismatch(RunAccount& account, uint32_t where, uint8_t wrote, uint8_t read) {
  account.finding("mismatch_address", where);
  account.finding("wrote", wrote);
  account.finding("read", read);
}

// `bytes` rounded up to whole pages, in 64-bit arithmetic so that a length
// near the 32-bit limit does not wrap.
int64_t roundUpToPages(int64_t bytes) {
  return bytes % kDfRoundBytes == 0 ? bytes : bytes + kDfRoundBytes - bytes % kDfRoundBytes;
}

// The block a file write sends next. It is read from the file once and held
// until the board acknowledges it: a refused block goes again from memory,
// never by reading the file a second time, since a pipe, a FIFO or a
// terminal cannot seek back, and reading on would send the next bytes to the
// retried address.
struct PendingBlock {
  uint8_t bytes[kDfBlockBytes];
  size_t fileBytes = 0;    // how many of `bytes` came from the file
  bool held = false;       // `bytes` hold file bytes not yet acknowledged
  bool endOfFile = false;  // the last read reached the end of the file
};

// Reads the file's next block into `block`, filling what the file does not
// supply with kDfBlockFill. Returns false, with the file's error line
// printed, when the file cannot be read: a block of fill in place of
// unreadable file data would be reported as a good write.
bool readPendingBlock(std::FILE* file, const char* fileName, PendingBlock* block) {
  std::memset(block->bytes, kDfBlockFill, kDfBlockBytes);
  block->fileBytes = std::fread(block->bytes, 1, kDfBlockBytes, file);
  if (std::ferror(file)) {
    refuseFileRead(fileName);
    return false;
  }
  block->endOfFile = std::feof(file) != 0;
  block->held = true;
  return true;
}

// Block `index` of a file write as it goes to the board: the file's bytes,
// then fill. False when the file cannot be read there.
bool blockOfFile(std::FILE* file, int64_t index, PendingBlock* block) {
  std::memset(block->bytes, kDfBlockFill, kDfBlockBytes);
  const ssize_t got = pread(fileno(file), block->bytes, kDfBlockBytes, index * kDfBlockBytes);
  if (got < 0) return false;
  block->fileBytes = static_cast<size_t>(got);
  return true;
}

// What a write keeps of a block the board acknowledged: the copy for the
// read-back, and the account's unit and data.
void keepWrittenBlock(RunAccount& account, const PendingBlock& block,
                      std::vector<uint8_t>* written) {
  if (written != nullptr) written->insert(written->end(), block.bytes, block.bytes + kDfBlockBytes);
  account.unitDone(kDfBlockBytes, static_cast<int64_t>(block.fileBytes));
  account.fileData(block.bytes, block.fileBytes);
  account.sentData(block.bytes, kDfBlockBytes);
}

// A file write as it starts: its source and the bytes it covers.
struct WriteStart {
  std::FILE* file = nullptr;
  const char* fileName = "";
  int64_t total = 0;  // the length (or the file's size, for -1) rounded up to whole pages
  int64_t size = -1;  // the file's size; -1 when it has none (a pipe, a FIFO)
  Progress progress;  // "WRITE DF update", of the bytes the blocks cover
};

}  // namespace

ResultCode readFlash(uint32_t address, uint16_t count, uint8_t* buffer) {
  return readFlashBlock(address, count, buffer, true);
}

int64_t dataflashWriteExtent(int32_t length, int64_t fileSize) {
  const int64_t wanted = length == -1 ? fileSize : length;
  if (wanted <= 0) return 0;
  const int64_t total = roundUpToPages(wanted);
  int64_t blocks = (total + kDfBlockBytes - 1) / kDfBlockBytes;
  // The write stops after the block in which the file ends; a file that ends
  // on a block boundary gets one block of fill after it.
  if (fileSize >= 0 && fileSize / kDfBlockBytes + 1 < blocks) blocks = fileSize / kDfBlockBytes + 1;
  return blocks * kDfBlockBytes;
}

namespace {

// The one check of a file write's length and source, before anything is
// sent: a length below -1 is refused before the file is opened (`fileName`
// is opened into `*opened` when `file` is null), and a write of the whole
// file, or any resumed write (`needsSize`), needs a file that tells its size.
// Tells `account` the file bytes the blocks will take.
ResultCode startWrite(RunAccount& account, int32_t length, const char* fileName, std::FILE* file,
                      FileOwner* opened, bool needsSize, WriteStart* start) {
  if (lengthRefused(length, fileName)) return kErrBadParameter;
  if (file == nullptr) {
    *opened = openReported(fileName, "rb");
    if (!*opened) return refuseUnreadable(fileName);
    file = opened->get();
  }
  start->file = file;
  start->fileName = fileName;
  start->size = fileSize(file);
  const int64_t wanted = length == -1 ? start->size : length;
  if (wanted < 0 || (needsSize && start->size < 0)) return refuseUnsized(fileName);
  start->total = roundUpToPages(wanted);
  // The console line counts against the rounded length, as it always has;
  // the account counts the bytes the blocks really carry.
  start->progress.label = "WRITE DF update";
  start->progress.total = dataflashWriteExtent(length, start->size);
  // The blocks take the file's bytes in order, so the file gives them all
  // but those past the blocks' end.
  account.dataTotal(start->size < 0 ? -1 : std::min(start->size, start->progress.total));
  return kResultOk;
}

// The blocks of a file write from block `firstBlock` on (the file stands at
// that block's first byte), as writeFlashFromOpenFile sends them; the
// progress counts from the blocks before.
ResultCode writeBlocksFrom(RunAccount& account, uint32_t address, const WriteStart& start,
                           std::vector<uint8_t>* written, int64_t firstBlock,
                           TransferRetries& retries) {
  ResultCode result = kErrGeneric;
  Progress progress = start.progress;
  PendingBlock block;
  uint8_t scratch[kBlockBuffer];  // what a drain or a last late reply brings
  int64_t remaining = start.total - firstBlock * kDfBlockBytes;
  address += static_cast<uint32_t>(firstBlock * kDfBlockBytes);
  int blocksDone = static_cast<int>(firstBlock);
  while (remaining > 0) {
    if (!block.held) {
      if (block.endOfFile) break;
      if (!readPendingBlock(start.file, start.fileName, &block)) return kErrRead;
    }
    result = writeFlash(address, kDfBlockBytes, block.bytes);
    if (result != kResultOk) {
      if (retries.exhausted()) {
        std::printf("***ERROR occurred while writing to FLASH\n");
        break;
      }
      retries.retry(blocksDone + 1, scratch);
    } else {
      retries.unitSucceeded();
      ++blocksDone;
      block.held = false;
      remaining -= kDfBlockBytes;
      address += kDfBlockBytes;
      keepWrittenBlock(account, block, written);
      progress.done += kDfBlockBytes;
    }
    progress.shown = static_cast<unsigned>((start.total - remaining) * 100 / start.total);
    account.progress(progress);
  }
  // A reply that came too late for the last attempt is still on its way.
  if (result != kResultOk) listenToPort(scratch, kDfBlockBytes);
  return result;
}

// A write from its first block; with `file` null, `fileName` is opened once
// the length has passed.
ResultCode writeWhole(RunAccount& account, uint32_t address, int32_t length, std::FILE* file,
                      const char* fileName, std::vector<uint8_t>* written) {
  FileOwner opened;
  WriteStart start;
  const ResultCode started = startWrite(account, length, fileName, file, &opened, false, &start);
  if (started != kResultOk) return started;
  TransferRetries retries(account);
  return writeBlocksFrom(account, address, start, written, 0, retries);
}

}  // namespace

ResultCode writeFlashFromFile(RunAccount& account, uint32_t address, int32_t length,
                              const char* fileName, std::vector<uint8_t>* written) {
  return writeWhole(account, address, length, nullptr, fileName, written);
}

ResultCode writeFlashFromOpenFile(RunAccount& account, uint32_t address, int32_t length,
                                  std::FILE* file, const char* fileName,
                                  std::vector<uint8_t>* written) {
  return writeWhole(account, address, length, file, fileName, written);
}

bool blocksOfFileWrite(std::FILE* file, int32_t length, std::vector<uint8_t>* blocks) {
  const int64_t size = fileSize(file);
  if (size < 0) return false;
  const int64_t count = dataflashWriteExtent(length, size) / kDfBlockBytes;
  PendingBlock block;
  for (int64_t index = 0; index < count; ++index) {
    if (!blockOfFile(file, index, &block)) return false;
    blocks->insert(blocks->end(), block.bytes, block.bytes + kDfBlockBytes);
  }
  return true;
}

namespace {

// Before a resumed write sends anything: the last blocks the board
// acknowledged (`acked` of `blocks`) must still hold the file's bytes, or
// the board changed since (another write, another board); the block after
// them may have been written without its acknowledgement being read, and is
// written again only when it differs. Sets *first to the first block to
// write; tells `account` the StepResume. kErrHardware with its line for a
// changed block, kErrRead, or the failed read's code.
ResultCode readBack(RunAccount& account, uint32_t address, const WriteStart& start,
                    const DfResumePoint& point, int64_t acked, int64_t blocks,
                    TransferRetries& retries, int64_t* first) {
  StepResume resume;
  resume.run = point.run;
  *first = acked;
  PendingBlock expected;
  uint8_t got[kBlockBuffer];
  for (int64_t index = std::max<int64_t>(0, acked - kDfResumeReadBack);
       index < std::min(blocks, acked + 1); ++index) {
    if (!blockOfFile(start.file, index, &expected)) return refuseFileRead(start.fileName);
    const uint32_t at = address + static_cast<uint32_t>(index * kDfBlockBytes);
    const ResultCode read = readBlockRetrying(account, at, kDfBlockBytes, got, &retries,
                                              static_cast<int>(index), false);
    if (read != kResultOk) return read;
    const auto differs = std::mismatch(expected.bytes, expected.bytes + kDfBlockBytes, got);
    const bool same = differs.first == expected.bytes + kDfBlockBytes;
    if (index < acked && !same) {
      const uint32_t where = at + static_cast<uint32_t>(differs.first - expected.bytes);
      std::printf(
          "***ERROR: DataFlash at 0x%08X holds 0x%02X, not the 0x%02X of %s that run %s wrote "
          "there: "
          "the board changed since; write it whole, without -R\r\n",
          static_cast<unsigned>(where), *differs.second, *differs.first, start.fileName,
          point.run.c_str());
      noteMismatch(account, where, *differs.first, *differs.second);
      account.resumed(resume);
      return kErrHardware;
    }
    ++(same ? resume.confirmed : resume.rewritten);
    if (same && index == acked) *first = acked + 1;
  }
  std::printf("Read back %lld block(s): %lld as the file has them, %lld to write again\r\n",
              static_cast<long long>(resume.confirmed + resume.rewritten),
              static_cast<long long>(resume.confirmed), static_cast<long long>(resume.rewritten));
  account.resumed(resume);
  return kResultOk;
}

// The two runs together sent the whole range: its digests and the copy for
// the read-back take the `first` blocks already there from the file.
bool keepEarlierBlocks(RunAccount& account, std::FILE* file, int64_t first,
                       std::vector<uint8_t>* written) {
  PendingBlock block;
  for (int64_t index = 0; index < first; ++index) {
    if (!blockOfFile(file, index, &block)) return false;
    if (written != nullptr)
      written->insert(written->end(), block.bytes, block.bytes + kDfBlockBytes);
    account.fileData(block.bytes, block.fileBytes);
    account.sentData(block.bytes, kDfBlockBytes);
  }
  return true;
}

}  // namespace

ResultCode writeFlashResuming(RunAccount& account, uint32_t address, int32_t length,
                              std::FILE* file, const char* fileName, const DfResumePoint& point,
                              std::vector<uint8_t>* written) {
  WriteStart start;
  const ResultCode started = startWrite(account, length, fileName, file, nullptr, true, &start);
  if (started != kResultOk) return started;
  const int64_t blocks = start.progress.total / kDfBlockBytes;
  const int64_t acked = std::min(point.ackedBlocks, blocks);
  std::printf(
      "Resuming the DataFlash write of %s at 0x%X from run %s: %lld of %lld blocks were "
      "acknowledged\r\n",
      fileName, static_cast<unsigned>(address), point.run.c_str(), static_cast<long long>(acked),
      static_cast<long long>(blocks));
  account.startsAtBlock(acked);

  TransferRetries retries(account);
  int64_t first = acked;
  const ResultCode checked =
      readBack(account, address, start, point, acked, blocks, retries, &first);
  if (checked != kResultOk) return checked;
  account.startsAtBlock(first);
  if (!keepEarlierBlocks(account, file, first, written)) return refuseFileRead(fileName);
  start.progress.done = first * kDfBlockBytes;
  start.progress.shown = static_cast<unsigned>(start.progress.done * 100 / start.total);
  account.progress(start.progress);
  if (first >= blocks) return kResultOk;
  if (std::fseek(file, static_cast<long>(first * kDfBlockBytes), SEEK_SET) != 0) {
    return refuseFileRead(fileName);
  }
  return writeBlocksFrom(account, address, start, written, first, retries);
}

ResultCode openFlashSource(uint32_t address, int32_t length, const char* fileName, std::FILE** file,
                           int64_t* extent) {
  *file = nullptr;
  *extent = 0;
  if (lengthRefused(length, fileName)) return kErrBadParameter;
  if (length == 0) {
    std::printf("***ERROR: DataFlash write length 0 for %s: nothing to write\r\n", fileName);
    return kErrGeneric;
  }
  int64_t size = -1;
  FileOwner source;  // null for a FIFO
  if (isFifo(fileName)) {
    // Opening a FIFO waits for its writer, and closing it again would leave
    // the writer without a reader: only the permission is looked at, and
    // the write opens it when its turn comes.
    if (access(fileName, R_OK) != 0) {
      reportUnopenable(fileName, false, errno);
      return refuseUnreadable(fileName);
    }
    if (length == -1) return refuseUnsized(fileName);
  } else {
    source = openReported(fileName, "rb");
    if (!source) return refuseUnreadable(fileName);
    struct stat status;
    if (fstat(fileno(source.get()), &status) == 0 && S_ISDIR(status.st_mode)) {
      std::printf("Couldn't read DFlash file: %s: %s\r\n", fileName, std::strerror(EISDIR));
      return errmsg(kErrOpen, fileName);
    }
    size = fileSize(source.get());
    if (length == -1 && size < 0) return refuseUnsized(fileName);
    if (length == -1 && size == 0) {
      std::printf("***ERROR: DFlash file %s is empty: nothing to write\r\n", fileName);
      return kErrGeneric;
    }
  }
  *extent = dataflashWriteExtent(length, size);
  if (address + *extent > kDataFlashBytes) {
    std::printf(
        "***ERROR: Writing %s at 0x%X would reach 0x%X, past the end of DataFlash (%u bytes)\r\n",
        fileName, static_cast<unsigned>(address), static_cast<unsigned>(address + *extent),
        static_cast<unsigned>(kDataFlashBytes));
    return kErrBadParameter;
  }
  *file = source.release();
  return kResultOk;
}

ResultCode checkFlashTarget(const char* fileName) {
  struct stat status;
  int error = 0;  // why fopen would refuse the file
  if (stat(fileName, &status) == 0) {
    if (S_ISDIR(status.st_mode)) {
      error = EISDIR;
    } else if (access(fileName, W_OK) != 0) {
      error = errno;
    }
  } else if (errno != ENOENT) {
    error = errno;  // a part of the path that is no folder, a loop of links, ...
  } else {
    // A new file: its folder must take it.
    const std::string path(fileName);
    const size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (access(folder.c_str(), W_OK | X_OK) != 0) error = errno;
  }
  if (error == 0) return kResultOk;
  reportUnopenable(fileName, true, error);
  std::printf("Couldn't open DFlash file for Writing: %s\r\n", fileName);
  return errmsg(kErrOpen, fileName);
}

ResultCode readFlashToFile(RunAccount& account, uint32_t address, int32_t length,
                           const char* fileName) {
  FileOwner file = openReported(fileName, "wb");
  if (!file) {
    std::printf("Couldn't open DFlash file for Writing: %s\r\n", fileName);
    return errmsg(kErrOpen, fileName);
  }
  setFileInProgress(fileName);  // an interrupted read removes it

  const int64_t total = length;
  bool fileFailed = false;
  Progress progress;
  progress.label = "READ DF update";
  progress.padded = false;
  progress.total = total;
  // A read changes nothing on the board, so a block that fails is asked for
  // again under the same rule as the writes' blocks.
  const auto take = [&](const uint8_t* block, uint16_t count, int64_t offset) {
    account.fileData(block, count);
    progress.done = offset + count;
    // The console line counts before this block, as it always has.
    progress.shown = static_cast<unsigned>(offset * 100 / total);
    account.progress(progress);
    fileFailed = std::fwrite(block, 1, count, file.get()) != count;
    return fileFailed ? kErrWrite : kResultOk;
  };
  ResultCode result = total > 0 ? readBlocks(account, address, total, take) : kErrGeneric;
  // Buffered data reach the disk only at the close: a full disk may show
  // only there. Either way the file does not hold what was read.
  if (file.close() != 0) fileFailed = true;
  setFileInProgress(nullptr);
  if (fileFailed) {
    std::printf("\n***ERROR: Couldn't write DFlash file: %s\r\n", fileName);
    if (result == kResultOk) result = kErrWrite;
  }
  return result;
}

ResultCode verifyFlash(RunAccount& account, uint32_t address,
                       const std::vector<uint8_t>& expected) {
  const int64_t total = static_cast<int64_t>(expected.size());
  Progress progress;
  progress.label = "VERIFY DF";
  progress.total = total;
  const auto take = [&](const uint8_t* block, uint16_t count, int64_t offset) {
    const uint8_t* wanted = expected.data() + offset;
    const auto differs = std::mismatch(wanted, wanted + count, block);
    if (differs.first != wanted + count) {
      const uint32_t at = address + static_cast<uint32_t>(offset + (differs.first - wanted));
      std::printf(
          "\n***ERROR: DataFlash verification failed at 0x%08X: wrote 0x%02X, read 0x%02X\r\n",
          static_cast<unsigned>(at), *differs.first, *differs.second);
      noteMismatch(account, at, *differs.first, *differs.second);
      return kErrHardware;
    }
    progress.done = offset + count;
    progress.shown = static_cast<unsigned>(progress.done * 100 / total);
    account.progress(progress);
    return kResultOk;
  };
  const ResultCode result = readBlocks(account, address, total, take);
  if (result != kResultOk) return result;
  std::printf("DataFlash verified: %lld bytes at 0x%08X\r\n", static_cast<long long>(total),
              static_cast<unsigned>(address));
  return kResultOk;
}

ResultCode writeFlashPage(uint16_t page, const uint8_t* data, uint16_t count, int bufferSelector) {
  const int bufferNumber = bufferSelector == 1 ? 2 : 1;
  const char digit = bufferNumber == 2 ? '2' : '1';
  uint8_t request[kMaxRequestBytes];
  char description[64];

  const uint16_t firstHalf = count < kDfBufferMaxCount ? count : kDfBufferMaxCount;
  int length = buildBufferWrite(request, bufferNumber, 0, data, firstHalf);
  std::snprintf(description, sizeof description,
                "Sending data to the first half of FLASH buffer %c\n", digit);
  ResultCode result = sendBinCmd(request, length, kAckBytes, description, 0);
  if (result != kResultOk) return result;

  // The buffer holds 264 bytes; anything past that is not sent.
  if (count > firstHalf) {
    const uint16_t rest = static_cast<uint16_t>(count - firstHalf);
    const uint16_t secondHalf = rest < kDfBufferMaxCount ? rest : kDfBufferMaxCount;
    length = buildBufferWrite(request, bufferNumber, firstHalf, data + firstHalf, secondHalf);
    std::snprintf(description, sizeof description,
                  "Sending data to the second half of FLASH buffer %c\n", digit);
    result = sendBinCmd(request, length, kAckBytes, description, 0);
    if (result != kResultOk) return result;
  }

  length = buildBufferToPage(request, bufferNumber, page);
  const RequestInfo& toPage =
      requestInfo(bufferNumber == 2 ? OP_DF_BUFFER2_TO_PAGE : OP_DF_BUFFER1_TO_PAGE);
  return sendBinCmd(request, length, toPage.expectedLength, toPage.description, 0);
}

int32_t readFlashPageSize() {
  uint8_t reply[kReplyBufferSize] = {};
  const int32_t received =
      exchange(kPageSize, kFrameDfPageSize, sizeof kFrameDfPageSize, kPageSize.replyBytes, reply);
  if (received < 0) return received;
  // A plain acknowledgement is well formed too, but carries no size.
  if (received < kPageSize.replyBytes) {
    std::printf("***ERROR: short reply when reading FLASH page size: %d of %d bytes received\n",
                static_cast<int>(received), static_cast<int>(kPageSize.replyBytes));
    return kErrHardware;
  }
  return reply[7] * 256 + reply[8];
}

ResultCode readStatusByteOfFlash() {
  uint8_t reply[kReplyBufferSize] = {};
  const int32_t received =
      exchange(kDfStatus, kFrameDfStatus, sizeof kFrameDfStatus, kDfStatus.replyBytes, reply);
  if (received < 0) return received;
  std::printf("Status Byte = 0x%02X\n", reply[6]);
  return kResultOk;
}
