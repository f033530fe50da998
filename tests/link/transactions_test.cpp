// Link transactions against a board played on the master side of a
// pseudo-terminal.
#include "link/transactions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/utils.h"
#include "link/comport.h"
#include "protocol/frames.h"
#include "support/pty_pair.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

std::string hexLine(const char* prefix, const Bytes& bytes) {
  std::string line = prefix;
  char cell[4];
  for (uint8_t b : bytes) {
    std::snprintf(cell, sizeof cell, "%02X ", b);
    line += cell;
  }
  return line + "\n";
}

Bytes ack(uint8_t status) {
  Bytes reply(7);
  buildReply(reply.data(), status, nullptr, 0);
  return reply;
}

// A port opened on a fresh pseudo-terminal, with a short read time-out.
class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setReadTimeoutForTests(200);
    HANDLE unused = 0;
    ::testing::internal::CaptureStdout();
    const long opened = openComPort(pty_.portName().c_str(), 38400, &unused);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(opened, 0);
    request_.resize(14);
    buildDfRead(request_.data(), 0x00012345, 4);
  }
  void TearDown() override {
    if (board_.joinable()) board_.join();
    closeComPort(0);
    setReadTimeoutForTests(kReadTimeoutMs);
  }

  // The board waits for one request of `requestBytes`, keeps it, and answers.
  void boardAnswers(size_t requestBytes, Bytes reply) {
    board_ = std::thread([this, requestBytes, reply] {
      received_ = pty_.receive(requestBytes, 2000);
      if (!reply.empty()) pty_.send(reply);
    });
  }

  PtyPair pty_;
  Bytes request_;
  Bytes received_;
  std::thread board_;
};

TEST_F(TransactionTest, SendCmdTakesAnAcknowledgementAndTerminatesIt) {
  const Bytes reply = ack(STATUS_OK);
  boardAnswers(request_.size(), reply);
  uint8_t buffer[kReplyBufferSize];
  std::memset(buffer, 0xAA, sizeof buffer);
  int32_t length = 7;
  const auto start = Clock::now();
  EXPECT_EQ(sendCmd(request_.data(), 14, buffer, &length), kResultOk);
  const long long took = elapsedMs(start);
  board_.join();
  EXPECT_EQ(received_, request_);
  EXPECT_EQ(length, 7);
  EXPECT_EQ(Bytes(buffer, buffer + 7), reply);
  EXPECT_EQ(buffer[7], 0x00) << "no terminator after the reply";
  EXPECT_EQ(buffer[8], 0xAA) << "wrote past the reply and its terminator";
  EXPECT_GE(took, 15) << "the loader's 10 + 5 ms pacing was skipped";
}

TEST_F(TransactionTest, SilentBoardLeavesTheFillerBehindTheTerminator) {
  boardAnswers(request_.size(), {});
  uint8_t buffer[kReplyBufferSize];
  std::memset(buffer, 0xAA, sizeof buffer);
  int32_t length = 7;
  EXPECT_EQ(sendCmd(request_.data(), 14, buffer, &length), kResultOk);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(Bytes(buffer, buffer + 9), (Bytes{0x00, '#', '#', '#', '#', '#', '#', '#', 0xAA}));
}

TEST_F(TransactionTest, SilentBoardCostsTheFullThreeSecondTimeOut) {
  // The board's loader may take up to 3 s to answer a request.
  static_assert(kReadTimeoutMs == 3000, "the read time-out is the loader's 3 s");
  setReadTimeoutForTests(kReadTimeoutMs);
  boardAnswers(request_.size(), {});
  uint8_t buffer[kReplyBufferSize];
  int32_t length = 7;
  const auto start = Clock::now();
  EXPECT_EQ(sendCmd(request_.data(), 14, buffer, &length), kResultOk);
  EXPECT_GE(elapsedMs(start), 3000);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(buffer[0], 0x00);
  EXPECT_EQ(buffer[7], '#');
}

TEST_F(TransactionTest, FailedWriteReadsNothingAndKeepsTheLength) {
  closeComPort(0);
  HANDLE unused = 0;
  const std::string missing = "boardctl-no-such-port-" + std::to_string(getpid());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(openComPort(missing.c_str(), 38400, &unused), 1);
  uint8_t buffer[kReplyBufferSize];
  std::memset(buffer, 0xAA, sizeof buffer);
  int32_t length = 7;
  EXPECT_EQ(sendCmd(request_.data(), 14, buffer, &length), kErrWrite);
  EXPECT_EQ(sendBinCmd(request_.data(), 14, 7, "reading FLASH", 0), kErrWrite);
  std::fflush(stdout);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(length, 7);
  EXPECT_EQ(Bytes(buffer, buffer + 9), (Bytes{'#', '#', '#', '#', '#', '#', '#', '#', 0xAA}));
  EXPECT_EQ(err.find("Error reading port"), std::string::npos) << "read after a failed write";
}

// A negative length is no frame: nothing can be written, so it is never a
// success, on a working port or on one whose write fails (whose -1 count
// once matched the -1 length).
TEST_F(TransactionTest, NegativeLengthIsAWriteErrorOnAnyPort) {
  EXPECT_EQ(sendString(request_.data(), -1), kErrWrite) << "open port";
  closeComPort(0);
  EXPECT_EQ(sendString(request_.data(), -1), kErrWrite) << "no connection";
  uint8_t buffer[kReplyBufferSize];
  int32_t length = 7;
  EXPECT_EQ(sendCmd(request_.data(), -1, buffer, &length), kErrWrite);
  EXPECT_EQ(length, 7);
}

// A reply as the board plays it for the tests of where a reply ends: it
// sends `pieces` (20 ms apart), then waits for the test to say that its read
// has returned and sends `after` then; a read still going when the board's
// patience runs out takes `after` in.
struct ReplyCase {
  const char* what;
  bool binaryRequest;
  std::vector<Bytes> pieces;
  bool endsWithThePieces;  // else the read goes on and takes `after` in
};

TEST_F(TransactionTest, BinaryReplyEndsOnceItIsAWholeFrame) {
  // Longer than the board's patience: within it only the reply's own end
  // can end a read.
  setReadTimeoutForTests(10000);
  constexpr auto kPatience = std::chrono::milliseconds(1000);
  const Bytes refusal = ack(STATUS_HARDWARE);
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  Bytes shortData(12);
  buildReply(shortData.data(), STATUS_OK, data, 5);
  const Bytes after = ack(STATUS_OK);  // the next reply, or the rest of this one
  Bytes console(16);
  std::memcpy(console.data(), ">DSS:1:00100020\r", 16);
  const ReplyCase cases[] = {
      {"refusal", true, {refusal}, true},
      {"good frame with fewer data bytes than asked", true, {shortData}, true},
      {"frame arriving in two pieces",
       true,
       {Bytes(refusal.begin(), refusal.begin() + 3), Bytes(refusal.begin() + 3, refusal.end())},
       true},
      {"longer than its length byte says",
       true,
       {Bytes{refusal[0], refusal[1], refusal[2], refusal[3], refusal[4], refusal[5], refusal[6],
              0xEE, 0xEE}},
       false},
      {"body header not 03 00", true, {Bytes{0x02, 0x04, 0x05, 0x00, 0x01, 0x01, 0x0B}}, false},
      {"LEN too small to hold a status", true, {Bytes{0x02, 0x02, 0x03, 0x00, 0x05}}, false},
      {"a console command's answer", false, {refusal}, false},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes& request = c.binaryRequest ? request_ : console;
    Bytes sent;
    for (const Bytes& piece : c.pieces) sent.insert(sent.end(), piece.begin(), piece.end());
    std::promise<void> readReturned;
    std::future<void> returned = readReturned.get_future();
    board_ = std::thread([&] {
      received_ = pty_.receive(request.size(), 2000);
      for (const Bytes& piece : c.pieces) {
        pty_.send(piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      returned.wait_for(kPatience);
      pty_.send(after);
    });
    // Room for every byte the board sends: a read that is not ended by the
    // reply ends at this limit once `after` is in.
    int32_t length = static_cast<int32_t>(sent.size() + after.size());
    uint8_t buffer[kReplyBufferSize];
    std::memset(buffer, 0xAA, sizeof buffer);
    const ResultCode result =
        sendCmd(request.data(), static_cast<int32_t>(request.size()), buffer, &length);
    readReturned.set_value();
    board_.join();
    EXPECT_EQ(result, kResultOk);
    EXPECT_EQ(received_, request);
    Bytes expected = sent;
    if (!c.endsWithThePieces) expected.insert(expected.end(), after.begin(), after.end());
    ASSERT_GE(length, 0);
    EXPECT_EQ(Bytes(buffer, buffer + length), expected);
    EXPECT_EQ(buffer[length], 0x00) << "no terminator after the reply";
    // What the reply did not take is left for the next read.
    setReadTimeoutForTests(200);
    uint8_t rest[32];
    const int32_t restCount = listenToPort(rest, static_cast<int32_t>(sizeof rest - 1));
    EXPECT_EQ(Bytes(rest, rest + restCount), c.endsWithThePieces ? after : Bytes());
    setReadTimeoutForTests(10000);
  }
}

// Only a whole frame ends a read early: one that never completes is ended
// by the time-out, with the bytes that came.
TEST_F(TransactionTest, BinaryReplyThatNeverCompletesEndsByTheTimeOut) {
  const Bytes refusal = ack(STATUS_BUSY);
  const struct {
    const char* what;
    Bytes reply;
    int32_t limit;
  } cases[] = {
      {"refusal without its checksum", Bytes(refusal.begin(), refusal.end() - 1), 140},
      {"head of a 258-byte frame", {0x02, 0xFF, 0x03, 0x00, 0x01, 0x01, 0x10, 0x20}, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boardAnswers(request_.size(), c.reply);
    uint8_t buffer[kReplyBufferSize];
    std::memset(buffer, 0xAA, sizeof buffer);
    int32_t length = c.limit;
    EXPECT_EQ(sendCmd(request_.data(), 14, buffer, &length), kResultOk);
    board_.join();
    const size_t n = c.reply.size();
    ASSERT_EQ(length, static_cast<int32_t>(n));
    EXPECT_EQ(Bytes(buffer, buffer + n), c.reply);
    EXPECT_EQ(buffer[n], 0x00) << "no terminator after the reply";
    EXPECT_EQ(buffer[n + 1], n + 1 < 8 ? '#' : 0xAA);
  }
}

TEST_F(TransactionTest, ListenToPortStopsAtItsLimit) {
  pty_.send({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  uint8_t buffer[16];
  std::memset(buffer, 0xAA, sizeof buffer);
  EXPECT_EQ(listenToPort(buffer, 5), 5);
  EXPECT_EQ(Bytes(buffer, buffer + 7), (Bytes{1, 2, 3, 4, 5, 0x00, 0xAA}));
  EXPECT_EQ(listenToPort(buffer, 10), 7);
  EXPECT_EQ(Bytes(buffer, buffer + 8), (Bytes{6, 7, 8, 9, 10, 11, 12, 0x00}));
  // A nonsensical limit reads nothing and still terminates.
  EXPECT_EQ(listenToPort(buffer, -3), 0);
  EXPECT_EQ(buffer[0], 0x00);
}

struct BinCase {
  const char* name;
  Bytes reply;
  int32_t expectedLength;
  int verbosity;
  ResultCode result;
  std::string printed;  // what standard output shows (request dumps filled in below)
};

TEST_F(TransactionTest, SendBinCmdJudgesAndReportsTheReply) {
  const uint8_t payload[3] = {0x10, 0x20, 0x30};
  Bytes longReply(10);
  buildReply(longReply.data(), STATUS_OK, payload, 3);
  const std::string command = hexLine("Command = ", request_) + "\n";
  const BinCase cases[] = {
      {"good ack, quiet", ack(STATUS_OK), 7, 0, kResultOk, ""},
      {"good ack, verbose", ack(STATUS_OK), 7, 2, kResultOk,
       command + hexLine("Response= ", ack(STATUS_OK)) + "\n"},
      {"any length up to 512", longReply, 0, 0, kResultOk, ""},
      {"refused", ack(STATUS_BUSY), 7, 0, kErrHardware,
       "***ERROR: Command refused (reason=BUSY) when writting FLASH\n" + command +
           hexLine("Response= ", ack(STATUS_BUSY)) + "\n"},
      {"too short", longReply, 12, 0, kErrHardware,
       "***ERROR: Unexpected length of answer when writting FLASH : expectedLength=12, "
       "receivedLength=10\n" +
           command + hexLine("Response= ", longReply) + "\n"},
      {"silent",
       {},
       7,
       0,
       kErrHardware,
       "***ERROR: Unexpected length of answer when writting FLASH : expectedLength=7, "
       "receivedLength=0\n" +
           command + "Response= \n\n"},
  };
  for (const BinCase& c : cases) {
    boardAnswers(request_.size(), c.reply);
    ResultCode result = 1;
    ::testing::internal::CaptureStdout();
    result = sendBinCmd(request_.data(), 14, c.expectedLength, "writting FLASH", c.verbosity);
    std::fflush(stdout);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    board_.join();
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(printed, c.printed) << c.name;
    EXPECT_EQ(received_, request_) << c.name;
  }
}

TEST_F(TransactionTest, DrainDiscardsTheRestOfAReply) {
  Bytes chatter(25);
  for (size_t i = 0; i < chatter.size(); ++i) chatter[i] = static_cast<uint8_t>(0xC0 + i);
  pty_.send(chatter);
  uint8_t scratch[11];
  drainPort(scratch);
  pty_.send({'n', 'e', 'x', 't'});
  uint8_t buffer[8];
  EXPECT_EQ(listenToPort(buffer, 7), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)), "next");
}

TEST_F(TransactionTest, DrainGivesUpOnABoardThatNeverStops) {
  std::atomic<bool> stop{false};
  std::atomic<bool> boardGaveUp{false};
  std::thread chatterbox([&] {
    const auto start = Clock::now();
    while (!stop && elapsedMs(start) < 30000) {
      pty_.send({0x55});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    boardGaveUp = !stop;
  });
  uint8_t scratch[11];
  drainPort(scratch);
  const bool drainReturnedFirst = !boardGaveUp;
  stop = true;
  chatterbox.join();
  EXPECT_TRUE(drainReturnedFirst) << "the drain only ended when the board fell silent";
}

}  // namespace
