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

ResultCode refuseLength(int32_t length, const char* fileName) {
  std::printf("***ERROR: Invalid DataFlash write length %d for %s\r\n", static_cast<int>(length),
              fileName);
  return kErrBadParameter;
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

// `bytes` rounded up to whole pages, in 64-bit arithmetic so that a length
// near the 32-bit limit does not wrap.
int64_t roundUpToPages(int64_t bytes) {
  return bytes % kDfRoundBytes == 0 ? bytes : bytes + kDfRoundBytes - bytes % kDfRoundBytes;
}

// The bytes a file write covers: `length` (or the file's size for -1)
// rounded up to whole pages; -1 when the size of the file cannot be told.
int64_t roundedWriteBytes(int32_t length, std::FILE* file) {
  const int64_t total = length == -1 ? fileSize(file) : length;
  return total < 0 ? -1 : roundUpToPages(total);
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
    std::printf("***ERROR: Couldn't read DFlash file: %s\r\n", fileName);
    return false;
  }
  block->endOfFile = std::feof(file) != 0;
  block->held = true;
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

ResultCode writeFlashFromFile(RunAccount& account, uint32_t address, int32_t length,
                              const char* fileName, std::vector<uint8_t>* written) {
  // -1 stands for the whole file; any other negative length is a mistake on
  // the command line and must not turn into a huge rounded write.
  if (length < -1) return refuseLength(length, fileName);
  const FileOwner file = openReported(fileName, "rb");
  if (!file) return refuseUnreadable(fileName);
  return writeFlashFromOpenFile(account, address, length, file.get(), fileName, written);
}

namespace {

// The blocks of a file write from block `firstBlock` on (the file stands at
// that block's first byte), as writeFlashFromOpenFile sends them; `total`
// is the rounded length, `progress` counts from the blocks before.
ResultCode writeBlocksFrom(RunAccount& account, uint32_t address, int64_t total, std::FILE* file,
                           const char* fileName, std::vector<uint8_t>* written, int64_t firstBlock,
                           Progress progress, TransferRetries& retries) {
  ResultCode result = kErrGeneric;
  PendingBlock block;
  uint8_t scratch[kBlockBuffer];  // what a drain or a last late reply brings
  int64_t remaining = total - firstBlock * kDfBlockBytes;
  address += static_cast<uint32_t>(firstBlock * kDfBlockBytes);
  int blocksDone = static_cast<int>(firstBlock);
  while (remaining > 0) {
    if (!block.held) {
      if (block.endOfFile) break;
      if (!readPendingBlock(file, fileName, &block)) return kErrRead;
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
    progress.shown = static_cast<unsigned>((total - remaining) * 100 / total);
    account.progress(progress);
  }
  // A reply that came too late for the last attempt is still on its way.
  if (result != kResultOk) listenToPort(scratch, kDfBlockBytes);
  return result;
}

}  // namespace

ResultCode writeFlashFromOpenFile(RunAccount& account, uint32_t address, int32_t length,
                                  std::FILE* file, const char* fileName,
                                  std::vector<uint8_t>* written) {
  if (length < -1) return refuseLength(length, fileName);
  const int64_t total = roundedWriteBytes(length, file);
  if (total < 0) return refuseUnsized(fileName);
  // The console line counts against the rounded length, as it always has;
  // the account counts the bytes the blocks really carry.
  Progress progress;
  progress.label = "WRITE DF update";
  const int64_t size = fileSize(file);
  progress.total = dataflashWriteExtent(length, size);
  // The blocks take the file's bytes in order, so the file gives them all
  // but those past the blocks' end.
  account.dataTotal(size < 0 ? -1 : std::min(size, progress.total));
  TransferRetries retries(account);
  return writeBlocksFrom(account, address, total, file, fileName, written, 0, progress, retries);
}

namespace {

// Block `index` of a file write as it goes to the board: the file's bytes,
// then fill. False when the file cannot be read there.
bool blockOfFile(std::FILE* file, int64_t index, PendingBlock* block) {
  std::memset(block->bytes, kDfBlockFill, kDfBlockBytes);
  const ssize_t got = pread(fileno(file), block->bytes, kDfBlockBytes, index * kDfBlockBytes);
  if (got < 0) return false;
  block->fileBytes = static_cast<size_t>(got);
  return true;
}

}  // namespace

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

ResultCode writeFlashResuming(RunAccount& account, uint32_t address, int32_t length,
                              std::FILE* file, const char* fileName, const DfResumePoint& point,
                              std::vector<uint8_t>* written) {
  if (length < -1) return refuseLength(length, fileName);
  const int64_t total = roundedWriteBytes(length, file);
  const int64_t size = fileSize(file);
  if (total < 0 || size < 0) return refuseUnsized(fileName);
  Progress progress;
  progress.label = "WRITE DF update";
  progress.total = dataflashWriteExtent(length, size);
  account.dataTotal(std::min(size, progress.total));
  const int64_t blocks = progress.total / kDfBlockBytes;
  const int64_t acked = std::min(point.ackedBlocks, blocks);
  std::printf(
      "Resuming the DataFlash write of %s at 0x%X from run %s: %lld of %lld blocks were "
      "acknowledged\r\n",
      fileName, static_cast<unsigned>(address), point.run.c_str(), static_cast<long long>(acked),
      static_cast<long long>(blocks));
  account.startsAtBlock(acked);

  // Before anything is written: the last blocks the board acknowledged must
  // still hold the file's bytes, or the board changed since (another write,
  // another board); the block after them may have been written without its
  // acknowledgement being read, and is written again only when it differs.
  StepResume resume;
  resume.run = point.run;
  TransferRetries retries(account);
  int64_t first = acked;
  PendingBlock expected;
  uint8_t got[kBlockBuffer];
  for (int64_t index = std::max<int64_t>(0, acked - kDfResumeReadBack);
       index < std::min(blocks, acked + 1); ++index) {
    if (!blockOfFile(file, index, &expected)) {
      std::printf("***ERROR: Couldn't read DFlash file: %s\r\n", fileName);
      return kErrRead;
    }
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
          static_cast<unsigned>(where), *differs.second, *differs.first, fileName,
          point.run.c_str());
      account.finding("mismatch_address", where);
      account.finding("wrote", *differs.first);
      account.finding("read", *differs.second);
      account.resumed(resume);
      return kErrHardware;
    }
    if (same) {
      ++resume.confirmed;
      if (index == acked) first = acked + 1;
    } else {
      ++resume.rewritten;
    }
  }
  std::printf("Read back %lld block(s): %lld as the file has them, %lld to write again\r\n",
              static_cast<long long>(resume.confirmed + resume.rewritten),
              static_cast<long long>(resume.confirmed), static_cast<long long>(resume.rewritten));
  account.resumed(resume);
  account.startsAtBlock(first);

  // The two runs together sent the whole range: its digests and the copy for
  // the read-back take the blocks already there from the file.
  for (int64_t index = 0; index < first; ++index) {
    if (!blockOfFile(file, index, &expected)) {
      std::printf("***ERROR: Couldn't read DFlash file: %s\r\n", fileName);
      return kErrRead;
    }
    if (written != nullptr) {
      written->insert(written->end(), expected.bytes, expected.bytes + kDfBlockBytes);
    }
    account.fileData(expected.bytes, expected.fileBytes);
    account.sentData(expected.bytes, kDfBlockBytes);
  }
  progress.done = first * kDfBlockBytes;
  progress.shown = static_cast<unsigned>(progress.done * 100 / total);
  account.progress(progress);
  if (first >= blocks) return kResultOk;
  if (std::fseek(file, static_cast<long>(first * kDfBlockBytes), SEEK_SET) != 0) {
    std::printf("***ERROR: Couldn't read DFlash file: %s\r\n", fileName);
    return kErrRead;
  }
  return writeBlocksFrom(account, address, total, file, fileName, written, first, progress,
                         retries);
}

ResultCode openFlashSource(uint32_t address, int32_t length, const char* fileName, std::FILE** file,
                           int64_t* extent) {
  *file = nullptr;
  *extent = 0;
  if (length < -1) return refuseLength(length, fileName);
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
  ResultCode result = kErrGeneric;
  FileOwner file = openReported(fileName, "wb");
  if (!file) {
    std::printf("Couldn't open DFlash file for Writing: %s\r\n", fileName);
    return errmsg(kErrOpen, fileName);
  }
  setFileInProgress(fileName);  // an interrupted read removes it

  uint8_t block[kBlockBuffer];
  const int64_t total = length;
  int64_t remaining = total;
  bool fileFailed = false;
  // A read changes nothing on the board, so a block that fails is asked for
  // again under the same rule as the writes' blocks.
  TransferRetries retries(account);
  int blocksDone = 0;
  Progress progress;
  progress.label = "READ DF update";
  progress.padded = false;
  progress.total = total;
  while (remaining > 0) {
    const uint16_t count =
        remaining > kDfBlockBytes ? kDfBlockBytes : static_cast<uint16_t>(remaining);
    result = readBlockRetrying(account, address, count, block, &retries, blocksDone);
    if (result != kResultOk) break;
    ++blocksDone;
    account.fileData(block, count);
    progress.done = total - remaining + count;
    // The console line counts before this block, as it always has.
    progress.shown = static_cast<unsigned>((total - remaining) * 100 / total);
    account.progress(progress);
    if (std::fwrite(block, 1, count, file.get()) != count) {
      fileFailed = true;
      break;
    }
    remaining -= kDfBlockBytes;
    address += kDfBlockBytes;
  }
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
  const uint32_t from = address;
  uint8_t block[kBlockBuffer];
  TransferRetries retries(account);
  Progress progress;
  progress.label = "VERIFY DF";
  progress.total = total;
  int blocksDone = 0;
  int64_t done = 0;
  while (done < total) {
    const uint16_t count =
        total - done > kDfBlockBytes ? kDfBlockBytes : static_cast<uint16_t>(total - done);
    const ResultCode result =
        readBlockRetrying(account, address, count, block, &retries, blocksDone);
    if (result != kResultOk) return result;
    ++blocksDone;
    const uint8_t* wanted = expected.data() + done;
    const auto differs = std::mismatch(wanted, wanted + count, block);
    if (differs.first != wanted + count) {
      const uint32_t at = address + static_cast<uint32_t>(differs.first - wanted);
      std::printf(
          "\n***ERROR: DataFlash verification failed at 0x%08X: wrote 0x%02X, read 0x%02X\r\n",
          static_cast<unsigned>(at), *differs.first, *differs.second);
      account.finding("mismatch_address", at);
      account.finding("wrote", *differs.first);
      account.finding("read", *differs.second);
      return kErrHardware;
    }
    done += count;
    address += count;
    progress.done = done;
    progress.shown = static_cast<unsigned>(done * 100 / total);
    account.progress(progress);
  }
  std::printf("DataFlash verified: %lld bytes at 0x%08X\r\n", static_cast<long long>(total),
              static_cast<unsigned>(from));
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
