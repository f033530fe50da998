/*
 * Turns judgeReply's verdict on a board reply into 1 or 0 and, when asked, prints the reason with
 * a hex dump of request and reply on standard output. isReplyOK is the table-driven way in: it
 * works out the expected length, dump length and reporting from a RequestInfo and the attempt,
 * then hands over to isBinCmdOK. Neither keeps state between calls.
 */
#include "link/reply_check.h"

#include <cstdio>

#include "base/report.h"
#include "protocol/frames.h"

int isBinCmdOK(const uint8_t* request, int32_t requestLength, const uint8_t* reply,
               int32_t receivedLength, int32_t expectedLength, const char* description,
               uint8_t report) {
  const ReplyJudgement judgement = judgeReply(reply, receivedLength, expectedLength);
  if (judgement.verdict == REPLY_GOOD) return 1;
  // `report` decides only about printing; the result is the same either way.
  if (report == 0) return 0;

  const char* what = description != nullptr ? description : "ever";
  // Long enough for every message with a description of any length we build.
  char message[512];
  switch (judgement.verdict) {
    case REPLY_WRONG_LENGTH:
      // snprintf cuts an overlong description to fit the buffer.
      std::snprintf(message, sizeof message,
                    "Unexpected length of answer when %s : expectedLength=%ld, receivedLength=%ld",
                    what, static_cast<long>(expectedLength), static_cast<long>(receivedLength));
      break;
    case REPLY_NOT_A_FRAME:
      std::snprintf(message, sizeof message, "Non-PKT42 response when %s", what);
      break;
    case REPLY_REFUSED:
      std::snprintf(message, sizeof message, "Command refused (reason=%s) when %s",
                    statusReason(judgement.status), what);
      break;
    // REPLY_GOOD has already returned above; it stands here only to complete the switch.
    case REPLY_BAD_CHECKSUM:
    case REPLY_GOOD:
      std::snprintf(message, sizeof message,
                    "Received packet with a checksum error (rx=%02X, calc=%02X) when %s",
                    judgement.receivedChecksum, judgement.calculatedChecksum, what);
      break;
  }
  std::printf("***ERROR: %s\n", message);
  // A failed read counts -1, which as an unsigned length would be 4294967295; negative lengths are
  // dumped as nothing.
  printHex(request, requestLength > 0 ? static_cast<uint32_t>(requestLength) : 0u, "Command = ");
  std::printf("\n");
  printHex(reply, receivedLength > 0 ? static_cast<uint32_t>(receivedLength) : 0u, "Response= ");
  std::printf("\n");
  return 0;
}

int isReplyOK(const RequestInfo& info, const uint8_t* request, int32_t requestLength,
              const uint8_t* reply, int32_t receivedLength, bool finalAttempt) {
  // With kAsReceived a 23-byte reply is judged against 23, so its length is no ground for refusal.
  const int32_t expected =
      info.expectedLength == kAsReceived ? receivedLength : info.expectedLength;
  // Affects the dump alone; the judgement never looks at the request.
  const int32_t dumped = info.dumpBytes != 0 ? info.dumpBytes : requestLength;
  // REPORT_LAST_ATTEMPT keeps failures that will be retried quiet.
  const bool report =
      info.report == REPORT_ALWAYS || (info.report == REPORT_LAST_ATTEMPT && finalAttempt);
  return isBinCmdOK(request, dumped, reply, receivedLength, expected, info.description,
                    report ? 1 : 0);
}
