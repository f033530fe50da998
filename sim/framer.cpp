#include "framer.h"

#include <cstdio>

#include "protocol/requests.h"
#include "trace.h"

namespace {

// Bytes skipped in a row are traced together, up to this many per line.
constexpr size_t kSkippedTraceChunk = 64;

// The fewest LEN bytes of a frame: the fixed header and the opcode.
constexpr uint8_t kMinFrameLen = 5;

bool isLineEnd(uint8_t byte) { return byte == '\r' || byte == '\n'; }

bool isConsoleText(uint8_t byte) { return byte == '\t' || (byte >= 0x20 && byte < 0x7F); }

std::string countText(const char* pattern, size_t count) {
  char text[80];
  std::snprintf(text, sizeof text, pattern, count);
  return text;
}

}  // namespace

void Framer::push(uint8_t byte, FrameSink* sink) {
  switch (state_) {
    case PARSE_IDLE:
      if (byte == STX || byte == '>') {
        startRequest(byte);
      } else if (!isLineEnd(byte)) {
        // Line ends on their own are what is left of a "\n\r" ending.
        skip(byte);
      }
      return;
    case PARSE_FRAME:
      pushFrameByte(byte, sink);
      return;
    case PARSE_LINE:
      pushLineByte(byte, sink);
      return;
    case PARSE_SKIP_LINE:
      if (isLineEnd(byte)) {
        state_ = PARSE_IDLE;
      } else if (!isConsoleText(byte)) {
        state_ = PARSE_IDLE;
        push(byte, sink);
      } else {
        skip(byte);
      }
      return;
  }
}

void Framer::startRequest(uint8_t byte) {
  traceSkipped();
  pending_.assign(1, byte);
  state_ = byte == STX ? PARSE_FRAME : PARSE_LINE;
}

void Framer::pushFrameByte(uint8_t byte, FrameSink* sink) {
  pending_.push_back(byte);
  const size_t have = pending_.size();
  // A frame announces at least its header and opcode, and its header is
  // fixed: anything else means this STX was noise.
  if ((have == 2 && byte < kMinFrameLen) ||
      (have >= 3 && have <= 6 && byte != kRequestHeader[have - 3])) {
    resync(sink);
  } else if (have >= 7 && have == static_cast<size_t>(pending_[1]) + 3) {
    const std::vector<uint8_t> frame = std::move(pending_);
    pending_.clear();
    state_ = PARSE_IDLE;
    sink->frameArrived(frame.data(), frame.size());
  }
}

void Framer::pushLineByte(uint8_t byte, FrameSink* sink) {
  if (isLineEnd(byte)) {
    const std::string line(pending_.begin(), pending_.end());
    pending_.clear();
    state_ = PARSE_IDLE;
    sink->lineArrived(line);
  } else if (!isConsoleText(byte)) {
    // Not a console line after all: skip what was taken for one and look at
    // this byte afresh (it may start a frame).
    skipped_.insert(skipped_.end(), pending_.begin(), pending_.end());
    skippedBytes_ += pending_.size();
    pending_.clear();
    state_ = PARSE_IDLE;
    push(byte, sink);
  } else if (pending_.size() >= kMaxConsoleLine) {
    // Too long for the controller's line buffer: skipped to its end.
    pending_.push_back(byte);
    skipped_.insert(skipped_.end(), pending_.begin(), pending_.end());
    skippedBytes_ += pending_.size();
    pending_.clear();
    traceSkipped();
    state_ = PARSE_SKIP_LINE;
  } else {
    pending_.push_back(byte);
  }
}

void Framer::skip(uint8_t byte) {
  skipped_.push_back(byte);
  ++skippedBytes_;
  if (skipped_.size() >= kSkippedTraceChunk) traceSkipped();
}

void Framer::resync(FrameSink* sink) {
  // Skip the false STX and look again at what followed it: a real frame may
  // start among those few bytes.
  const std::vector<uint8_t> rest(pending_.begin() + 1, pending_.end());
  skipped_.push_back(pending_[0]);
  ++skippedBytes_;
  pending_.clear();
  state_ = PARSE_IDLE;
  for (uint8_t byte : rest) push(byte, sink);
}

void Framer::traceSkipped() {
  if (skipped_.empty()) return;
  if (trace_ != nullptr) {
    trace_->received(skipped_.data(), skipped_.size(), false,
                     countText("skipped %zu bytes: no request", skipped_.size()));
  }
  skipped_.clear();
}

void Framer::lineQuiet() {
  if (state_ == PARSE_FRAME || state_ == PARSE_LINE) {
    ++droppedRequests_;
    if (trace_ != nullptr) {
      trace_->received(pending_.data(), pending_.size(), state_ == PARSE_LINE,
                       countText("dropped: request unfinished after %zu bytes", pending_.size()));
    }
  }
  pending_.clear();
  state_ = PARSE_IDLE;
  traceSkipped();
}

void Framer::reset() {
  pending_.clear();
  state_ = PARSE_IDLE;
  traceSkipped();
}
