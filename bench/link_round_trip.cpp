// Cost of one link exchange: a 14-byte request out, a 7-byte acknowledgement
// back, against a board played by a thread on the master side of a
// pseudo-terminal that answers the moment a whole request is in.
//
// BM_SendCmdRoundTrip is what every device operation pays: sendCmd with its
// fixed pacing (10 ms after the write, 5 ms before the read) plus the
// transfer. BM_ConnectionRoundTrip is the same exchange straight on the
// serial connection, without the pacing: the library's own overhead.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "io/ioSerialConnection.h"
#include "link/comport.h"
#include "link/transactions.h"
#include "protocol/frames.h"

namespace {

constexpr int kRequestBytes = 14;  // an OP_DF_READ request

// The board: reads requests of kRequestBytes and answers each with an
// acknowledgement at once.
class EchoBoard {
 public:
  EchoBoard() {
    char name[128] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) std::abort();
    portName_ = std::string(name).substr(std::strlen("/dev/"));
    buildReply(ack_, STATUS_OK, nullptr, 0);
    thread_ = std::thread([this] { run(); });
  }
  ~EchoBoard() {
    stop_ = true;
    thread_.join();
    ::close(master_);
    ::close(slave_);
  }
  const std::string& portName() const { return portName_; }

 private:
  void run() {
    int pending = 0;
    while (!stop_) {
      struct pollfd request = {master_, POLLIN, 0};
      if (::poll(&request, 1, 20) <= 0) continue;
      uint8_t chunk[256];
      const ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0) continue;
      pending += static_cast<int>(n);
      while (pending >= kRequestBytes) {
        pending -= kRequestBytes;
        if (::write(master_, ack_, sizeof ack_) != static_cast<ssize_t>(sizeof ack_)) std::abort();
      }
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::string portName_;
  uint8_t ack_[kAckBytes] = {};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Times EXCHANGE (request, reply: true when the acknowledgement came back
// whole) against a fresh board, one round trip an iteration.
template <typename Exchange>
void timeRoundTrips(benchmark::State& state, Exchange exchange) {
  EchoBoard board;
  HANDLE handle = 0;
  if (openComPort(board.portName().c_str(), 38400, &handle) != 0) {
    state.SkipWithError("cannot open the pseudo-terminal");
    return;
  }
  uint8_t request[kRequestBytes];
  buildDfRead(request, 0x000100, 4);
  uint8_t reply[kReplyBufferSize];
  for (auto _ : state) {
    if (!exchange(request, reply)) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  closeComPort(handle);
}

void BM_SendCmdRoundTrip(benchmark::State& state) {
  timeRoundTrips(state, [](uint8_t* request, uint8_t* reply) {
    int32_t length = kAckBytes;
    const ResultCode result = sendCmd(request, kRequestBytes, reply, &length);
    return result == kResultOk && length == kAckBytes;
  });
}
BENCHMARK(BM_SendCmdRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConnectionRoundTrip(benchmark::State& state) {
  timeRoundTrips(state, [](uint8_t* request, uint8_t* reply) {
    return _ioConnection->write(request, kRequestBytes) == kRequestBytes &&
           _ioConnection->read(reply, kAckBytes, kReadTimeoutMs) == kAckBytes;
  });
}
BENCHMARK(BM_ConnectionRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
