// The board's controller as the serial line sees it: it takes the bytes that
// arrive, finds binary request frames and console lines among them, carries
// the requests out on a model of the board (firmware loader, DataFlash, FPGA
// and I2C registers) and says what goes back on the line.
//
// No port and no clock here: the line side (BoardSim) feeds bytes in,
// reports silences, and puts the answers on the wire when their time comes.
// Nothing the line delivers can make the board fail; garbage is skipped and
// counted. Not thread-safe: one caller at a time.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dataflash.h"
#include "faults.h"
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

// Everything the board received and did, for tests and the run summary.
struct BoardRecord {
  uint64_t requests = 0;  // complete frames (good or bad checksum) and console lines
  std::array<uint64_t, KIND_COUNT> byKind{};  // well-formed requests of each kind
  uint64_t checksumErrors = 0;                // frames refused with STATUS_CHECKSUM
  uint64_t badParameters = 0;                 // frames refused with STATUS_BAD_PARAMETERS
  uint64_t garbageBytes = 0;                  // bytes skipped while looking for a request
  uint64_t droppedPartials = 0;               // unfinished requests dropped after a silence
  uint64_t ignoredWhileAway = 0;              // bytes that arrived while the board was away

  // Firmware loader.
  uint64_t microStarts = 0;
  uint64_t microPacketRepeats = 0;  // packets received again with a number already seen
  std::map<uint16_t, std::array<uint8_t, 128>> microPackets;  // since the last start
  uint64_t jumps = 0;
  uint64_t completes = 0;
  uint64_t reboots = 0;

  // DataFlash.
  uint64_t dfWrites = 0;
  uint64_t dfWriteBytes = 0;
  uint64_t dfReads = 0;
  uint64_t dfReadBytes = 0;
  uint64_t bufferWrites = 0;
  uint64_t pagePrograms = 0;
  uint32_t lowestWritten = 0xFFFFFFFFu;  // first and last byte address written
  uint32_t highestWritten = 0;
  std::vector<std::pair<uint32_t, uint16_t>> dfWriteLog;  // address and count of each write
  std::vector<std::pair<uint32_t, uint16_t>> dfReadLog;   // address and count of each read

  // Console.
  std::vector<std::string> consoleLines;  // as received, without the line end
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> fpgaRegisters;  // (FPGA, register) -> value
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> i2cRegisters;   // (device, register) -> value

  // Faults: one line per request hit, "micro-data#5x3:refuse=BUSY on micro-data #6".
  std::vector<std::string> faultsInjected;
};

// The firmware image that the packets received since the last start make up:
// packet p at p * 128, holes filled with 0xFF, up to the highest packet.
std::vector<uint8_t> assembleImage(const BoardRecord& record);

// CRC-32 (the polynomial of zlib, PNG and `crc32`) of an image.
uint32_t imageCrc32(const std::vector<uint8_t>& image);

struct BoardConfig {
  int64_t rebootAwayMs = 3000;  // how long a reboot keeps the board away
  std::string imagePath;        // firmware image written at each jump; empty for none
  uint32_t seed = 1;            // noise bytes
};

class Board {
 public:
  // `flash` and `trace` (may be null) must outlive the board.
  Board(DataFlash* flash, Trace* trace, const BoardConfig& config);

  // Takes bytes that arrived on the line and appends the board's answers, in
  // order, to `out`. Once an answer ends in EVENT_AWAY or EVENT_HANGUP the
  // board is gone: the rest of the bytes, and all later ones until restart(),
  // are ignored.
  void receive(const uint8_t* data, size_t count, std::vector<Transmission>* out);

  // Whether a request has begun and not finished.
  bool hasPartialRequest() const { return state_ != PARSE_IDLE || !garbage_.empty(); }

  // The line went quiet: an unfinished request is dropped (a frame whose
  // bytes stopped coming never completes).
  void lineQuiet();

  // The board is back after a reset: it listens again from a clean state.
  void restart();

  bool isGone() const { return gone_; }

  void addFault(const FaultRule& rule) { faults_.add(rule); }

  const BoardRecord& record() const { return record_; }

  // Longest console line kept; a longer one is dropped as garbage.
  static constexpr size_t kMaxConsoleLine = 2048;

 private:
  enum ParseState { PARSE_IDLE, PARSE_FRAME, PARSE_LINE, PARSE_SKIP_LINE };

  // The outcome of one binary request before faults are applied.
  struct Outcome {
    uint8_t status = 1;            // STATUS_OK or a refusal
    bool replies = true;           // whether the controller answers at all
    std::vector<uint8_t> payload;  // reply bytes after the status
    std::string meaning;           // what the request asked for
    std::string replyMeaning;      // what the answer says
    BoardEvent after = EVENT_NONE;
    int64_t awayMs = 0;
    bool awayGiven = false;  // a fault rule set awayMs for this reboot
  };
  // Describes the request, checks its parameters and, when `carryOut`,
  // acts on the board and fills the reply.
  using Handler = void (Board::*)(const uint8_t* frame, size_t length, bool carryOut,
                                  Outcome* outcome);
  struct OpcodeEntry {
    uint8_t opcode;
    RequestKind kind;
    int minLen;    // smallest plausible LEN for the opcode
    int maxLen;    // largest
    bool replies;  // whether the controller answers a good request
    Handler handler;
  };
  static const OpcodeEntry kOpcodes[];

  void feedByte(uint8_t byte, std::vector<Transmission>* out);
  void resync(std::vector<Transmission>* out);
  void flushGarbage();
  void handleFrame(std::vector<Transmission>* out);
  void handleLine(std::vector<Transmission>* out);
  void finishRequest(Transmission transmission, std::vector<Transmission>* out);
  // Spoils an answer that was carried out as `rule` says (bad checksum,
  // short, noise, delay).
  void corrupt(const FaultRule& rule, bool text, Transmission* transmission);
  std::string faultNote(const FaultRule& rule, RequestKind kind, uint64_t occurrence);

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
  FaultPlan faults_;
  BoardRecord record_;
  std::mt19937 noise_;

  ParseState state_ = PARSE_IDLE;
  std::vector<uint8_t> pending_;  // the unfinished frame or console line
  std::vector<uint8_t> garbage_;  // skipped bytes not yet traced
  bool gone_ = false;
};
