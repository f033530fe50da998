// Handles and descriptors: ownership of the file descriptor, the POSIX
// transfers (with signal restarts), flush, and the two line operations.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>

#include "io/ioDescriptor.h"
#include "io/ioHandleLinux.h"
#include "support/pty_pair.h"

namespace {

// A bare descriptor that can be handed handles and counts its close() calls,
// so that setHandle is seen to go through the virtual close.
class TestDescriptor : public IoDescriptor {
 public:
  using IoDescriptor::setHandle;
  void close() override {
    ++closeCalls;
    IoDescriptor::close();
  }
  int closeCalls = 0;
};

bool isOpenFd(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Bytes cross the pair as they are: no echo, no line editing, no translation.
void makeRaw(const PtyPair& pty) {
  struct termios raw = pty.settings();
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &raw), 0);
}

// A pipe whose ends the test closes only if the code under test did not.
struct Pipe {
  Pipe() {
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
  }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0 && isOpenFd(fd)) ::close(fd);
  }
  int fds[2] = {-1, -1};
};

TEST(IoHandleTest, ValidityFollowsTheDescriptorNumber) {
  struct Case {
    int fd;
    bool valid;
  } const cases[] = {{-1, false}, {0, true}, {7, true}, {-2, true}, {-100, true}};
  for (const Case& c : cases) {
    const IoHandleLinux* handle = IoHandleLinux::create(c.fd);
    EXPECT_EQ(handle->isValid(), c.valid) << c.fd;
    EXPECT_EQ(handle->Id(), c.fd);
    const_cast<IoHandleLinux*>(handle)->destroy();
    EXPECT_FALSE(handle->isValid()) << "destroy() leaves a valid handle for " << c.fd;
    delete handle;
  }
}

TEST(IoDescriptorTest, EmptyDescriptorAnswersWithTheSharedEmptyHandle) {
  TestDescriptor first;
  TestDescriptor second;
  EXPECT_FALSE(first.isValid());
  EXPECT_FALSE(first.isOpen());
  EXPECT_FALSE(first.handle().isValid());
  EXPECT_EQ(&first.handle(), &second.handle());
  first.IoDescriptor::close();  // nothing held: nothing happens
  EXPECT_FALSE(first.isValid());
}

TEST(IoDescriptorTest, InvalidHandleIsHeldAndReleasedWithoutAnOsClose) {
  TestDescriptor descriptor;
  const IoHandleLinux* handle = IoHandleLinux::create(-1);
  descriptor.setHandle(handle);
  EXPECT_EQ(&descriptor.handle(), handle);
  EXPECT_FALSE(descriptor.isValid());
  descriptor.close();  // deletes the handle (the leak checker would see it otherwise)
  EXPECT_NE(&descriptor.handle(), handle);
}

TEST(IoDescriptorTest, SetHandleClosesThePreviousDescriptorThroughTheOverride) {
  Pipe first;
  Pipe second;
  TestDescriptor descriptor;
  descriptor.setHandle(IoHandleLinux::create(first.fds[0]));
  EXPECT_TRUE(descriptor.isValid());
  EXPECT_TRUE(isOpenFd(first.fds[0]));
  const int closesBefore = descriptor.closeCalls;
  descriptor.setHandle(IoHandleLinux::create(second.fds[0]));
  EXPECT_EQ(descriptor.closeCalls, closesBefore + 1);
  EXPECT_FALSE(isOpenFd(first.fds[0])) << "the previous file descriptor was left open";
  EXPECT_TRUE(isOpenFd(second.fds[0]));
  EXPECT_TRUE(descriptor.isValid());
}

TEST(IoDescriptorTest, CloseTwiceAndDestructionCloseOnce) {
  Pipe pipeFds;
  {
    TestDescriptor descriptor;
    descriptor.setHandle(IoHandleLinux::create(pipeFds.fds[0]));
    descriptor.close();
    EXPECT_FALSE(isOpenFd(pipeFds.fds[0]));
    EXPECT_FALSE(descriptor.isValid());
    // A new descriptor may now get the same number; a second close must not
    // touch it.
    const int reused = dup(pipeFds.fds[1]);
    descriptor.close();
    EXPECT_TRUE(isOpenFd(reused));
    ::close(reused);
  }
  {
    TestDescriptor descriptor;
    descriptor.setHandle(IoHandleLinux::create(pipeFds.fds[1]));
  }
  EXPECT_FALSE(isOpenFd(pipeFds.fds[1])) << "destruction left the descriptor open";
}

TEST(IoDescriptorTest, TransfersPollAndFlushOnAPseudoTerminal) {
  PtyPair pty;
  ASSERT_NO_FATAL_FAILURE(makeRaw(pty));

  TestDescriptor descriptor;
  descriptor.setHandle(IoHandleLinux::create(dup(pty.slave())));
  EXPECT_EQ(descriptor.poll(0), 0) << "nothing sent yet";

  pty.send({'a', 'b', 'c'});
  EXPECT_GT(descriptor.poll(1000), 0);
  char buffer[8] = {};
  EXPECT_EQ(descriptor.read(buffer, sizeof buffer, 0), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");

  EXPECT_EQ(descriptor.write("xyz", 3), 3);
  EXPECT_EQ(pty.receive(3, 1000), (std::vector<uint8_t>{'x', 'y', 'z'}));

  // flush drops what arrived but was not read. (A pseudo-terminal hands
  // written bytes straight to the other side, so the output half of the
  // flush has nothing to drop here.)
  pty.send({'l', 'o', 's', 't'});
  ASSERT_GT(descriptor.poll(1000), 0);
  EXPECT_EQ(descriptor.flush(), 0);
  EXPECT_EQ(descriptor.poll(0), 0) << "unread input survived the flush";
  pty.send({'n'});
  EXPECT_EQ(descriptor.read(buffer, sizeof buffer, 0), 1);
  EXPECT_EQ(buffer[0], 'n');

  // A hang-up counts as ready.
  pty.closeMaster();
  EXPECT_GT(descriptor.poll(1000), 0);
}

// Signals with SA_RESTART off, so a blocked read or write really returns
// EINTR to the descriptor, which must restart it.
class InterruptTest : public ::testing::Test {
 protected:
  static void onSignal(int) { ++signals; }
  void SetUp() override {
    signals = 0;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous_), 0);
  }
  void TearDown() override { sigaction(SIGUSR1, &previous_, nullptr); }

  static std::atomic<int> signals;
  struct sigaction previous_ = {};
};
std::atomic<int> InterruptTest::signals{0};

TEST_F(InterruptTest, ReadInterruptedBySignalIsRestarted) {
  PtyPair pty;
  ASSERT_NO_FATAL_FAILURE(makeRaw(pty));
  TestDescriptor descriptor;
  descriptor.setHandle(IoHandleLinux::create(dup(pty.slave())));

  const pthread_t reader = pthread_self();
  std::thread peer([&] {
    // Interrupt the blocked read twice, then answer.
    for (int i = 0; i < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      pthread_kill(reader, SIGUSR1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pty.send({'o', 'k'});
  });
  char buffer[4] = {};
  const ssize_t got = descriptor.read(buffer, 2, -1);
  peer.join();
  EXPECT_EQ(got, 2);
  EXPECT_EQ(std::string(buffer, 2), "ok");
  EXPECT_EQ(signals.load(), 2);
}

TEST_F(InterruptTest, WriteInterruptedBySignalIsRestarted) {
  PtyPair pty;
  ASSERT_NO_FATAL_FAILURE(makeRaw(pty));
  // Fill the line until the other side takes no more, through a descriptor
  // of our own that does not block.
  const int filler = open(("/dev/" + pty.portName()).c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  size_t queued = 0;
  const std::vector<char> chunk(512, 'f');
  for (;;) {
    const ssize_t n = ::write(filler, chunk.data(), chunk.size());
    if (n <= 0) break;
    queued += static_cast<size_t>(n);
  }
  ::close(filler);
  ASSERT_GT(queued, 0u);

  TestDescriptor descriptor;
  descriptor.setHandle(IoHandleLinux::create(dup(pty.slave())));
  const pthread_t writer = pthread_self();
  std::vector<uint8_t> drained;
  std::thread peer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    pthread_kill(writer, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    drained = pty.receive(queued + 1, 500);
  });
  const ssize_t put = descriptor.write("!", 1);
  peer.join();
  EXPECT_EQ(put, 1);
  EXPECT_EQ(signals.load(), 1);
  ASSERT_EQ(drained.size(), queued + 1);
  EXPECT_EQ(drained.back(), '!');
}

struct ReadLineCase {
  const char* name;
  std::string input;  // what the peer sends, then it hangs up
  int maxLen;
  std::vector<int> results;        // successive readLine results
  std::vector<std::string> lines;  // text before the terminator, per result >= 0
};

void PrintTo(const ReadLineCase& c, std::ostream* os) { *os << c.name; }

class ReadLineTest : public ::testing::TestWithParam<ReadLineCase> {};

TEST_P(ReadLineTest, SplitsCutsAndStopsAtEnd) {
  const ReadLineCase& c = GetParam();
  Pipe pipeFds;
  ASSERT_EQ(::write(pipeFds.fds[1], c.input.data(), c.input.size()),
            static_cast<ssize_t>(c.input.size()));
  ::close(pipeFds.fds[1]);
  TestDescriptor descriptor;
  descriptor.setHandle(IoHandleLinux::create(pipeFds.fds[0]));
  std::vector<char> buffer(static_cast<size_t>(c.maxLen) + 1 + 8, '?');
  for (size_t i = 0; i < c.results.size(); ++i) {
    const int result = descriptor.readLine(buffer.data(), c.maxLen);
    ASSERT_EQ(result, c.results[i]) << "call " << i;
    if (result >= 0) {
      EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(result)), c.lines[i]);
      EXPECT_EQ(buffer[static_cast<size_t>(result)], '\0');
      EXPECT_EQ(buffer[static_cast<size_t>(c.maxLen) + 1], '?') << "wrote past maxLen + 1";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReadLineTest,
    ::testing::Values(
        ReadLineCase{"CrLfGivesLineThenEmptyLine", "abc\r\n", 16, {3, 0, -1}, {"abc", ""}},
        ReadLineCase{"LongLineIsCut", "0123456789\nz\n", 4, {4, 1}, {"0123", "z"}},
        ReadLineCase{"LineOfExactlyMaxLen", "abcd\n", 4, {4}, {"abcd"}},
        ReadLineCase{"HalfLineAtEndOfFile", "par", 16, {-1}, {}},
        ReadLineCase{"CarriageReturnAlone", "x\ry\r", 16, {1, 1, -1}, {"x", "y"}},
        ReadLineCase{"ZeroMaxLenKeepsOnlyTheTerminator", "abc\n", 0, {0}, {""}}),
    [](const ::testing::TestParamInfo<ReadLineCase>& param) { return param.param.name; });

TEST(IoDescriptorTest, WriteStrSendsTheTextWithoutTerminator) {
  const char* const texts[] = {"", "hello", "line\r\n"};
  for (const char* text : texts) {
    Pipe pipeFds;
    TestDescriptor descriptor;
    descriptor.setHandle(IoHandleLinux::create(pipeFds.fds[1]));
    EXPECT_EQ(descriptor.writeStr(text), static_cast<int>(std::strlen(text)));
    descriptor.close();
    char buffer[32] = {};
    const ssize_t got = ::read(pipeFds.fds[0], buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), text);
  }
  Pipe pipeFds;
  ::close(pipeFds.fds[0]);  // writing into a pipe nobody reads fails
  signal(SIGPIPE, SIG_IGN);
  TestDescriptor broken;
  broken.setHandle(IoHandleLinux::create(pipeFds.fds[1]));
  EXPECT_EQ(broken.writeStr("x"), -1);
}

TEST(IoDescriptorDeathTest, PreconditionsStopTheProcessNamingTheExpression) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestDescriptor empty;
  char buffer[4];
  EXPECT_DEATH(empty.poll(0), "isValid\\(\\)");
  EXPECT_DEATH(empty.read(buffer, 1, 0), "isValid\\(\\)");
  EXPECT_DEATH(empty.write(buffer, 1), "isValid\\(\\)");
  EXPECT_DEATH(empty.flush(), "isValid\\(\\)");
  Pipe pipeFds;
  TestDescriptor open;
  open.setHandle(IoHandleLinux::create(pipeFds.fds[0]));
  EXPECT_DEATH(open.readLine(nullptr, 4), "buffer != 0");
  EXPECT_DEATH(open.writeStr(nullptr), "str != 0");
}

}  // namespace
