// The serial connection on a real pseudo-terminal: opening, raw mode, the
// byte path, read time-outs, end of file, and every notice it posts.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "io/ioHandleLinux.h"
#include "io/ioSerialConnection.h"
#include "support/capture.h"
#include "support/pty_pair.h"

namespace {

using Serial = IoSerialDescriptor;
using Clock = std::chrono::steady_clock;

// The tests compare captured error output for exact equality, so this prefix must match what the
// connection posts for open and configure failures, spacing included.
const std::string kOpenLevel = "ERROR  : ioSerialConnectionLinux > ";
// Failures of read and write carry this other level and source, so a test also notices if a
// transfer failure is posted as an open error.
const std::string kTransferLevel = "WARNING: ioSerialConnection > ";

// iota counts from 0 and the vector has 256 elements, so the last one is 255 and nothing wraps:
// every value appears exactly once.
std::vector<uint8_t> allByteValues() {
  std::vector<uint8_t> bytes(256);
  std::iota(bytes.begin(), bytes.end(), 0);
  return bytes;
}

// Reads the speed from the terminal itself rather than from the connection, so it shows what
// configure() really applied.
speed_t outputSpeed(const PtyPair& pty) {
  const struct termios line = pty.settings();
  return cfgetospeed(&line);
}

// The count includes the entries "." and ".." and the descriptor opendir() itself holds, so it is
// 3 above the number of other open descriptors. That offset is the same in each successful call,
// so only the difference between two counts means anything. Returns -1 when /proc cannot be read.
int countOpenFds() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// A connection on a fresh pseudo-terminal with the tool's line settings.
class ConnectionTest : public ::testing::Test {
 protected:
  // Configures the connection but leaves it closed, so a test can still dirty the line or change
  // the mode or blocking before it calls openPort().
  void SetUp() override {
    connection_.setPort(pty_.portName().c_str());
    ASSERT_TRUE(connection_.setParameters(38400, "none", 8, 1, "rw", true));
  }

  // Opens and expects success with nothing but the opening line printed.
  void openPort() {
    // The ASSERT macros return from this helper only. After a failure here the calling test still
    // runs on, with the fatal failure recorded.
    bool opened = false;
    const CapturedOutput output = captureOutput([&] { opened = connection_.open(); });
    ASSERT_TRUE(opened) << output.err;
    ASSERT_EQ(output.out, "Opening port " + pty_.portName() + ".\r\n");
    ASSERT_EQ(output.err, "");
  }

  // Declared before the connection because members are destroyed in reverse order: the connection
  // goes first, while its terminal still exists.
  PtyPair pty_;
  IoSerialConnection connection_;
};

TEST_F(ConnectionTest, OpenPutsTheLineIntoRawMode8N1WhateverItWasBefore) {
  // Leave the line as a careless program would: cooked, echoing,
  // translating, with flow control, parity and two stop bits.
  struct termios dirty = pty_.settings();
  // Most of these flags would corrupt binary data if they survived: ICRNL turns CR into LF, ISTRIP
  // clears the top bit, and IXON swallows the XON and XOFF bytes.
  dirty.c_iflag |= ICRNL | INLCR | IXON | IXOFF | ISTRIP | BRKINT;
  dirty.c_oflag |= OPOST | ONLCR;
  dirty.c_lflag |= ECHO | ICANON | ISIG | IEXTEN;
  dirty.c_cflag |= CRTSCTS | PARENB | CSTOPB | HUPCL;
  dirty.c_cc[VMIN] = 0;
  dirty.c_cc[VTIME] = 0;
  // The two directions get different speeds, both other than 38400, so the checks at the end prove
  // that open() sets input and output alike.
  cfsetospeed(&dirty, B9600);
  cfsetispeed(&dirty, B1200);
  // Line settings belong to the terminal and not to a descriptor, so what is set through the slave
  // here is what the connection finds when it opens the same node.
  ASSERT_EQ(tcsetattr(pty_.slave(), TCSANOW, &dirty), 0);

  openPort();
  EXPECT_TRUE(connection_.isValid());
  EXPECT_FALSE(connection_.isEof());
  EXPECT_EQ(connection_.lastError(), 0);

  const struct termios line = pty_.settings();
  // Compared as a whole, so a single input flag left over from the dirty settings fails the test.
  // The control flags below are masked instead, because on Linux that word also holds the speed
  // bits.
  EXPECT_EQ(line.c_iflag, static_cast<tcflag_t>(IGNBRK | IGNPAR));
  EXPECT_EQ(line.c_oflag, 0u);
  EXPECT_EQ(line.c_lflag, 0u);
  EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(line.c_cflag & (PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL), 0u);
  EXPECT_EQ(line.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  // With VMIN at 1, VTIME is a timer between bytes in tenths of a second, and it starts only once
  // a first byte has arrived. The dirty settings had both at 0, which makes a read return at once.
  EXPECT_EQ(line.c_cc[VMIN], 1);
  EXPECT_EQ(line.c_cc[VTIME], IoSerialConnection::DEFAULT_TIMER);
  EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B38400));
  EXPECT_EQ(cfgetispeed(&line), static_cast<speed_t>(B38400));
}

TEST_F(ConnectionTest, OpensTheNamedNodeUnderDev) {
  openPort();
  // st_rdev is the number of the terminal device itself. Finding it in the connection's dump
  // proves that the short name led to this very node and not merely to one that opened.
  struct stat slave = {};
  ASSERT_EQ(fstat(pty_.slave(), &slave), 0);
  const CapturedOutput dump = captureOutput([&] { connection_.dumpFileStats(); });
  EXPECT_NE(dump.out.find("  filename             : " + pty_.portName() + "\n"), std::string::npos)
      << dump.out;
  EXPECT_NE(dump.out.find("  device ID            : " + std::to_string(slave.st_rdev) + "\n"),
            std::string::npos)
      << dump.out;
}

TEST_F(ConnectionTest, EveryByteValuePassesUnchangedBothWays) {
  openPort();
  const std::vector<uint8_t> bytes = allByteValues();  // 0x00, CR, XON/XOFF, 0xFF among them

  pty_.send(bytes);
  std::vector<uint8_t> received(bytes.size() + 1, 0xEE);
  EXPECT_EQ(connection_.read(received.data(), bytes.size(), 1000),
            static_cast<ssize_t>(bytes.size()));
  received.pop_back();
  EXPECT_EQ(received, bytes);

  EXPECT_EQ(connection_.write(bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Asks for one byte more than was written, so an added byte shows up as a 257th, for instance if
  // LF were sent as CR LF.
  EXPECT_EQ(pty_.receive(bytes.size() + 1, 300), bytes) << "echo or translation on the line";
}

TEST_F(ConnectionTest, TransfersLargerThanOneBlockArriveWholeAndInOrder) {
  openPort();
  std::vector<uint8_t> bytes(5000);
  // The pattern shifts by one every 256 bytes: index 0 gives 0, while index 256 gives 1792 + 1,
  // which is 1 as a byte. A lost, repeated or swapped block of 256 therefore cannot go unnoticed,
  // as it could with a plain repeating count.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);

  std::vector<uint8_t> atBoard;
  // The far end must read while the write is running. The port is blocking, so once the line's
  // buffer was full a write with no reader would wait forever.
  std::thread board([&] { atBoard = pty_.receive(bytes.size(), 1000); });
  EXPECT_EQ(connection_.write(bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // The join must come before the comparison, since the other thread fills atBoard until then.
  board.join();
  EXPECT_EQ(atBoard, bytes);

  std::thread sender([&] { pty_.send(bytes); });
  std::vector<uint8_t> received(bytes.size());
  EXPECT_EQ(connection_.read(received.data(), received.size(), 1000),
            static_cast<ssize_t>(bytes.size()));
  sender.join();
  EXPECT_EQ(received, bytes);
}

TEST_F(ConnectionTest, SettingsReachTheLine) {
  openPort();
  struct Case {
    int baud;
    speed_t constant;
  } const speeds[] = {
      {50, B50},       {75, B75},         {110, B110},   {134, B134},     {150, B150},
      {200, B200},     {300, B300},       {600, B600},   {1200, B1200},   {1800, B1800},
      {2400, B2400},   {4800, B4800},     {9600, B9600}, {19200, B19200}, {38400, B38400},
      {57600, B57600}, {115200, B115200},
  };
  for (const Case& c : speeds) {
    ASSERT_TRUE(connection_.setParameters(c.baud, "none", 8, 1, "rw", true));
    // The port stays open throughout the loop, so this shows that new settings reach a line
    // already in use, without a second open.
    ASSERT_TRUE(connection_.configure()) << c.baud;
    EXPECT_EQ(outputSpeed(pty_), c.constant) << c.baud;
  }
  // A speed the table does not know runs the line at 115200.
  connection_.setSpeed(Serial::SPEED_UNDEFINED);
  ASSERT_TRUE(connection_.configure());
  EXPECT_EQ(outputSpeed(pty_), B115200);

  // A pseudo-terminal keeps CSTOPB and PARODD as set but forces 8 bits and
  // clears PARENB, so those two flags are what shows the framing here.
  struct Framing {
    const char* parity;
    int stopBits;
    // "even" and "none" with two stop bits expect the same flags, so this table tells odd parity
    // from the rest but not even from none. "even" follows "odd" so that a PARODD left set would
    // be caught.
    tcflag_t flags;  // of PARODD | CSTOPB
  } const framings[] = {
      {"none", 1, 0},
      {"odd", 1, PARODD},
      {"even", 2, CSTOPB},
      {"none", 2, CSTOPB},
  };
  for (const Framing& f : framings) {
    ASSERT_TRUE(connection_.setParameters(38400, f.parity, 8, f.stopBits, "rw", true));
    ASSERT_TRUE(connection_.configure());
    EXPECT_EQ(pty_.settings().c_cflag & (PARODD | CSTOPB), f.flags)
        << f.parity << " " << f.stopBits;
  }
}

TEST_F(ConnectionTest, ReadGathersBurstsUntilTheCountIsReached) {
  openPort();
  // Three bytes, then three, then six: the read of ten is complete with the fourth byte of the
  // last burst, roughly 80 ms after the start, and leaves 11 and 12 behind.
  std::thread board([&] {
    pty_.send({1, 2, 3});
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    pty_.send({4, 5, 6});
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    pty_.send({7, 8, 9, 10, 11, 12});  // more than asked for: stays queued
  });
  uint8_t buffer[16] = {};
  const auto start = Clock::now();
  const ssize_t got = connection_.read(buffer, 10, 2000);
  const long long waited = elapsedMs(start);
  board.join();
  ASSERT_EQ(got, 10);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 10),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // The bound lies well above the 80 ms the bursts take and below the 2000 ms time-out, so a slow
  // machine passes but a read that keeps waiting after its tenth byte does not.
  EXPECT_LT(waited, 1500) << "the read waited for its time-out after the last byte";
  // Sixteen are asked for but only two are queued, so this read ends by its time-out and returns
  // the short count.
  EXPECT_EQ(connection_.read(buffer, 16, 200), 2);
  EXPECT_EQ(buffer[0], 11);
  EXPECT_EQ(buffer[1], 12);
}

TEST_F(ConnectionTest, SilenceEndsTheReadWithoutANotice) {
  openPort();
  struct Case {
    std::vector<uint8_t> sent;
    ssize_t expected;
  } const cases[] = {{{}, 0}, {{9, 8, 7, 6, 5}, 5}};
  for (const Case& c : cases) {
    pty_.send(c.sent);
    uint8_t buffer[10] = {};
    // Starts at a value the read is not expected to return, so a result that was never assigned
    // cannot pass for 0 or -1.
    ssize_t got = -2;
    const auto start = Clock::now();
    const CapturedOutput output = captureOutput([&] { got = connection_.read(buffer, 10, 200); });
    // The margin of 10 ms below the requested 200 allows for rounding in the timing.
    EXPECT_GE(elapsedMs(start), 190) << "returned before the time-out";
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + got), c.sent);
    EXPECT_EQ(output.err, "");
    // Running into the time-out is a normal result: the count tells how much came, and neither the
    // error nor the end-of-file state changes.
    EXPECT_EQ(connection_.lastError(), 0);
    EXPECT_FALSE(connection_.isEof());
  }
}

TEST_F(ConnectionTest, ZeroBytesReturnAtOnceAndLeaveInputQueued) {
  openPort();
  pty_.send({'q'});
  // Waits until the byte is really queued. Otherwise the zero-byte read might run before it
  // arrives and would prove nothing about leaving input alone.
  ASSERT_GT(connection_.poll(1000), 0);
  uint8_t buffer[2] = {};
  const auto start = Clock::now();
  EXPECT_EQ(connection_.read(buffer, 0, 10000), 0);
  EXPECT_LT(elapsedMs(start), 5000) << "a zero-byte read waited";
  EXPECT_EQ(connection_.read(buffer, 1, 1000), 1);
  EXPECT_EQ(buffer[0], 'q');
  // Nothing pending and still no wait.
  const auto again = Clock::now();
  EXPECT_EQ(connection_.read(buffer, 0, 10000), 0);
  EXPECT_LT(elapsedMs(again), 5000);
}

TEST_F(ConnectionTest, HangUpIsEndOfFileUntilTheNextOpen) {
  signal(SIGHUP, SIG_IGN);  // the pseudo-terminal is no controlling terminal, but be sure
  openPort();
  // Closing the master hangs up the slave side, which is how a pseudo-terminal shows a vanished
  // device.
  pty_.closeMaster();
  uint8_t buffer[4];
  ssize_t got = -2;
  CapturedOutput output = captureOutput([&] { got = connection_.read(buffer, 4, 1000); });
  EXPECT_EQ(got, 0);
  // Only the start and the final ".\n" of this first notice are checked; the reason in between is
  // left open. The later notices must match in full.
  const std::string eofPrefix = kTransferLevel + "Error reading port " + pty_.portName() + ": ";
  EXPECT_EQ(output.err.compare(0, eofPrefix.size(), eofPrefix), 0) << output.err;
  EXPECT_EQ(output.err.substr(output.err.size() - 2), ".\n");
  EXPECT_TRUE(connection_.isEof());
  // End of file and validity are separate states: the descriptor is still held after a hang-up,
  // although no transfer is accepted any more.
  EXPECT_TRUE(connection_.isValid());

  // The first read after the hang-up returned 0, and each later transfer returns -1 with the EOF
  // notice. The second round shows that a refused transfer does not clear the condition.
  for (int round = 0; round < 2; ++round) {
    output = captureOutput([&] { got = connection_.read(buffer, 4, 1000); });
    EXPECT_EQ(got, -1);
    EXPECT_EQ(output.err, kTransferLevel + "Error reading port " + pty_.portName() + ": EOF.\n");
    output = captureOutput([&] { got = connection_.write("x", 1); });
    EXPECT_EQ(got, -1);
    EXPECT_EQ(output.err, kTransferLevel + "Error writing port " + pty_.portName() + ": EOF.\n");
  }

  // A new open clears the condition (here on another line).
  PtyPair other;
  connection_.setPort(other.portName().c_str());
  output = captureOutput([&] { EXPECT_TRUE(connection_.open()); });
  EXPECT_EQ(output.err, "");
  EXPECT_FALSE(connection_.isEof());
  EXPECT_EQ(connection_.write("y", 1), 1);
  EXPECT_EQ(other.receive(1, 1000), (std::vector<uint8_t>{'y'}));
}

TEST_F(ConnectionTest, ClosedConnectionRefusesTransfers) {
  IoSerialConnection neverOpened;
  openPort();
  connection_.close();
  connection_.close();  // harmless
  struct Case {
    IoSerialConnection* connection;
    std::string name;
  } const cases[] = {{&connection_, pty_.portName()}, {&neverOpened, ""}};
  // A connection that was never opened must behave like a closed one, except that its notices
  // carry an empty name. Both report end of file and an invalid handle, unlike a hang-up, where
  // the handle stays valid.
  for (const Case& c : cases) {
    EXPECT_FALSE(c.connection->isValid());
    EXPECT_TRUE(c.connection->isEof());
    uint8_t buffer[4];
    ssize_t got = -2;
    CapturedOutput output = captureOutput([&] { got = c.connection->read(buffer, 4, 100); });
    EXPECT_EQ(got, -1);
    EXPECT_EQ(output.err, kTransferLevel + "Error reading port " + c.name + ": invalid handle.\n");
    output = captureOutput([&] { got = c.connection->write(buffer, 4); });
    EXPECT_EQ(got, -1);
    EXPECT_EQ(output.err, kTransferLevel + "Error writing port " + c.name + ": invalid handle.\n");
  }
}

TEST_F(ConnectionTest, ReopeningClosesTheOldDescriptor) {
  openPort();
  const int before = countOpenFds();
  for (int i = 0; i < 5; ++i) openPort();
  // A reopen that kept its old descriptor would add at least one each time, so five rounds would
  // leave the count at least 5 higher.
  EXPECT_EQ(countOpenFds(), before);
  // The port's node, and its lock file where the lock directory is usable.
  const int held = connection_.portLocks().empty() ? 1 : 2;
  connection_.close();
  EXPECT_EQ(countOpenFds(), before - held);
}

TEST_F(ConnectionTest, OsFailuresOfTransfersAreKeptForLastErrorWithoutNotice) {
  // A read-only port cannot be written and a write-only one cannot be read.
  struct Case {
    const char* mode;
    bool reading;
  } const cases[] = {{"w", true}, {"r", false}};
  for (const Case& c : cases) {
    // The mode decides how the node is opened, so it has to be set before openPort(), which here
    // also replaces the port of the previous case.
    ASSERT_TRUE(connection_.setParameters(38400, "none", 8, 1, c.mode, true));
    openPort();
    pty_.send({'z'});  // so that the read's wait ends at once
    uint8_t buffer[2] = {'b', 0};
    ssize_t got = -2;
    const CapturedOutput output = captureOutput([&] {
      // Tries the direction the mode forbids. The descriptor is valid, so the refusal comes from
      // the system call as EBADF and not from the connection's own checks, which would post a
      // notice.
      got = c.reading ? connection_.read(buffer, 1, 1000) : connection_.write(buffer, 1);
    });
    EXPECT_EQ(got, -1) << c.mode;
    EXPECT_EQ(output.err, "") << c.mode;
    EXPECT_EQ(connection_.lastError(), EBADF) << c.mode;
    EXPECT_EQ(connection_.lastError(), EBADF) << "lastError() reset the error";
    EXPECT_EQ(connection_.takeLastError(), EBADF) << c.mode;
    EXPECT_EQ(connection_.lastError(), 0) << "takeLastError() did not reset the error";
    EXPECT_EQ(connection_.takeLastError(), 0) << c.mode;

    // The next transfer reports its own outcome alone: after the failure
    // again, the direction the port allows succeeds with no error left over.
    captureOutput([&] {
      got = c.reading ? connection_.read(buffer, 1, 1000) : connection_.write(buffer, 1);
    });
    ASSERT_EQ(connection_.lastError(), EBADF) << c.mode;
    // Now the permitted direction. In the "r" case this read gets the 'z' sent above, which is
    // still queued because only writes were tried until now.
    got = c.reading ? connection_.write(buffer, 1) : connection_.read(buffer, 1, 1000);
    EXPECT_EQ(got, 1) << c.mode;
    EXPECT_EQ(connection_.lastError(), 0) << c.mode;
    connection_.flush();
  }
}

TEST_F(ConnectionTest, NonBlockingPortReportsWhatWentOutWhenTheLineIsFull) {
  // Set before the open, as the fixture leaves the connection closed until openPort().
  connection_.setBlocking(false);
  openPort();
  uint8_t buffer[4];
  // Nothing there: an unwaited read returns at once with nothing.
  EXPECT_EQ(connection_.read(buffer, 4, -1), 0);
  EXPECT_EQ(connection_.lastError(), 0);

  // Much more than the line buffers: the write stops part-way and must say
  // how much went out, so that a caller never sends those bytes twice.
  std::vector<uint8_t> bytes(1 << 20);
  // The period of 251 does not divide any power of two, so a block dropped or sent twice shifts
  // the pattern and fails the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 251);
  // Nobody reads the far end during this write, so the line fills up. A blocking port would hang
  // here; this one has to return a count above 0 and below 1048576, and a full line is not an
  // error.
  const ssize_t put = connection_.write(bytes.data(), bytes.size());
  EXPECT_EQ(connection_.lastError(), 0);
  ASSERT_GT(put, 0);
  ASSERT_LT(put, static_cast<ssize_t>(bytes.size()));
  // Asks for everything but must get exactly the number of bytes the write reported. A larger
  // reported count would mean lost data, a smaller one would make a caller repeat bytes.
  const std::vector<uint8_t> atBoard = pty_.receive(bytes.size(), 200);
  ASSERT_EQ(atBoard.size(), static_cast<size_t>(put));
  EXPECT_TRUE(std::equal(atBoard.begin(), atBoard.end(), bytes.begin()));
}

// Signals with SA_RESTART off: a signal during the wait fails the read with
// the polling notice.
std::atomic<int> gSignals{0};
// A handler has to be installed for the signal to interrupt the wait: an ignored signal would not,
// and the default action of SIGUSR2 ends the process.
void onSignal(int) { ++gSignals; }

TEST_F(ConnectionTest, SignalDuringTheWaitIsAPollingFailure) {
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
  openPort();
  // Taken on the test's own thread. Inside the lambda pthread_self() would name the interrupting
  // thread, and the signal would miss the read.
  const pthread_t reader = pthread_self();
  std::thread interrupter([&] {
    // Gives the read time to enter its wait, since a signal handled before that would not
    // interrupt it. The read's own limit of 5000 ms is far longer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(reader, SIGUSR2);
  });
  uint8_t buffer[4];
  ssize_t got = -2;
  const CapturedOutput output = captureOutput([&] { got = connection_.read(buffer, 4, 5000); });
  // Joining before the old action is restored matters: a signal arriving after that could meet the
  // default action and end the test program.
  interrupter.join();
  sigaction(SIGUSR2, &previous, nullptr);
  EXPECT_EQ(got, -1);
  EXPECT_EQ(output.err, kTransferLevel + "Error polling port " + pty_.portName() + ": " +
                            std::strerror(EINTR) + "\n");
  // A failed wait is told by its notice and the -1 alone. lastError() is not set, unlike the
  // failed system calls of the read-only and write-only ports.
  EXPECT_EQ(connection_.lastError(), 0);
  EXPECT_FALSE(connection_.isEof());
}

// ---- open failures ----------------------------------------------------

struct OpenFailure {
  CapturedOutput output;
  bool opened;
};

OpenFailure tryOpen(IoSerialConnection& connection) {
  // Starts as opened, so a test that expects a refusal fails unless open() really ran and returned
  // false.
  OpenFailure result{{}, true};
  result.output = captureOutput([&] { result.opened = connection.open(); });
  return result;
}

TEST(ConnectionOpenTest, MissingNodeAndEmptyNameFailClosed) {
  // The process id makes it unlikely that a node of this name exists.
  const std::string missing = "boardctl-no-such-port-" + std::to_string(getpid());
  struct Case {
    std::string name;
    std::string out;
    std::string err;
  } const cases[] = {
      {missing, "Opening port " + missing + ".\r\n",
       kOpenLevel + "Error opening port " + missing + " : No such file or directory.\n"},
      {"", "", kOpenLevel + "Invalid port name.\n"},
  };
  // The empty name is refused before the "Opening port" line is printed, while the missing node
  // gets that line first and then the system's error text.
  for (const Case& c : cases) {
    IoSerialConnection connection;
    connection.setPort(c.name.c_str());
    connection.setParameters(38400, "none", 8, 1, "rw", true);
    const OpenFailure result = tryOpen(connection);
    EXPECT_FALSE(result.opened) << c.name;
    EXPECT_EQ(result.output.out, c.out);
    EXPECT_EQ(result.output.err, c.err);
    EXPECT_FALSE(connection.isValid());
    EXPECT_TRUE(connection.isEof());
  }
}

TEST(ConnectionOpenTest, NamesOpenUnderDevOrAsGivenWhenTheyStartWithASlash) {
  PtyPair pty;
  struct Case {
    std::string name;
    bool opens;
  } const cases[] = {
      {pty.portName(), true},            // "pts/N": under /dev/
      {"/dev/" + pty.portName(), true},  // as users of other tools type it
      {"dev/" + pty.portName(), false},  // "/dev/dev/pts/N"
      {"/" + pty.portName(), false},     // "/pts/N"
  };
  for (const Case& c : cases) {
    IoSerialConnection connection;
    connection.setPort(c.name.c_str());
    const OpenFailure result = tryOpen(connection);
    EXPECT_EQ(result.opened, c.opens) << c.name << result.output.err;
    EXPECT_EQ(connection.isValid(), c.opens) << c.name;
    EXPECT_EQ(result.output.out, "Opening port " + c.name + ".\r\n");
    if (!c.opens) {
      EXPECT_EQ(result.output.err,
                kOpenLevel + "Error opening port " + c.name + " : No such file or directory.\n");
      EXPECT_EQ(connection.openError(), ENOENT);
    }
  }
}

TEST(ConnectionOpenTest, NamesThatDoNotFitTheDevicePathAreRefusedNeverCut) {
  PtyPair pty;
  // The device path holds at most 511 characters: "/dev/" and 506 of name,
  // or a name of 511 starting with "/". Pad the real name with "./" and
  // slashes (harmless in a path) to exactly the limit, then one more.
  const size_t limit = IoPortAddress::kMaxDevicePath;
  // For "pts/3" this is a dot and 500 slashes, which with the 5 characters of the name makes 506,
  // and 511 once "/dev/" is put in front. The absolute form gets 502 slashes between "/dev" and
  // the name.
  const std::string relativePad = "." + std::string(limit - 5 - pty.portName().size() - 1, '/');
  const std::string relative = relativePad + pty.portName();
  const std::string absolute =
      "/dev" + std::string(limit - 4 - pty.portName().size(), '/') + pty.portName();
  // The literal numbers pin the limit itself: if kMaxDevicePath changed, the padding would follow
  // it and only these two checks would tell.
  ASSERT_EQ(relative.size(), 506u);
  ASSERT_EQ(absolute.size(), 511u);

  for (const std::string& fits : {relative, absolute}) {
    IoSerialConnection connection;
    connection.setPort(fits.c_str());
    OpenFailure result = tryOpen(connection);
    EXPECT_TRUE(result.opened) << fits.size() << result.output.err;
    EXPECT_TRUE(connection.isValid());

    // Both names have a run of slashes around index 4, so one more there still names the same
    // node. Length alone is then the reason for the refusal, at 507 and 512 characters.
    const std::string tooLong = fits.substr(0, 4) + "/" + fits.substr(4);
    for (const std::string& name : {tooLong, std::string(100000, 'n')}) {
      // Reuses the connection that has just opened, to show that a refused name still closes the
      // port held before.
      connection.setPort(name.c_str());
      result = tryOpen(connection);
      EXPECT_FALSE(result.opened) << name.size();
      EXPECT_FALSE(connection.isValid()) << "the old port stays open";
      EXPECT_EQ(connection.openError(), ENAMETOOLONG);
      EXPECT_EQ(result.output.out, "Opening port " + name + ".\r\n");
      std::string notice = "Error opening port " + name + " : File name too long.";
      // The limit counts the message without its level prefix and the newline. Only the name of
      // 100000 characters reaches it; the notices for the names one over the limit are about 550
      // long and must appear whole.
      if (notice.size() > 1024) notice.resize(1024);  // the channel's limit
      EXPECT_EQ(result.output.err, kOpenLevel + notice + "\n");
    }
  }
}

TEST(ConnectionOpenTest, PortThatCannotBeOpenedReportsTheOsText) {
  PtyPair pty;
  // The node exists but refuses to open while it is locked, so this reaches a failure other than a
  // missing file. After the unlock the same connection must open, showing that the failure left
  // nothing behind.
  pty.setSlaveLocked(true);
  IoSerialConnection connection;
  connection.setPort(pty.portName().c_str());
  const OpenFailure result = tryOpen(connection);
  EXPECT_FALSE(result.opened);
  EXPECT_EQ(result.output.err, kOpenLevel + "Error opening port " + pty.portName() + " : " +
                                   std::strerror(EIO) + ".\n");
  pty.setSlaveLocked(false);
  EXPECT_TRUE(tryOpen(connection).opened);
}

TEST(ConnectionOpenTest, RefusedSettingsLeaveThePortOpenAndTheLineUntouched) {
  struct Case {
    const char* what;
    Serial::Interface interface;
    int baud;
    std::string refusal;  // after "Error configuring port <name>"
  } const cases[] = {
      {"rs422", Serial::INTERFACE_RS422, 38400, " to RS422: interface not supported."},
      {"76800", Serial::INTERFACE_RS232, 76800, " to 76800 bps: line speed not supported."},
  };
  for (const Case& c : cases) {
    PtyPair pty;
    const tcflag_t lflagBefore = pty.settings().c_lflag;
    // Echo has to be on beforehand. Raw mode clears all the local flags, so only then does an
    // unchanged value prove that no settings were applied.
    ASSERT_NE(lflagBefore & ECHO, 0u);
    IoSerialConnection connection;
    connection.setPort(pty.portName().c_str());
    // setParameters() accepts even 76800; the refusal comes later, when open() configures the
    // line.
    ASSERT_TRUE(connection.setParameters(c.baud, "none", 8, 1, "rw", true));
    connection.setInterface(c.interface);
    const OpenFailure result = tryOpen(connection);
    EXPECT_FALSE(result.opened) << c.what;
    EXPECT_EQ(result.output.out, "Opening port " + pty.portName() + ".\r\n");
    // Two notices are expected in this order: the specific reason first, then the general one that
    // the configuration failed.
    EXPECT_EQ(result.output.err, kOpenLevel + "Error configuring port " + pty.portName() +
                                     c.refusal + "\n" + kOpenLevel + "Error configuring port " +
                                     pty.portName() + ".\n");
    // Here a false result from open() does not mean a closed port: the descriptor is still held
    // and can transfer, so a caller that gives up has to close it.
    EXPECT_TRUE(connection.isValid()) << c.what;
    EXPECT_FALSE(connection.isEof());
    EXPECT_EQ(connection.lastError(), 0);
    EXPECT_EQ(pty.settings().c_lflag, lflagBefore) << "the line was changed";
    EXPECT_EQ(connection.write("k", 1), 1);
    EXPECT_EQ(pty.receive(1, 1000).size(), 1u);
  }
}

// The wait of every kind's drainOutput(): until the queue it is shown is
// empty, or its failure, or the end of the wait, each told apart.
TEST(DrainTest, WaitsForAnEmptyQueueWithinItsBound) {
  // The using declaration makes awaitDrained() accessible to the test. It is called through the
  // type, so no connection is created and the lambda stands in for the queue.
  struct Drain : IoSerialConnection {
    using IoConnection::awaitDrained;
  };
  const struct {
    const char* name;
    std::vector<int> queued;  // what each look finds; the last one stays
    int waitMs;
    int result;
    int error;  // errno after a failure
    size_t looks;
  } kCases[] = {
      {"drains", {3, 2, 0}, 60000, 0, 0, 3},
      {"empty at once", {0}, 0, 0, 0, 1},
      {"cannot tell", {4, -1}, 60000, -1, EIO, 2},
      {"never drains", {5}, 0, -1, ETIMEDOUT, 1},
  };
  // With a wait of 0 the queue is still looked at once: an empty one succeeds and a full one gives
  // ETIMEDOUT. The long waits of 60000 ms are never used up, because those cases end at their
  // third and second look.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t looks = 0;
    // Cleared so that an error left by the previous case cannot pass for the one expected here.
    errno = 0;
    const int result = Drain::awaitDrained(c.waitMs, [&] {
      // The index stops at the last entry, so {5} answers 5 however often it is asked.
      const int left = c.queued[std::min(looks, c.queued.size() - 1)];
      ++looks;
      if (left < 0) errno = EIO;
      return left;
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(looks, c.looks);
    if (c.result != 0) {
      EXPECT_EQ(errno, c.error);
    }
  }
}

TEST(ConnectionDumpTest, FreshConnectionDumpsDefaults) {
  IoSerialConnection connection;
  // The whole text is compared, so it fixes the defaults of an unopened connection as well as the
  // layout: 9600 baud, 8 data bits, no parity, blocking, end of file set, and file details that
  // are all zero because no node was opened.
  const CapturedOutput output = captureOutput([&] { connection.dump(); });
  EXPECT_EQ(output.out,
            "\n\nPort Configuration Dump: \n==========================================\n"
            "  Port (filename) : \n  Interface       : rs232\n  Speed           : 9600 baud\n"
            "  Parity          : none\n  Character Size  : 8\n  Stop Bits       : 1\n"
            "  Mode            : rw\n  Blocking        : true\n"
            "\nFile stats: \n==========================================\n"
            "  filename             : \n  mode                 : 0\n"
            "  inode                : 0\n  device ID            : 0\n"
            "  owner ID             : 0\n  group ID             : 0\n"
            "  file size            : 0\n"
            "\nSerial Connection State Dump: \n==========================================\n"
            "  isEof_         : true\n  isLocal_       : true\n  minPacketSize_ : 1\n"
            "  timer_         : 20\n  lastError_     : 0\n");
  EXPECT_EQ(output.err, "");
}

}  // namespace
