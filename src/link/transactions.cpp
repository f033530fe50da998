// Link transactions: every exchange with the board is one request written,
// a fixed pause, and one read of the reply. The loader needs 10 ms after a
// frame (writeComPort) and 5 ms more before it answers reliably, so a reply
// is read 15 ms after the write returned; the read then waits at most the
// port's time-out for each further byte, and a binary reply's read ends as
// soon as the reply is a whole frame.
#include "link/transactions.h"

#include <algorithm>
#include <cctype>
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

// The head of a console answer: '<', the command's three letters in upper
// case and ':', as in "<DSS:OK:01\r\n".
constexpr int kConsoleHeadChars = 5;
constexpr int kDrainArrivingBytes = 4096;  // the most drainArriving discards

// One read of up to `limit` bytes with the given wait for each further
// input; the count, 0 when nothing came or the read failed.
int32_t readWithin(uint8_t* buffer, int32_t limit, int waitMs) {
  if (limit <= 0) return 0;
  int32_t count = 0;
  readComPortWithin(gUnusedHandle, buffer, static_cast<uint32_t>(limit), waitMs, &count);
  return count < 0 ? 0 : count;
}

int arrivingQuietMs() { return std::min(kArrivingQuietMs, readTimeoutMs()); }

// The console answer's head for `request`, or false for a request without
// '>' and three letters (whose answer has no known form).
bool consoleHead(const uint8_t* request, int32_t length, uint8_t head[kConsoleHeadChars]) {
  if (length < 4 || request[0] != '>') return false;
  head[0] = '<';
  for (int i = 1; i <= 3; ++i) head[i] = static_cast<uint8_t>(std::toupper(request[i]));
  head[4] = ':';
  return true;
}

// Whether the answer held so far ends a line: "\r\n" after the head.
bool endsAnswerLine(const uint8_t* reply, int32_t count) {
  for (int32_t i = kConsoleHeadChars + 1; i < count; ++i) {
    if (reply[i - 1] == '\r' && reply[i] == '\n') return true;
  }
  return false;
}

// Reads a console answer into reply (at most `limit` bytes; see
// sendConsoleCmd for where it ends) and returns its count.
int32_t listenForConsoleAnswer(uint8_t* reply, int32_t limit, const uint8_t* head,
                               bool takeFollowingLines) {
  bool inForm = head != nullptr;  // every byte so far fits the answer's head
  bool answered = false;          // the answer line is in
  int wait = readTimeoutMs();
  int32_t count = 0;
  while (count < limit) {
    // Wait for the next byte, then take whatever has come with it: bytes
    // past the answer's end are no one else's (nothing else was asked), and
    // are better read here than met by the next exchange.
    const int32_t got = readWithin(reply + count, 1, wait);
    if (got == 0) break;  // quiet for the whole wait: the reply ends here
    count += got;
    count += readWithin(reply + count, limit - count, 0);
    if (!inForm || answered) continue;
    for (int32_t i = 0; i < count && i < kConsoleHeadChars; ++i) {
      inForm = inForm && reply[i] == head[i];
    }
    if (inForm && endsAnswerLine(reply, count)) {
      if (!takeFollowingLines) break;
      answered = true;
      wait = arrivingQuietMs();  // further lines come at once, or not at all
    }
  }
  return count;
}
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

int32_t listenForReply(uint8_t* buffer, int32_t limit) {
  int32_t count = 0;
  if (limit > 0) {
    readComPortUntil(gUnusedHandle, buffer, static_cast<uint32_t>(limit), isWholeReplyFrame,
                     &count);
  }
  if (count < 0) count = 0;
  buffer[count] = 0x00;
  return count;
}

namespace {

ResultCode exchange(const uint8_t* request, int32_t requestLength, uint8_t* reply,
                    int32_t* replyLength, bool binary) {
  std::memset(reply, kReplyFiller, kReplyFillerBytes);
  const ResultCode sent = sendString(request, requestLength);
  if (sent != kResultOk) return sent;
  mySleep(kReplyPauseMs);
  *replyLength = binary ? listenForReply(reply, *replyLength) : listenToPort(reply, *replyLength);
  return kResultOk;
}

}  // namespace

ResultCode sendCmd(const uint8_t* request, int32_t requestLength, uint8_t* reply,
                   int32_t* replyLength) {
  const bool binary = requestLength > 0 && request[0] == STX;
  return exchange(request, requestLength, reply, replyLength, binary);
}

ResultCode sendTextCmd(const uint8_t* request, int32_t requestLength, uint8_t* reply,
                       int32_t* replyLength) {
  return exchange(request, requestLength, reply, replyLength, false);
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

ResultCode sendConsoleCmd(const uint8_t* request, int32_t requestLength, uint8_t* reply,
                          int32_t* replyLength, bool takeFollowingLines) {
  std::memset(reply, kReplyFiller, kReplyFillerBytes);
  // What came in before the command went out answers no part of it: a late
  // answer to an earlier command, or lines behind one. Left there, it would
  // be taken for this command's answer, since answers carry no sequence.
  uint8_t stale[64];
  for (int taken = 0; taken < kDrainArrivingBytes;) {
    const int32_t got = readWithin(stale, static_cast<int32_t>(sizeof stale), 0);
    if (got == 0) break;
    taken += got;
  }
  const ResultCode sent = sendString(request, requestLength);
  if (sent != kResultOk) return sent;
  mySleep(kReplyPauseMs);
  uint8_t head[kConsoleHeadChars];
  const bool known = consoleHead(request, requestLength, head);
  const int32_t count =
      listenForConsoleAnswer(reply, *replyLength, known ? head : nullptr, takeFollowingLines);
  reply[count] = 0x00;
  *replyLength = count;
  return kResultOk;
}

void drainArriving() { drainArrivingFor(arrivingQuietMs()); }

void drainArrivingFor(int quietMs) {
  uint8_t scratch[64];
  for (int taken = 0; taken < kDrainArrivingBytes;) {
    const int32_t got = readWithin(scratch, static_cast<int32_t>(sizeof scratch), quietMs);
    if (got == 0) return;
    taken += got;
  }
}
