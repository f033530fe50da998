// Link transactions: every exchange with the board is one request written,
// a fixed pause, and one read of the reply. The loader needs 10 ms after a
// frame (writeComPort) and 5 ms more before it answers reliably, so a reply
// is read 15 ms after the write returned; the read then waits at most the
// port's time-out for each further byte.
#include "link/transactions.h"

#include <cstdio>
#include <cstring>

#include "base/utils.h"
#include "link/comport.h"
#include "link/reply_check.h"
#include "protocol/frames.h"

namespace {
constexpr uint8_t kReplyFiller = '#';     // marks reply bytes that never arrived
constexpr int kReplyFillerBytes = 8;      // reply offsets 0..7 are prefilled
constexpr int32_t kReplyPauseMs = 5;      // between the write and the read
constexpr int32_t kAnyLengthLimit = 512;  // read limit when any reply length will do

// Draining: the first read asks for up to 10 bytes, each next one for as many
// as the previous one brought.
constexpr int32_t kDrainFirstRead = 10;
// A board that never stops talking must not hold the tool for ever: a drain
// ends after this many reads (so at most 640 bytes discarded) even if the last
// one still brought bytes. What is left is met by the next exchange's check.
constexpr int kDrainMaxReads = 64;

HANDLE gUnusedHandle = 0;  // the adapter ignores its handle arguments
}  // namespace

ResultCode sendString(const uint8_t* frame, int32_t length) {
  int32_t written = 0;
  const long result =
      writeComPort(gUnusedHandle, frame, static_cast<uint32_t>(length < 0 ? 0 : length), &written);
  // A negative length writes nothing; a failed write also counts -1, which
  // must not pass for it.
  if (result != 0 || length < 0 || written != length) return kErrWrite;
  return kResultOk;
}

int32_t listenToPort(uint8_t* buffer, int32_t limit) {
  int32_t count = 0;
  // A negative limit would turn into a huge unsigned one: read nothing.
  if (limit > 0) readComPort(gUnusedHandle, buffer, static_cast<uint32_t>(limit), &count);
  if (count < 0) count = 0;  // a failed read received nothing
  buffer[count] = 0x00;
  return count;
}

ResultCode sendCmd(const uint8_t* request, int32_t requestLength, uint8_t* reply,
                   int32_t* replyLength) {
  std::memset(reply, kReplyFiller, kReplyFillerBytes);
  const ResultCode sent = sendString(request, requestLength);
  if (sent != kResultOk) return sent;
  mySleep(kReplyPauseMs);
  *replyLength = listenToPort(reply, *replyLength);
  return kResultOk;
}

ResultCode sendBinCmd(const uint8_t* request, int32_t requestLength, int32_t expectedLength,
                      const char* description, int verbosity) {
  uint8_t reply[kReplyBufferSize] = {};  // bytes past the reply read as 0, not stack garbage
  int32_t received = expectedLength != 0 ? expectedLength : kAnyLengthLimit;
  // The reply buffer holds kReplyBufferSize - 1 bytes plus the terminator.
  if (received < 0 || received > kReplyBufferSize - 1) received = kAnyLengthLimit;
  const ResultCode sent = sendCmd(request, requestLength, reply, &received);
  if (sent != kResultOk) return sent;
  if (!isBinCmdOK(request, requestLength, reply, received, expectedLength, description, 1)) {
    return kErrHardware;
  }
  if (verbosity > 1) {
    printHex(request, static_cast<uint32_t>(requestLength), "Command = ");
    std::printf("\n");
    printHex(reply, static_cast<uint32_t>(received), "Response= ");
    std::printf("\n");
  }
  return kResultOk;
}

void drainPort(uint8_t* scratch) {
  int32_t ask = kDrainFirstRead;
  for (int reads = 0; reads < kDrainMaxReads; ++reads) {
    const int32_t got = listenToPort(scratch, ask);
    if (got == 0) return;
    ask = got;
  }
}
