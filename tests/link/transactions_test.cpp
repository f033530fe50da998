// Link transactions against a board played on the master side of a
// pseudo-terminal.
#include "link/transactions.h"

#include <gtest/gtest.h>

#include <atomic>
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
