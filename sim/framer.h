// The controller's receive side: it takes the bytes of the serial line one at
// a time and finds the requests among them, binary frames
//
//   STX LEN 03 00 01 04 OPCODE PARAMS... CHECKSUM      (LEN of 5 or more)
//
// and console lines, '>' up to a carriage return or a line feed. Anything
// else is skipped: a false STX (a length below 5, or a header that is not
// 03 00 01 04) costs one byte and the search goes on from the byte after it;
// a console line longer than kMaxConsoleLine is skipped to its end. A request
// whose bytes stop coming is dropped when the line goes quiet.
//
// It knows nothing of what the requests mean: whole ones go to a FrameSink,
// skipped and dropped bytes to the wire trace, and it counts both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Trace;

// Where the framer delivers whole requests.
class FrameSink {
 public:
  // A frame with its checksum not yet checked: STX to checksum, LEN + 3 bytes.
  virtual void frameArrived(const uint8_t* frame, size_t length) = 0;
  // A console line from its '>', without the line end.
  virtual void lineArrived(const std::string& line) = 0;

 protected:
  ~FrameSink() = default;
};

class Framer {
 public:
  // Longest console line kept; a longer one is skipped as garbage.
  static constexpr size_t kMaxConsoleLine = 2048;

  // `trace` (may be null) gets a line for every run of skipped bytes and
  // every dropped request; it must outlive the framer.
  explicit Framer(Trace* trace) : trace_(trace) {}

  // Takes the next byte of the line. A request it completes reaches `sink`
  // before push returns.
  void push(uint8_t byte, FrameSink* sink);

  // Whether bytes wait for the line to go quiet: an unfinished request, or
  // skipped bytes not traced yet.
  bool hasUnfinishedInput() const { return state_ != PARSE_IDLE || !skipped_.empty(); }

  // The line went quiet: an unfinished request is dropped (and counted), and
  // the skipped bytes are traced.
  void lineQuiet();

  // Starts afresh after the controller reset: what was unfinished is
  // forgotten without being counted as dropped.
  void reset();

  uint64_t skippedBytes() const { return skippedBytes_; }        // bytes skipped so far
  uint64_t droppedRequests() const { return droppedRequests_; }  // requests dropped so far

 private:
  enum ParseState { PARSE_IDLE, PARSE_FRAME, PARSE_LINE, PARSE_SKIP_LINE };

  void startRequest(uint8_t byte);
  void pushFrameByte(uint8_t byte, FrameSink* sink);
  void pushLineByte(uint8_t byte, FrameSink* sink);
  void skip(uint8_t byte);
  void resync(FrameSink* sink);
  void traceSkipped();

  Trace* trace_;
  ParseState state_ = PARSE_IDLE;
  std::vector<uint8_t> pending_;  // the unfinished frame or console line
  std::vector<uint8_t> skipped_;  // skipped bytes not yet traced
  uint64_t skippedBytes_ = 0;
  uint64_t droppedRequests_ = 0;
};
