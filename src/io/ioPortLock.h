// The claim on a port that outlives the open line. A serial port is closed
// and opened again in the middle of a run (the board reboots into its loader
// and its USB adapter, or the simulator's pseudo-terminal, goes away for
// seconds), and a lock on the device node goes with the node's descriptor.
// So every boardctl also takes an advisory lock on a small file named after
// the device's canonical path in the system's lock directory, before it opens
// the node, and keeps it while the board is away: a second boardctl started
// then is refused as if the node itself were locked.
//
// The lock files are empty and never removed (removing a lock file that
// another process may just have opened lets two processes hold "the" lock);
// the lock directory is a tmpfs emptied at boot.
#pragma once

#include <memory>
#include <string>

class IoPortLock {
 public:
  IoPortLock(const IoPortLock&) = delete;
  IoPortLock& operator=(const IoPortLock&) = delete;
  // Gives the lock up.
  ~IoPortLock();

  // Takes the lock for the device node whose canonical path (no symbolic
  // links, as realpath gives it) is `canonicalPath`, without waiting.
  // Returns the held lock; or null with *error EBUSY when another open file
  // holds it (another process, or another connection of this one); or null
  // with *error 0 when the lock directory cannot be used (missing, read-only,
  // not ours to write): the caller then relies on the node's own claim alone.
  static std::shared_ptr<IoPortLock> acquire(const std::string& canonicalPath, int* error);

  // The lock file of `canonicalPath`: "<dir>/boardctl-<path>.lock", the path
  // with "%" and "/" written as "%25" and "%2F" so that distinct paths never
  // share a file.
  static std::string fileOf(const std::string& canonicalPath);

  // The lock directory: /run/lock unless a test set another.
  static const std::string& directory();
  static void setDirectoryForTests(const std::string& dir);

  const std::string& canonicalPath() const { return canonicalPath_; }

 private:
  IoPortLock(int fd, std::string canonicalPath)
      : fd_(fd), canonicalPath_(std::move(canonicalPath)) {}
  int fd_;
  std::string canonicalPath_;
};
