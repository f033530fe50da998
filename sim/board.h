// The board's controller as the serial line sees it. The framer finds the
// requests among the bytes that arrive; the board carries each one out on
// what it holds (firmware loader, DataFlash, FPGA and I2C registers), unless a
// fault rule says otherwise, records what it saw, and says what goes back on
// the line.
//
// No port and no clock here: the line side (BoardSim) feeds bytes in,
// reports silences, and puts the answers on the wire when their time comes.
// Nothing the line delivers can make the board fail; garbage is skipped and
// counted. Not thread-safe: one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "board_record.h"
#include "board_state.h"
#include "dataflash.h"
#include "faults.h"
#include "framer.h"
#include "trace.h"

// What happens once a transmission has gone out.
enum BoardEvent : int {
  EVENT_NONE,
  EVENT_AWAY,    // the board resets (reboot or fault): it hears nothing for awayMs
  EVENT_HANGUP,  // the line is hung up for good
};

// One answer of the board: bytes to send (possibly none), how late, and what
// the board does after them.
struct Transmission {
  std::vector<uint8_t> bytes;
  int64_t delayMs = 0;
  BoardEvent after = EVENT_NONE;
  int64_t awayMs = 0;   // for EVENT_AWAY; kForever never comes back
  bool text = false;    // a console reply (for the trace)
  std::string meaning;  // for the trace
};

struct BoardConfig {
  int64_t rebootAwayMs = 3000;  // how long a reboot keeps the board away
  std::string imagePath;        // firmware image written at each jump; empty for none
  uint32_t seed = 1;            // noise bytes
};

class Board final : private FrameSink {
 public:
  // `flash` and `trace` (may be null) must outlive the board.
  Board(DataFlash* flash, Trace* trace, const BoardConfig& config);

  // Takes bytes that arrived on the line and appends the board's answers, in
  // order, to `out`: exactly one per complete request (possibly without
  // bytes). Once an answer ends in EVENT_AWAY or EVENT_HANGUP the board is
  // gone: the rest of the bytes, and all later ones until restart(), are
  // ignored and counted.
  void receive(const uint8_t* data, size_t count, std::vector<Transmission>* out);

  // Whether bytes wait for the line to go quiet (an unfinished request).
  bool hasPartialRequest() const { return framer_.hasUnfinishedInput(); }

  // The line went quiet: an unfinished request is dropped (a frame whose
  // bytes stopped coming never completes).
  void lineQuiet() { framer_.lineQuiet(); }

  // The board is back after a reset: it listens again from a clean state.
  void restart();

  bool isGone() const { return gone_; }

  void addFault(const FaultRule& rule) { faults_.add(rule); }

  // A copy of what the board saw so far.
  BoardRecord record() const;
  // Complete requests so far: record().requests without the copy.
  uint64_t requestCount() const { return record_.requests; }
  // What the board holds besides its DataFlash.
  const BoardState& state() const { return state_; }

 private:
  // The outcome of one binary request before faults spoil its answer.
  struct Outcome {
    uint8_t status = STATUS_OK;    // STATUS_OK or a refusal
    bool replies = true;           // whether the controller answers at all
    std::vector<uint8_t> payload;  // reply bytes after the status
    std::string meaning;           // what the request asked for
    std::string replyMeaning;      // what the answer says
    BoardEvent after = EVENT_NONE;
    int64_t awayMs = 0;
    bool awayGiven = false;  // a fault rule set awayMs for this reboot
  };
  // The fault rule that hits a request, if any.
  struct FaultHit {
    const FaultRule* rule = nullptr;
    bool stops = false;  // the request is not carried out
    std::string note;    // " [fault ...]" for the trace
  };
  // Describes the request, checks its parameters and, when `carryOut`,
  // acts on the board and fills the reply.
  using Handler = void (Board::*)(const uint8_t* frame, size_t length, bool carryOut,
                                  Outcome* outcome);
  // Which handler carries out each opcode; its name, LEN bounds and whether
  // it answers come from the request catalogue.
  struct OpcodeHandler {
    uint8_t opcode;
    Handler handler;
  };
  static const OpcodeHandler kHandlers[];

  void frameArrived(const uint8_t* frame, size_t length) override;
  void lineArrived(const std::string& line) override;

  // The steps of a binary request.
  Transmission refuseDamagedFrame(const uint8_t* frame, size_t length);
  FaultHit matchFault(RequestKind kind);
  Outcome runRequest(const uint8_t* frame, size_t length, RequestKind kind, const FaultHit& hit);
  static Transmission faultAnswer(const FaultHit& hit);
  Transmission answerTo(const Outcome& outcome, const FaultHit& hit);
  // Spoils an answer that was carried out as `rule` says (bad checksum,
  // short, short data, noise, delay).
  void spoil(const FaultRule& rule, bool text, Transmission* answer);
  void finishRequest(Transmission answer);

  void microStart(const uint8_t* frame, size_t length, bool carryOut, Outcome* outcome);
  void microData(const uint8_t* frame, size_t length, bool carryOut, Outcome* outcome);
  void jumpToApp(const uint8_t* frame, size_t length, bool carryOut, Outcome* outcome);
  void updateComplete(const uint8_t* frame, size_t length, bool carryOut, Outcome* outcome);
  void reboot(const uint8_t* frame, size_t length, bool carryOut, Outcome* outcome);
  void dfWrite(const uint8_t* frame, size_t length, bool carryOut, Outcome* outcome);
  void dfRead(const uint8_t* frame, size_t length, bool carryOut, Outcome* outcome);
  void bufferWrite(const uint8_t* frame, size_t length, bool carryOut, Outcome* outcome);
  void bufferToPage(const uint8_t* frame, size_t length, bool carryOut, Outcome* outcome);
  void pageSize(const uint8_t* frame, size_t length, bool carryOut, Outcome* outcome);
  void dfStatus(const uint8_t* frame, size_t length, bool carryOut, Outcome* outcome);

  DataFlash* flash_;
  Trace* trace_;
  BoardConfig config_;
  Framer framer_;
  FaultPlan faults_;
  BoardState state_;
  BoardRecord record_;
  std::mt19937 noise_;
  std::vector<Transmission> answers_;  // of the bytes receive() is taking
  bool gone_ = false;
};
