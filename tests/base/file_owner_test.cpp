// The owner of a C stream: it closes what it holds exactly once, on every
// way out, and hands back the close's result where buffered data may still
// be lost.
#include "base/file_owner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace {

// A pipe whose write end is opened as a stream: the read end tells whether
// the stream is still open (no end of file while any writer is left) and
// what reached it.
class PipeStream {
 public:
  PipeStream() {
    int fds[2];
    if (pipe(fds) != 0) return;
    readFd_ = fds[0];
    fcntl(readFd_, F_SETFL, O_NONBLOCK);
    stream_ = fdopen(fds[1], "w");
  }
  ~PipeStream() {
    if (readFd_ >= 0) ::close(readFd_);
  }
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;

  // The stream on the write end; the test gives it to an owner.
  std::FILE* stream() const { return stream_; }

  // Everything that has reached the pipe so far.
  std::string received() {
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = read(readFd_, buffer, sizeof buffer)) > 0) text.append(buffer, got);
    writerClosed_ = got == 0;
    return text;
  }

  // True when the write end has been closed (read sees the end of file).
  bool writerClosed() {
    received();
    return writerClosed_;
  }

 private:
  int readFd_ = -1;
  std::FILE* stream_ = nullptr;
  bool writerClosed_ = false;
};

TEST(FileOwner, ClosesWhatItHoldsWhenItGoesOutOfScope) {
  PipeStream pipe;
  ASSERT_NE(pipe.stream(), nullptr);
  {
    const FileOwner owner(pipe.stream());
    EXPECT_TRUE(owner);
    EXPECT_EQ(owner.get(), pipe.stream());
    std::fputs("buffered", owner.get());
    EXPECT_FALSE(pipe.writerClosed());
  }
  // The close flushed what was buffered, then closed the write end.
  EXPECT_EQ(pipe.received(), "buffered");
  EXPECT_TRUE(pipe.writerClosed());
}

TEST(FileOwner, CloseFlushesAndReturnsZeroThenHoldsNothing) {
  PipeStream pipe;
  ASSERT_NE(pipe.stream(), nullptr);
  FileOwner owner(pipe.stream());
  std::fputs("all of it", owner.get());
  EXPECT_EQ(owner.close(), 0);
  EXPECT_EQ(pipe.received(), "all of it");
  EXPECT_TRUE(pipe.writerClosed());
  EXPECT_FALSE(owner);
  EXPECT_EQ(owner.get(), nullptr);
  EXPECT_EQ(owner.close(), 0);  // nothing held: nothing closed twice
}

// /dev/full takes the open and refuses every write with ENOSPC: the bytes
// held in the stream's buffer are lost only at the close, and only close()
// can tell.
TEST(FileOwner, CloseReportsBufferedDataThatDidNotReachTheFile) {
  FileOwner owner(std::fopen("/dev/full", "w"));
  if (!owner) GTEST_SKIP() << "no /dev/full on this machine";
  ASSERT_GE(std::fputs("lost at the close", owner.get()), 0);
  errno = 0;
  EXPECT_EQ(owner.close(), EOF);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(owner);
}

TEST(FileOwner, ReleaseGivesTheStreamUpOpen) {
  PipeStream pipe;
  ASSERT_NE(pipe.stream(), nullptr);
  std::FILE* released = nullptr;
  {
    FileOwner owner(pipe.stream());
    released = owner.release();
    EXPECT_FALSE(owner);
  }
  ASSERT_EQ(released, pipe.stream());
  EXPECT_FALSE(pipe.writerClosed());
  std::fputs("still mine", released);
  EXPECT_EQ(std::fclose(released), 0);
  EXPECT_EQ(pipe.received(), "still mine");
}

TEST(FileOwner, ResetAndMoveAssignmentCloseTheStreamTheyReplace) {
  PipeStream first;
  PipeStream second;
  PipeStream third;
  ASSERT_NE(first.stream(), nullptr);
  ASSERT_NE(second.stream(), nullptr);
  ASSERT_NE(third.stream(), nullptr);

  FileOwner owner(first.stream());
  owner.reset(second.stream());
  EXPECT_TRUE(first.writerClosed());
  EXPECT_FALSE(second.writerClosed());
  EXPECT_EQ(owner.get(), second.stream());

  owner = FileOwner(third.stream());
  EXPECT_TRUE(second.writerClosed());
  EXPECT_FALSE(third.writerClosed());

  FileOwner moved(std::move(owner));
  EXPECT_FALSE(owner);  // a moved-from owner holds nothing and closes nothing
  EXPECT_EQ(moved.get(), third.stream());
  owner.reset();
  EXPECT_FALSE(third.writerClosed());
  moved.reset();
  EXPECT_TRUE(third.writerClosed());
}

}  // namespace
