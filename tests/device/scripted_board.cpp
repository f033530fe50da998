/*
 * Plays the board on the master side of a pseudo-terminal, with a single background thread doing
 * the traffic. run() cuts the incoming bytes into frames and passes them to handle(), which
 * records the request, applies it to the in-memory DataFlash, packets or page buffers, and queues
 * a reply with a due time. The same thread writes queued replies once they are due, so a late
 * reply is just a later timestamp. mutex_ guards the records, the memory and the reboot state,
 * which the test thread reads and sets meanwhile. A reboot is played by removing the symbolic link
 * and making it again later.
 */
#include "scripted_board.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace devtest {

namespace {

constexpr uint8_t kStatusOk = 1;
constexpr uint8_t kStatusBadParameters = 4;
constexpr uint8_t kStatusBusy = 6;

// Opcodes as the controller knows them.
constexpr uint8_t kMicroStart = 0x01;
constexpr uint8_t kBuffer1Write = 0x06;
constexpr uint8_t kBuffer2Write = 0x07;
constexpr uint8_t kBuffer1ToPage = 0x08;
constexpr uint8_t kBuffer2ToPage = 0x09;
constexpr uint8_t kMicroData = 0x0A;
constexpr uint8_t kDfWrite = 0x81;
constexpr uint8_t kDfRead = 0x82;
constexpr uint8_t kDfPageSize = 0x84;
constexpr uint8_t kReboot = 0x88;
constexpr uint8_t kDfStatus = 0xE1;

// Must stay equal to the size of one pageBuffer_ row in the header, because a buffer-to-page
// request copies this many bytes out of it.
constexpr uint16_t kPageBytes = 264;
constexpr uint8_t kStatusByte = 0xAC;

uint16_t be16(const Bytes& f, size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); }
uint32_t be32(const Bytes& f, size_t at) {
  // The casts come before the shifts because a uint8_t promotes to signed int, where a top byte of
  // 0x80 or more would not fit after << 24.
  return static_cast<uint32_t>(f[at]) << 24 | static_cast<uint32_t>(f[at + 1]) << 16 |
         static_cast<uint32_t>(f[at + 2]) << 8 | f[at + 3];
}

// DataFlash requests that would reach past the end of the memory.
bool inRange(const Bytes& frame) {
  const uint8_t opcode = frame[6];
  if (opcode == kDfWrite || opcode == kDfRead) {
    // 14 bytes is a frame with address, count and checksum but no data. The sum is made in 64 bits
    // so that an address near 0xFFFFFFFF cannot wrap to a small one. 0x3FFF80 + 128 ends exactly
    // at 0x400000 and passes; with 132 it is refused.
    return frame.size() >= 14 &&
           uint64_t{be32(frame, 7)} + be16(frame, 11) <= ScriptedBoard::kDataflashBytes;
  }
  if (opcode == kBuffer1ToPage || opcode == kBuffer2ToPage) {
    // The whole page must fit: page 15886 ends at 4194168 and passes, page 15887 would end at
    // 4194432, past the 4194304 bytes of memory.
    return (uint64_t{be16(frame, 7)} + 1) * kPageBytes <= ScriptedBoard::kDataflashBytes;
  }
  return true;
}

}  // namespace

// LEN counts the three header bytes, the status and the payload; the checksum is the low byte of
// the sum of those same bytes, without STX and LEN. Status 1 with no payload gives 02 04 03 00 01
// 01 05. LEN is one byte, so a payload can have at most 251 bytes.
Bytes boardReply(uint8_t status, const Bytes& payload) {
  Bytes reply(6 + payload.size() + 1);
  const uint8_t head[6] = {0x02,  static_cast<uint8_t>(4 + payload.size()), 0x03, 0x00, 0x01,
                           status};
  std::copy(head, head + 6, reply.begin());
  std::copy(payload.begin(), payload.end(), reply.begin() + 6);
  uint32_t sum = 0;
  for (size_t i = 2; i + 1 < reply.size(); ++i) sum += reply[i];
  reply.back() = static_cast<uint8_t>(sum);
  return reply;
}

ScriptedBoard::ScriptedBoard(int readTimeoutMs)
    : readTimeoutMs_(readTimeoutMs), dataflash_(kDataflashBytes, kErasedByte) {
  if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed: " << std::strerror(errno);
    return;
  }
  // Raw mode keeps the terminal from echoing, translating line ends or holding bytes back until a
  // newline, which would corrupt binary frames.
  struct termios raw;
  tcgetattr(slave_, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave_, TCSANOW, &raw);
  ptsPath_ = ttyname(slave_);
  linkPath_ = dir_.path("port");
  linkPort();
  portName_ = "../" + linkPath_.substr(1);  // "/dev/../tmp/..." leads to the link
  // Started last, since run() uses the terminal and the link path at once. The early return above
  // leaves the thread unstarted, hence the joinable() test in the destructor.
  thread_ = std::thread(&ScriptedBoard::run, this);
}

ScriptedBoard::~ScriptedBoard() {
  // The thread sees the flag after its current poll, and must be joined before the descriptors it
  // uses are closed.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

void ScriptedBoard::linkPort() {
  // symlink() fails when the name exists, so this may run only on the fresh directory or after the
  // reboot case has unlinked the name.
  if (symlink(ptsPath_.c_str(), linkPath_.c_str()) != 0) {
    ADD_FAILURE() << "symlink failed: " << std::strerror(errno);
  }
}

void ScriptedBoard::setFaults(std::function<Fault(const Bytes&, size_t)> faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = std::move(faults);
}

void ScriptedBoard::vanishOnReboot(int backAfterMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  vanishArmed_ = true;
  vanishBackAfterMs_ = backAfterMs;
}

std::vector<Bytes> ScriptedBoard::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<Bytes> ScriptedBoard::requestsWith(uint8_t opcode) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Bytes> out;
  for (const Bytes& f : requests_) {
    if (f.size() > 6 && f[6] == opcode) out.push_back(f);
  }
  return out;
}

Bytes ScriptedBoard::dataflash(uint32_t address, size_t count) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Bytes(dataflash_.begin() + address, dataflash_.begin() + address + count);
}

void ScriptedBoard::presetDataflash(uint32_t address, const Bytes& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::copy(data.begin(), data.end(), dataflash_.begin() + address);
}

std::map<uint16_t, Bytes> ScriptedBoard::microPackets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return microPackets_;
}

std::vector<uint16_t> ScriptedBoard::microPacketOrder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return microOrder_;
}

void ScriptedBoard::queueReply(Bytes reply, std::chrono::steady_clock::time_point when) {
  // The caller holds mutex_; handle() takes it before coming here.
  pending_.push_back({when, std::move(reply)});
}

void ScriptedBoard::run() {
  Bytes input;
  size_t index = 0;
  while (!stop_) {
    struct pollfd pfd = {master_, POLLIN, 0};
    // The 5 ms limit bounds how long a due reply, a due relink or the stop flag can wait while no
    // input arrives.
    const int ready = poll(&pfd, 1, 5);
    if (ready > 0 && (pfd.revents & POLLIN)) {
      uint8_t chunk[512];
      const ssize_t got = read(master_, chunk, sizeof chunk);
      if (got > 0) input.insert(input.end(), chunk, chunk + got);
    }
    // Frames: STX, LEN, LEN body bytes, checksum. Anything before an STX is noise.
    for (;;) {
      const auto stx = std::find(input.begin(), input.end(), uint8_t{0x02});
      input.erase(input.begin(), stx);
      // The 3 extra bytes are STX, LEN and the checksum, so LEN 0x0F makes an 18-byte frame. An
      // incomplete frame stays in `input` until a later read brings the rest.
      if (input.size() < 2 || input.size() < static_cast<size_t>(input[1]) + 3) break;
      const size_t length = input[1] + 3u;
      Bytes frame(input.begin(), input.begin() + static_cast<long>(length));
      input.erase(input.begin(), input.begin() + static_cast<long>(length));
      handle(frame, index++);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // The whole list is scanned because due times need not follow queue order: a late refusal must
    // not hold up the prompt answer to a retry queued after it.
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->when <= now) {
        if (write(master_, it->bytes.data(), it->bytes.size()) < 0) ADD_FAILURE() << "pty write";
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    if (relinkPending_ && now >= relinkAt_) {
      relinkPending_ = false;
      linkPort();
    }
  }
}

void ScriptedBoard::handle(const Bytes& frame, size_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(frame);
  if (frame[6] == kMicroData) microOrder_.push_back(be16(frame, 7));
  // The callback runs with mutex_ held, so it must not call this board's accessors, which would
  // lock the same mutex again.
  const Fault fault = faults_ ? faults_(frame, index) : Fault::kNone;
  const auto now = std::chrono::steady_clock::now();
  // These three faults return before the request takes effect, so memory and packets stay as they
  // were. A bad checksum or short data is applied only after the request has been carried out.
  if (fault == Fault::kSilent) return;
  if (fault == Fault::kRefuse) return queueReply(boardReply(kStatusBusy, {}), now);
  if (fault == Fault::kLateRefuse) {
    return queueReply(boardReply(kStatusBusy, {}),
                      now + std::chrono::milliseconds(readTimeoutMs_ * 3 / 2));
  }

  Bytes payload;
  bool answer = true;
  if (!inRange(frame)) return queueReply(boardReply(kStatusBadParameters, {}), now);
  switch (frame[6]) {
    case kMicroStart:
      answer = false;
      break;
    case kMicroData: {
      const uint16_t packet = be16(frame, 7);
      microPackets_[packet] = Bytes(frame.begin() + 9, frame.begin() + 9 + 128);
      break;
    }
    case kDfWrite: {
      const uint32_t address = be32(frame, 7);
      const uint16_t count = be16(frame, 11);
      std::copy(frame.begin() + 13, frame.begin() + 13 + count, dataflash_.begin() + address);
      break;
    }
    case kDfRead: {
      const uint32_t address = be32(frame, 7);
      uint16_t count = be16(frame, 11);
      // Only reads are shortened: 132 bytes asked gives 122, and 10 or fewer gives none. LEN and
      // checksum are built from the shorter payload, so just the amount is wrong.
      if (fault == Fault::kShortData) count = static_cast<uint16_t>(count > 10 ? count - 10 : 0);
      payload.push_back(0x00);  // offset 6: not used
      payload.insert(payload.end(), dataflash_.begin() + address,
                     dataflash_.begin() + address + count);
      break;
    }
    case kBuffer1Write:
    case kBuffer2Write: {
      uint8_t* buffer = pageBuffer_[frame[6] == kBuffer2Write ? 1 : 0];
      const uint16_t offset = be16(frame, 7);
      // Nine bytes precede the data and one checksum follows it. Bytes past the page end are
      // dropped: 16 bytes at offset 256 store only 8.
      const size_t count = frame.size() - 10;
      for (size_t i = 0; i < count && offset + i < kPageBytes; ++i)
        buffer[offset + i] = frame[9 + i];
      break;
    }
    case kBuffer1ToPage:
    case kBuffer2ToPage: {
      const uint8_t* buffer = pageBuffer_[frame[6] == kBuffer2ToPage ? 1 : 0];
      // Pages lie back to back, so page 2 starts at 528. All 264 bytes are copied, including those
      // left from earlier buffer writes.
      const uint32_t address = static_cast<uint32_t>(be16(frame, 7)) * kPageBytes;
      std::copy(buffer, buffer + kPageBytes, dataflash_.begin() + address);
      break;
    }
    case kDfPageSize:
      payload = {0x00, static_cast<uint8_t>(kPageBytes >> 8), static_cast<uint8_t>(kPageBytes)};
      break;
    case kDfStatus:
      payload = {kStatusByte};
      break;
    case kReboot:
      answer = false;
      // Disarmed at once, so a single reboot makes the port vanish. Unlinking removes only the
      // name; the terminal stays open, and run() restores the link when its time comes, or never
      // for a negative delay.
      if (vanishArmed_) {
        vanishArmed_ = false;
        unlink(linkPath_.c_str());
        if (vanishBackAfterMs_ >= 0) {
          relinkPending_ = true;
          relinkAt_ = now + std::chrono::milliseconds(vanishBackAfterMs_);
        }
      }
      break;
    default:  // jump to the application, end of run: one-way
      answer = false;
      break;
  }
  if (!answer) return;
  Bytes reply = boardReply(kStatusOk, payload);
  // One more always differs from the right checksum, even where 0xFF wraps to 0.
  if (fault == Fault::kBadChecksum) ++reply.back();
  queueReply(std::move(reply), now);
}

}  // namespace devtest
