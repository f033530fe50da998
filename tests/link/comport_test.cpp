// The port adapter against a real pseudo-terminal: fixed line settings, the
// flush on open, and what a failed or vanished port leaves behind.
#include "link/comport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/ioSerialConnection.h"
#include "link/transactions.h"
#include "support/capture.h"
#include "support/pty_pair.h"

namespace {

using Clock = std::chrono::steady_clock;

// The tests share the one connection behind _ioConnection, so each has to leave none held for the
// next. The read time-out is shortened because a read that gets nothing waits it out in full.
class ComPortTest : public ::testing::Test {
 protected:
  void SetUp() override { setReadTimeoutForTests(200); }
  void TearDown() override {
    // Runs after a failed assertion too, so a connection left open cannot reach the next test; one
    // of them asserts at its start that _ioConnection is null.
    closeComPort(0);
    setReadTimeoutForTests(kReadTimeoutMs);
  }
  long open(const std::string& name, HANDLE* handle = nullptr) {
    HANDLE unused = 0;
    // A value distinct from the results the tests expect, 0 for success and 1 for failure.
    long result = -2;
    last_ =
        captureOutput([&] { result = openComPort(name.c_str(), 9600, handle ? handle : &unused); });
    return result;
  }
  CapturedOutput last_;
};

TEST_F(ComPortTest, OpensAtTheFixedSettingsWhateverTheCallerAsks) {
  PtyPair pty;
  // An arbitrary value that must survive the call: the handle parameter is not written, and the
  // connection is found through _ioConnection instead.
  HANDLE handle = 1234;
  ASSERT_EQ(open(pty.portName(), &handle), 0) << last_.err;
  EXPECT_EQ(last_.out, "Opening port " + pty.portName() + ".\r\n");
  EXPECT_EQ(last_.err, "");
  EXPECT_EQ(handle, 1234) << "openComPort wrote through the handle pointer";
  ASSERT_NE(_ioConnection, nullptr);
  EXPECT_STREQ(_ioConnection->port(), pty.portName().c_str());
  // The helper asks for 9600, so 38400 here shows that the speed argument has no effect.
  EXPECT_EQ(_ioConnection->speed(), IoSerialDescriptor::SPEED_38400);
  EXPECT_EQ(_ioConnection->parity(), IoSerialDescriptor::PARITY_NONE);
  EXPECT_EQ(_ioConnection->size(), IoSerialDescriptor::SIZE_8);
  EXPECT_EQ(_ioConnection->stopBits(), IoSerialDescriptor::STOPBITS_1);
  EXPECT_EQ(_ioConnection->mode(), IoSerialDescriptor::MODE_READ_WRITE);
  EXPECT_TRUE(_ioConnection->isBlocking());
  const struct termios line = pty.settings();
  EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B38400));
  // No local flags means no echo, no line editing and no signal characters, so a binary byte such
  // as 0x03 passes as data.
  EXPECT_EQ(line.c_lflag, 0u);
}

TEST_F(ComPortTest, OpenDiscardsWhatTheBoardSentBefore) {
  PtyPair pty;
  pty.send({'s', 't', 'a', 'l', 'e'});
  ASSERT_EQ(open(pty.portName()), 0);
  uint8_t buffer[16];
  int32_t count = -2;
  // The return value is 0 although nothing arrives; count carries the outcome, 0 for a time-out
  // and -1 for a failure.
  EXPECT_EQ(readComPort(0, buffer, 5, &count), 0);
  EXPECT_EQ(count, 0) << "stale bytes survived the open";
  pty.send({'n', 'e', 'w'});
  EXPECT_EQ(readComPort(0, buffer, 3, &count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "new");
}

TEST_F(ComPortTest, MissingPortLeavesAConnectionThatFailsCleanly) {
  const std::string name = "boardctl-no-such-port-" + std::to_string(getpid());
  EXPECT_EQ(open(name), 1);
  EXPECT_EQ(last_.out, "Opening port " + name + ".\r\n");
  EXPECT_EQ(last_.err, "ERROR  : ioSerialConnectionLinux > Error opening port " + name +
                           " : No such file or directory.\n");
  ASSERT_NE(_ioConnection, nullptr) << "the failed connection is kept";
  EXPECT_FALSE(_ioConnection->isValid());

  EXPECT_EQ(flushComPort(0), 0);  // does nothing, and above all does not assert

  // The hint for the failed open goes to standard error alone.
  CapturedOutput output = captureOutput([&] { printPortHint(); });
  EXPECT_EQ(output.out, "");
  // Only the start is compared, since the rest depends on the serial ports of the machine that
  // runs the test.
  EXPECT_EQ(output.err.rfind("hint: there is no /dev/" + name, 0), 0u) << output.err;

  ResultCode sent = 0;
  output = captureOutput([&] { sent = sendString(reinterpret_cast<const uint8_t*>("abc"), 3); });
  EXPECT_EQ(sent, kErrWrite);
  EXPECT_EQ(output.err,
            "WARNING: ioSerialConnection > Error writing port " + name + ": invalid handle.\n");

  uint8_t buffer[11];
  // The fill shows how far listenToPort writes. With nothing received it puts the terminator at
  // index 0 and leaves index 1 at 0x55; the eleventh byte is room for a terminator after 10
  // received bytes.
  std::memset(buffer, 0x55, sizeof buffer);
  int32_t got = -2;
  output = captureOutput([&] { got = listenToPort(buffer, 10); });
  EXPECT_EQ(got, 0);
  EXPECT_EQ(buffer[0], 0x00);
  EXPECT_EQ(buffer[1], 0x55);
  EXPECT_EQ(output.err,
            "WARNING: ioSerialConnection > Error reading port " + name + ": invalid handle.\n");

  EXPECT_EQ(closeComPort(0), 0);
  EXPECT_EQ(_ioConnection, nullptr);
  // Closing with nothing held still returns 0; TearDown does it once more after this test.
  EXPECT_EQ(closeComPort(0), 0);
  EXPECT_EQ(_ioConnection, nullptr);
  output = captureOutput([&] { printPortHint(); });
  EXPECT_EQ(output.err, "") << "a hint with no connection held";
}

TEST_F(ComPortTest, PortThatDisappearsAndReturnsCanBeReopened) {
  PtyPair pty;
  ASSERT_EQ(open(pty.portName()), 0);
  pty.setSlaveLocked(true);  // as when a USB adapter is pulled during a reboot
  // No close comes first: the earlier connection is still held when this open fails, and the
  // failure must be reported all the same.
  EXPECT_EQ(open(pty.portName()), 1);
  EXPECT_NE(last_.err.find("Error opening port " + pty.portName() + " : "), std::string::npos);
  pty.setSlaveLocked(false);
  ASSERT_EQ(open(pty.portName()), 0) << last_.err;
  EXPECT_EQ(captureOutput([&] { printPortHint(); }).err, "")
      << "a hint after an open that succeeded";
  EXPECT_EQ(sendString(reinterpret_cast<const uint8_t*>("ok"), 2), kResultOk);
  EXPECT_EQ(pty.receive(2, 1000), (std::vector<uint8_t>{'o', 'k'}));
}

TEST_F(ComPortTest, ReadsAndWritesWithoutAConnectionFailInsteadOfCrashing) {
  ASSERT_EQ(_ioConnection, nullptr);
  uint8_t buffer[4] = {};
  int32_t count = 0;
  EXPECT_EQ(readComPort(0, buffer, 4, &count), 0);
  // A caller that looks at the return value alone would miss this failure, because only count
  // turns to -1.
  EXPECT_EQ(count, -1);
  count = 0;
  EXPECT_EQ(writeComPort(0, buffer, 4, &count), 0);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(flushComPort(0), 0);
  EXPECT_EQ(initializeComPort(0, 38400), 0);
}

TEST_F(ComPortTest, EveryWriteIsFollowedByThePauseAndReadsUseTheTimeOut) {
  PtyPair pty;
  ASSERT_EQ(open(pty.portName()), 0);
  const uint8_t byte = 0x5A;
  int32_t count = 0;
  auto start = Clock::now();
  EXPECT_EQ(writeComPort(0, &byte, 1, &count), 0);
  EXPECT_GE(elapsedMs(start), 10) << "the board's receiver needs 10 ms after every write";
  EXPECT_EQ(count, 1);

  closeComPort(0);  // a failed write pauses too
  start = Clock::now();
  captureOutput([&] { writeComPort(0, &byte, 1, &count); });
  EXPECT_GE(elapsedMs(start), 10);
  EXPECT_EQ(count, -1);

  ASSERT_EQ(open(pty.portName()), 0);
  EXPECT_EQ(readTimeoutMs(), 200);
  uint8_t buffer[4];
  start = Clock::now();
  EXPECT_EQ(readComPort(0, buffer, 4, &count), 0);
  const long long waited = elapsedMs(start);
  EXPECT_EQ(count, 0);
  // The lower bound leaves 10 ms of slack under the 200 ms time-out, and the upper one leaves room
  // for a loaded machine.
  EXPECT_GE(waited, 190);
  EXPECT_LT(waited, 2500) << "the read ignored the time-out it was given";
}

}  // namespace
