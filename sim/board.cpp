/*
 * Turns bytes from the serial line into answers of a simulated board. receive() pushes them
 * through the framer, which calls back frameArrived() for a binary frame or lineArrived() for a
 * console line. Both look for a matching fault rule first, then carry the request out or merely
 * describe it, trace it, and hand one Transmission to finishRequest(), which queues it in answers_
 * for receive() to pass on. A binary request takes its handler from kHandlers and its limits from
 * the request catalogue. Once an answer ends in a reset or a hangup, gone_ stops all input until
 * restart().
 */
#include "board.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "console.h"
#include "protocol/frames.h"

namespace {

// Text beyond 159 characters is cut off, since snprintf keeps within the buffer and ends it with a
// null. The arguments go through C varargs, so their types must match the pattern exactly and a
// std::string cannot be passed.
template <typename... Args>
std::string format(const char* pattern, Args... args) {
  char text[160];
  std::snprintf(text, sizeof text, pattern, args...);
  return text;
}

// The buffer starts with room for the payload and 7 bytes around it, then is trimmed to the length
// buildReply() reports. An empty payload is the normal case for refusals and plain acks.
std::vector<uint8_t> replyFrame(uint8_t status, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> frame(payload.size() + 7);
  const int length =
      buildReply(frame.data(), status, payload.data(), static_cast<int>(payload.size()));
  frame.resize(static_cast<size_t>(length));
  return frame;
}

// Actions under which the board does not carry the request out.
constexpr FaultAction kStoppingActions[] = {FAULT_SILENT, FAULT_REFUSE, FAULT_LATE_REFUSE,
                                            FAULT_AWAY, FAULT_HANGUP};

bool stopsRequest(FaultAction action, RequestKind kind) {
  // A reboot under "away" still happens; it only takes as long as the rule says.
  if (action == FAULT_AWAY && kind == KIND_REBOOT) return false;
  return std::find(std::begin(kStoppingActions), std::end(kStoppingActions), action) !=
         std::end(kStoppingActions);
}

bool isRefusal(FaultAction action) { return action == FAULT_REFUSE || action == FAULT_LATE_REFUSE; }

// Where the DataFlash data of a request start in its frame (after the
// address and count of a DataFlash write, after the offset of a buffer
// write); the checksum ends the frame. 0 for kinds that carry none.
size_t dataOffset(RequestKind kind) {
  // The opcode is at offset 6 in both layouts. A DataFlash write has 6 bytes of address and count
  // after it, so its data start at 13; a buffer write has a 2-byte offset, so its data start at 9.
  switch (kind) {
    case KIND_DF_WRITE:
      return 13;
    case KIND_BUF1_WRITE:
    case KIND_BUF2_WRITE:
      return 9;
    default:
      return 0;
  }
}

// Inverts bit `bit` of the data `frame` carries, counted through its data
// bytes (bit 0 the least significant of the first), modulo the bits there
// are. Returns the bit inverted, or -1 when the frame carries no data.
int64_t flipDataBit(RequestKind kind, int64_t bit, std::vector<uint8_t>* frame) {
  const size_t offset = dataOffset(kind);
  // With only the checksum after the offset there are no data bits, and the modulo below would
  // divide by zero.
  if (offset == 0 || frame->size() <= offset + 1) return -1;
  // A DataFlash write of 4 bytes makes an 18-byte frame: 18 - 13 - 1 = 4 data bytes, 32 bits. Bit
  // 35 then becomes 35 % 32 = 3, which inverts mask 0x08 in the first data byte.
  const int64_t bits = 8 * static_cast<int64_t>(frame->size() - offset - 1);
  const int64_t flipped = bit % bits;
  (*frame)[offset + static_cast<size_t>(flipped / 8)] ^= static_cast<uint8_t>(1u << (flipped % 8));
  return flipped;
}

}  // namespace

// An opcode needs an entry here and one in the request catalogue; with either absent, runRequest()
// answers it as unknown. The paired buffer opcodes share a handler, which reads the opcode again
// to tell buffer 1 from buffer 2.
const Board::OpcodeHandler Board::kHandlers[] = {
    {OP_MICRO_UPDATE_START, &Board::microStart},
    {OP_MICRO_DATA, &Board::microData},
    {OP_JUMP_TO_APP, &Board::jumpToApp},
    {OP_UPDATE_COMPLETE, &Board::updateComplete},
    {OP_REBOOT, &Board::reboot},
    {OP_DF_WRITE, &Board::dfWrite},
    {OP_DF_READ, &Board::dfRead},
    {OP_DF_BUFFER1_WRITE, &Board::bufferWrite},
    {OP_DF_BUFFER2_WRITE, &Board::bufferWrite},
    {OP_DF_BUFFER1_TO_PAGE, &Board::bufferToPage},
    {OP_DF_BUFFER2_TO_PAGE, &Board::bufferToPage},
    {OP_DF_PAGE_SIZE, &Board::pageSize},
    {OP_DF_STATUS, &Board::dfStatus},
};

Board::Board(DataFlash* flash, Trace* trace, const BoardConfig& config)
    : flash_(flash), trace_(trace), config_(config), framer_(trace), noise_(config.seed) {}

// The flag is tested before each byte because push() can complete a request that takes the board
// away. If the third of 10 bytes completes a reboot, the next pass finds gone_ set and counts the
// remaining 7 as ignored.
void Board::receive(const uint8_t* data, size_t count, std::vector<Transmission>* out) {
  for (size_t i = 0; i < count; ++i) {
    if (gone_) {
      record_.ignoredWhileAway += count - i;
      break;
    }
    framer_.push(data[i], this);
  }
  for (Transmission& answer : answers_) out->push_back(std::move(answer));
  // Moving the answers out leaves empty shells in the vector; without this they would be delivered
  // again by the next call.
  answers_.clear();
}

// Only the input side starts afresh. The record, the fault plan and the board's state, received
// firmware packets included, carry over a reset.
void Board::restart() {
  framer_.reset();
  gone_ = false;
}

// The framer keeps these two counts itself, so record_ alone is incomplete and callers get them
// merged into the copy.
BoardRecord Board::record() const {
  BoardRecord seen = record_;
  seen.garbageBytes = framer_.skippedBytes();
  seen.droppedPartials = framer_.droppedRequests();
  return seen;
}

// The request is counted before anything else because finishRequest() compares that count with the
// hangup limit. A damaged frame therefore counts towards the limit, though not in byKind.
void Board::frameArrived(const uint8_t* frame, size_t length) {
  ++record_.requests;
  record_.frames.emplace_back(frame, frame + length);
  // The sum covers the LEN bytes from offset 2 on, and the last byte of the frame must equal it.
  if (doChecksum(frame + 2, frame[1]) != frame[length - 1]) {
    finishRequest(refuseDamagedFrame(frame, length));
    return;
  }
  const RequestKind kind = requestKindOf(frame[6]);
  ++record_.byKind[kind];
  // The fault is matched before the request runs, because it decides whether the handler may act
  // and whether a data bit is flipped.
  const FaultHit hit = matchFault(kind);
  const Outcome outcome = runRequest(frame, length, kind, hit);
  if (trace_ != nullptr) trace_->received(frame, length, false, outcome.meaning + hit.note);
  // When the fault stops the request, the outcome serves only the trace: its status is dropped, so
  // even a request with bad parameters gets the fault's answer.
  finishRequest(hit.stops ? faultAnswer(hit) : answerTo(outcome, hit));
}

Transmission Board::refuseDamagedFrame(const uint8_t* frame, size_t length) {
  // Its opcode cannot be trusted, so only the checksum refusal goes back and
  // no fault rule counts it.
  ++record_.checksumErrors;
  if (trace_ != nullptr) {
    trace_->received(frame, length, false,
                     format("opcode 0x%02X, bad checksum (rx=%02X, calc=%02X)", frame[6],
                            frame[length - 1], doChecksum(frame + 2, frame[1])));
  }
  Transmission answer;
  answer.bytes = replyFrame(STATUS_CHECKSUM, {});
  answer.meaning = "refused CHECKSUM";
  return answer;
}

// Call this once per request: a hit adds an entry to faultsInjected. Without a matching rule the
// hit stays empty, so stops is true only when rule is set, and faultAnswer() relies on that.
Board::FaultHit Board::matchFault(RequestKind kind) {
  FaultHit hit;
  uint64_t occurrence = 0;
  hit.rule = faults_.match(kind, &occurrence);
  if (hit.rule == nullptr) return hit;
  hit.stops = stopsRequest(hit.rule->action, kind);
  const std::string note =
      hit.rule->text + " on " + requestKindName(kind) + " #" + std::to_string(occurrence);
  record_.faultsInjected.push_back(note);
  hit.note = " [fault " + note + "]";
  return hit;
}

// A stopped request still goes through its handler, with carryOut false, so that the trace can say
// what was asked for.
Board::Outcome Board::runRequest(const uint8_t* frame, size_t length, RequestKind kind,
                                 const FaultHit& hit) {
  Outcome outcome;
  const RequestInfo* info = findRequest(frame[6]);
  Handler handler = nullptr;
  for (const OpcodeHandler& entry : kHandlers) {
    if (entry.opcode == frame[6]) handler = entry.handler;
  }
  if (info == nullptr || handler == nullptr) {
    outcome.status = STATUS_UNKNOWN_COMMAND;
    outcome.meaning = format("unknown opcode 0x%02X", frame[6]);
    return outcome;
  }
  const uint8_t len = frame[1];
  // The handlers read fixed offsets without checking them against the frame's length, so a LEN
  // outside the catalogue's bounds must be refused before one is called.
  if (len < info->minLen || len > info->maxLen) {
    outcome.status = STATUS_BAD_PARAMETERS;
    outcome.meaning = format("%s with LEN %u", info->name, len);
  } else {
    // A request that normally gets no answer still gets a refusal when it fails, since answerTo()
    // looks at the status before this flag.
    outcome.replies = info->replies;
    // stopsRequest() lets this reboot through, so the handler runs. awayGiven tells it to keep the
    // rule's time, which may be 0 and so could not serve as its own marker.
    if (kind == KIND_REBOOT && hit.rule != nullptr && hit.rule->action == FAULT_AWAY) {
      outcome.awayMs = hit.rule->value;
      outcome.awayGiven = true;
    }
    // A flipped bit: the board takes the request in and answers it as sent,
    // but what reaches its memory differs from what came on the line.
    std::vector<uint8_t> stored;
    // The handler gets either the frame itself or the altered copy. The copy is declared outside
    // the block below so that it outlives it, and the frame stays as received for the trace.
    const uint8_t* carried = frame;
    int64_t flipped = -1;
    if (hit.rule != nullptr && hit.rule->action == FAULT_FLIP_BIT) {
      stored.assign(frame, frame + length);
      flipped = flipDataBit(kind, hit.rule->value, &stored);
      carried = stored.data();
    }
    (this->*handler)(carried, length, !hit.stops, &outcome);
    // A refused request stored nothing, so the flip is mentioned only on success. Bit 35 of a
    // longer write reads as data byte 4 bit 3, both counted from 0.
    if (flipped >= 0 && outcome.status == STATUS_OK) {
      outcome.meaning +=
          format(", data byte %lld bit %lld stored inverted", static_cast<long long>(flipped / 8),
                 static_cast<long long>(flipped % 8));
    }
  }
  // A stopped request is left out because the sender never sees this refusal, only what the fault
  // sends.
  if (outcome.status == STATUS_BAD_PARAMETERS && !hit.stops) ++record_.badParameters;
  return outcome;
}

// Needs hit.rule to be set, so it is called only when hit.stops is true. A silent fault takes the
// default branch and still returns a Transmission without bytes, which keeps one answer per
// request.
Transmission Board::faultAnswer(const FaultHit& hit) {
  const FaultRule& rule = *hit.rule;
  Transmission answer;
  switch (rule.action) {
    case FAULT_REFUSE:
    case FAULT_LATE_REFUSE:
      answer.bytes = replyFrame(rule.status, {});
      answer.meaning = std::string("refused ") + statusReason(rule.status);
      if (rule.action == FAULT_LATE_REFUSE) answer.delayMs = rule.value;
      break;
    case FAULT_AWAY:
      answer.after = EVENT_AWAY;
      answer.awayMs = rule.value;
      answer.meaning = "board resets";
      break;
    case FAULT_HANGUP:
      answer.after = EVENT_HANGUP;
      answer.meaning = "line hung up";
      break;
    default:
      answer.meaning = "no answer";
      break;
  }
  answer.meaning += hit.note;
  return answer;
}

// A refusal comes first, then a normal reply; a request that succeeds but has no reply leaves the
// bytes empty. What happens afterwards is copied in all three cases, so a reboot takes the board
// away even if it is not acknowledged.
Transmission Board::answerTo(const Outcome& outcome, const FaultHit& hit) {
  Transmission answer;
  if (outcome.status != STATUS_OK) {
    answer.bytes = replyFrame(outcome.status, {});
    answer.meaning = std::string("refused ") + statusReason(outcome.status);
  } else if (outcome.replies) {
    answer.bytes = replyFrame(STATUS_OK, outcome.payload);
    answer.meaning = outcome.replyMeaning.empty() ? "ack" : outcome.replyMeaning;
  }
  answer.after = outcome.after;
  answer.awayMs = outcome.awayMs;
  if (hit.rule != nullptr) {
    // Spoiling works on the finished frame, so it applies to refusals as well as to replies.
    spoil(*hit.rule, false, &answer);
    answer.meaning += hit.note;
  }
  return answer;
}

// The console counterpart of frameArrived(). There is no checksum to test, and the fate passed to
// runConsoleLine() plays the part of carryOut.
void Board::lineArrived(const std::string& line) {
  ++record_.requests;
  record_.consoleLines.push_back(line);
  const RequestKind kind = consoleKind(line);
  ++record_.byKind[kind];
  const FaultHit hit = matchFault(kind);
  // A refused line is answered "ER"; a line the fault stops otherwise gets
  // no answer. Neither touches the registers.
  ConsoleFate fate = CONSOLE_CARRY_OUT;
  if (hit.stops) fate = isRefusal(hit.rule->action) ? CONSOLE_REFUSE : CONSOLE_IGNORE;
  // Called for an ignored line too, since the trace needs its meaning; the reply is then not used.
  const ConsoleResult result = runConsoleLine(line, fate, &state_);
  if (trace_ != nullptr) {
    trace_->received(reinterpret_cast<const uint8_t*>(line.data()), line.size(), true,
                     result.meaning + hit.note);
  }

  Transmission answer;
  answer.text = true;
  if (fate == CONSOLE_IGNORE) {
    answer.after = hit.rule->action == FAULT_AWAY     ? EVENT_AWAY
                   : hit.rule->action == FAULT_HANGUP ? EVENT_HANGUP
                                                      : EVENT_NONE;
    // The value counts only together with EVENT_AWAY; for a silent or hangup fault it is carried
    // along without effect.
    answer.awayMs = hit.rule->value;
    answer.meaning = "no answer";
  } else {
    answer.bytes.assign(result.reply.begin(), result.reply.end());
    answer.meaning = "reply";
    // A late refusal gets its delay here, through spoil(), whereas for a binary request
    // faultAnswer() sets it.
    if (hit.rule != nullptr) spoil(*hit.rule, true, &answer);
  }
  answer.meaning += hit.note;
  finishRequest(std::move(answer));
}

void Board::spoil(const FaultRule& rule, bool text, Transmission* answer) {
  std::vector<uint8_t>& bytes = answer->bytes;
  switch (rule.action) {
    case FAULT_BAD_CHECKSUM:
      if (text) {
        // A console reply carries no checksum: it goes wrong by answering
        // for another command.
        for (size_t i = 1; i <= 3 && i < bytes.size(); ++i) bytes[i] = '?';
      } else if (!bytes.empty()) {
        // Adding one changes the byte whatever it was, 0xFF wrapping to 0x00, so the checksum can
        // no longer match.
        bytes.back() = static_cast<uint8_t>(bytes.back() + 1);
      }
      break;
    case FAULT_SHORT: {
      // A negative value drops just the last byte; otherwise it is the number of bytes to keep.
      // From a 10-byte answer, -1 leaves 9 and 4 leaves 4, while 20 leaves it whole because the
      // answer is never lengthened.
      const size_t keep =
          rule.value < 0 ? (bytes.empty() ? 0 : bytes.size() - 1) : static_cast<size_t>(rule.value);
      if (keep < bytes.size()) bytes.resize(keep);
      break;
    }
    case FAULT_SHORT_DATA: {
      // A frame in good order that carries fewer bytes: LEN and checksum are
      // made right for what is left. Console replies have no such frame.
      if (text || bytes.size() <= static_cast<size_t>(kAckBytes)) break;
      const size_t payload = bytes.size() - kAckBytes;
      // A negative value means one byte fewer. With a payload of 5, a value of 2 keeps 3 bytes; a
      // value of 9 is held to 5 by the minimum below, which keeps none instead of wrapping below
      // zero.
      const size_t missing = rule.value < 0 ? 1 : static_cast<size_t>(rule.value);
      const std::vector<uint8_t> kept(bytes.begin() + 6,
                                      bytes.begin() + 6 + (payload - std::min(payload, missing)));
      // The status is saved, like the kept payload, before the frame is rebuilt over the old
      // bytes.
      const uint8_t status = bytes[5];
      bytes = replyFrame(status, kept);
      break;
    }
    case FAULT_NOISE: {
      // The count is never 0: without a positive value it is the answer's own length, or that of
      // an ack when there was no answer. Noise can thus appear where the board would have been
      // silent, and bytes[0] below exists.
      const size_t count = rule.value > 0 ? static_cast<size_t>(rule.value)
                                          : (bytes.empty() ? kAckBytes : bytes.size());
      bytes.resize(count);
      for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(noise_() & 0xFF);
      // Noise never looks like the start of an answer.
      if (bytes[0] == STX || bytes[0] == '<') bytes[0] = 0xA5;
      answer->text = false;
      break;
    }
    case FAULT_DELAY:
    case FAULT_LATE_REFUSE:
      answer->delayMs = rule.value;
      break;
    default:
      break;
  }
}

// Binary and console requests both end here. The limit is met by equality, so it fires on one
// request only: with hangup-after=3 the third is handled as usual, its answer goes out and then
// the line hangs up, even if that request was a reboot. A limit of 0 means none.
void Board::finishRequest(Transmission answer) {
  const uint64_t hangupAfter = faults_.hangupAfter();
  if (hangupAfter != 0 && record_.requests == hangupAfter) {
    answer.after = EVENT_HANGUP;
    answer.meaning +=
        format(" [fault hangup-after=%llu]", static_cast<unsigned long long>(hangupAfter));
    record_.faultsInjected.push_back(
        format("hangup-after=%llu", static_cast<unsigned long long>(hangupAfter)));
  }
  // Set when the answer is queued, not when it is sent, so the board ignores input at once even if
  // the answer is delayed.
  if (answer.after != EVENT_NONE) gone_ = true;
  answers_.push_back(std::move(answer));
}

// Handlers: each describes its request in outcome->meaning, checks the
// parameters (STATUS_BAD_PARAMETERS) and, only when `carryOut`, acts on the
// board and fills the reply payload.

void Board::microStart(const uint8_t*, size_t, bool carryOut, Outcome* outcome) {
  outcome->meaning = "micro update start";
  if (!carryOut) return;
  ++record_.microStarts;
  // Otherwise packets that a shorter new image does not overwrite would end up in the image
  // jumpToApp() assembles.
  state_.microPackets.clear();  // the loader erases its flash for a new image
}

void Board::microData(const uint8_t* frame, size_t, bool carryOut, Outcome* outcome) {
  const uint16_t packet = microDataPacket(frame);
  outcome->meaning = format("micro data packet %u", packet);
  // Logged before the checks, so the order also shows packets that are refused or stopped by a
  // fault.
  record_.microPacketOrder.push_back(packet);
  // The loader's flash holds packets 0 to 1918; it refuses a number beyond.
  if (packet >= kMaxMicroPackets) {
    outcome->status = STATUS_BAD_PARAMETERS;
    return;
  }
  if (!carryOut) return;
  // try_emplace leaves an existing slot in place and reports it as not fresh. The repeat is
  // counted, and its data then replace the earlier ones.
  auto [slot, fresh] = state_.microPackets.try_emplace(packet);
  if (!fresh) ++record_.microPacketRepeats;
  std::memcpy(slot->second.data(), frame + 9, kMicroPacketBytes);
}

void Board::jumpToApp(const uint8_t*, size_t, bool carryOut, Outcome* outcome) {
  outcome->meaning = "jump to application";
  if (!carryOut) return;
  ++record_.jumps;
  const std::vector<uint8_t> image = assembleImage(state_);
  outcome->meaning += format(" (image %zu bytes, crc32 %08X)", image.size(), imageCrc32(image));
  if (config_.imagePath.empty()) return;
  // Opening with "w" empties the file, so it holds the image of the latest jump. Failures only
  // show in the trace text; the jump itself still succeeds.
  std::FILE* file = std::fopen(config_.imagePath.c_str(), "wbe");
  const bool written =
      file != nullptr && std::fwrite(image.data(), 1, image.size(), file) == image.size();
  // Closing flushes the buffered data, so a full disk may show up only here, after fwrite has
  // reported success.
  if (file != nullptr && std::fclose(file) != 0) outcome->meaning += ", image file not closed";
  if (!written) outcome->meaning += ", image file not written";
}

void Board::updateComplete(const uint8_t*, size_t, bool carryOut, Outcome* outcome) {
  outcome->meaning = "update complete";
  if (carryOut) ++record_.completes;
}

void Board::reboot(const uint8_t*, size_t, bool carryOut, Outcome* outcome) {
  outcome->meaning = "reboot";
  if (!carryOut) return;
  ++record_.reboots;
  // finishRequest() sees this event and marks the board as gone, after the reply has been built.
  outcome->after = EVENT_AWAY;
  // A fault rule may already have said how long this reboot takes.
  if (!outcome->awayGiven) outcome->awayMs = config_.rebootAwayMs;
}

void Board::dfWrite(const uint8_t* frame, size_t length, bool carryOut, Outcome* outcome) {
  const auto [address, count] = dfRequestFields(frame);
  outcome->meaning = format("DataFlash write 0x%08X count %u", address, count);
  // LEN covers header, opcode, address, count and exactly `count` data bytes.
  if (count > kDfMaxCount || length != 14u + count || !DataFlash::inRange(address, count)) {
    outcome->status = STATUS_BAD_PARAMETERS;
    return;
  }
  if (!carryOut) return;
  // The data come from the carried frame, so a flipped bit reaches the flash while the answer
  // remains a normal ack.
  flash_->write(address, frame + 13, count);
  ++record_.dfWrites;
  record_.dfWriteBytes += count;
  record_.dfWriteLog.emplace_back(address, count);
  // A write of 0 bytes is logged but touches no address, and its last address would come out below
  // its first. For 16 bytes at 0x100 the last is 0x10F.
  if (count > 0) {
    record_.lowestWritten = std::min(record_.lowestWritten, address);
    record_.highestWritten = std::max(record_.highestWritten, address + count - 1);
  }
}

void Board::dfRead(const uint8_t* frame, size_t, bool carryOut, Outcome* outcome) {
  const auto [address, count] = dfRequestFields(frame);
  outcome->meaning = format("DataFlash read 0x%08X count %u", address, count);
  if (count > kDfMaxCount || !DataFlash::inRange(address, count)) {
    outcome->status = STATUS_BAD_PARAMETERS;
    return;
  }
  if (!carryOut) return;
  // Offset 6 of the reply is not used; the data follow from offset 7.
  outcome->payload.assign(static_cast<size_t>(count) + 1, 0x00);
  // The payload starts at reply offset 6, right after the status, so skipping its first byte puts
  // the data at offset 7.
  flash_->read(address, outcome->payload.data() + 1, count);
  outcome->replyMeaning = format("%u bytes of data", count);
  ++record_.dfReads;
  record_.dfReadBytes += count;
  record_.dfReadLog.emplace_back(address, count);
}

void Board::bufferWrite(const uint8_t* frame, size_t length, bool carryOut, Outcome* outcome) {
  const int buffer = frame[6] == OP_DF_BUFFER1_WRITE ? 1 : 2;
  const uint16_t offset = bufferRequestField(frame);
  // Nine bytes precede the data and the checksum follows, so a 14-byte frame carries 4. The
  // request has no count field of its own.
  const size_t count = length - 10;
  outcome->meaning = format("buffer %d write offset %u count %zu", buffer, offset, count);
  if (count > static_cast<size_t>(kDfBufferMaxCount) || offset + count > DataFlash::kPageSize) {
    outcome->status = STATUS_BAD_PARAMETERS;
    return;
  }
  if (!carryOut) return;
  flash_->bufferWrite(buffer, offset, frame + 9, count);
  // The range of written addresses is left alone, because the data reach a page only through
  // bufferToPage().
  ++record_.bufferWrites;
}

void Board::bufferToPage(const uint8_t* frame, size_t, bool carryOut, Outcome* outcome) {
  const int buffer = frame[6] == OP_DF_BUFFER1_TO_PAGE ? 1 : 2;
  const uint16_t page = bufferRequestField(frame);
  outcome->meaning = format("buffer %d to page %u", buffer, page);
  if (page >= DataFlash::kPageCount) {
    outcome->status = STATUS_BAD_PARAMETERS;
    return;
  }
  if (!carryOut) return;
  flash_->bufferToPage(buffer, page);
  ++record_.pagePrograms;
  // Programming writes the whole page, whatever part of the buffer was filled, so the range grows
  // by a full page.
  const uint32_t first = page * DataFlash::kPageSize;
  record_.lowestWritten = std::min(record_.lowestWritten, first);
  record_.highestWritten = std::max(record_.highestWritten, first + DataFlash::kPageSize - 1);
}

// carryOut is ignored because the reply is made of constants and changes nothing on the board; if
// a fault stops the request, the payload is simply not sent.
void Board::pageSize(const uint8_t*, size_t, bool, Outcome* outcome) {
  outcome->meaning = "page size";
  // Offset 6 unused, the size big-endian at offsets 7-8.
  outcome->payload = {0x00, static_cast<uint8_t>(DataFlash::kPageSize >> 8),
                      static_cast<uint8_t>(DataFlash::kPageSize & 0xFF)};
  outcome->replyMeaning = format("page size %u", DataFlash::kPageSize);
}

// Unlike the other two DataFlash replies, this one has no unused byte: the status byte itself sits
// at offset 6.
void Board::dfStatus(const uint8_t*, size_t, bool, Outcome* outcome) {
  outcome->meaning = "DataFlash status byte";
  outcome->payload = {DataFlash::kStatusByte};
  outcome->replyMeaning = format("status 0x%02X", DataFlash::kStatusByte);
}
