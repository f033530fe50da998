// Lock files with flock(): the lock belongs to the open file, so the kernel
// drops it when the process ends however it ends (a crash, SIGKILL), and no
// stale lock is ever left to clean up, unlike the old UUCP files that hold a
// process number. The files get their own names (boardctl-...), so that
// programs that read UUCP files never take ours for one of theirs.
#include "io/ioPortLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {
std::string& lockDirectory() {
  static std::string dir = "/run/lock";
  return dir;
}
}  // namespace

IoPortLock::~IoPortLock() { ::close(fd_); }

const std::string& IoPortLock::directory() { return lockDirectory(); }

void IoPortLock::setDirectoryForTests(const std::string& dir) { lockDirectory() = dir; }

std::string IoPortLock::fileOf(const std::string& canonicalPath) {
  std::string name;
  for (const char c : canonicalPath) {
    if (c == '%') {
      name += "%25";
    } else if (c == '/') {
      name += "%2F";
    } else {
      name += c;
    }
  }
  return lockDirectory() + "/boardctl-" + name + ".lock";
}

std::shared_ptr<IoPortLock> IoPortLock::acquire(const std::string& canonicalPath, int* error) {
  *error = 0;
  // Read-only is enough for flock, and lets a user lock a file that another
  // user created. O_NOFOLLOW: the directory is writable by everyone, so a
  // planted link must not make us create or lock some other file. An
  // existing file is opened without O_CREAT: with protected_regular (the
  // default on many distributions) O_CREAT on another user's file in a
  // sticky directory is refused even when the file exists.
  const std::string file = fileOf(canonicalPath);
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  int fd = ::open(file.c_str(), kFlags);
  if (fd == -1 && errno == ENOENT) {
    fd = ::open(file.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
    if (fd != -1) {
      ::fchmod(fd, 0644);  // whatever the umask: every user's boardctl must open it
    } else if (errno == EEXIST) {
      fd = ::open(file.c_str(), kFlags);  // another process made it meanwhile
    }
  }
  if (fd == -1) return nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) == -1) {
    if (errno == EWOULDBLOCK) *error = EBUSY;
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<IoPortLock>(new IoPortLock(fd, canonicalPath));
}
