// A descriptor owns one handle and moves bytes through it: wait for input,
// read, write, discard pending data, close. The serial port classes derive
// from it. Nothing here opens a file: descriptors are opened by a subclass
// (the connections' open, io/ioConnection.h) and handed in with setHandle.
//
// Preconditions are enforced with assertions that stay active in every build
// of the library: poll, read, write and flush need a valid descriptor
// ("isValid()"), readLine a buffer ("buffer != 0"), writeStr a text
// ("str != 0"). OS failures come back as -1 with errno as the OS left it;
// nothing here prints.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "io/ioHandle.h"

class IoDescriptor {
 public:
  // Runs IoDescriptor::close (never an override): the file descriptor of a
  // valid handle is closed and the handle deleted.
  virtual ~IoDescriptor();

  // One wait of at most `timeout` ms (negative: no limit) for input, an error
  // or a hang-up. > 0 when ready (a hang-up counts as ready), 0 on time-out,
  // -1 on failure with errno set (EINTR included). Needs isValid().
  virtual int poll(int timeout);

  // One OS read of up to `nbytes` bytes, restarted after EINTR. Returns the
  // count, 0 at end of file, -1 with errno set. `timeout` is ignored here;
  // it is for overrides. Needs isValid().
  virtual ssize_t read(void* buffer, size_t nbytes, int timeout);

  // One OS write, restarted after EINTR; a partial write is returned as is.
  // Returns the count or -1 with errno set. Needs isValid().
  virtual ssize_t write(const void* buffer, size_t nbytes);

  // Discards received-but-unread input and written-but-unsent output
  // (without waiting for output to drain). 0, or -1 with errno set. Needs
  // isValid().
  virtual int flush();

  // Closes the file descriptor when the held handle is valid (the OS result
  // is ignored), deletes the handle whatever its validity and holds none.
  // Harmless when nothing is held; may be called at any time.
  virtual void close();

  // The held handle, or the process-wide invalid EMPTY_HANDLE when none.
  const IoHandle& handle() const;

  // handle().isValid(): false when no handle is held or it is invalid.
  bool isValid() const;

  // Same as isValid(): the descriptor holds an open OS object.
  bool isOpen() const;

  // Reads one line byte by byte with IoDescriptor::read (blocking) up to a
  // line feed or carriage return, which becomes a zero byte. Returns the
  // number of characters before it; a longer line keeps its first `maxLen`
  // characters and the rest is read and dropped. `buffer` holds maxLen + 1
  // bytes. Returns -1 at end of file or on error; the characters read so far
  // stay in the buffer unterminated.
  int readLine(char* buffer, int maxLen);

  // Writes strlen(str) bytes (no terminator) with IoDescriptor::write.
  // Returns the count written or -1.
  int writeStr(const char* str);

 protected:
  // No handle held.
  IoDescriptor();

  // Runs the virtual close() (closing any descriptor held so far), then holds
  // and owns `hnd`, which is null or an IoHandleLinux.
  void setHandle(const IoHandle* hnd);

  const IoHandle* handle_;

 private:
  IoDescriptor(const IoDescriptor&) = delete;
  IoDescriptor& operator=(const IoDescriptor&) = delete;
};
