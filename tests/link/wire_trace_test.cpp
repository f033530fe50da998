// The wire trace: what each line says about the bytes, and the lines the
// port adapter writes for a session on a pseudo-terminal.
#include "link/wire_trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/comport.h"
#include "protocol/frames.h"
#include "support/capture.h"
#include "support/pty_pair.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each case pairs a direction and raw bytes with the expected note. The echoed reboot and the
// refusal for bad parameters both have 04 as their sixth byte. The echo has LEN 5, so an opcode
// follows the 04; the refusal has LEN 4, so the 04 is its last byte before the checksum.
TEST(WireTraceNote, NamesRequestsAndRepliesAndShowsTheRestAsText) {
  // Header, opcode, address, count and checksum take 14 bytes, so 4 data bytes need 18.
  uint8_t dfWrite[14 + 4];
  const uint8_t data[4] = {'P', 'R', 'O', 'D'};
  const int dfWriteLength = buildDfWrite(dfWrite, 0x318000, data, 4);
  uint8_t micro[kMicroDataFrameBytes];
  const uint8_t image[kMicroPacketBytes] = {};
  buildMicroData(micro, 1918, image);
  const struct {
    TraceDirection direction;
    Bytes bytes;
    std::string note;
  } cases[] = {
      {TraceDirection::kSent, Bytes(kFrameReboot, kFrameReboot + 8), "reboot"},
      {TraceDirection::kSent, Bytes(dfWrite, dfWrite + dfWriteLength),
       "df-write 0x00318000 count 4"},
      {TraceDirection::kSent, Bytes(micro, micro + sizeof micro), "micro-data packet 1918"},
      {TraceDirection::kSent,
       {0x02, 0x05, 0x03, 0x00, 0x01, 0x04, 0x77, 0x7F},
       "unknown opcode 0x77"},
      {TraceDirection::kReceived, {0x02, 0x04, 0x03, 0x00, 0x01, 0x01, 0x05}, "ack"},
      {TraceDirection::kReceived, {0x02, 0x04, 0x03, 0x00, 0x01, 0x06, 0x0A}, "refused BUSY"},
      {TraceDirection::kReceived,
       {0x02, 0x07, 0x03, 0x00, 0x01, 0x01, 0x04, 0x20, 0x00, 0x29},
       "reply"},
      // A request coming back (a loop-back plug) is no reply; a refusal for
      // bad parameters starts alike.
      {TraceDirection::kReceived, Bytes(kFrameReboot, kFrameReboot + 8), "echo of reboot"},
      {TraceDirection::kReceived,
       {0x02, 0x04, 0x03, 0x00, 0x01, 0x04, 0x08},
       "refused BAD PARAMETERS"},
      {TraceDirection::kSent, {'>', 'D', 'S', 'S', ':', '1', '\n', '\r'}, "\">DSS:1\\n\\r\""},
      {TraceDirection::kReceived, {'<', 'A', '"', '\\', 'B', '\r', '\n'}, "\"<A\\\"\\\\B\\r\\n\""},
      {TraceDirection::kReceived, {0x00, 0xFF, 'x'}, "\"\\x00\\xFFx\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(traceNote(c.direction, c.bytes.data(), c.bytes.size()), c.note) << c.note;
  }
}

// A session through the port adapter with BOARDCTL_TRACE set.
class WireTraceSession : public testing::Test {
 protected:
  void SetUp() override {
    stopWireTrace();  // earlier opens in this process looked at the environment already
    // This value appears in the expected text "nothing within 100 ms" and sets the 0.09 s gap
    // checked between two stamps. It must also stay longer than the 20 ms pause inside the split
    // reply.
    setReadTimeoutForTests(100);
  }
  // The environment variable and the time-out belong to the whole process, so both are put back
  // for the tests that follow.
  void TearDown() override {
    closeComPort(0);
    stopWireTrace();
    unsetenv("BOARDCTL_TRACE");
    setReadTimeoutForTests(kReadTimeoutMs);
  }
  // Runs before TearDown stops the trace, so it sees only lines that have already reached the
  // file. A missing file gives an empty list.
  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }
  TempDir dir_{"boardctl-trace"};
  // Built from dir_, which must therefore be declared first: members are initialised in
  // declaration order.
  const std::string path_ = dir_.path("trace.txt");
};

// The part of a trace line after its time stamp.
std::string withoutTime(const std::string& line) { return line.substr(14); }

TEST_F(WireTraceSession, EveryTransferAndEventInOrderWithRisingTimes) {
  setenv("BOARDCTL_TRACE", path_.c_str(), 1);
  PtyPair pty;
  const std::string device = "/dev/" + pty.portName();
  // A failed ASSERT_EQ leaves only this lambda, not the test; the line count checked afterwards
  // then fails too.
  captureOutput([&] {
    ASSERT_EQ(openComPort(pty.portName().c_str(), 38400, nullptr), 0);
    int32_t count = 0;
    writeComPort(0, kFrameReboot, sizeof kFrameReboot, &count);
    // The reply waits in the pseudo-terminal until the read. That read asks for exactly these 7
    // bytes, so nothing is left over for the silent read after it.
    pty.send({0x02, 0x04, 0x03, 0x00, 0x01, 0x01, 0x05});
    uint8_t reply[16];
    readComPort(0, reply, 7, &count);
    readComPort(0, reply, 7, &count);  // silence
    closeComPort(0);
    readComPort(0, reply, 7, &count);  // no connection any more
    openComPort("boardctl-no-such-port", 38400, nullptr);
  });
  const std::vector<std::string> all = lines();
  // Asserted, not expected, because the code below indexes the lines up to all[7].
  ASSERT_EQ(all.size(), 8u);
  const std::vector<std::string> expected = {
      "-- boardctl 2.40 wire trace (TX: sent by boardctl, RX: received)",
      "-- open " + device,
      "TX 02 05 03 00 01 04 88 90 | reboot",
      "RX 02 04 03 00 01 01 05 | ack",
      "-- read: nothing within 100 ms",
      "-- close " + device,
      "-- read failed: port not open",
      "-- open /dev/boardctl-no-such-port failed: No such file or directory",
  };
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(withoutTime(all[i]), expected[i]);
  double last = 0;
  for (const std::string& line : all) {
    // The stamp is the first 13 characters; withoutTime drops one more. Equal stamps on
    // neighbouring lines are accepted.
    const double seconds = std::stod(line.substr(0, 13));
    EXPECT_GE(seconds, last) << line;
    last = seconds;
  }
  EXPECT_GE(std::stod(all[4].substr(0, 13)) - std::stod(all[3].substr(0, 13)), 0.09)
      << "the silent read waited its time-out";
}

// A reply read until it is whole is one RX line however it arrived, as a
// plain read's reply is, so that its note can name it.
TEST_F(WireTraceSession, ReplyReadUntilWholeIsOneLine) {
  setenv("BOARDCTL_TRACE", path_.c_str(), 1);
  PtyPair pty;
  captureOutput([&] {
    ASSERT_EQ(openComPort(pty.portName().c_str(), 38400, nullptr), 0);
    // Started only after the asserted open, so an early return cannot destroy an unjoined thread,
    // which would terminate the program.
    std::thread board([&] {
      pty.send({0x02, 0x04, 0x03});
      usleep(20000);
      pty.send({0x00, 0x01, 0x06, 0x0A});
    });
    uint8_t reply[140];
    int32_t count = 0;
    // The limit of 140 cannot end this read at 7 bytes; the predicate does. After the first piece
    // it sees 3 bytes of a frame that needs LEN 4 + 3 = 7, so the read goes on.
    readComPortUntil(0, reply, sizeof reply, isWholeReplyFrame, &count);
    board.join();
    EXPECT_EQ(count, 7);
    closeComPort(0);
  });
  const std::vector<std::string> all = lines();
  // Header, open, one RX and close; a line for each piece would make five.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(withoutTime(all[2]), "RX 02 04 03 00 01 06 0A | refused BUSY");
  EXPECT_EQ(withoutTime(all[3]).substr(0, 8), "-- close");
}

TEST_F(WireTraceSession, NothingIsWrittenWithoutTheVariable) {
  PtyPair pty;
  captureOutput([&] { ASSERT_EQ(openComPort(pty.portName().c_str(), 38400, nullptr), 0); });
  EXPECT_FALSE(wireTraceOn());
  // Opening for reading never creates a file, so the failure shows that none was made.
  std::ifstream in(path_);
  EXPECT_FALSE(in.good());
}

TEST_F(WireTraceSession, TraceFileThatCannotBeWrittenIsReportedAndTheRunGoesOn) {
  // The parent directory is missing, so the file cannot be created whatever rights the test runs
  // with.
  setenv("BOARDCTL_TRACE", "/nonexistent-dir/trace.txt", 1);
  PtyPair pty;
  long opened = -1;
  const CapturedOutput output =
      captureOutput([&] { opened = openComPort(pty.portName().c_str(), 38400, nullptr); });
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(output.err,
            "boardctl: cannot write the wire trace /nonexistent-dir/trace.txt: No such file or "
            "directory\n");
  EXPECT_FALSE(wireTraceOn());
}

}  // namespace
