// libFuzzer target: the binary reply validator on arbitrary replies. The
// reply bytes land in a reply buffer the way the link layer leaves it (the
// '#' prefill, the received bytes, a zero after them, zeros beyond), and are
// judged by the protocol's judgeReply, by the printing isBinCmdOK with and
// without its report, and by isReplyOK for a request of the catalogue built
// with the request's real builder.
//
// Checks the verdict's promises: a reply is good only when it is a frame
// whose status is OK, whose checksum is right and whose length is the one
// expected; printing never changes a verdict; and a reply the board builds
// for the same request is always good.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "link/reply_check.h"
#include "link/transactions.h"
#include "protocol/frames.h"

namespace {

constexpr uint8_t kFiller = '#';
constexpr int kFillerBytes = 8;
constexpr size_t kCatalogueSize = sizeof kRequestCatalogue / sizeof kRequestCatalogue[0];

// The lengths the tool's callers expect, and any other.
int32_t pickExpectedLength(FuzzedDataProvider& input, int32_t received) {
  switch (input.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      return kAnyLength;
    case 1:
      return kAckBytes;
    case 2:
      return 10;
    case 3:
      return received;
    case 4:
      return received + 1;
    default:
      return input.ConsumeIntegral<int32_t>();
  }
}

bool isGoodFrame(const uint8_t* reply) {
  const uint8_t len = reply[1];
  return reply[0] == STX && reply[2] == 0x03 && reply[3] == 0x00 && reply[5] == STATUS_OK &&
         doChecksum(reply + 2, len) == reply[2 + len];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const RequestInfo& info =
      kRequestCatalogue[input.ConsumeIntegralInRange<size_t>(0, kCatalogueSize - 1)];
  const bool finalAttempt = input.ConsumeBool();
  const bool described = input.ConsumeBool();
  const std::string description = input.ConsumeRandomLengthString(600);

  // The request, as its builder makes it: LEN within what the board takes.
  const int paramCount = input.ConsumeIntegralInRange<int>(info.minLen - 5, info.maxLen - 5);
  const std::vector<uint8_t> params = input.ConsumeBytes<uint8_t>(static_cast<size_t>(paramCount));
  std::vector<uint8_t> request(static_cast<size_t>(paramCount) + 8, 0);
  std::vector<uint8_t> paramBytes(static_cast<size_t>(paramCount), 0);
  if (!params.empty()) std::memcpy(paramBytes.data(), params.data(), params.size());
  const int requestLength =
      buildRequest(request.data(), info.opcode, paramBytes.data(), paramCount);

  const std::vector<uint8_t> bytes = input.ConsumeBytes<uint8_t>(kReplyBufferSize - 1);
  uint8_t reply[kReplyBufferSize] = {};
  std::memset(reply, kFiller, kFillerBytes);
  if (!bytes.empty()) std::memcpy(reply, bytes.data(), bytes.size());
  const int32_t received = static_cast<int32_t>(bytes.size());
  reply[received] = 0x00;
  const int32_t expected = pickExpectedLength(input, received);

  const ReplyJudgement judgement = judgeReply(reply, received, expected);
  const bool good = judgement.verdict == REPLY_GOOD;
  if (good && !isGoodFrame(reply)) std::abort();
  if (good && expected != kAnyLength && expected != received) std::abort();

  const char* what = described ? description.c_str() : nullptr;
  const int quiet = isBinCmdOK(request.data(), requestLength, reply, received, expected, what, 0);
  const int loud = isBinCmdOK(request.data(), requestLength, reply, received, expected, what, 1);
  if (quiet != (good ? 1 : 0) || loud != quiet) std::abort();

  const int catalogued =
      isReplyOK(info, request.data(), requestLength, reply, received, finalAttempt);
  const int32_t infoExpected = info.expectedLength == kAsReceived ? received : info.expectedLength;
  if (catalogued != (judgeReply(reply, received, infoExpected).verdict == REPLY_GOOD ? 1 : 0)) {
    std::abort();
  }

  // The board's own answer to the request, carrying the reply bytes as its
  // payload, passes the check at its own length.
  const int payloadCount = static_cast<int>(std::min<size_t>(bytes.size(), 251));
  uint8_t built[kReplyBufferSize] = {};
  const int builtLength = buildReply(built, STATUS_OK, bytes.data(), payloadCount, reply[4]);
  if (judgeReply(built, builtLength, builtLength).verdict != REPLY_GOOD) std::abort();
  if (isReplyOK(info, request.data(), requestLength, built, builtLength) == 0 &&
      (info.expectedLength == kAsReceived || info.expectedLength == kAnyLength ||
       info.expectedLength == builtLength)) {
    std::abort();
  }
  return 0;
}
