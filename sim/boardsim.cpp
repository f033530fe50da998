// The line side of the simulator: the clock, the queues of bytes in and out,
// and the serving thread. The board decides what to answer; this file decides
// when each byte moves.
#include "boardsim.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// How often to look again at a line that nobody holds open.
constexpr auto kPeerRetry = std::chrono::milliseconds(20);

// Before a hang-up: how long the pseudo-terminal may take to hand the last
// reply to the slave side (it does so from a kernel work queue, so the count
// of unread bytes lags the write), how often to look whether the tool has
// read it, and how long to wait for that at most.
constexpr auto kHangupSettle = std::chrono::milliseconds(50);
constexpr auto kHangupPoll = std::chrono::milliseconds(5);
constexpr auto kHangupWait = std::chrono::milliseconds(1000);

// At line rate the board's answers reach the tool the way a host UART hands
// them over: its receive FIFO collects a few bytes before the tty sees them.
// Bytes leave in groups of up to this many, each group when its last byte
// has fully arrived, so no byte is early and the last byte of an answer is
// never held back. One byte at a time would cost the tool a poll and a read
// per byte, which no UART with a FIFO asks of it.
constexpr size_t kHostFifoBytes = 8;

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

BoardSim::BoardSim(const SimOptions& options)
    : options_(options),
      board_(&flash_, &trace_, BoardConfig{options.awayMs, options.imagePath, options.seed}) {
  for (const FaultRule& rule : options_.faults) board_.addFault(rule);
}

BoardSim::~BoardSim() { stop(); }

bool BoardSim::start(std::string* error) {
  if (started_) {
    *error = "the simulator was already started";
    return false;
  }
  if (!openAll(error)) {
    closeAll();
    trace_.close();
    flash_.detachFile();
    return false;
  }
  trace_.event("serving " + line_.devicePath());
  started_ = true;
  thread_ = std::thread(&BoardSim::serve, this);
  return true;
}

bool BoardSim::openAll(std::string* error) {
  if (!options_.dataflashPath.empty() && !flash_.attachFile(options_.dataflashPath, error)) {
    return false;
  }
  if (!options_.tracePath.empty() && !trace_.open(options_.tracePath, error)) return false;
  const bool opened =
      options_.attachPath.empty() ? line_.create(error) : line_.attach(options_.attachPath, error);
  if (!opened) return false;
  // Only a board that holds bytes back has anything a flush could reach.
  if (options_.readDelayMs > 0 && !line_.watchFlushes(error)) return false;
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    *error = systemError("eventfd");
    return false;
  }
  return true;
}

void BoardSim::closeAll() {
  line_.close();
  if (wakeFd_ >= 0) close(wakeFd_);
  wakeFd_ = -1;
}

void BoardSim::stop() {
  if (!started_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  const uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof one) < 0) {
    // The counter cannot overflow with one write; the thread sees stopping_ anyway.
  }
  if (thread_.joinable()) thread_.join();
  started_ = false;
  trace_.event("stopped");
  closeAll();
  flash_.sync();
}

void BoardSim::addFault(const FaultRule& rule) {
  std::lock_guard<std::mutex> lock(mutex_);
  board_.addFault(rule);
}

bool BoardSim::addFault(const std::string& text, std::string* error) {
  FaultRule rule;
  if (!parseFaultRule(text, &rule, error)) return false;
  addFault(rule);
  return true;
}

BoardRecord BoardSim::record() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return board_.record();
}

BoardState BoardSim::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return board_.state();
}

std::vector<uint8_t> BoardSim::image() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return assembleImage(board_.state());
}

std::vector<uint8_t> BoardSim::readDataFlash(uint32_t address, size_t count) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (address >= DataFlash::kSize) return {};
  count = std::min<size_t>(count, DataFlash::kSize - address);
  return std::vector<uint8_t>(flash_.bytes() + address, flash_.bytes() + address + count);
}

bool BoardSim::writeDataFlash(uint32_t address, const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  return flash_.write(address, data.data(), data.size());
}

bool BoardSim::lineSettings(termios* settings) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_ || hungUp_) return false;  // the line is closed or closing
  return line_.settings(settings);
}

bool BoardSim::isAway() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return away_;
}

bool BoardSim::hasHungUp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hungUp_;
}

bool BoardSim::waitForRequests(uint64_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return board_.requestCount() >= count; });
}

bool BoardSim::waitForAway(bool away, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return away_ == away; });
}

bool BoardSim::waitForHangup(int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return hungUp_; });
}

BoardSim::Clock::duration BoardSim::bytesTime(uint64_t count) const {
  if (!options_.lineRate) return Clock::duration::zero();
  // 10 bits a byte: start bit, 8 data bits, stop bit.
  const uint64_t nanoseconds = count * 10000000000ull / options_.baudRate;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanoseconds));
}

BoardSim::Clock::time_point BoardSim::byteDue(const Outgoing& outgoing, size_t index) const {
  // Byte k may leave once k + 1 byte times have passed since the start, so
  // every deadline is counted from one moment and lateness never adds up.
  return outgoing.start + bytesTime(index + 1);
}

void BoardSim::serve() {
  for (;;) {
    Clock::time_point now = Clock::now();
    bool away = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      away = away_;
    }
    if (away && !awayForever_ && now >= awayUntil_) comeBack();
    feedDueInput(now);
    const bool partial = keepPartialRequest(now);
    sendDue(now);
    hangUpWhenDue(now);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (hungUp_) return;
      away = away_;
    }
    now = Clock::now();
    waitForWork(now, nextWake(now, away, partial));
  }
}

void BoardSim::feedDueInput(Clock::time_point now) {
  // Paced input whose last bit has arrived.
  std::vector<uint8_t> due;
  while (!rxQueue_.empty() && rxQueue_.front().due <= now) {
    due.push_back(rxQueue_.front().byte);
    rxQueue_.pop_front();
  }
  if (!due.empty()) feed(due.data(), due.size(), now);
}

bool BoardSim::keepPartialRequest(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!board_.hasPartialRequest()) return false;
  if (rxQueue_.empty() && now - lastInput_ >= std::chrono::milliseconds(options_.frameGapMs)) {
    board_.lineQuiet();
    return false;
  }
  return true;
}

void BoardSim::hangUpWhenDue(Clock::time_point now) {
  if (hangupPending_ && now >= hangupFrom_ && (!line_.hasUnreadBytes() || now >= hangupBy_)) {
    hangUp();
  }
}

BoardSim::Clock::time_point BoardSim::nextWake(Clock::time_point now, bool away,
                                               bool partial) const {
  Clock::time_point wake = Clock::time_point::max();
  if (away && !awayForever_) wake = std::min(wake, awayUntil_);
  if (!rxQueue_.empty()) wake = std::min(wake, rxQueue_.front().due);
  if (partial) wake = std::min(wake, lastInput_ + std::chrono::milliseconds(options_.frameGapMs));
  if (!txQueue_.empty() && !txBlocked_) {
    const Outgoing& head = txQueue_.front();
    const size_t size = head.answer.bytes.size();
    wake = std::min(wake, head.sent < size
                              ? byteDue(head, std::min(head.sent + kHostFifoBytes, size) - 1)
                              : head.start);
  }
  if (peerless_) wake = std::min(wake, peerRetry_);
  if (hangupPending_) wake = std::min(wake, now + kHangupPoll);
  return wake;
}

void BoardSim::waitForWork(Clock::time_point now, Clock::time_point wake) {
  pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {line_.fd(), POLLIN, 0}};
  if (txBlocked_) fds[1].events |= POLLOUT;
  if (peerless_ && now < peerRetry_) fds[1].fd = -1;
  timespec timeout = {};
  timespec* timeoutP = nullptr;
  if (wake != Clock::time_point::max()) {
    const auto wait = std::max(Clock::duration::zero(), wake - now);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
    timeout.tv_nsec = static_cast<long>(ns % 1000000000);
    timeoutP = &timeout;
  }
  const int ready = ppoll(fds, 2, timeoutP, nullptr);
  if (ready <= 0) return;  // time-out, or a signal: the caller looks at the clock again
  if (fds[0].revents != 0) {
    uint64_t count = 0;
    if (read(wakeFd_, &count, sizeof count) < 0) {
      // Nothing to drain: another wake-up already took it.
    }
  }
  if (fds[1].revents & POLLOUT) txBlocked_ = false;
  if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) readLine(Clock::now());
}

void BoardSim::readLine(Clock::time_point now) {
  uint8_t buffer[4096];
  bool outputFlushed = false;
  const ssize_t got = line_.read(buffer, sizeof buffer, &outputFlushed);
  if (outputFlushed) dropHeldInput(now);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) {
    // Nobody holds the line open (EIO on a pseudo-terminal, end of file on
    // some adapters). Not an end: the port may be opened again.
    if (!peerless_) trace_.event("no one on the line");
    peerless_ = true;
    peerRetry_ = now + kPeerRetry;
    return;
  }
  if (peerless_) trace_.event("line in use again");
  peerless_ = false;
  bool away = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    away = away_;
  }
  if ((!options_.lineRate && options_.readDelayMs == 0) || away) {
    // While away the board ignores what arrives; feeding it counts the bytes.
    feed(buffer, static_cast<size_t>(got), now);
    return;
  }
  // The receiving UART finishes each byte one byte time after the last; the
  // board reads it the read delay later.
  const Clock::time_point start = std::max(now, rxLineFree_);
  const auto readDelay = std::chrono::milliseconds(options_.readDelayMs);
  for (ssize_t i = 0; i < got; ++i) {
    rxQueue_.push_back({buffer[i], start + bytesTime(static_cast<uint64_t>(i) + 1) + readDelay});
  }
  rxLineFree_ = start + bytesTime(static_cast<uint64_t>(got));
}

void BoardSim::dropHeldInput(Clock::time_point now) {
  // The line hands the flush over before any byte written after it, so the
  // queue holds only bytes the tool wrote before flushing.
  if (rxQueue_.empty()) return;
  trace_.event("the tool flushed its output: " + std::to_string(rxQueue_.size()) +
               " bytes the board had not read are lost");
  rxQueue_.clear();
  rxLineFree_ = now;
}

void BoardSim::feed(const uint8_t* data, size_t count, Clock::time_point now) {
  std::vector<Transmission> answers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    board_.receive(data, count, &answers);
  }
  changed_.notify_all();
  lastInput_ = now;
  for (Transmission& answer : answers) {
    Outgoing outgoing;
    const size_t length = answer.bytes.size();
    int64_t heldMs = answer.delayMs;
    if (options_.usbLatencyMs > 0 && length % kUsbPacketPayload != 0)
      heldMs += options_.usbLatencyMs;
    outgoing.start = std::max(now + std::chrono::milliseconds(heldMs), txLineFree_);
    outgoing.answer = std::move(answer);
    txLineFree_ = outgoing.start + bytesTime(length);
    txQueue_.push_back(std::move(outgoing));
  }
}

void BoardSim::sendDue(Clock::time_point now) {
  while (!txQueue_.empty()) {
    Outgoing& head = txQueue_.front();
    if (now < head.start) return;
    const std::vector<uint8_t>& bytes = head.answer.bytes;
    if (!head.traced) {
      if (!bytes.empty() || !head.answer.meaning.empty()) {
        trace_.sent(bytes.data(), bytes.size(), head.answer.text, head.answer.meaning);
      }
      head.traced = true;
    }
    size_t due = bytes.size();
    if (options_.lineRate) {
      while (due > head.sent && byteDue(head, due - 1) > now) --due;
    }
    if (head.sent < due) {
      const ssize_t wrote = write(line_.fd(), bytes.data() + head.sent, due - head.sent);
      if (wrote > 0) {
        head.sent += static_cast<size_t>(wrote);
      } else if (wrote < 0 && errno == EAGAIN) {
        txBlocked_ = true;
        return;
      } else if (wrote < 0 && errno == EINTR) {
        return;
      } else {
        // Nobody on the line: what the board sends now is lost.
        head.sent = due;
      }
    }
    if (head.sent < bytes.size()) return;
    const BoardEvent after = head.answer.after;
    const int64_t awayMs = head.answer.awayMs;
    txQueue_.pop_front();
    if (after == EVENT_AWAY) {
      goAway(awayMs, now);
      return;
    }
    if (after == EVENT_HANGUP) {
      // A pseudo-terminal throws away what its slave has not read yet when
      // the master closes; a real line would have delivered it. Wait for it.
      hangupPending_ = true;
      hangupFrom_ = now + (line_.isPseudoTerminal() ? kHangupSettle : Clock::duration::zero());
      hangupBy_ = now + kHangupWait;
      txQueue_.clear();
      return;
    }
  }
}

void BoardSim::goAway(int64_t ms, Clock::time_point now) {
  // Whatever was still on its way in or out is lost with the reset.
  rxQueue_.clear();
  txQueue_.clear();
  line_.lockPort(true);
  awayForever_ = ms < 0;
  awayUntil_ = awayForever_ ? Clock::time_point::max() : now + std::chrono::milliseconds(ms);
  trace_.event(awayForever_ ? std::string("board away for ever")
                            : "board away for " + std::to_string(ms) + " ms");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    away_ = true;
  }
  changed_.notify_all();
}

void BoardSim::comeBack() {
  line_.lockPort(false);
  trace_.event("board back, loader answering");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    board_.restart();
    away_ = false;
  }
  changed_.notify_all();
}

void BoardSim::hangUp() {
  hangupPending_ = false;
  trace_.event("line hung up");
  rxQueue_.clear();
  txQueue_.clear();
  // The port vanishes: the tool's reads and writes fail and /dev/pts/N is gone.
  line_.close();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hungUp_ = true;
  }
  changed_.notify_all();
}
