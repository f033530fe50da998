#include "board.h"

#include <cstdio>
#include <cstring>

#include "console.h"
#include "protocol/frames.h"

namespace {

// The microcontroller's flash holds 256 KB: 2048 packets of 128 bytes.
constexpr uint32_t kMicroPacketLimit = 2048;

// Bytes skipped in a row are traced together, up to this many per line.
constexpr size_t kGarbageTraceChunk = 64;

uint16_t bigEndian16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

uint32_t bigEndian32(const uint8_t* at) {
  return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
         (static_cast<uint32_t>(at[2]) << 8) | at[3];
}

template <typename... Args>
std::string format(const char* pattern, Args... args) {
  char text[160];
  std::snprintf(text, sizeof text, pattern, args...);
  return text;
}

std::vector<uint8_t> replyFrame(uint8_t status, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> frame(payload.size() + 7);
  const int length =
      buildReply(frame.data(), status, payload.data(), static_cast<int>(payload.size()));
  frame.resize(static_cast<size_t>(length));
  return frame;
}

bool isLineEnd(uint8_t byte) { return byte == '\r' || byte == '\n'; }

bool isConsoleText(uint8_t byte) { return byte == '\t' || (byte >= 0x20 && byte < 0x7F); }

}  // namespace

std::vector<uint8_t> assembleImage(const BoardRecord& record) {
  if (record.microPackets.empty()) return {};
  const size_t packets = static_cast<size_t>(record.microPackets.rbegin()->first) + 1;
  std::vector<uint8_t> image(packets * kMicroPacketBytes, 0xFF);
  for (const auto& [number, data] : record.microPackets) {
    std::memcpy(image.data() + static_cast<size_t>(number) * kMicroPacketBytes, data.data(),
                data.size());
  }
  return image;
}

uint32_t imageCrc32(const std::vector<uint8_t>& image) {
  static const auto table = [] {
    std::array<uint32_t, 256> entries{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t value = i;
      for (int bit = 0; bit < 8; ++bit)
        value = (value & 1) ? 0xEDB88320u ^ (value >> 1) : value >> 1;
      entries[i] = value;
    }
    return entries;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t byte : image) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// The controller's opcodes with the LEN range each accepts; a LEN outside it
// is refused with STATUS_BAD_PARAMETERS.
const Board::OpcodeEntry Board::kOpcodes[] = {
    {OP_MICRO_UPDATE_START, KIND_MICRO_START, 5, 5, false, &Board::microStart},
    {OP_MICRO_DATA, KIND_MICRO_DATA, 135, 135, true, &Board::microData},
    {OP_JUMP_TO_APP, KIND_JUMP, 5, 5, false, &Board::jumpToApp},
    {OP_UPDATE_COMPLETE, KIND_COMPLETE, 5, 5, false, &Board::updateComplete},
    {OP_REBOOT, KIND_REBOOT, 5, 5, false, &Board::reboot},
    {OP_DF_WRITE, KIND_DF_WRITE, 11, 255, true, &Board::dfWrite},
    {OP_DF_READ, KIND_DF_READ, 11, 11, true, &Board::dfRead},
    {OP_DF_BUFFER1_WRITE, KIND_BUF1_WRITE, 7, 255, true, &Board::bufferWrite},
    {OP_DF_BUFFER2_WRITE, KIND_BUF2_WRITE, 7, 255, true, &Board::bufferWrite},
    {OP_DF_BUFFER1_TO_PAGE, KIND_BUF1_TO_PAGE, 7, 7, true, &Board::bufferToPage},
    {OP_DF_BUFFER2_TO_PAGE, KIND_BUF2_TO_PAGE, 7, 7, true, &Board::bufferToPage},
    {OP_DF_PAGE_SIZE, KIND_PAGE_SIZE, 5, 5, true, &Board::pageSize},
    {OP_DF_STATUS, KIND_DF_STATUS, 5, 5, true, &Board::dfStatus},
};

Board::Board(DataFlash* flash, Trace* trace, const BoardConfig& config)
    : flash_(flash), trace_(trace), config_(config), noise_(config.seed) {}

void Board::receive(const uint8_t* data, size_t count, std::vector<Transmission>* out) {
  for (size_t i = 0; i < count; ++i) {
    if (gone_) {
      record_.ignoredWhileAway += count - i;
      return;
    }
    feedByte(data[i], out);
  }
}

void Board::feedByte(uint8_t byte, std::vector<Transmission>* out) {
  switch (state_) {
    case PARSE_IDLE:
      if (byte == STX || byte == '>') {
        flushGarbage();
        pending_.assign(1, byte);
        state_ = byte == STX ? PARSE_FRAME : PARSE_LINE;
      } else if (!isLineEnd(byte)) {
        // Line ends on their own are what is left of a "\n\r" ending.
        garbage_.push_back(byte);
        ++record_.garbageBytes;
        if (garbage_.size() >= kGarbageTraceChunk) flushGarbage();
      }
      return;

    case PARSE_FRAME: {
      pending_.push_back(byte);
      const size_t have = pending_.size();
      // A frame announces at least its header and opcode, and its header is
      // fixed: anything else means this STX was noise.
      if ((have == 2 && byte < 5) || (have >= 3 && have <= 6 && byte != kRequestHeader[have - 3])) {
        resync(out);
      } else if (have >= 7 && have == static_cast<size_t>(pending_[1]) + 3) {
        handleFrame(out);
        pending_.clear();
        state_ = PARSE_IDLE;
      }
      return;
    }

    case PARSE_LINE:
      if (isLineEnd(byte)) {
        handleLine(out);
        pending_.clear();
        state_ = PARSE_IDLE;
      } else if (!isConsoleText(byte)) {
        // Not a console line after all: skip what was taken for one and look
        // at this byte afresh (it may start a frame).
        garbage_.insert(garbage_.end(), pending_.begin(), pending_.end());
        record_.garbageBytes += pending_.size();
        pending_.clear();
        state_ = PARSE_IDLE;
        feedByte(byte, out);
      } else if (pending_.size() >= kMaxConsoleLine) {
        garbage_.insert(garbage_.end(), pending_.begin(), pending_.end());
        record_.garbageBytes += pending_.size() + 1;
        garbage_.push_back(byte);
        pending_.clear();
        flushGarbage();
        state_ = PARSE_SKIP_LINE;
      } else {
        pending_.push_back(byte);
      }
      return;

    case PARSE_SKIP_LINE:
      if (isLineEnd(byte)) {
        state_ = PARSE_IDLE;
      } else if (!isConsoleText(byte)) {
        state_ = PARSE_IDLE;
        feedByte(byte, out);
      } else {
        garbage_.push_back(byte);
        ++record_.garbageBytes;
        if (garbage_.size() >= kGarbageTraceChunk) flushGarbage();
      }
      return;
  }
}

void Board::resync(std::vector<Transmission>* out) {
  // Skip the false STX and look again at what followed it: a real frame may
  // start among those few bytes.
  const std::vector<uint8_t> rest(pending_.begin() + 1, pending_.end());
  garbage_.push_back(pending_[0]);
  ++record_.garbageBytes;
  pending_.clear();
  state_ = PARSE_IDLE;
  for (uint8_t byte : rest) feedByte(byte, out);
}

void Board::flushGarbage() {
  if (garbage_.empty()) return;
  if (trace_ != nullptr) {
    trace_->received(garbage_.data(), garbage_.size(), false,
                     format("skipped %zu bytes: no request", garbage_.size()));
  }
  garbage_.clear();
}

void Board::lineQuiet() {
  if (state_ == PARSE_FRAME || state_ == PARSE_LINE) {
    ++record_.droppedPartials;
    if (trace_ != nullptr) {
      trace_->received(pending_.data(), pending_.size(), state_ == PARSE_LINE,
                       format("dropped: request unfinished after %zu bytes", pending_.size()));
    }
  }
  pending_.clear();
  state_ = PARSE_IDLE;
  flushGarbage();
}

void Board::restart() {
  pending_.clear();
  state_ = PARSE_IDLE;
  flushGarbage();
  gone_ = false;
}

std::string Board::faultNote(const FaultRule& rule, RequestKind kind, uint64_t occurrence) {
  const std::string note = format("%s on %s #%llu", rule.text.c_str(), requestKindName(kind),
                                  static_cast<unsigned long long>(occurrence));
  record_.faultsInjected.push_back(note);
  return " [fault " + note + "]";
}

void Board::handleFrame(std::vector<Transmission>* out) {
  const uint8_t* frame = pending_.data();
  const size_t length = pending_.size();
  const uint8_t len = frame[1];
  ++record_.requests;

  const OpcodeEntry* entry = nullptr;
  for (const OpcodeEntry& candidate : kOpcodes) {
    if (candidate.opcode == frame[6]) entry = &candidate;
  }
  const uint8_t calculated = doChecksum(frame + 2, len);
  const uint8_t received = frame[length - 1];
  Transmission answer;
  if (calculated != received) {
    // A damaged frame: its opcode cannot be trusted, so only the checksum
    // refusal goes back and no fault rule counts it.
    ++record_.checksumErrors;
    if (trace_ != nullptr) {
      trace_->received(frame, length, false,
                       format("opcode 0x%02X, bad checksum (rx=%02X, calc=%02X)", frame[6],
                              received, calculated));
    }
    answer.bytes = replyFrame(STATUS_CHECKSUM, {});
    answer.meaning = "refused CHECKSUM";
    finishRequest(std::move(answer), out);
    return;
  }

  const RequestKind kind = entry != nullptr ? entry->kind : KIND_UNKNOWN;
  ++record_.byKind[kind];
  uint64_t occurrence = 0;
  const FaultRule* rule = faults_.match(kind, &occurrence);
  const bool stopped =
      rule != nullptr &&
      (rule->action == FAULT_SILENT || rule->action == FAULT_REFUSE ||
       rule->action == FAULT_HANGUP || (rule->action == FAULT_AWAY && kind != KIND_REBOOT));

  Outcome outcome;
  if (entry == nullptr) {
    outcome.status = STATUS_UNKNOWN_COMMAND;
    outcome.meaning = format("unknown opcode 0x%02X", frame[6]);
  } else if (len < entry->minLen || len > entry->maxLen) {
    outcome.status = STATUS_BAD_PARAMETERS;
    outcome.meaning = format("%s with LEN %u", requestKindName(kind), len);
  } else {
    outcome.replies = entry->replies;
    if (kind == KIND_REBOOT && rule != nullptr && rule->action == FAULT_AWAY) {
      outcome.awayMs = rule->value;
      outcome.awayGiven = true;
    }
    (this->*entry->handler)(frame, length, !stopped, &outcome);
  }
  if (outcome.status == STATUS_BAD_PARAMETERS && !stopped) ++record_.badParameters;

  const std::string note = rule != nullptr ? faultNote(*rule, kind, occurrence) : std::string();
  if (trace_ != nullptr) trace_->received(frame, length, false, outcome.meaning + note);

  if (stopped) {
    switch (rule->action) {
      case FAULT_REFUSE:
        answer.bytes = replyFrame(static_cast<uint8_t>(rule->value), {});
        answer.meaning = std::string("refused ") + statusReason(static_cast<uint8_t>(rule->value));
        break;
      case FAULT_AWAY:
        answer.after = EVENT_AWAY;
        answer.awayMs = rule->value;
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
    answer.meaning += note;
    finishRequest(std::move(answer), out);
    return;
  }

  if (outcome.status != STATUS_OK) {
    answer.bytes = replyFrame(outcome.status, {});
    answer.meaning = std::string("refused ") + statusReason(outcome.status);
  } else if (outcome.replies) {
    answer.bytes = replyFrame(STATUS_OK, outcome.payload);
    answer.meaning = outcome.replyMeaning.empty() ? "ack" : outcome.replyMeaning;
  }
  answer.after = outcome.after;
  answer.awayMs = outcome.awayMs;
  if (rule != nullptr) {
    corrupt(*rule, false, &answer);
    answer.meaning += note;
  }
  finishRequest(std::move(answer), out);
}

void Board::handleLine(std::vector<Transmission>* out) {
  const std::string line(pending_.begin(), pending_.end());
  ++record_.requests;
  record_.consoleLines.push_back(line);
  const RequestKind kind = consoleKind(line);
  ++record_.byKind[kind];
  uint64_t occurrence = 0;
  const FaultRule* rule = faults_.match(kind, &occurrence);
  const bool stopped =
      rule != nullptr &&
      (rule->action == FAULT_SILENT || rule->action == FAULT_HANGUP || rule->action == FAULT_AWAY);
  const bool refused = rule != nullptr && rule->action == FAULT_REFUSE;

  // A refused or ignored line leaves the registers alone.
  BoardRecord scratch;
  ConsoleResult result = runConsoleLine(line, refused, stopped ? &scratch : &record_);
  const std::string note = rule != nullptr ? faultNote(*rule, kind, occurrence) : std::string();
  if (trace_ != nullptr) {
    trace_->received(pending_.data(), pending_.size(), true, result.meaning + note);
  }

  Transmission answer;
  answer.text = true;
  if (stopped) {
    answer.after = rule->action == FAULT_AWAY     ? EVENT_AWAY
                   : rule->action == FAULT_HANGUP ? EVENT_HANGUP
                                                  : EVENT_NONE;
    answer.awayMs = rule->value;
    answer.meaning = "no answer";
  } else {
    answer.bytes.assign(result.reply.begin(), result.reply.end());
    answer.meaning = "reply";
    if (rule != nullptr) corrupt(*rule, true, &answer);
  }
  answer.meaning += note;
  finishRequest(std::move(answer), out);
}

void Board::corrupt(const FaultRule& rule, bool text, Transmission* answer) {
  std::vector<uint8_t>& bytes = answer->bytes;
  switch (rule.action) {
    case FAULT_BAD_CHECKSUM:
      if (text) {
        // A console reply carries no checksum: it goes wrong by answering
        // for another command.
        for (size_t i = 1; i <= 3 && i < bytes.size(); ++i) bytes[i] = '?';
      } else if (!bytes.empty()) {
        bytes.back() = static_cast<uint8_t>(bytes.back() + 1);
      }
      break;
    case FAULT_SHORT: {
      const size_t keep =
          rule.value < 0 ? (bytes.empty() ? 0 : bytes.size() - 1) : static_cast<size_t>(rule.value);
      if (keep < bytes.size()) bytes.resize(keep);
      break;
    }
    case FAULT_NOISE: {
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
      answer->delayMs = rule.value;
      break;
    default:
      break;
  }
}

void Board::finishRequest(Transmission answer, std::vector<Transmission>* out) {
  const uint64_t hangupAfter = faults_.hangupAfter();
  if (hangupAfter != 0 && record_.requests == hangupAfter) {
    answer.after = EVENT_HANGUP;
    answer.meaning +=
        format(" [fault hangup-after=%llu]", static_cast<unsigned long long>(hangupAfter));
    record_.faultsInjected.push_back(
        format("hangup-after=%llu", static_cast<unsigned long long>(hangupAfter)));
  }
  if (answer.after != EVENT_NONE) gone_ = true;
  out->push_back(std::move(answer));
}

// Handlers: each describes its request in outcome->meaning, checks the
// parameters (STATUS_BAD_PARAMETERS) and, only when `carryOut`, acts on the
// board and fills the reply payload.

void Board::microStart(const uint8_t*, size_t, bool carryOut, Outcome* outcome) {
  outcome->meaning = "micro update start";
  if (!carryOut) return;
  ++record_.microStarts;
  record_.microPackets.clear();  // the loader erases its flash for a new image
}

void Board::microData(const uint8_t* frame, size_t, bool carryOut, Outcome* outcome) {
  const uint16_t packet = bigEndian16(frame + 7);
  outcome->meaning = format("micro data packet %u", packet);
  if (packet >= kMicroPacketLimit) {
    outcome->status = STATUS_BAD_PARAMETERS;
    return;
  }
  if (!carryOut) return;
  auto [slot, fresh] = record_.microPackets.try_emplace(packet);
  if (!fresh) ++record_.microPacketRepeats;
  std::memcpy(slot->second.data(), frame + 9, kMicroPacketBytes);
}

void Board::jumpToApp(const uint8_t*, size_t, bool carryOut, Outcome* outcome) {
  outcome->meaning = "jump to application";
  if (!carryOut) return;
  ++record_.jumps;
  const std::vector<uint8_t> image = assembleImage(record_);
  outcome->meaning += format(" (image %zu bytes, crc32 %08X)", image.size(), imageCrc32(image));
  if (config_.imagePath.empty()) return;
  std::FILE* file = std::fopen(config_.imagePath.c_str(), "wbe");
  const bool written =
      file != nullptr && std::fwrite(image.data(), 1, image.size(), file) == image.size();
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
  outcome->after = EVENT_AWAY;
  // A fault rule may already have said how long this reboot takes.
  if (!outcome->awayGiven) outcome->awayMs = config_.rebootAwayMs;
}

void Board::dfWrite(const uint8_t* frame, size_t length, bool carryOut, Outcome* outcome) {
  const uint32_t address = bigEndian32(frame + 7);
  const uint16_t count = bigEndian16(frame + 11);
  outcome->meaning = format("DataFlash write 0x%08X count %u", address, count);
  // LEN covers header, opcode, address, count and exactly `count` data bytes.
  if (count > kDfMaxCount || length != 14u + count || !DataFlash::inRange(address, count)) {
    outcome->status = STATUS_BAD_PARAMETERS;
    return;
  }
  if (!carryOut) return;
  flash_->write(address, frame + 13, count);
  ++record_.dfWrites;
  record_.dfWriteBytes += count;
  record_.dfWriteLog.emplace_back(address, count);
  if (count > 0) {
    record_.lowestWritten = std::min(record_.lowestWritten, address);
    record_.highestWritten = std::max(record_.highestWritten, address + count - 1);
  }
}

void Board::dfRead(const uint8_t* frame, size_t, bool carryOut, Outcome* outcome) {
  const uint32_t address = bigEndian32(frame + 7);
  const uint16_t count = bigEndian16(frame + 11);
  outcome->meaning = format("DataFlash read 0x%08X count %u", address, count);
  if (count > kDfMaxCount || !DataFlash::inRange(address, count)) {
    outcome->status = STATUS_BAD_PARAMETERS;
    return;
  }
  if (!carryOut) return;
  // Offset 6 of the reply is not used; the data follow from offset 7.
  outcome->payload.assign(static_cast<size_t>(count) + 1, 0x00);
  flash_->read(address, outcome->payload.data() + 1, count);
  outcome->replyMeaning = format("%u bytes of data", count);
  ++record_.dfReads;
  record_.dfReadBytes += count;
  record_.dfReadLog.emplace_back(address, count);
}

void Board::bufferWrite(const uint8_t* frame, size_t length, bool carryOut, Outcome* outcome) {
  const int buffer = frame[6] == OP_DF_BUFFER1_WRITE ? 1 : 2;
  const uint16_t offset = bigEndian16(frame + 7);
  const size_t count = length - 10;
  outcome->meaning = format("buffer %d write offset %u count %zu", buffer, offset, count);
  if (count > static_cast<size_t>(kDfBufferMaxCount) || offset + count > DataFlash::kPageSize) {
    outcome->status = STATUS_BAD_PARAMETERS;
    return;
  }
  if (!carryOut) return;
  flash_->bufferWrite(buffer, offset, frame + 9, count);
  ++record_.bufferWrites;
}

void Board::bufferToPage(const uint8_t* frame, size_t, bool carryOut, Outcome* outcome) {
  const int buffer = frame[6] == OP_DF_BUFFER1_TO_PAGE ? 1 : 2;
  const uint16_t page = bigEndian16(frame + 7);
  outcome->meaning = format("buffer %d to page %u", buffer, page);
  if (page >= DataFlash::kPageCount) {
    outcome->status = STATUS_BAD_PARAMETERS;
    return;
  }
  if (!carryOut) return;
  flash_->bufferToPage(buffer, page);
  ++record_.pagePrograms;
  const uint32_t first = page * DataFlash::kPageSize;
  record_.lowestWritten = std::min(record_.lowestWritten, first);
  record_.highestWritten = std::max(record_.highestWritten, first + DataFlash::kPageSize - 1);
}

void Board::pageSize(const uint8_t*, size_t, bool, Outcome* outcome) {
  outcome->meaning = "page size";
  // Offset 6 unused, the size big-endian at offsets 7-8.
  outcome->payload = {0x00, static_cast<uint8_t>(DataFlash::kPageSize >> 8),
                      static_cast<uint8_t>(DataFlash::kPageSize & 0xFF)};
  outcome->replyMeaning = format("page size %u", DataFlash::kPageSize);
}

void Board::dfStatus(const uint8_t*, size_t, bool, Outcome* outcome) {
  outcome->meaning = "DataFlash status byte";
  outcome->payload = {DataFlash::kStatusByte};
  outcome->replyMeaning = format("status 0x%02X", DataFlash::kStatusByte);
}
