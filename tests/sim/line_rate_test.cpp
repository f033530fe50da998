// With line-rate emulation the simulator moves bytes like a 38400 baud 8N1
// UART: 10 bits, 260.4 us, per byte in each direction. Measured over about
// 2000 bytes, the rate must stay within 2% of that.
#include "sim_test_util.h"

namespace {

constexpr double kByteSeconds = 10.0 / 38400.0;

// Reads `count` bytes and notes when each read returned, with the number of
// bytes received by then.
struct Arrival {
  Bytes bytes;
  std::vector<std::pair<size_t, SteadyClock::time_point>> reads;
  SteadyClock::time_point first() const { return reads.front().second; }
  SteadyClock::time_point last() const { return reads.back().second; }
};

Arrival receiveTimed(const ToolPort& port, size_t count, int quietMs) {
  Arrival arrival;
  while (arrival.bytes.size() < count) {
    pollfd ready = {port.fd(), POLLIN, 0};
    if (poll(&ready, 1, quietMs) <= 0) break;
    uint8_t chunk[256];
    const ssize_t got = read(port.fd(), chunk, sizeof chunk);
    if (got <= 0) break;
    arrival.bytes.insert(arrival.bytes.end(), chunk, chunk + got);
    arrival.reads.emplace_back(arrival.bytes.size(), SteadyClock::now());
  }
  return arrival;
}

// Seconds per byte: the least-squares slope of arrival time over byte count,
// so that one late wake-up of the reader hardly moves it.
double secondsPerByte(const Arrival& arrival) {
  double sumX = 0, sumY = 0, sumXX = 0, sumXY = 0;
  const double n = static_cast<double>(arrival.reads.size());
  for (const auto& [bytes, when] : arrival.reads) {
    const double x = static_cast<double>(bytes);
    const double y = std::chrono::duration<double>(when - arrival.first()).count();
    sumX += x;
    sumY += y;
    sumXX += x * x;
    sumXY += x * y;
  }
  return (n * sumXY - sumX * sumY) / (n * sumXX - sumX * sumX);
}

double seconds(SteadyClock::duration span) { return std::chrono::duration<double>(span).count(); }

TEST(SimLineRate, RepliesLeaveAtTenBitsPerByte) {
  SimOptions options;
  options.lineRate = true;
  auto sim = startSim(options);
  ToolPort port(sim->devicePath());

  // 14 reads of 135 bytes sent at once: 14 replies of 143 bytes follow back
  // to back, 2002 bytes paced by the board's transmitter alone.
  Bytes requests;
  for (uint32_t i = 0; i < 14; ++i) {
    const Bytes frame = dfReadFrame(i * 135, 135);
    requests.insert(requests.end(), frame.begin(), frame.end());
  }
  const auto sent = SteadyClock::now();
  port.send(requests);
  const Arrival arrival = receiveTimed(port, 2002, 1000);
  ASSERT_EQ(arrival.bytes.size(), 2002u);

  ASSERT_GT(arrival.reads.size(), 100u) << "the bytes came in a few bursts";
  const double measured = secondsPerByte(arrival);
  EXPECT_NEAR(measured, kByteSeconds, kByteSeconds * 0.02) << "seconds per byte";
  // The first reply cannot start before its 14-byte request was received
  // and its first byte was sent: 15 byte times.
  EXPECT_GE(seconds(arrival.first() - sent), 15 * kByteSeconds * 0.98);
  for (size_t i = 0; i < 14; ++i) EXPECT_EQ(arrival.bytes[i * 143 + 1], 140) << "reply " << i;
}

TEST(SimLineRate, RequestsArriveAtTenBitsPerByte) {
  SimOptions options;
  options.lineRate = true;
  auto sim = startSim(options);
  ToolPort port(sim->devicePath());

  // 2000 bytes the board must receive before the request behind them.
  Bytes sent(2000, 0x00);
  sent.insert(sent.end(), kFrameDfPageSize, kFrameDfPageSize + 8);
  const auto start = SteadyClock::now();
  port.send(sent);
  const Arrival arrival = receiveTimed(port, 10, 2000);
  ASSERT_EQ(arrival.bytes.size(), 10u);
  // 2008 byte times in, then 10 out.
  const double expected = (2008 + 10) * kByteSeconds;
  const double measured = seconds(arrival.last() - start);
  EXPECT_NEAR(measured, expected, expected * 0.02) << "measured " << measured << " s";
}

}  // namespace

namespace {

// The latency-timer model of a USB adapter: an answer that leaves a 62-byte
// USB packet part-filled reaches the tool only once the timer has run out.
TEST(SimUsbLatency, PartFilledPacketsWaitForTheTimer) {
  SimOptions options;
  options.usbLatencyMs = 150;
  auto sim = startSim(options);
  ToolPort port(sim->devicePath());
  const struct {
    const char* name;
    Bytes request;
    size_t replyBytes;
  } cases[] = {
      {"7-byte acknowledgement", dfWriteFrame(0x100, Bytes(4, 0xAB)), 7},
      {"143-byte read reply", dfReadFrame(0x100, 135), 143},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sent = SteadyClock::now();
    EXPECT_EQ(port.exchange(c.request, c.replyBytes).size(), c.replyBytes);
    EXPECT_GE(seconds(SteadyClock::now() - sent), 0.150);
  }
}

}  // namespace
