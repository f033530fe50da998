// boardsim: the board's controller on a serial line, for tests and for
// trying boardctl without hardware.
//
// BoardSim creates a pseudo-terminal (or takes an existing serial device,
// SerialLine) and, on a thread of its own, plays the controller behind it:
// it answers binary requests and console lines through Board, goes away for
// a while after a reboot (the port cannot be opened meanwhile), optionally
// paces every byte like a 38400 baud UART or reads what arrives only some
// time later, commits the faults it is told to, and records everything it
// received. It owns the clock: when bytes arrive, when answers leave, when
// the board comes back.
//
//   SimOptions options;
//   options.awayMs = 200;
//   BoardSim sim(options);
//   std::string error;
//   if (!sim.start(&error)) ...
//   // boardctl -c sim.portName() ...   (opens "/dev/" + portName())
//   sim.stop();
//   BoardRecord seen = sim.record();   // what it saw
//   BoardState held = sim.state();     // what it holds
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "board_record.h"
#include "board_state.h"
#include "dataflash.h"
#include "faults.h"
#include "serial_line.h"
#include "trace.h"

// Payload bytes of one USB packet of an FTDI adapter (64 less 2 status bytes).
constexpr size_t kUsbPacketPayload = 62;

struct SimOptions {
  std::string attachPath;     // serve this serial device instead of a new pseudo-terminal
  std::string dataflashPath;  // DataFlash contents file; empty keeps DataFlash in memory
  std::string imagePath;      // firmware image written at each jump to the application
  std::string tracePath;      // wire trace file; empty for none
  bool lineRate = false;      // pace every byte, both ways, like a UART at baudRate 8N1
  uint32_t baudRate = 38400;  // for lineRate: 10 bits per byte
  int64_t awayMs = 3000;      // how long the board is away after a reboot
  int64_t frameGapMs = 100;   // silence after which an unfinished request is dropped
  // A USB serial adapter's latency timer: the adapter passes received bytes
  // to the host in 62-byte USB packets, and holds a packet that is not full
  // until the timer runs out. An answer whose length is not a multiple of 62
  // therefore reaches the tool this many ms late (its full packets would be
  // early, but the tool waits for the whole answer). 0: no adapter modelled.
  int64_t usbLatencyMs = 0;
  // A board that reads its line late: the bytes the tool writes reach the
  // board this many ms after they arrive, and until then they are the tool's
  // unsent output, which its flush (tcflush with TCOFLUSH or TCIOFLUSH) on a
  // pseudo-terminal throws away. 0: bytes are taken as they arrive.
  int64_t readDelayMs = 0;
  std::vector<FaultRule> faults;
  uint32_t seed = 1;  // noise bytes
};

class BoardSim {
 public:
  explicit BoardSim(const SimOptions& options);
  // Stops the simulator if it still runs.
  ~BoardSim();
  BoardSim(const BoardSim&) = delete;
  BoardSim& operator=(const BoardSim&) = delete;

  // Opens the DataFlash file, the trace and the line (a new pseudo-terminal,
  // or the attach device in raw mode at 38400 8N1), and starts serving.
  // Returns false with a one-line reason in `error` when any of them fails;
  // nothing is left open then (no descriptor, no file mapping; a DataFlash
  // file the start created stays on disk). Call once.
  bool start(std::string* error);

  // Stops serving, writes the DataFlash file out and closes the line (the
  // pseudo-terminal vanishes). Safe to call more than once. Records stay
  // readable afterwards.
  void stop();

  // For a pseudo-terminal, what to give boardctl -c: "pts/7" (the tool opens
  // "/dev/" + name). For an attached device, the attach path as given: the
  // board's end, not the tool's. Valid after start().
  const std::string& portName() const { return line_.portName(); }
  // The device node: "/dev/pts/7", or the attach path.
  const std::string& devicePath() const { return line_.devicePath(); }

  // Adds a fault rule while running. The text form returns false with a
  // reason in `error` for a bad rule, and then adds nothing.
  void addFault(const FaultRule& rule);
  bool addFault(const std::string& text, std::string* error);

  // A copy of everything received so far.
  BoardRecord record() const;
  // A copy of what the board holds: firmware packets, FPGA and I2C registers.
  BoardState state() const;
  // The firmware image the packets since the last start make up.
  std::vector<uint8_t> image() const;
  // DataFlash contents; out-of-range parts are left out of the result / not written.
  std::vector<uint8_t> readDataFlash(uint32_t address, size_t count) const;
  bool writeDataFlash(uint32_t address, const std::vector<uint8_t>& data);

  // The line settings at the board's end as the port's user set them last
  // (SerialLine::settings): what a device server between tool and board made
  // of the tool's requests. False before start, after stop or a hang-up.
  bool lineSettings(termios* settings) const;

  bool isAway() const;     // after a reboot, until the loader answers again
  bool hasHungUp() const;  // the line was hung up by a fault; serving has ended

  // Wait until the board has taken `count` requests in all / is away (or
  // back) / has hung up. True when that happened within `timeoutMs`.
  bool waitForRequests(uint64_t count, int timeoutMs) const;
  bool waitForAway(bool away, int timeoutMs) const;
  bool waitForHangup(int timeoutMs) const;

 private:
  using Clock = std::chrono::steady_clock;

  // Bytes on their way out, with the time the first may start.
  struct Outgoing {
    Transmission answer;
    Clock::time_point start;
    size_t sent = 0;
    bool traced = false;
  };
  // A byte that arrived, and the time the board takes it: when a UART would
  // have finished receiving it, and the read delay after that.
  struct Incoming {
    uint8_t byte;
    Clock::time_point due;
  };

  bool openAll(std::string* error);
  void closeAll();
  // The serving thread: one turn takes the input that is due, drops an
  // unfinished request after the frame gap, sends what is due, hangs up when
  // asked, then sleeps until the next of these or until woken.
  void serve();
  // Feeds the board the paced input whose last bit has arrived by `now`.
  void feedDueInput(Clock::time_point now);
  // True while the board holds part of a request that may still be
  // completed; one the line has been quiet on for the frame gap is dropped.
  bool keepPartialRequest(Clock::time_point now);
  // Hangs the line up once the faults asked for it and the last reply has
  // been read (or the time to read it has passed).
  void hangUpWhenDue(Clock::time_point now);
  // When the serving thread has something to do next without new input;
  // time_point::max() when only the line or stop() can give it work.
  Clock::time_point nextWake(Clock::time_point now, bool away, bool partial) const;
  // Sleeps until `wake`, input on the line, room to send, or stop(); takes
  // the line's input that woke it.
  void waitForWork(Clock::time_point now, Clock::time_point wake);
  void readLine(Clock::time_point now);
  // The tool flushed its output: what the board has not taken yet is lost.
  void dropHeldInput(Clock::time_point now);
  void feed(const uint8_t* data, size_t count, Clock::time_point now);
  void sendDue(Clock::time_point now);
  Clock::time_point byteDue(const Outgoing& outgoing, size_t index) const;
  void goAway(int64_t ms, Clock::time_point now);
  void comeBack();
  void hangUp();
  Clock::duration bytesTime(uint64_t count) const;

  SimOptions options_;
  DataFlash flash_;
  Trace trace_;
  Board board_;  // uses flash_ and trace_
  SerialLine line_;
  int wakeFd_ = -1;  // eventfd that stop() uses to wake the thread
  bool started_ = false;
  std::thread thread_;

  // Owned by the serving thread.
  std::deque<Incoming> rxQueue_;
  std::deque<Outgoing> txQueue_;
  Clock::time_point rxLineFree_{};  // when the receive side of the UART is idle again
  Clock::time_point txLineFree_{};  // same for the send side
  Clock::time_point lastInput_{};
  Clock::time_point awayUntil_{};
  bool awayForever_ = false;
  bool txBlocked_ = false;          // the line's buffer is full: wait for POLLOUT
  bool peerless_ = false;           // nobody holds the line open: read fails for now
  bool hangupPending_ = false;      // hang up once the last reply has been read
  Clock::time_point hangupFrom_{};  // not before this time
  Clock::time_point hangupBy_{};    // and at this time, read or not
  Clock::time_point peerRetry_{};

  // Shared with other threads under mutex_.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool away_ = false;
  bool hungUp_ = false;
  bool stopping_ = false;
};
