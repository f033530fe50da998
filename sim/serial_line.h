// The board's end of the serial line: either a new pseudo-terminal, whose
// other end (/dev/pts/N) the tool opens, or an existing serial device that
// someone else has wired to the tool. Raw, 38400 8N1, non-blocking.
//
// Besides reading through read() and writing through fd(), the board needs
// four things of the line that only a pseudo-terminal gives: to make the
// tool's end unopenable while it is away after a reboot, to see whether the
// tool has read what was sent, to see when the tool throws away what it has
// written, and to stay connected while the tool closes and reopens its end.
// On an attached device these do nothing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct termios;

class SerialLine {
 public:
  SerialLine() = default;
  // Closes the line if it is still open.
  ~SerialLine();
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  // Creates a pseudo-terminal. False with a one-line reason in `error` when
  // that fails; nothing is open then.
  bool create(std::string* error);
  // Opens the serial device `path` and sets it raw at 38400 8N1. False with
  // a one-line reason in `error` when that fails; nothing is open then.
  bool attach(const std::string& path, std::string* error);

  // The board's descriptor (non-blocking), or -1 when the line is closed:
  // to poll and to write. Read it with read().
  int fd() const { return lineFd_; }
  // The device node: "/dev/pts/7", the tool's end of a pseudo-terminal, or
  // the attach path as given, the board's end of somebody else's line.
  const std::string& devicePath() const { return devicePath_; }
  // The name under /dev/ of a pseudo-terminal ("pts/7"); the attach path.
  const std::string& portName() const { return portName_; }
  bool isPseudoTerminal() const { return keeperFd_ >= 0; }

  // From now on, read() also reports when the tool throws away its output
  // (tcflush with TCOFLUSH or TCIOFLUSH on its end of a pseudo-terminal).
  // False with a one-line reason in `error` when the pseudo-terminal refuses;
  // reads go on as before then. On an attached device it does nothing and
  // returns true: the tool's flushes happen where the board cannot see them.
  bool watchFlushes(std::string* error);

  // Reads up to `size` bytes the tool sent into `buffer`, as read(2) on
  // fd(): their count, 0 at end of file, or -1 with errno set (EAGAIN when
  // nothing is there, EIO on a pseudo-terminal that nobody holds open). After
  // watchFlushes(), a read may find the tool's flush instead of bytes: it
  // then returns -1 with errno EAGAIN and sets *outputFlushed when the tool
  // threw its output away (a flush of its input alone is only passed over);
  // bytes written after the flush come with the next read. *outputFlushed is
  // false after any other read.
  ssize_t read(uint8_t* buffer, size_t size, bool* outputFlushed);

  // While locked, opening the tool's end of a pseudo-terminal fails with
  // EIO, as a port that is not there yet; a tool that holds it open keeps it.
  void lockPort(bool locked);

  // Whether bytes the board sent still wait to be read on the tool's end of
  // a pseudo-terminal. Always false for an attached device.
  bool hasUnreadBytes() const;

  // The settings of the line as its user left them last: of the tool's end
  // of a pseudo-terminal (what a program that opened /dev/pts/N, a device
  // server for instance, set there), or of the attached device. False when
  // the line is closed; `out` is not touched then.
  bool settings(termios* out) const;

  // Hangs the line up: the board's descriptors are closed, the tool's reads
  // and writes fail, and a pseudo-terminal's /dev/pts/N vanishes. Safe to
  // call more than once.
  void close();

 private:
  int lineFd_ = -1;          // pty master or the attached device
  int keeperFd_ = -1;        // our own hold on the pty slave: the master never sees the
                             // line hang up when the tool closes and reopens the port
  bool packetMode_ = false;  // watchFlushes() put the master in packet mode (TIOCPKT)
  std::string devicePath_;
  std::string portName_;
};
