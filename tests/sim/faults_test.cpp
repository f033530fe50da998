// Fault injection: the rule grammar, and what each fault does on the wire.
#include <sys/stat.h>

#include "sim_test_util.h"

namespace {

// One accepted rule text with the value each field of the parsed rule must have. The fields hold
// for omitted parts too: no "#" gives first 1 and count 0, which sets no end, "#5" gives first 5
// and count 1, and "#5x3" gives first 5 and count 3. A value of -1 means the rule gave no number,
// which is kept apart from an explicit 0.
struct GoodRule {
  const char* text;
  uint32_t kinds;
  uint64_t first;
  uint64_t count;
  FaultAction action;
  int64_t value;
  uint8_t status;  // of a refusal; STATUS_BUSY where none is given
};

// Kinds are used as bit positions, so one rule can cover several kinds in a single 32-bit mask.
constexpr uint32_t bit(RequestKind kind) { return 1u << kind; }
// Covers the bits 0 to KIND_COUNT - 1, which needs kinds numbered from 0 without gaps and a
// KIND_COUNT below 32, because a shift by the full width is undefined.
constexpr uint32_t kAll = (1u << KIND_COUNT) - 1;
// The kinds behind the group name "console". The group "binary" is expected to be the rest, kAll &
// ~kConsole, so the two groups never overlap and together make up "any".
constexpr uint32_t kConsole = bit(KIND_FPGA) | bit(KIND_I2C) | bit(KIND_CONSOLE);

// The number after "=" lands in different fields. For "console:refuse=7" it is the status and
// value stays -1, for "fpga#2:short=3" it is value and the status stays BUSY, and
// "late-refuse=0,HARDWARE" fills both. Status names are accepted in either case, with or without
// the STATUS_ prefix, and with "-" for "_". A flip-bit without a number is the exception to -1: it
// means bit 0.
TEST(SimFaultGrammar, ReadsEveryFormOfRule) {
  const GoodRule cases[] = {
      {"micro-data#5x3:refuse=BUSY", bit(KIND_MICRO_DATA), 5, 3, FAULT_REFUSE, -1, STATUS_BUSY},
      {"micro-data#1:refuse", bit(KIND_MICRO_DATA), 1, 1, FAULT_REFUSE, -1, STATUS_BUSY},
      {"df-write*:silent", bit(KIND_DF_WRITE), 1, 0, FAULT_SILENT, -1, STATUS_BUSY},
      {"df-read:bad-checksum", bit(KIND_DF_READ), 1, 0, FAULT_BAD_CHECKSUM, -1, STATUS_BUSY},
      {"reboot:away=forever", bit(KIND_REBOOT), 1, 0, FAULT_AWAY, kForever, STATUS_BUSY},
      {"reboot#2:away=150", bit(KIND_REBOOT), 2, 1, FAULT_AWAY, 150, STATUS_BUSY},
      {"hangup-after=40", kAll, 1, 0, FAULT_HANGUP_AFTER, 40, 0},
      {"any#7:hangup", kAll, 7, 1, FAULT_HANGUP, -1, STATUS_BUSY},
      {"console:refuse=7", kConsole, 1, 0, FAULT_REFUSE, -1, 7},
      {"fpga#2:short=3", bit(KIND_FPGA), 2, 1, FAULT_SHORT, 3, STATUS_BUSY},
      {"page-size:short", bit(KIND_PAGE_SIZE), 1, 0, FAULT_SHORT, -1, STATUS_BUSY},
      {"i2c:noise=20", bit(KIND_I2C), 1, 0, FAULT_NOISE, 20, STATUS_BUSY},
      {"binary:delay=250", kAll & ~kConsole, 1, 0, FAULT_DELAY, 250, STATUS_BUSY},
      {"buf2-to-page:refuse=status_hardware", bit(KIND_BUF2_TO_PAGE), 1, 0, FAULT_REFUSE, -1,
       STATUS_HARDWARE},
      {"df-status:refuse=bad-parameters", bit(KIND_DF_STATUS), 1, 0, FAULT_REFUSE, -1,
       STATUS_BAD_PARAMETERS},
      {"unknown#3x10:refuse=200", bit(KIND_UNKNOWN), 3, 10, FAULT_REFUSE, -1, 200},
      {"micro-data#4:late-refuse=300", bit(KIND_MICRO_DATA), 4, 1, FAULT_LATE_REFUSE, 300,
       STATUS_BUSY},
      {"df-write:late-refuse=0,HARDWARE", bit(KIND_DF_WRITE), 1, 0, FAULT_LATE_REFUSE, 0,
       STATUS_HARDWARE},
      {"df-read#3:short-data", bit(KIND_DF_READ), 3, 1, FAULT_SHORT_DATA, -1, STATUS_BUSY},
      {"df-read:short-data=10", bit(KIND_DF_READ), 1, 0, FAULT_SHORT_DATA, 10, STATUS_BUSY},
      {"df-write#3:flip-bit=17", bit(KIND_DF_WRITE), 3, 1, FAULT_FLIP_BIT, 17, STATUS_BUSY},
      {"df-write:flip-bit", bit(KIND_DF_WRITE), 1, 0, FAULT_FLIP_BIT, 0, STATUS_BUSY},
      {"buf1-write*:flip-bit=1079", bit(KIND_BUF1_WRITE), 1, 0, FAULT_FLIP_BIT, 1079, STATUS_BUSY},
      {"buf2-write#2x2:flip-bit=0", bit(KIND_BUF2_WRITE), 2, 2, FAULT_FLIP_BIT, 0, STATUS_BUSY},
      // The largest number a rule takes, and leading zeros within ten digits.
      {"reboot:away=1000000000", bit(KIND_REBOOT), 1, 0, FAULT_AWAY, 1000000000, STATUS_BUSY},
      {"micro-data#0000000005x1000000000:silent", bit(KIND_MICRO_DATA), 5, 1000000000, FAULT_SILENT,
       -1, STATUS_BUSY},
  };
  for (const GoodRule& c : cases) {
    // A fresh rule for each case, so a field the parser failed to set cannot pass on what the
    // previous case left in it.
    FaultRule rule;
    std::string error;
    ASSERT_TRUE(parseFaultRule(c.text, &rule, &error)) << c.text << ": " << error;
    // The text must be kept exactly as given, because the record of injected faults names a rule
    // by it.
    EXPECT_EQ(rule.text, c.text);
    EXPECT_EQ(rule.kinds, c.kinds) << c.text;
    EXPECT_EQ(rule.first, c.first) << c.text;
    EXPECT_EQ(rule.count, c.count) << c.text;
    EXPECT_EQ(rule.action, c.action) << c.text;
    EXPECT_EQ(rule.value, c.value) << c.text;
    EXPECT_EQ(rule.status, c.status) << c.text;
  }
}

// Many cases sit one step past a limit: occurrence and repeat counts start at 1, a status must fit
// a byte so 256 fails, and numbers stop at 1000000000 and at ten digits even when the extra digits
// are zeros. Signs, blanks, units and hex are refused, as is a number on an action that takes
// none.
TEST(SimFaultGrammar, RejectsMalformedRulesWithAReason) {
  const char* cases[] = {
      "",
      "micro-data",
      "bogus:silent",
      "micro-data#0:silent",
      "micro-data#:silent",
      "micro-data#5x0:silent",
      "micro-data#5x:silent",
      "micro-data*3:silent",
      "micro-data:explode",
      "micro-data:refuse=NOPE",
      "micro-data:refuse=256",
      "micro-data:silent=3",
      "micro-data:delay",
      "micro-data:delay=-5",
      "micro-data:noise=0",
      "micro-data:late-refuse",
      "micro-data:late-refuse=BUSY",
      "micro-data:late-refuse=300,NOPE",
      "micro-data:late-refuse=300,",
      "df-read:short-data=0",
      "df-read:short-data=x",
      "reboot:away=sometimes",
      "hangup-after=0",
      "hangup-after=lots",
      "micro-data#99999999999:silent",
      "reboot:away=1000000001",
      "reboot:away=00000000001",  // 11 digits
      "micro-data#1x00000000001:silent",
      "micro-data:delay=+5",
      "micro-data:delay= 5",
      "micro-data:delay=5ms",
      "micro-data:refuse=0x10",
      "df-write:flip-bit=1080",  // past the data of the largest write
      "df-write:flip-bit=-1",
      "df-write:flip-bit=",
      "df-write:flip-bit=two",
      "micro-data:flip-bit",  // carries no DataFlash data
      "df-read:flip-bit=3",
      "buf1-to-page:flip-bit",
      "fpga:flip-bit",
      "binary#3:flip-bit",  // a group with kinds that carry none
      "any:flip-bit",
  };
  for (const char* text : cases) {
    FaultRule rule;
    // A marker that has to survive: a failed parse must leave the caller's rule alone and report
    // only through the error text.
    rule.text = "untouched";
    std::string error;
    EXPECT_FALSE(parseFaultRule(text, &rule, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(rule.text, "untouched") << text;
  }
}

// Traced by request, the micro-data rule counts 1, -, 2, 3, 4 and the binary rule counts 1, 2, 3,
// 4, 5. The final "-" also shows that a rule goes on counting while another one wins: had the
// binary rule stood still during requests 3 and 4, the fifth would have been its third and would
// have been silenced.
TEST(SimFaultPlan, EachRuleCountsItsOwnOccurrencesAndTheFirstHitWins) {
  FaultPlan plan;
  plan.add(faultRule("micro-data#2x2:refuse=BUSY"));
  plan.add(faultRule("binary#3:silent"));
  std::vector<std::string> hits;
  const RequestKind sequence[] = {KIND_MICRO_DATA, KIND_DF_READ, KIND_MICRO_DATA, KIND_MICRO_DATA,
                                  KIND_MICRO_DATA};
  for (RequestKind kind : sequence) {
    uint64_t occurrence = 0;
    const FaultRule* rule = plan.match(kind, &occurrence);
    // A null rule means the request goes through without a fault; the occurrence is only used when
    // a rule was hit.
    hits.push_back(rule == nullptr ? "-" : rule->text + "@" + std::to_string(occurrence));
  }
  // The third binary request is also micro-data #2: the first rule wins it.
  const std::vector<std::string> expected = {"-", "-", "micro-data#2x2:refuse=BUSY@2",
                                             "micro-data#2x2:refuse=BUSY@3", "-"};
  EXPECT_EQ(hits, expected);
}

// One fault on a single firmware packet. A normal acknowledgement has 7 bytes, so reading up to 8
// would also reveal a stray extra byte.
struct WireCase {
  const char* rule;
  Bytes reply;      // what the tool reads (up to 8 bytes, 150 ms of quiet)
  bool carriedOut;  // whether the packet was stored
};

TEST(SimFaults, EachFaultShowsOnTheWire) {
  const Bytes ack = ackReply();
  // The faults fall in two groups. Silent, refuse and late-refuse act in place of the request, so
  // the packet is not stored; bad-checksum, short, delay and short-data touch only the reply, so
  // the packet is stored although the tool may believe it failed. A plain "short" drops one byte,
  // while "short=2" sends just two.
  const WireCase cases[] = {
      {"micro-data:silent", {}, false},
      {"micro-data:refuse=BUSY", refusalReply(STATUS_BUSY), false},
      {"micro-data:refuse=HARDWARE", refusalReply(STATUS_HARDWARE), false},
      {"micro-data:bad-checksum", {0x02, 0x04, 0x03, 0x00, 0x01, 0x01, 0x06}, true},
      {"micro-data:short", Bytes(ack.begin(), ack.end() - 1), true},
      {"micro-data:short=2", {0x02, 0x04}, true},
      {"micro-data:short=0", {}, true},
      {"micro-data:delay=0", ack, true},
      {"micro-data:late-refuse=0", refusalReply(STATUS_BUSY), false},
      {"micro-data:short-data", ack, true},  // an acknowledgement carries no data to leave out
  };
  for (const WireCase& c : cases) {
    SimOptions options;
    options.faults.push_back(faultRule(c.rule));
    auto sim = startSim(options);
    ToolPort port(sim->devicePath());
    EXPECT_EQ(port.exchange(microDataFrame(3, 0x33), 8, 150), c.reply) << c.rule;
    // A silent fault sends nothing that would show the request was taken in, so the test waits for
    // the request count before it reads the record and the state.
    ASSERT_TRUE(sim->waitForRequests(1, 1000));
    const BoardRecord seen = sim->record();
    EXPECT_EQ(sim->state().microPackets.count(3), c.carriedOut ? 1u : 0u) << c.rule;
    ASSERT_EQ(seen.faultsInjected.size(), 1u) << c.rule;
    // The entry is made of the rule text, the kind that was hit and the occurrence as that rule
    // counts it.
    EXPECT_EQ(seen.faultsInjected[0], std::string(c.rule) + " on micro-data #1");
  }
}

// The board acknowledges as usual but stores other bytes than it was sent:
// exactly one bit inverted, in the occurrences the rule hits and no other.
TEST(SimFaults, FlipBitIsAcknowledgedButStoresOneBitInverted) {
  Bytes full(kDfMaxCount);
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<uint8_t>(i);
  Bytes fullStored = full;
  // Bit 1079 is 134 * 8 + 7, the top bit of the last byte: 134 (0x86) is stored as 0x06.
  fullStored.back() ^= 0x80;
  const Bytes fourBytes = {0x10, 0x20, 0x30, 0x40};
  // The requests go out in order to one simulator, and DataFlash is checked once after the last.
  // The stored bytes may reach past what was written, to show that the neighbours kept their
  // contents.
  struct Case {
    const char* rule;
    std::vector<Bytes> requests;  // each acknowledged
    uint32_t address;             // where DataFlash is checked
    Bytes stored;
    size_t hits;  // faults injected
  };
  // Bit n is bit n % 8, counted from the least significant, of data byte n / 8, after n is reduced
  // modulo the number of data bits. Counting starts at the data and not at the address in front of
  // it: for the buffer write 00 04 AA BB, bit 9 is bit 1 of byte 1, which turns 0xBB into 0xB9. An
  // empty write still counts as a hit although nothing changes.
  const Case cases[] = {
      // Byte 2, bit 1.
      {"df-write:flip-bit=17",
       {dfWriteFrame(0x500, fourBytes)},
       0x500,
       {0x10, 0x20, 0x32, 0x40},
       1},
      {"df-write:flip-bit", {dfWriteFrame(0x500, fourBytes)}, 0x500, {0x11, 0x20, 0x30, 0x40}, 1},
      // 4 data bytes carry 32 bits: bit 35 is bit 3, in byte 0.
      {"df-write:flip-bit=35",
       {dfWriteFrame(0x500, fourBytes)},
       0x500,
       {0x18, 0x20, 0x30, 0x40},
       1},
      // The last bit of the largest write.
      {"df-write:flip-bit=1079", {dfWriteFrame(0x8000, full)}, 0x8000, fullStored, 1},
      // Only the second write is hit; the blocks around it are stored as sent.
      {"df-write#2:flip-bit=8",
       {dfWriteFrame(0x600, {1, 1}), dfWriteFrame(0x602, {2, 2}), dfWriteFrame(0x604, {3, 3})},
       0x600,
       {1, 1, 2, 3, 3, 3},
       1},
      // Every occurrence, each in its own data.
      {"df-write*:flip-bit",
       {dfWriteFrame(0x680, {0x00}), dfWriteFrame(0x681, {0x02})},
       0x680,
       {0x01, 0x03},
       2},
      // A write of no data has no bit to flip.
      {"df-write:flip-bit=5", {dfWriteFrame(0x700, {})}, 0x6FF, {0xFF, 0xFF}, 1},
      // Through the SRAM buffer: the inverted bit is what gets programmed.
      {"buf1-write:flip-bit=9",
       {requestFrame(OP_DF_BUFFER1_WRITE, {0x00, 0x04, 0xAA, 0xBB}),
        requestFrame(OP_DF_BUFFER1_TO_PAGE, {0x00, 0x03})},
       3 * 1056 + 4,
       {0xAA, 0xB9},
       1},
      {"buf2-write#2:flip-bit=2",
       {requestFrame(OP_DF_BUFFER2_WRITE, {0x00, 0x00, 0x01}),
        requestFrame(OP_DF_BUFFER2_WRITE, {0x00, 0x01, 0x01}),
        requestFrame(OP_DF_BUFFER2_TO_PAGE, {0x00, 0x07})},
       7 * 1056,
       {0x01, 0x05, 0xFF},
       1},
  };
  for (const Case& c : cases) {
    SimOptions options;
    options.faults.push_back(faultRule(c.rule));
    auto sim = startSim(options);
    ToolPort port(sim->devicePath());
    for (const Bytes& request : c.requests) {
      EXPECT_EQ(port.exchange(request, 8, 150), ackReply()) << c.rule;
    }
    ASSERT_TRUE(sim->waitForRequests(c.requests.size(), 1000)) << c.rule;
    EXPECT_EQ(sim->readDataFlash(c.address, c.stored.size()), c.stored) << c.rule;
    const BoardRecord seen = sim->record();
    EXPECT_EQ(seen.faultsInjected.size(), c.hits) << c.rule;
    // The change must not make the request look malformed, or the board would have refused it
    // instead of storing wrong data.
    EXPECT_EQ(seen.badParameters, 0u) << c.rule;
  }
}

// Without a number the noise is as long as the reply it replaces, here 10 data bytes plus 8; with
// a number it has that length whatever the real reply would be. Both read limits, 30 and 50, lie
// above the expected lengths so that surplus bytes would show.
TEST(SimFaults, NoiseIsNeitherAReplyNorTheStartOfOne) {
  SimOptions options;
  options.faults.push_back(faultRule("df-read:noise"));
  options.faults.push_back(faultRule("page-size:noise=40"));
  auto sim = startSim(options);
  ToolPort port(sim->devicePath());
  const Bytes reply = port.exchange(dfReadFrame(0, 10), 30, 150);
  ASSERT_EQ(reply.size(), 18u);  // as long as the real reply
  EXPECT_NE(reply[0], STX);
  EXPECT_EQ(port.exchange(Bytes(kFrameDfPageSize, kFrameDfPageSize + 8), 50, 150).size(), 40u);
}

TEST(SimFaults, DelayedReplyComesLate) {
  SimOptions options;
  options.faults.push_back(faultRule("df-status:delay=300"));
  auto sim = startSim(options);
  ToolPort port(sim->devicePath());
  // Sent without waiting for an answer, so that the silence before the reply can be checked on its
  // own.
  port.send(Bytes(kFrameDfStatus, kFrameDfStatus + 8));
  EXPECT_TRUE(port.receive(1, 150).empty());
  // The delayed reply is otherwise intact: LEN 5 covers the bytes 03 to BC, and 03 + 00 + 01 + 01
  // + BC gives the closing C1.
  EXPECT_EQ(port.receive(8, 1000), Bytes({0x02, 0x05, 0x03, 0x00, 0x01, 0x01, 0xBC, 0xC1}));
}

// The 150 ms of silence must stay well below the 300 ms of the rules, or a slow machine could see
// the refusal inside the quiet period. The second rule gives no status and hits a console command,
// where a refusal takes the form of the ER reply.
TEST(SimFaults, LateRefusalComesLateAndNothingIsCarriedOut) {
  SimOptions options;
  options.faults.push_back(faultRule("df-write:late-refuse=300,HARDWARE"));
  options.faults.push_back(faultRule("fpga:late-refuse=300"));
  auto sim = startSim(options);
  ToolPort port(sim->devicePath());
  port.send(dfWriteFrame(0x500, {1, 2, 3}));
  EXPECT_TRUE(port.receive(1, 150).empty());
  EXPECT_EQ(port.receive(7, 1000), refusalReply(STATUS_HARDWARE));
  port.send(std::string(">DSS:1:00100020\n\r"));
  EXPECT_TRUE(port.receive(1, 150).empty());
  EXPECT_EQ(port.receiveText(12, 1000), "<DSS:ER:00\r\n");
  // No belated OK may follow the refusal, since the tool would take it as the answer to its next
  // line.
  EXPECT_TRUE(port.receive(1, 100).empty());
  EXPECT_EQ(sim->readDataFlash(0x500, 3), Bytes(3, 0xFF));
  EXPECT_TRUE(sim->state().fpgaRegisters.empty());
}

// A reply that is a good frame in every way (LEN, checksum) but carries
// fewer bytes than the request asked for.
TEST(SimFaults, ShortDataIsAWellFormedReplyWithBytesMissing) {
  struct Case {
    const char* rule;
    Bytes request;
    size_t replyBytes;  // a full reply would be 18 (read of 10) or 10 (page size)
  };
  // The number says how many bytes to leave out, one if none is given: 18 - 1 = 17, 18 - 4 = 14
  // and 10 - 2 = 8. Asking for more than there is stops at 7, the length of an acknowledgement.
  const Case cases[] = {
      {"df-read:short-data", dfReadFrame(0x40, 10), 17},
      {"df-read:short-data=4", dfReadFrame(0x40, 10), 14},
      {"df-read:short-data=200", dfReadFrame(0x40, 10), 7},  // nothing left: an acknowledgement
      {"page-size:short-data=2", Bytes(kFrameDfPageSize, kFrameDfPageSize + 8), 8},
  };
  for (const Case& c : cases) {
    SimOptions options;
    options.faults.push_back(faultRule(c.rule));
    auto sim = startSim(options);
    const Bytes data = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    ASSERT_TRUE(sim->writeDataFlash(0x40, data));
    ToolPort port(sim->devicePath());
    const Bytes reply = port.exchange(c.request, 30, 150);
    ASSERT_EQ(reply.size(), c.replyBytes) << c.rule;
    Bytes buffer(258, 0x00);  // the judge may look up to offset 2 + LEN
    std::copy(reply.begin(), reply.end(), buffer.begin());
    // The judge finds nothing wrong with such a reply, so a good verdict does not prove that all
    // the requested data arrived; the caller has to compare lengths itself.
    EXPECT_EQ(judgeReply(buffer.data(), static_cast<int32_t>(reply.size()), 0).verdict, REPLY_GOOD)
        << c.rule;
    // LEN leaves out the start byte, itself and the checksum, hence the 3: a 17-byte reply carries
    // LEN 14.
    EXPECT_EQ(reply[1] + 3u, reply.size()) << c.rule;
    // The size test also guards the comparison: in a 7-byte reply, begin() + 7 lies behind end() -
    // 1 and the range would be invalid. The page size reply is left out because its bytes do not
    // come from the written data.
    if (c.request[6] == OP_DF_READ && reply.size() > 8) {
      // What data there are come from the start of the range.
      EXPECT_TRUE(std::equal(reply.begin() + 7, reply.end() - 1, data.begin())) << c.rule;
    }
  }
}

// The retry pattern the firmware transfer relies on: a packet refused three
// times in a row, then accepted; the packets around it untouched.
TEST(SimFaults, ConsecutiveOccurrencesFailThenThePacketPasses) {
  SimOptions options;
  // The rule counts requests, not packet numbers. Packet 0 is occurrence 1, the three refused
  // tries of packet 1 are 2 to 4, its accepted try is 5 and packet 2 is 6.
  options.faults.push_back(faultRule("micro-data#2x3:refuse=BUSY"));
  auto sim = startSim(options);
  ToolPort port(sim->devicePath());
  const Bytes busy = refusalReply(STATUS_BUSY);
  EXPECT_EQ(port.exchange(microDataFrame(0, 0), 7, 250), ackReply());
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_EQ(port.exchange(microDataFrame(1, 1), 7, 250), busy) << "attempt " << attempt;
  }
  EXPECT_EQ(port.exchange(microDataFrame(1, 1), 7, 250), ackReply());
  EXPECT_EQ(port.exchange(microDataFrame(2, 2), 7, 250), ackReply());
  const BoardRecord seen = sim->record();
  EXPECT_EQ(sim->state().microPackets.size(), 3u);
  EXPECT_EQ(seen.microPacketRepeats, 0u);  // refused attempts stored nothing
  EXPECT_EQ(seen.faultsInjected,
            std::vector<std::string>({"micro-data#2x3:refuse=BUSY on micro-data #2",
                                      "micro-data#2x3:refuse=BUSY on micro-data #3",
                                      "micro-data#2x3:refuse=BUSY on micro-data #4"}));
}

TEST(SimFaults, EveryOccurrenceLeavesDataFlashAlone) {
  SimOptions options;
  options.faults.push_back(faultRule("df-write*:refuse=HARDWARE"));
  auto sim = startSim(options);
  ToolPort port(sim->devicePath());
  for (uint32_t block = 0; block < 3; ++block) {
    EXPECT_EQ(port.exchange(dfWriteFrame(block * 132, {1, 2, 3}), 7, 250),
              refusalReply(STATUS_HARDWARE));
  }
  // The 400 bytes span all three targets, at 0, 132 and 264.
  EXPECT_EQ(sim->readDataFlash(0, 400), Bytes(400, 0xFF));
}

TEST(SimFaults, FaultAddedWhileRunningHitsTheNextRequests) {
  auto sim = startSim();
  ToolPort port(sim->devicePath());
  EXPECT_EQ(port.exchange(dfReadFrame(0, 1), 9, 250).size(), 9u);
  std::string error;
  // Counting starts when the rule is added. The read before it does not count, or the next read
  // would already be the second and be refused.
  ASSERT_TRUE(sim->addFault("df-read#2:refuse=ABORTED", &error)) << error;
  // A rejected rule must not disturb the one just added, which the two reads below still run into.
  EXPECT_FALSE(sim->addFault("df-read#2:nonsense", &error));
  EXPECT_EQ(port.exchange(dfReadFrame(0, 1), 9, 250).size(), 9u);  // its first: let through
  EXPECT_EQ(port.exchange(dfReadFrame(0, 1), 7, 250), refusalReply(STATUS_ABORTED));
}

TEST(SimFaults, ConsoleFaults) {
  SimOptions options;
  options.faults.push_back(faultRule("fpga#1:refuse"));
  options.faults.push_back(faultRule("fpga#2:bad-checksum"));
  options.faults.push_back(faultRule("i2c:silent"));
  auto sim = startSim(options);
  ToolPort port(sim->devicePath());
  port.send(std::string(">DSS:1:00100020\n\r"));
  EXPECT_EQ(port.receiveText(12, 250), "<DSS:ER:00\r\n");
  port.send(std::string(">DSS:1:00110021\n\r"));
  // A console line has no checksum, so bad-checksum spoils the command letters instead and leaves
  // the rest of the reply as it was. The command itself is carried out.
  EXPECT_EQ(port.receiveText(12, 250), "<???:OK:01\r\n");
  port.send(std::string(">DII:48:0180\n\r"));
  EXPECT_EQ(port.receiveText(13, 150), "");
  // Only the write whose reply was spoiled was carried out.
  const std::map<std::pair<uint32_t, uint32_t>, uint32_t> fpga = {{{1, 0x11}, 0x21}};
  EXPECT_EQ(sim->state().fpgaRegisters, fpga);
  EXPECT_TRUE(sim->state().i2cRegisters.empty());
}

// The request that reaches the count is still answered in full and the line drops afterwards,
// unlike the plain hangup action, which takes the place of the answer.
TEST(SimFaults, HangupAfterAnsweringTheNthRequest) {
  SimOptions options;
  options.faults.push_back(faultRule("hangup-after=2"));
  auto sim = startSim(options);
  const std::string path = sim->devicePath();
  ToolPort port(path);
  EXPECT_EQ(port.exchange(Bytes(kFrameDfStatus, kFrameDfStatus + 8), 8, 250).size(), 8u);
  EXPECT_EQ(port.exchange(Bytes(kFrameDfStatus, kFrameDfStatus + 8), 8, 250).size(), 8u);
  ASSERT_TRUE(sim->waitForHangup(1000));
  // POLLHUP is reported without being asked for, so requesting POLLIN is enough.
  pollfd ready = {port.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 1000), 1);
  EXPECT_TRUE(ready.revents & POLLHUP);
  EXPECT_EQ(write(port.fd(), kFrameDfStatus, 8), -1);
}

TEST(SimFaults, HangupInsteadOfAnAnswer) {
  SimOptions options;
  options.faults.push_back(faultRule("df-read#2:hangup"));
  auto sim = startSim(options);
  ToolPort port(sim->devicePath());
  EXPECT_EQ(port.exchange(dfReadFrame(0, 1), 9, 250).size(), 9u);
  // The limit is one above the 9 bytes of a full reply, and nothing at all may arrive.
  EXPECT_TRUE(port.exchange(dfReadFrame(0, 1), 10, 250).empty());
  EXPECT_TRUE(sim->waitForHangup(1000));
}

TEST(SimFaults, BoardResetsOnAPacketAndComesBack) {
  SimOptions options;
  options.faults.push_back(faultRule("micro-data#2:away=300"));
  auto sim = startSim(options);
  {
    // The block closes this port before the next open, so the test comes back the way a tool does
    // after losing the board.
    ToolPort port(sim->devicePath());
    EXPECT_EQ(port.exchange(microDataFrame(0, 0), 7, 250), ackReply());
    // The 100 ms of quiet has to end well inside the 300 ms away time, because the two checks
    // after it need the board to be still gone.
    EXPECT_TRUE(port.exchange(microDataFrame(1, 1), 8, 100).empty());
    EXPECT_TRUE(sim->isAway());
  }
  ToolPort locked(sim->devicePath());
  // While the board is away its path can still be named, but opening it fails with EIO.
  EXPECT_EQ(locked.openError(), EIO);
  ASSERT_TRUE(sim->waitForAway(false, 2000));
  ToolPort port(sim->devicePath());
  EXPECT_EQ(port.exchange(microDataFrame(1, 1), 7, 250), ackReply());
  // Packet 0 from before the reset is still held, next to the packet 1 that was sent again.
  EXPECT_EQ(sim->state().microPackets.size(), 2u);
}

TEST(SimFaults, RebootAwayTimeFromARule) {
  SimOptions options;
  // Far longer than the wait at the end, so the test passes only if the 100 ms of the rule replace
  // this setting.
  options.awayMs = 60000;
  options.faults.push_back(faultRule("reboot#1:away=100"));
  auto sim = startSim(options);
  ToolPort port(sim->devicePath());
  port.send(Bytes(kFrameReboot, kFrameReboot + 8));
  // The board has to be seen leaving first; a wait for its return alone could be met before the
  // reboot has begun.
  ASSERT_TRUE(sim->waitForAway(true, 1000));
  EXPECT_TRUE(sim->waitForAway(false, 2000));
}

}  // namespace
