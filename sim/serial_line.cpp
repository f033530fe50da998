// A pseudo-terminal master sees the line "hang up" (POLLHUP, read() failing
// with EIO) whenever no process holds the slave open, which is the case each
// time the tool closes the port to wait for a reboot. We keep a descriptor of
// our own on the slave so that never happens. The reboot's absence is made
// real with the master's slave lock (TIOCSPTLCK): while it is set, any open()
// of /dev/pts/N fails with EIO, as a port that is not there yet. The same
// descriptor on the slave tells how many bytes the tool has not read yet
// (FIONREAD), which matters before a hang-up: closing the master throws them
// away, where a real line would have delivered them.
//
// The tool's tcflush() of its output discards, on a pseudo-terminal, only
// what the kernel has not yet passed to the master, which it does within
// microseconds; bytes the board has not read stay, however long they wait.
// A board that must see the flush puts the master in packet mode (TIOCPKT):
// each read then starts with one byte, TIOCPKT_DATA before the bytes, or the
// slave's flushes (TIOCPKT_FLUSHWRITE, TIOCPKT_FLUSHREAD) alone, and always
// in a read of their own, before any byte written after them.
#include "serial_line.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

void setRawLine(termios* settings) {
  cfmakeraw(settings);
  settings->c_cflag &= ~(PARENB | CSTOPB | CSIZE | CRTSCTS);
  settings->c_cflag |= CS8 | CLOCAL | CREAD;
  settings->c_cc[VMIN] = 1;
  settings->c_cc[VTIME] = 0;
  cfsetispeed(settings, B38400);
  cfsetospeed(settings, B38400);
}

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

SerialLine::~SerialLine() { close(); }

bool SerialLine::create(std::string* error) {
  termios settings = {};
  setRawLine(&settings);
  char name[128] = {};
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, name, &settings, nullptr) != 0) {
    *error = systemError("openpty");
    return false;
  }
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  lineFd_ = master;
  keeperFd_ = slave;
  devicePath_ = name;
  const std::string dev = "/dev/";
  portName_ =
      devicePath_.compare(0, dev.size(), dev) == 0 ? devicePath_.substr(dev.size()) : devicePath_;
  return true;
}

bool SerialLine::attach(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = systemError("cannot open " + path);
    return false;
  }
  termios settings = {};
  if (tcgetattr(fd, &settings) != 0) {
    *error = systemError(path + " is not a serial line");
    ::close(fd);
    return false;
  }
  setRawLine(&settings);
  if (tcsetattr(fd, TCSANOW, &settings) != 0) {
    *error = systemError("cannot set up " + path);
    ::close(fd);
    return false;
  }
  tcflush(fd, TCIOFLUSH);
  lineFd_ = fd;
  devicePath_ = path;
  portName_ = path;
  return true;
}

bool SerialLine::watchFlushes(std::string* error) {
  if (keeperFd_ < 0) return true;  // somebody else's device: its flushes stay out of sight
  const int on = 1;
  if (ioctl(lineFd_, TIOCPKT, &on) != 0) {
    *error = systemError("TIOCPKT");
    return false;
  }
  packetMode_ = true;
  return true;
}

ssize_t SerialLine::read(uint8_t* buffer, size_t size, bool* outputFlushed) {
  *outputFlushed = false;
  if (!packetMode_) return ::read(lineFd_, buffer, size);
  if (size < 2) {
    errno = EINVAL;  // no room for a byte behind the packet header
    return -1;
  }
  const ssize_t got = ::read(lineFd_, buffer, size);
  if (got <= 0) return got;
  if (buffer[0] != TIOCPKT_DATA || got == 1) {
    // The tool's flushes (and start/stop notices, which a raw line does not
    // use), never with bytes.
    *outputFlushed = (buffer[0] & TIOCPKT_FLUSHWRITE) != 0;
    errno = EAGAIN;
    return -1;
  }
  std::memmove(buffer, buffer + 1, static_cast<size_t>(got - 1));
  return got - 1;
}

void SerialLine::lockPort(bool locked) {
  if (keeperFd_ < 0) return;  // somebody else's device cannot be locked
  const int lock = locked ? 1 : 0;
  ioctl(lineFd_, TIOCSPTLCK, &lock);
}

bool SerialLine::hasUnreadBytes() const {
  if (keeperFd_ < 0) return false;  // an attached device drains on close
  int unread = 0;
  return ioctl(keeperFd_, FIONREAD, &unread) == 0 && unread > 0;
}

bool SerialLine::settings(termios* out) const {
  const int fd = keeperFd_ >= 0 ? keeperFd_ : lineFd_;
  return fd >= 0 && tcgetattr(fd, out) == 0;
}

void SerialLine::close() {
  if (lineFd_ >= 0) ::close(lineFd_);
  if (keeperFd_ >= 0) ::close(keeperFd_);
  lineFd_ = keeperFd_ = -1;
  packetMode_ = false;
}
