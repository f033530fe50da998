// Whatever arrives on the line, the board neither crashes nor loses its
// footing: 200,000 requests, mostly damaged (bytes flipped, cut, padded,
// lengths wrong, garbage between them), fed in random slices. Run under
// AddressSanitizer in the asan build. fuzz/board_fuzz.cpp does the same
// guided by coverage with libFuzzer.
#include <random>

#include "sim/board.h"
#include "sim_test_util.h"

namespace {

// Requests worth damaging: one of each kind the board knows, and a console line.
std::vector<Bytes> seedRequests() {
  return {
      Bytes(kFrameMicroUpdateStart, kFrameMicroUpdateStart + 8),
      microDataFrame(5, 0x5A),
      Bytes(kFrameJumpToApp, kFrameJumpToApp + 8),
      Bytes(kFrameUpdateComplete, kFrameUpdateComplete + 8),
      Bytes(kFrameReboot, kFrameReboot + 8),
      dfWriteFrame(0x100, Bytes(135, 0x42)),
      dfWriteFrame(8650752 - 4, {1, 2, 3, 4}),
      dfReadFrame(0x80, 135),
      requestFrame(OP_DF_BUFFER1_WRITE, {0x04, 0x00, 1, 2, 3}),
      requestFrame(OP_DF_BUFFER2_TO_PAGE, {0x1F, 0xFF}),
      Bytes(kFrameDfPageSize, kFrameDfPageSize + 8),
      Bytes(kFrameDfStatus, kFrameDfStatus + 8),
      textBytes(">DSS:1:00100020\n\r"),
      textBytes(">DII:48:0180\r"),
  };
}

Bytes damage(Bytes request, std::mt19937& random) {
  switch (random() % 8) {
    case 0:  // left whole
      break;
    case 1:  // a few bytes changed
      for (int i = 0, n = 1 + random() % 3; i < n; ++i) {
        request[random() % request.size()] = static_cast<uint8_t>(random());
      }
      break;
    case 2:  // cut short
      request.resize(random() % request.size());
      break;
    case 3: {  // a wrong LEN with the checksum made right for it
      if (request[0] != STX) break;
      request[1] = static_cast<uint8_t>(random());
      const size_t end = std::min<size_t>(request.size() - 1, 2u + request[1]);
      request.resize(end + 1);
      request[end] = doChecksum(request.data() + 2, static_cast<uint32_t>(end - 2));
      break;
    }
    case 4:  // garbage in front
      for (int i = 0, n = random() % 20; i < n; ++i) {
        request.insert(request.begin(), static_cast<uint8_t>(random()));
      }
      break;
    case 5:  // pure noise instead
      request.assign(random() % 300, 0);
      for (uint8_t& byte : request) byte = static_cast<uint8_t>(random());
      break;
    case 6:  // parameters changed, checksum recomputed: reaches the handlers
      if (request[0] != STX || request.size() < 9) break;
      for (size_t i = 7; i + 1 < request.size() && i < 13; ++i) {
        request[i] = static_cast<uint8_t>(random());
      }
      request.back() = doChecksum(request.data() + 2, request[1]);
      break;
    default:  // a console line grown long
      request.insert(request.begin(), '>');
      request.insert(request.end(), random() % 3000, 'A');
      break;
  }
  return request;
}

bool isWellFormedAnswer(const Bytes& bytes) {
  if (bytes.empty()) return true;  // requests without a reply
  if (bytes[0] == '<') {
    return bytes.size() >= 9 && bytes[4] == ':' && bytes[bytes.size() - 2] == '\r' &&
           bytes.back() == '\n';
  }
  return bytes.size() >= 7 && bytes[0] == STX && bytes[1] + 3u == bytes.size() &&
         doChecksum(bytes.data() + 2, bytes[1]) == bytes.back();
}

TEST(SimRandomInput, BoardKeepsItsFootingWhateverArrives) {
  DataFlash flash;
  Board board(&flash, nullptr, BoardConfig{});
  std::mt19937 random(20240611);
  const std::vector<Bytes> seeds = seedRequests();
  std::vector<Transmission> answers;
  uint64_t answered = 0;
  size_t malformedAnswers = 0;

  for (int round = 0; round < 200000; ++round) {
    const Bytes request = damage(seeds[random() % seeds.size()], random);
    // Delivered in random slices, as reads from a line come.
    size_t at = 0;
    while (at < request.size()) {
      const size_t slice = std::min<size_t>(request.size() - at, 1 + random() % 64);
      board.receive(request.data() + at, slice, &answers);
      at += slice;
    }
    if (random() % 16 == 0) board.lineQuiet();
    if (board.isGone()) board.restart();  // back from a reboot
    for (const Transmission& answer : answers) {
      if (!isWellFormedAnswer(answer.bytes)) ++malformedAnswers;
    }
    answered += answers.size();
    answers.clear();
  }
  // Every complete request got exactly one answer (possibly no bytes), and
  // every answer was a proper frame or console reply.
  EXPECT_EQ(answered, board.record().requests);
  EXPECT_EQ(malformedAnswers, 0u);
  EXPECT_GT(board.record().requests, 50000u);

  // After all that, the next request is understood.
  board.lineQuiet();
  board.receive(kFrameDfStatus, 8, &answers);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].bytes, Bytes({0x02, 0x05, 0x03, 0x00, 0x01, 0x01, 0xBC, 0xC1}));
}

}  // namespace
