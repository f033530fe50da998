// The firmware transfer against boardsim: packet count and content, packet
// numbering on the wire, the retry rule and its limits, a late reply drained,
// the image of the check sent by the run, and the refusals of updateMicro
// that keep the board untouched.
#include "device/micro_update.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "firmware/micro_image.h"
#include "linked_fixture.h"
#include "protocol/frames.h"
#include "support/console_account.h"

using devtest::Bytes;

namespace {

TEST(MicroPacketCount, OneMoreThanTheImageNeedsCappedAt1919) {
  struct Case {
    uint32_t size;
    uint32_t packets;
  };
  const Case cases[] = {
      {0, 1},         {1, 2},         {127, 2},          {128, 2},       {129, 3},
      {256, 3},       {257, 4},       {245376, 1918},    {245377, 1919}, {245504, 1919},
      {245505, 1919}, {262144, 1919}, {UINT32_MAX, 1919}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(microPacketCount(c.size), c.packets);
  }
}

class MicroUpdateTest : public devtest::LinkedDeviceTest {
 protected:
  // Fills the image with recognisable bytes and sets its size.
  static Bytes loadImage(uint32_t size) {
    const Bytes bytes = devtest::randomBytes(kMicroImageBytes, size);
    std::memcpy(gMicroImage, bytes.data(), bytes.size());
    gMicroFilesize = size;
    return bytes;
  }

  // Fails the first `times` copies of packet `packet` with `action`, when
  // every packet before it went once.
  void failPacket(uint16_t packet, int times, const std::string& action) {
    addFault("micro-data#" + std::to_string(packet + 1) + "x" + std::to_string(times) + ":" +
             action);
  }

  std::vector<uint16_t> packetOrder() const { return board_->record().microPacketOrder; }

  // Expects the board to hold packets 0..count-1 of `image`, sent in order,
  // once each.
  void expectReceived(const Bytes& image, uint32_t count) {
    std::vector<uint16_t> order;
    for (uint32_t p = 0; p < count; ++p) order.push_back(static_cast<uint16_t>(p));
    EXPECT_EQ(packetOrder(), order);
    const auto packets = board_->state().microPackets;
    ASSERT_EQ(packets.size(), count);
    for (uint32_t p = 0; p < count; ++p) {
      const auto& data = packets.at(static_cast<uint16_t>(p));
      EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin() + p * 128)) << "packet " << p;
    }
  }
};

TEST_F(MicroUpdateTest, SendsTheStartRequestThenEveryPacketOnce) {
  struct Case {
    uint32_t size;
    uint32_t packets;
    std::vector<std::string> progress;  // in order, after the start line
  };
  const Case cases[] = {
      {0, 1, {"MICRO update: 000%\r", "MICRO update: 000%\r", "MICRO update: 100%\n"}},
      {129,
       3,
       {"MICRO update: 000%\r", "MICRO update: 000%\r", "MICRO update: 033%\r",
        "MICRO update: 066%\r", "MICRO update: 100%\n"}},
      {1000, 9, {"MICRO update: 088%\r", "MICRO update: 100%\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    connect();
    const Bytes image = loadImage(c.size);
    ResultCode rc = -1;
    const std::string out = captureStdout([&] { rc = flashMicro(ConsoleAccount()); });
    EXPECT_EQ(rc, kResultOk) << out;
    const auto sent = requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], Bytes(std::begin(kFrameMicroUpdateStart), std::end(kFrameMicroUpdateStart)));
    EXPECT_EQ(sent.size(), c.packets + 1);
    expectReceived(image, c.packets);
    size_t at = 0;
    for (const std::string& line : c.progress) {
      at = out.find(line, at);
      ASSERT_NE(at, std::string::npos) << line << " in " << out;
      at += line.size();
    }
    EXPECT_FALSE(contains(out, "Retrying"));
  }
}

TEST_F(MicroUpdateTest, PacketNumbersGoMostSignificantByteFirst) {
  const uint32_t size = 300 * 128 + 1;  // packets 0..301
  const Bytes image = loadImage(size);
  ResultCode rc = -1;
  captureStdout([&] { rc = flashMicro(ConsoleAccount()); });
  ASSERT_EQ(rc, kResultOk);
  const auto frames = requestsWith(OP_MICRO_DATA);
  ASSERT_EQ(frames.size(), 302u);
  EXPECT_EQ(frames[300][7], 0x01);
  EXPECT_EQ(frames[300][8], 0x2C);
  EXPECT_EQ(frames[300].size(), static_cast<size_t>(kMicroDataFrameBytes));
  expectReceived(image, 302);
  // Beyond the size the packets carry whatever the image holds there.
  EXPECT_TRUE(
      std::equal(frames[301].begin() + 9, frames[301].begin() + 137, image.begin() + 301 * 128));
}

TEST_F(MicroUpdateTest, PacketFailingThreeTimesIsRetriedAndTheTransferSucceeds) {
  for (const char* action : {"refuse", "silent", "bad-checksum"}) {
    SCOPED_TRACE(action);
    connect();
    const Bytes image = loadImage(1000);
    failPacket(5, 3, action);
    ResultCode rc = -1;
    const std::string out = captureStdout([&] { rc = flashMicro(ConsoleAccount()); });
    EXPECT_EQ(rc, kResultOk) << out;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      EXPECT_EQ(countOf(out, "Retrying #5 (try:" + std::to_string(attempt) + ")\r\n"), 1u) << out;
    }
    EXPECT_EQ(countOf(out, "Retrying"), 3u);
    EXPECT_FALSE(contains(out, "***ERROR")) << out;  // failures before the last pass silently
    EXPECT_TRUE(contains(out, "MICRO update: 100%\n"));
    const auto order = packetOrder();
    EXPECT_EQ(std::count(order.begin(), order.end(), 5), 4);
    EXPECT_EQ(board().image(), Bytes(image.begin(), image.begin() + 9 * 128));
  }
}

TEST_F(MicroUpdateTest, FourthFailureOfAPacketEndsTheTransferWithAReport) {
  loadImage(1000);
  failPacket(5, 4, "refuse");
  ResultCode rc = 0;
  const std::string out = captureStdout([&] { rc = flashMicro(ConsoleAccount()); });
  EXPECT_EQ(rc, kErrHardware);
  EXPECT_EQ(countOf(out, "Retrying #5"), 3u);
  EXPECT_EQ(
      countOf(out, "***ERROR: Command refused (reason=BUSY) when sending flash data for micro\n"),
      1u)
      << out;
  // The dump shows the request's first 8 bytes: envelope, opcode, packet high byte.
  EXPECT_TRUE(contains(out, "Command = 02 87 03 00 01 04 0A 00 \n")) << out;
  EXPECT_FALSE(contains(out, "100%"));
  const auto order = packetOrder();
  EXPECT_EQ(order.back(), 5);
  EXPECT_EQ(std::count(order.begin(), order.end(), 5), 4);
}

TEST_F(MicroUpdateTest, PacketZeroIsNeverRetried) {
  loadImage(1000);
  failPacket(0, 1, "refuse");
  ResultCode rc = 0;
  const std::string out = captureStdout([&] { rc = flashMicro(ConsoleAccount()); });
  EXPECT_EQ(rc, kErrHardware);
  EXPECT_FALSE(contains(out, "Retrying")) << out;
  EXPECT_FALSE(contains(out, "***ERROR")) << out;
  EXPECT_EQ(packetOrder(), std::vector<uint16_t>{0});
}

TEST_F(MicroUpdateTest, TransferAllowsThirtyOneRetriesInAll) {
  // Packets 1..10 fail three times each (30 retries), packet 11 once (the
  // 31st), packet 12 once: that failure ends the transfer. Packet p of 1..10
  // is the board's micro-data request 4p - 2 to 4p, passing at 4p + 1.
  std::vector<std::string> faults;
  for (int packet = 1; packet <= 10; ++packet) {
    faults.push_back("micro-data#" + std::to_string(4 * packet - 2) + "x3:refuse");
  }
  faults.push_back("micro-data#42:refuse");  // packet 11
  faults.push_back("micro-data#44:refuse");  // packet 12
  connect(faults, 3000, 1, 100);
  const Bytes image = loadImage(20 * 128);
  ResultCode rc = 0;
  const std::string out = captureStdout([&] { rc = flashMicro(ConsoleAccount()); });
  EXPECT_EQ(rc, kErrHardware);
  EXPECT_EQ(countOf(out, "Retrying #"), 31u) << out;
  EXPECT_TRUE(contains(out, "Retrying #11 (try:1)\r\n"));
  EXPECT_FALSE(contains(out, "Retrying #12"));
  EXPECT_EQ(countOf(out, "***ERROR: Command refused"), 1u);
  EXPECT_EQ(packetOrder().back(), 12);
}

TEST_F(MicroUpdateTest, LateReplyIsDrainedBeforeThePacketIsRepeated) {
  // Enough packets after the late one that, left in the line, it would be
  // read as the reply to one of them.
  const Bytes image = loadImage(64 * 128);
  failPacket(3, 1, "late-refuse=" + std::to_string(kTimeoutMs * 3 / 2));
  ResultCode rc = -1;
  const std::string out = captureStdout([&] { rc = flashMicro(ConsoleAccount()); });
  EXPECT_EQ(rc, kResultOk) << out;
  // Taken as the reply to the repeated packet, the late refusal would have
  // caused a second retry.
  EXPECT_EQ(countOf(out, "Retrying"), 1u) << out;
  EXPECT_TRUE(contains(out, "Retrying #3 (try:1)\r\n"));
  const auto order = packetOrder();
  EXPECT_EQ(std::count(order.begin(), order.end(), 3), 2);
  EXPECT_EQ(board().image(), Bytes(image.begin(), image.begin() + 65 * 128));
}

TEST_F(MicroUpdateTest, UnwritablePortEndsAtTheFirstPacketWithoutRetry) {
  loadImage(1000);
  closeComPort(gCom);
  ResultCode rc = 0;
  const std::string out = captureStdout([&] { rc = flashMicro(ConsoleAccount()); });
  EXPECT_EQ(rc, kErrWrite);
  EXPECT_FALSE(contains(out, "Retrying"));
  EXPECT_FALSE(contains(out, "100%"));
}

TEST_F(MicroUpdateTest, UpdateSendsAHexFile) {
  const Bytes data = devtest::randomBytes(300, 77);
  std::string hex;
  for (size_t at = 0; at < data.size(); at += 16) {
    hex += devtest::dataRecord(
        static_cast<uint16_t>(at),
        Bytes(data.begin() + at, data.begin() + std::min(at + 16, data.size())));
  }
  hex += devtest::kEofRecord;
  const std::string path = dir_.path("fw.hex");
  writeFile(path, hex);
  ResultCode rc = -1;
  const std::string out = captureStdout([&] { rc = updateMicro(ConsoleAccount(), path.c_str()); });
  EXPECT_EQ(rc, kResultOk) << out;
  EXPECT_EQ(out.rfind(" === MICRO update ===\n", 0), 0u) << out;
  Bytes image = data;
  image.resize(4 * 128, kMicroImageFill);
  expectReceived(image, 4);
}

// The run loads the file before the port opens and sends what it read then,
// with the lines a load prints, whatever happens to the file in between.
TEST_F(MicroUpdateTest, RunSendsTheImageOfTheCheckEvenWhenTheFileChanges) {
  const Bytes first = devtest::randomBytes(300, 81);
  const Bytes second = devtest::randomBytes(700, 82);
  auto asHex = [](const Bytes& data) {
    std::string hex;
    for (size_t at = 0; at < data.size(); at += 32) {
      hex += devtest::dataRecord(
          static_cast<uint16_t>(at),
          Bytes(data.begin() + at, data.begin() + std::min(at + 32, data.size())));
    }
    return hex + devtest::kEofRecord;
  };
  struct Case {
    const char* name;
    std::string firstContent;
    std::string secondContent;  // empty: the file is removed
    const char* format;
  };
  Bytes rawFirst = first;
  rawFirst[0] = 0;  // never mistaken for HEX text
  const Case cases[] = {
      {"fw.hex", asHex(first), asHex(second), "HEX"},
      {"fw.bin", std::string(rawFirst.begin(), rawFirst.end()),
       std::string(second.begin(), second.end()), "BINARY"},
      {"gone.hex", asHex(first), "", "HEX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    const std::string path = dir_.path(c.name);
    writeFile(path, c.firstContent);
    std::string checked;
    const ResultCode check = [&] {
      ResultCode rc = -1;
      checked = captureStdout([&] { rc = loadMicro(path.c_str(), false); });
      return rc;
    }();
    ASSERT_EQ(check, kResultOk) << checked;
    EXPECT_EQ(checked, "");  // the check itself is silent
    if (c.secondContent.empty()) {
      ASSERT_EQ(unlink(path.c_str()), 0);
    } else {
      writeFile(path, c.secondContent);
    }
    ResultCode rc = -1;
    const std::string out =
        captureStdout([&] { rc = updateMicro(ConsoleAccount(), path.c_str()); });
    EXPECT_EQ(rc, kResultOk) << out;
    EXPECT_EQ(out.rfind(" === MICRO update ===\nOpening file \"" + path +
                            "\" for MICRO firmware\nMICRO file opened as " + c.format +
                            "\nMICRO update: 000%\r",
                        0),
              0u)
        << out;
    Bytes image = c.format == std::string("HEX") ? first : rawFirst;
    image.resize(4 * 128, kMicroImageFill);
    expectReceived(image, 4);

    // The held image goes once: the next update reads the file as it is now.
    if (!c.secondContent.empty()) {
      connect();
      const std::string again =
          captureStdout([&] { rc = updateMicro(ConsoleAccount(), path.c_str()); });
      EXPECT_EQ(rc, kResultOk) << again;
      Bytes now = second;
      now.resize(7 * 128, kMicroImageFill);
      expectReceived(now, 7);
    }
  }
}

TEST_F(MicroUpdateTest, AHeldImageIsSentOnlyForItsOwnName) {
  const std::string a = dir_.path("a.bin");
  const std::string b = dir_.path("b.bin");
  Bytes aBytes = devtest::randomBytes(200, 83);
  Bytes bBytes = devtest::randomBytes(200, 84);
  aBytes[0] = bBytes[0] = 0;
  writeFile(a, aBytes);
  writeFile(b, bBytes);
  ResultCode rc = -1;
  captureStdout([&] { rc = loadMicro(a.c_str(), false); });
  ASSERT_EQ(rc, kResultOk);
  captureStdout([&] { rc = updateMicro(ConsoleAccount(), b.c_str()); });
  EXPECT_EQ(rc, kResultOk);
  bBytes.resize(3 * 128, kMicroImageFill);
  expectReceived(bBytes, 3);
}

TEST_F(MicroUpdateTest, RefusalsContactNoBoard) {
  const std::string emptyBin = dir_.path("empty.bin");
  const std::string emptyHex = dir_.path("empty.hex");
  const std::string eofOnly = dir_.path("eof.hex");
  const std::string damaged = dir_.path("damaged.hex");
  const std::string tooLong = dir_.path("long.bin");
  const std::string hexText = dir_.path("hex.bin");
  writeFile(emptyBin, std::string());
  writeFile(emptyHex, std::string());
  writeFile(eofOnly, devtest::kEofRecord);
  writeFile(damaged, devtest::dataRecord(0, {1, 2}) + ":0100020004FA\n");
  writeFile(tooLong, Bytes(kMicroImageLimit + 1, 0));
  writeFile(hexText, devtest::dataRecord(0, {1, 2}) + devtest::kEofRecord);
  struct Case {
    std::string name;
    ResultCode rc;
    std::string line;
  };
  const Case cases[] = {
      {"(null)", kErrGeneric, "Invalide filename: (null)\r\n"},
      {dir_.path("missing.bin"), kErrOpen,
       "***ERROR:  Open (errNbr=-31995) --> " + dir_.path("missing.bin") + "\n"},
      {emptyBin, kErrGeneric, "***ERROR: No firmware data in MICRO file " + emptyBin},
      {emptyHex, kErrGeneric, "***ERROR: No firmware data in MICRO file " + emptyHex},
      {eofOnly, kErrGeneric, "***ERROR: No firmware data in MICRO file " + eofOnly},
      {damaged, kErrGeneric,
       "***ERROR: MICRO file " + damaged +
           " line 2: record checksum is 0xFA, its bytes need 0xF9; file refused\n"},
      {tooLong, kErrGeneric,
       "***ERROR: MICRO file " + tooLong +
           ": more than the 245632 bytes the board's loader takes; file refused\n"},
      {hexText, kErrGeneric, "***ERROR: MICRO file " + hexText + ": Intel HEX text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResultCode rc = 0;
    std::string out = captureStdout([&] { rc = updateMicro(ConsoleAccount(), c.name.c_str()); });
    EXPECT_EQ(rc, c.rc);
    EXPECT_TRUE(contains(out, c.line)) << out;
    // Refused at the check before the port opens, the file is never held
    // for the run, which refuses it again.
    out = captureStdout([&] { rc = loadMicro(c.name.c_str(), false); });
    EXPECT_EQ(rc, c.rc);
    EXPECT_TRUE(contains(out, c.line)) << out;
    out = captureStdout([&] { rc = updateMicro(ConsoleAccount(), c.name.c_str()); });
    EXPECT_EQ(rc, c.rc);
  }
  usleep(50000);  // anything sent would have reached the board by now
  EXPECT_EQ(board().record().requests, 0u);
}

TEST_F(MicroUpdateTest, NullNameIsRefusedEvenWhenSuchAFileExists) {
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir_.path("").c_str()), 0);
  writeFile("(null)", devtest::randomBytes(256, 5));
  gMicroFilesize = 4321;
  ResultCode rc = 0;
  const std::string out = captureStdout([&] { rc = updateMicro(ConsoleAccount(), "(null)"); });
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(rc, kErrGeneric);
  EXPECT_FALSE(contains(out, "Opening file")) << out;
  EXPECT_EQ(gMicroFilesize, 4321u);  // the image was not touched
  usleep(50000);
  EXPECT_EQ(board().record().requests, 0u);
}

}  // namespace
