// The Telnet codec of network ports: escaping, the receive side however the
// socket cuts the stream, the answers to the server's option requests, and
// the COM-PORT answers it keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/ioTelnet.h"

namespace {

using Bytes = std::vector<uint8_t>;
using telnet::OptionState;

// Drives the Telnet codec with raw byte sequences and compares what comes out: escaped bytes for
// sending, payload and replies for receiving. A session begins with start(), which returns the
// opening requests and marks those options as requested; receive() then takes the peer's bytes in
// pieces of any size and adds to two lists, the payload and the answers owed to the peer. The
// codec keeps a half-read command, the option states and the COM-PORT answers between calls, so
// most tests use a new codec per row. Whether start() ran first decides how the same incoming
// bytes are answered.
TEST(TelnetEscape, DoublesEveryIacAndNothingElse) {
  // In the last row the bytes 0xFE, 0xFD, 0xFA and 0xF0 pass unchanged, since they act as commands
  // only behind a 0xFF.
  struct Case {
    Bytes in;
    Bytes out;
  } const kCases[] = {
      {{}, {}},
      {{0xFF}, {0xFF, 0xFF}},
      {{0x01, 0xFF, 0x02}, {0x01, 0xFF, 0xFF, 0x02}},
      {{0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {{0xFE, 0xFD, 0xFA, 0xF0, 0x00}, {0xFE, 0xFD, 0xFA, 0xF0, 0x00}},
  };
  for (const Case& c : kCases) {
    Bytes out;
    telnet::escape(c.in.data(), c.in.size(), &out);
    EXPECT_EQ(out, c.out);
  }
}

// Only the value is escaped, not the frame around it: 00 FF 96 00 travels as 00 FF FF 96 00,
// between FF FA 44 1 and the closing FF F0. A single FF in the value would be read as the start of
// a command.
TEST(TelnetEscape, ComPortCommandEscapesItsValue) {
  Bytes out;
  telnet::comPortCommand(telnet::CPO_SET_BAUDRATE, {0x00, 0xFF, 0x96, 0x00}, &out);
  EXPECT_EQ(out, (Bytes{0xFF, 0xFA, 44, 1, 0x00, 0xFF, 0xFF, 0x96, 0x00, 0xFF, 0xF0}));
}

// Options 0 and 3 are asked for in both directions, with WILL (251) and DO (253), but COM-PORT
// (44) only with WILL. That is why its local state is requested while its remote state stays off.
TEST(TelnetCodec, StartAsksForBinarySgaAndComPort) {
  telnet::Codec codec;
  EXPECT_EQ(codec.start(),
            (Bytes{0xFF, 251, 0, 0xFF, 253, 0, 0xFF, 251, 3, 0xFF, 253, 3, 0xFF, 251, 44}));
  EXPECT_EQ(codec.local(telnet::OPT_COM_PORT), OptionState::kRequested);
  EXPECT_EQ(codec.remote(telnet::OPT_BINARY), OptionState::kRequested);
  EXPECT_EQ(codec.remote(telnet::OPT_COM_PORT), OptionState::kOff);
}

// data and replies are the totals over all reads of a row, so one expectation holds for every cut.
struct ReceiveCase {
  const char* what;
  bool started;  // the session sent its opening requests first
  Bytes in;
  Bytes data;
  Bytes replies;
};

// Feeds `in` cut at `cut` (0: whole).
void feed(telnet::Codec* codec, const Bytes& in, size_t cut, Bytes* data, Bytes* replies) {
  // A cut at or behind the end also means one whole read. Without this check the unsigned
  // subtraction below would wrap for a cut larger than the input.
  if (cut == 0 || cut >= in.size()) {
    codec->receive(in.data(), in.size(), data, replies);
    return;
  }
  // Both calls get the same output lists and the codec appends to them, which makes the two halves
  // comparable with a whole read.
  codec->receive(in.data(), cut, data, replies);
  codec->receive(in.data() + cut, in.size() - cut, data, replies);
}

// A refusal mirrors the verb: an offer WILL (251) is turned down with DONT (254), a request DO
// (253) with WONT (252). The two directions are kept apart, so COM-PORT is refused when the server
// offers it although the codec asks to use it itself. In the withdrawal row, DO 0 switches binary
// on, the first DONT 0 is answered with WONT 0, and the second finds the option off and gets no
// answer.
TEST(TelnetCodec, ReceiveGivesTheSameDataAndAnswersWhereverTheReadsCut) {
  const ReceiveCase kCases[] = {
      {"plain data", false, {'a', 'b', 0x00, 0x0D, 0x0A}, {'a', 'b', 0x00, 0x0D, 0x0A}, {}},
      {"doubled 0xFF", false, {0x01, 0xFF, 0xFF, 0x02, 0xFF, 0xFF}, {0x01, 0xFF, 0x02, 0xFF}, {}},
      {"ECHO offered: refused", true, {0xFF, 251, 1, 'x'}, {'x'}, {0xFF, 254, 1}},
      {"unknown option asked of us: refused", false, {0xFF, 253, 5}, {}, {0xFF, 252, 5}},
      {"COM-PORT offered by the server: refused", true, {0xFF, 251, 44}, {}, {0xFF, 254, 44}},
      {"answers to our requests are not answered",
       true,
       {0xFF, 251, 0, 0xFF, 253, 0, 0xFF, 253, 44, 0xFF, 251, 3, 0xFF, 253, 3},
       {},
       {}},
      {"ser2net's opening (crossing ours)",
       true,
       {0xFF, 251,  3,   0xFF, 253,  3,   0xFF, 251,  1,   0xFF, 254,
        1,    0xFF, 253, 0,    0xFF, 251, 0,    0xFF, 253, 44},
       {},
       {0xFF, 254, 1}},
      {"binary asked first by the server: accepted",
       false,
       {0xFF, 253, 0, 0xFF, 251, 0},
       {},
       {0xFF, 251, 0, 0xFF, 253, 0}},
      {"binary withdrawn while on: acknowledged",
       true,
       {0xFF, 253, 0, 0xFF, 254, 0, 0xFF, 254, 0},
       {},
       {0xFF, 252, 0}},
      {"WONT for an option that is off: silence", false, {0xFF, 252, 1, 0xFF, 254, 1}, {}, {}},
      {"modem state notice inside data",
       true,
       {'a', 0xFF, 250, 44, 107, 0x11, 0xFF, 240, 'b'},
       {'a', 'b'},
       {}},
      {"notice with a doubled 0xFF value",
       true,
       {0xFF, 250, 44, 106, 0xFF, 0xFF, 0xFF, 240, 0xFF, 0xFF},
       {0xFF},
       {}},
      {"NOP, GA and AYT are not data",
       false,
       {'a', 0xFF, 241, 0xFF, 249, 0xFF, 246, 'b'},
       {'a', 'b'},
       {}},
      {"command breaks off a subnegotiation",
       false,
       {0xFF, 250, 44, 107, 0xFF, 253, 5, 'z'},
       {'z'},
       {0xFF, 252, 5}},
      {"ser2net's refusal after its opening",
       true,
       {0xFF, 251, 3, 'P', 'o', 'r', 't', '\r', '\n'},
       {'P', 'o', 'r', 't', '\r', '\n'},
       {}},
  };
  for (const ReceiveCase& c : kCases) {
    // For FF 251 1 'x' this gives four runs: whole, then cut behind the FF, behind the verb and
    // behind the option number. Each run needs its own codec, as the option states of the run
    // before would change the answers.
    for (size_t cut = 0; cut < c.in.size(); ++cut) {
      SCOPED_TRACE(std::string(c.what) + ", cut at " + std::to_string(cut));
      telnet::Codec codec;
      // The returned bytes are not needed, only the change of state. After it DO 0 counts as the
      // answer to an own request and is met with silence; without it the same bytes are a request
      // and draw WILL 0.
      if (c.started) codec.start();
      Bytes data, replies;
      feed(&codec, c.in, cut, &data, &replies);
      EXPECT_EQ(data, c.data);
      EXPECT_EQ(replies, c.replies);
      // Each row ends with a finished command or with data, so a codec still waiting for more has
      // lost its place in the stream.
      EXPECT_FALSE(codec.inCommand());
    }
  }
}

TEST(TelnetCodec, IacAtTheEndOfOneReadWaitsForTheNext) {
  telnet::Codec codec;
  Bytes data, replies;
  const uint8_t first[] = {'a', 0xFF};
  codec.receive(first, sizeof first, &data, &replies);
  // The 'a' is handed over at once. The 0xFF is held back, because the next byte decides whether
  // it is data or a command.
  EXPECT_EQ(data, Bytes{'a'});
  EXPECT_TRUE(codec.inCommand());
  const uint8_t second[] = {0xFF, 'b'};
  codec.receive(second, sizeof second, &data, &replies);
  EXPECT_EQ(data, (Bytes{'a', 0xFF, 'b'}));
  EXPECT_FALSE(codec.inCommand());
}

// The same refusal has two meanings, depending on the state it meets: DONT 44 on a requested
// option makes it refused, but on an option already on it makes it off.
TEST(TelnetCodec, OptionStatesFollowTheAnswers) {
  struct Case {
    const char* what;
    Bytes in;
    OptionState comPort;       // ours
    OptionState remoteBinary;  // the server's
  } const kCases[] = {
      {"no answer yet", {}, OptionState::kRequested, OptionState::kRequested},
      {"accepted", {0xFF, 253, 44, 0xFF, 251, 0}, OptionState::kOn, OptionState::kOn},
      {"refused", {0xFF, 254, 44, 0xFF, 252, 0}, OptionState::kRefused, OptionState::kRefused},
      {"accepted then withdrawn",
       {0xFF, 253, 44, 0xFF, 254, 44},
       OptionState::kOff,
       OptionState::kRequested},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    telnet::Codec codec;
    codec.start();
    Bytes data, replies;
    codec.receive(c.in.data(), c.in.size(), &data, &replies);
    EXPECT_EQ(codec.local(telnet::OPT_COM_PORT), c.comPort);
    EXPECT_EQ(codec.remote(telnet::OPT_BINARY), c.remoteBinary);
  }
}

// RFC 854's loop rule: a request to enter a state the option is already in
// is not answered, or two sessions acknowledge each other for ever.
TEST(TelnetCodec, RequestForAStateAlreadyInEffectIsNotAnswered) {
  // Accepts the five requests of start() one by one: DO 44, DO 0, WILL 0, DO 3 and WILL 3.
  const Bytes kSettled = {0xFF, 253, 44, 0xFF, 253, 0, 0xFF, 251, 0, 0xFF, 253, 3, 0xFF, 251, 3};
  struct Case {
    const char* what;
    Bytes in;      // after the negotiation settled
    Bytes answer;  // what the session owes
  } const kCases[] = {
      {"DO COM-PORT again", {0xFF, 253, 44}, {}},
      {"DO BINARY again", {0xFF, 253, 0}, {}},
      {"WILL BINARY again", {0xFF, 251, 0}, {}},
      {"WILL SGA again", {0xFF, 251, 3}, {}},
      {"WONT ECHO, never on", {0xFF, 252, 1}, {}},
      {"DONT ECHO, never on", {0xFF, 254, 1}, {}},
      // A change is answered once.
      {"DONT BINARY", {0xFF, 254, 0}, {0xFF, 252, 0}},
      {"DONT BINARY twice", {0xFF, 254, 0, 0xFF, 254, 0}, {0xFF, 252, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    telnet::Codec codec;
    codec.start();
    Bytes data, replies;
    codec.receive(kSettled.data(), kSettled.size(), &data, &replies);
    // The list is used again for the second receive, so an answer left over from here would be
    // counted as part of c.answer. Hence an assertion that ends the test.
    ASSERT_TRUE(replies.empty()) << "answers to our own requests are not acknowledged";
    codec.receive(c.in.data(), c.in.size(), &data, &replies);
    EXPECT_EQ(replies, c.answer);
    EXPECT_TRUE(data.empty());
  }
}

// Two sessions that both follow the codec's rules, wired back to back, fall
// silent: no request is answered forever.
TEST(TelnetCodec, TwoSessionsNeverAnswerEachOtherForever) {
  telnet::Codec a, b;
  Bytes toB = a.start();
  Bytes toA = b.start();
  int rounds = 0;
  // The limit of 20 rounds turns an endless exchange into a failed test instead of one that hangs.
  while ((!toA.empty() || !toB.empty()) && rounds < 20) {
    // New lists in each round hold just the answers to this round's bytes. Both sides read before
    // toA and toB are replaced, so requests cross as they do on a real line.
    Bytes data, nextToA, nextToB;
    b.receive(toB.data(), toB.size(), &data, &nextToA);
    a.receive(toA.data(), toA.size(), &data, &nextToB);
    EXPECT_TRUE(data.empty());
    toA = nextToA;
    toB = nextToB;
    ++rounds;
  }
  EXPECT_TRUE(toA.empty() && toB.empty()) << "still talking after " << rounds << " rounds";
  EXPECT_EQ(a.remote(telnet::OPT_BINARY), OptionState::kOn);
  EXPECT_EQ(a.local(telnet::OPT_BINARY), OptionState::kOn);
}

TEST(TelnetCodec, KeepsTheLatestComPortAnswerUntilTaken) {
  telnet::Codec codec;
  codec.start();
  // An answer carries the command code plus 100: 101 belongs to CPO_SET_BAUDRATE, which is sent as
  // 1. The frame for 112 holds a doubled 0xFF, which counts as one value byte.
  const Bytes in = {0xFF, 250,  44,  101,  0x00, 0x00, 0x96, 0x00, 0x00, 0x00, 0x00, 0x00,
                    0xFF, 240,  // sredird's baud answer: 8 bytes
                    0xFF, 250,  44,  102,  0x08, 0xFF, 240,  0xFF, 250,  44,   112,  0xFF,
                    0xFF, 0xFF, 240, 0xFF, 250,  1,    101,  0x09, 0xFF, 240};  // another option:
                                                                                // not COM-PORT
  Bytes data, replies;
  codec.receive(in.data(), in.size(), &data, &replies);
  EXPECT_TRUE(data.empty());
  // The frame for option 1 is counted too, but its value 0x09 must not replace the baud answer,
  // although it also carries 101.
  EXPECT_EQ(codec.subnegotiations(), 4u);
  Bytes value;
  ASSERT_TRUE(codec.takeAnswer(telnet::CPO_SET_BAUDRATE, &value));
  EXPECT_EQ(value, (Bytes{0x00, 0x00, 0x96, 0x00, 0x00, 0x00, 0x00, 0x00}));
  // Taking an answer removes it, so a caller that waits for the next one cannot mistake the old
  // one for it.
  EXPECT_FALSE(codec.takeAnswer(telnet::CPO_SET_BAUDRATE, &value));
  ASSERT_TRUE(codec.takeAnswer(telnet::CPO_SET_DATASIZE, &value));
  EXPECT_EQ(value, Bytes{8});
  ASSERT_TRUE(codec.takeAnswer(telnet::CPO_PURGE_DATA, &value));
  EXPECT_EQ(value, Bytes{0xFF});
  EXPECT_FALSE(codec.takeAnswer(telnet::CPO_SET_PARITY, &value));
}

TEST(TelnetCodec, OverlongSubnegotiationIsCutAndParsingGoesOn) {
  telnet::Codec codec;
  Bytes in = {0xFF, 250, 44, 101};
  // 0x41 needs no escaping, so the 500 bytes are 500 value bytes and run past the limit.
  in.insert(in.end(), 500, 0x41);
  in.insert(in.end(), {0xFF, 240, 'k'});
  Bytes data, replies;
  codec.receive(in.data(), in.size(), &data, &replies);
  EXPECT_EQ(data, Bytes{'k'});
  Bytes value;
  ASSERT_TRUE(codec.takeAnswer(telnet::CPO_SET_BAUDRATE, &value));
  // The value is shortened, not dropped, and the bytes beyond the limit are skipped until FF F0.
  // That the closing pair was still recognised shows in the 'k', which arrives as data.
  EXPECT_EQ(value.size(), telnet::Codec::kMaxSubnegotiation - 1);
}

}  // namespace
