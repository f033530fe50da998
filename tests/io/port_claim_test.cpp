// One program per port: a connection claims its port when it opens it
// (flock and TIOCEXCL) and gives the claim up when it closes; a port claimed
// by anyone else is refused before the line is touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "io/ioPortLock.h"
#include "io/ioSerialConnection.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/pty_pair.h"
#include "support/temp_dir.h"

namespace {

const std::string kOpenLevel = "ERROR  : ioSerialConnectionLinux > ";

struct Attempt {
  bool opened = false;
  CapturedOutput output;
};

Attempt openOn(IoSerialConnection& connection, const std::string& name, int baud = 38400) {
  connection.setPort(name.c_str());
  connection.setParameters(baud, "none", 8, 1, "rw", true);
  Attempt attempt;
  attempt.output = captureOutput([&] { attempt.opened = connection.open(); });
  return attempt;
}

// Whether the tty behind `fd` refuses new opens (TIOCEXCL in force).
bool isExclusive(int fd) {
  int exclusive = -1;
  if (ioctl(fd, TIOCGEXCL, &exclusive) != 0) return false;
  return exclusive != 0;
}

TEST(PortClaimTest, SecondOpenerIsRefusedAndTheFirstTransferGoesOn) {
  PtyPair pty;
  IoSerialConnection first;
  ASSERT_TRUE(openOn(first, pty.portName()).opened);
  EXPECT_TRUE(isExclusive(pty.slave()));
  pty.send({'a', 'b', 'c'});  // a reply on its way to the first program

  IoSerialConnection second;
  const Attempt refused = openOn(second, pty.portName(), 9600);
  EXPECT_FALSE(refused.opened);
  EXPECT_EQ(refused.output.out, "Opening port " + pty.portName() + ".\r\n");
  EXPECT_EQ(refused.output.err,
            kOpenLevel + "Error opening port " + pty.portName() + " : Device or resource busy.\n");
  EXPECT_EQ(second.openError(), EBUSY);
  EXPECT_FALSE(second.isValid()) << "a refused connection holds nothing";
  const struct termios line = pty.settings();
  EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B38400)) << "the second opener set its speed";

  uint8_t buffer[3] = {};
  EXPECT_EQ(first.read(buffer, 3, 1000), 3) << "the second opener flushed the first's input";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "abc");
  EXPECT_EQ(first.write("xyz", 3), 3);
  EXPECT_EQ(pty.receive(4, 300), (std::vector<uint8_t>{'x', 'y', 'z'}));

  // Closing gives the port up for the next program, exclusive flag included,
  // although the pair's own descriptor keeps the tty alive.
  first.close();
  EXPECT_FALSE(isExclusive(pty.slave()));
  const Attempt after = openOn(second, pty.portName());
  EXPECT_TRUE(after.opened) << after.output.err;
  EXPECT_EQ(second.openError(), 0);
}

TEST(PortClaimTest, PortLockedByAnotherProgramIsRefused) {
  PtyPair pty;
  // Another program's lock, as `flock /dev/pts/N ...` takes it.
  const std::string path = "/dev/" + pty.portName();
  const int other = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0) << std::strerror(errno);
  ASSERT_EQ(flock(other, LOCK_EX), 0);

  IoSerialConnection connection;
  const Attempt refused = openOn(connection, pty.portName());
  EXPECT_FALSE(refused.opened);
  EXPECT_EQ(connection.openError(), EBUSY);
  EXPECT_NE(refused.output.err.find("Device or resource busy"), std::string::npos);
  EXPECT_FALSE(isExclusive(pty.slave())) << "a refused open claimed the port anyway";

  ::close(other);  // the lock goes with the other program's descriptor
  const Attempt opened = openOn(connection, pty.portName());
  EXPECT_TRUE(opened.opened) << opened.output.err;
}

TEST(PortClaimTest, ReopeningTakesTheClaimAgain) {
  PtyPair pty;
  IoSerialConnection connection;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(openOn(connection, pty.portName()).opened);
    EXPECT_TRUE(isExclusive(pty.slave())) << round;
    const int probe = ::open(("/dev/" + pty.portName()).c_str(), O_RDWR | O_NOCTTY);
    if (probe >= 0) {  // root passes TIOCEXCL; the lock still holds
      EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), -1);
      EXPECT_EQ(errno, EWOULDBLOCK);
      ::close(probe);
    } else {
      EXPECT_EQ(errno, EBUSY);
    }
  }
  connection.close();
  EXPECT_FALSE(isExclusive(pty.slave()));
}

TEST(PortClaimTest, PortWithoutALowLatencyFlagOpensSilently) {
  // A pseudo-terminal has no serial driver behind it: the request is refused
  // and the open goes on as if it had not been made.
  PtyPair pty;
  IoSerialConnection connection;
  const Attempt attempt = openOn(connection, pty.portName());
  EXPECT_TRUE(attempt.opened);
  EXPECT_EQ(attempt.output.err, "");
  EXPECT_FALSE(connection.isLowLatency());
}

// The lock files, in a lock directory of the test's own.
class PortLockTest : public testing::Test {
 protected:
  void SetUp() override { IoPortLock::setDirectoryForTests(dir_.root()); }
  void TearDown() override { IoPortLock::setDirectoryForTests("/run/lock"); }
  TempDir dir_{"boardctl-locks"};
};

TEST_F(PortLockTest, LockFileNamesKeepDistinctPathsApart) {
  const struct {
    const char* path;
    const char* file;
  } cases[] = {
      {"/dev/pts/3", "boardctl-%2Fdev%2Fpts%2F3.lock"},
      {"/dev/ttyUSB0", "boardctl-%2Fdev%2FttyUSB0.lock"},
      {"/dev/a%2Fb", "boardctl-%2Fdev%2Fa%252Fb.lock"},  // not the file of /dev/a/b
      {"/dev/a/b", "boardctl-%2Fdev%2Fa%2Fb.lock"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IoPortLock::fileOf(c.path), dir_.path(c.file)) << c.path;
  }
}

// A run that still holds the claim of a pseudo-terminal that is gone (its
// board never came back) does not bar the next terminal that is handed the
// same /dev/pts/N.
TEST_F(PortLockTest, ClaimOfAGonePseudoTerminalDoesNotBarTheNextOneWithItsNumber) {
  auto first = std::make_unique<PtyPair>();
  const std::string name = first->portName();
  IoSerialConnection holder;
  ASSERT_TRUE(openOn(holder, name).opened);
  ASSERT_FALSE(holder.portLocks().empty());
  holder.holdClaim();  // waiting for a board that never comes back
  ASSERT_FALSE(holder.portLocks().empty());
  first.reset();  // the terminal is gone, its number free

  std::vector<std::unique_ptr<PtyPair>> others;
  std::unique_ptr<PtyPair> second;
  for (int tries = 0; tries < 64 && second == nullptr; ++tries) {
    auto pty = std::make_unique<PtyPair>();
    if (pty->portName() == name) {
      second = std::move(pty);
    } else {
      others.push_back(std::move(pty));
    }
  }
  if (second == nullptr) GTEST_SKIP() << "another program kept taking " << name;
  IoSerialConnection next;
  const Attempt attempt = openOn(next, name);
  EXPECT_TRUE(attempt.opened) << attempt.output.err;
}

TEST_F(PortLockTest, ClaimOutlivesTheLineWhileItsLockIsKept) {
  PtyPair pty;
  IoSerialConnection first;
  ASSERT_TRUE(openOn(first, pty.portName()).opened);
  ASSERT_EQ(first.portLocks().size(), 1u);
  const std::shared_ptr<IoPortLock> kept = first.portLocks()[0];
  // A pseudo-terminal's lock is that of this terminal: its path and the
  // node's creation time.
  EXPECT_EQ(kept->canonicalPath().rfind("/dev/" + pty.portName() + "@", 0), 0u)
      << kept->canonicalPath();
  first.holdClaim();  // the port is closed, as while the board reboots
  EXPECT_FALSE(first.isValid());

  // Every name of the port is refused while the claim is held, before the
  // node is opened: the line's settings stay as they are.
  const std::string link = dir_.path("by-id-link");
  ASSERT_EQ(symlink(("/dev/" + pty.portName()).c_str(), link.c_str()), 0);
  for (const std::string& name : {pty.portName(), "/dev/" + pty.portName(), link}) {
    SCOPED_TRACE(name);
    IoSerialConnection second;
    const Attempt refused = openOn(second, name, 9600);
    EXPECT_FALSE(refused.opened);
    EXPECT_EQ(second.openError(), EBUSY);
    EXPECT_EQ(refused.output.err,
              kOpenLevel + "Error opening port " + name + " : Device or resource busy.\n");
    EXPECT_TRUE(second.portLocks().empty());
    const struct termios line = pty.settings();
    EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B38400));
  }

  // The holder opens the port again under the same lock.
  const Attempt again = openOn(first, pty.portName());
  EXPECT_TRUE(again.opened) << again.output.err;
  ASSERT_EQ(first.portLocks().size(), 1u);
  EXPECT_EQ(first.portLocks()[0], kept);

  // Closed for good, the port is free.
  first.close();
  EXPECT_TRUE(first.portLocks().empty());
  EXPECT_EQ(kept.use_count(), 1) << "only this test still has the lock";
  const_cast<std::shared_ptr<IoPortLock>&>(kept).reset();
  IoSerialConnection third;
  const Attempt free = openOn(third, pty.portName());
  EXPECT_TRUE(free.opened) << free.output.err;
}

TEST_F(PortLockTest, AnotherProcessIsRefusedUntilTheLockGoes) {
  PtyPair pty;
  const std::string canonical = "/dev/" + pty.portName();
  auto tryInChild = [&] {
    return runInChild([&] {
      int error = -1;
      const std::shared_ptr<IoPortLock> lock = IoPortLock::acquire(canonical, &error);
      std::printf("%s %d", lock != nullptr ? "held" : "refused", error);
    });
  };
  int error = -1;
  std::shared_ptr<IoPortLock> lock = IoPortLock::acquire(canonical, &error);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(tryInChild().out, "refused " + std::to_string(EBUSY));
  lock.reset();
  EXPECT_EQ(tryInChild().out, "held 0");
}

TEST_F(PortLockTest, WithoutALockDirectoryTheNodeClaimStillHolds) {
  IoPortLock::setDirectoryForTests(dir_.path("missing"));
  PtyPair pty;
  IoSerialConnection first;
  const Attempt opened = openOn(first, pty.portName());
  EXPECT_TRUE(opened.opened) << opened.output.err;
  EXPECT_TRUE(first.portLocks().empty());
  IoSerialConnection second;
  const Attempt refused = openOn(second, pty.portName());
  EXPECT_FALSE(refused.opened);
  EXPECT_EQ(second.openError(), EBUSY);
}

}  // namespace
