// Console lines: the reply names the command's letters at positions 1-3 and
// carries "OK" at 5-6, FPGA writes get exactly 12 bytes, and the register
// maps follow the writes the script interpreter builds.
#include "sim_test_util.h"

namespace {

struct ConsoleCase {
  const char* line;
  const char* reply;
};

TEST(SimConsole, RepliesToEachCommand) {
  auto sim = startSim();
  ToolPort port(sim->devicePath());
  const ConsoleCase cases[] = {
      // What "SET FPGA SX35 0x10 0x20" and "SET FPGA 2VP2 ..." send.
      {">DSS:1:00100020\n\r", "<DSS:OK:01\r\n"},
      {">DSS:2:12345678\n\r", "<DSS:OK:02\r\n"},
      {">dss:1:00300040\r", "<DSS:OK:01\r\n"},
      // A register number wider than four digits: the value keeps the last four.
      {">DSS:1:123450020\n\r", "<DSS:OK:01\r\n"},
      {">DSS:1:0040 0050\r", "<DSS:OK:01\r\n"},
      {">DSS:x\r", "<DSS:ER:00\r\n"},
      // "SET I2C 0x48 0x01 0x80" and "SET I2C 72 1 128".
      {">DII:48:0180\n\r", "<DII:OK\r\n"},
      {">DII:48:010C\n\r", "<DII:OK\r\n"},
      {">DII:49\r", "<DII:ER\r\n"},
      {">DSR:1:0010\r", "<DSR:OK:0020\r\n"},
      {">DSR:2:0099\r", "<DSR:OK:0000\r\n"},
      {">DIR:48:01\r", "<DIR:OK:0C\r\n"},
      {">DIR:0X48:0x01\r", "<DIR:OK:0C\r\n"},
      // A register of more than eight digits keeps its low 32 bits.
      {">DSR:1:100000010\r", "<DSR:OK:0020\r\n"},
      {">DSR:1:0x\r", "<DSR:ER\r\n"},
      {">DSR:1:001G\r", "<DSR:ER\r\n"},
      // An FPGA number is 1 to 9 decimal digits.
      {">DSR:123456789:0010\r", "<DSR:OK:0000\r\n"},
      {">DSR:1234567890:0010\r", "<DSR:ER\r\n"},
      {">DSR:+1:0010\r", "<DSR:ER\r\n"},
      {">WXY:anything at all\r", "<WXY:OK\r\n"},
      {">abc\r", "<ABC:OK\r\n"},
      {">\r", "<???:ER\r\n"},
  };
  for (const ConsoleCase& c : cases) {
    const std::string expected = c.reply;
    port.send(std::string(c.line));
    EXPECT_EQ(port.receiveText(expected.size(), 300), expected) << c.line;
  }
  EXPECT_TRUE(port.receive(1, 100).empty());
  const BoardRecord seen = sim->record();
  const std::map<std::pair<uint32_t, uint32_t>, uint32_t> fpga = {{{1, 0x10}, 0x20},
                                                                  {{2, 0x1234}, 0x5678},
                                                                  {{1, 0x30}, 0x40},
                                                                  {{1, 0x12345}, 0x20},
                                                                  {{1, 0x40}, 0x50}};
  const BoardState held = sim->state();
  EXPECT_EQ(held.fpgaRegisters, fpga);
  const std::map<std::pair<uint32_t, uint32_t>, uint32_t> i2c = {{{0x48, 0x01}, 0x0C}};
  EXPECT_EQ(held.i2cRegisters, i2c);
  EXPECT_EQ(seen.consoleLines.front(), ">DSS:1:00100020");
  EXPECT_EQ(seen.consoleLines.size(), std::size(cases));
  // The "\r" of each "\n\r" ending is no garbage.
  EXPECT_EQ(seen.garbageBytes, 0u);
}

TEST(SimConsole, FpgaWriteReplyIsExactlyTwelveBytes) {
  auto sim = startSim();
  ToolPort port(sim->devicePath());
  // The interpreter reads this reply with a limit of 12 and sends the next
  // line at once: a longer reply would be read as the next line's answer.
  port.send(std::string(">DSS:1:00100020\n\r>DSS:2:00110021\n\r"));
  EXPECT_EQ(port.receiveText(100, 100), "<DSS:OK:01\r\n<DSS:OK:02\r\n");
}

TEST(SimConsole, ConsoleAndBinaryShareTheLine) {
  auto sim = startSim();
  ToolPort port(sim->devicePath());
  Bytes mixed = textBytes(">DII:50:0102\n\r");
  const Bytes write = dfWriteFrame(0x10, {0x0D, 0x0A, '>'});  // line ends inside a frame
  mixed.insert(mixed.end(), write.begin(), write.end());
  const Bytes more = textBytes(">DIR:50:01\r");
  mixed.insert(mixed.end(), more.begin(), more.end());
  port.send(mixed);
  Bytes expected = textBytes("<DII:OK\r\n");
  const Bytes ack = ackReply();
  expected.insert(expected.end(), ack.begin(), ack.end());
  const Bytes read = textBytes("<DIR:OK:02\r\n");
  expected.insert(expected.end(), read.begin(), read.end());
  EXPECT_EQ(port.receive(expected.size() + 1, 100), expected);
  EXPECT_EQ(sim->readDataFlash(0x10, 3), Bytes({0x0D, 0x0A, '>'}));
}

}  // namespace
