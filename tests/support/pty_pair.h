// A pseudo-terminal pair for serial tests. The code under test opens the
// slave by its port name ("pts/N", opened as /dev/pts/N); the test plays the
// board on the master side. The pair's own slave descriptor stays open for
// checks from the outside (tcgetattr) until closeSlave().
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class PtyPair {
 public:
  PtyPair() {
    char name[128] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
      throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    }
    const std::string path(name);
    const std::string prefix("/dev/");
    portName_ = path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
  }
  ~PtyPair() {
    closeMaster();
    closeSlave();
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  int master() const { return master_; }
  int slave() const { return slave_; }
  // The name the connection is given: the device path without "/dev/".
  const std::string& portName() const { return portName_; }

  // Closing the master hangs the line up for every opener of the slave.
  void closeMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  void closeSlave() {
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
  }

  // While locked, opening the slave fails (EIO): the port "disappears".
  void setSlaveLocked(bool locked) const {
    int value = locked ? 1 : 0;
    if (ioctl(master_, TIOCSPTLCK, &value) != 0) throw std::runtime_error("TIOCSPTLCK");
  }

  // The board sends: every byte goes out, or the test fails loudly.
  void send(const std::vector<uint8_t>& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error(std::string("master write: ") + std::strerror(errno));
      done += static_cast<size_t>(n);
    }
  }

  // The board listens: collects up to `count` bytes, waiting at most
  // `timeoutMs` for each further input.
  std::vector<uint8_t> receive(size_t count, int timeoutMs) const {
    std::vector<uint8_t> bytes;
    while (bytes.size() < count) {
      struct pollfd request = {master_, POLLIN, 0};
      const int ready = ::poll(&request, 1, timeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      uint8_t chunk[256];
      const size_t want = std::min(sizeof chunk, count - bytes.size());
      const ssize_t n = ::read(master_, chunk, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
  }

  // The line settings as the slave holds them.
  struct termios settings() const {
    struct termios t = {};
    if (tcgetattr(slave_, &t) != 0) throw std::runtime_error("tcgetattr");
    return t;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string portName_;
};

// Milliseconds since `start`, for checks that a call waited (or did not wait)
// for its time-out.
inline long long elapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}
