// Ctrl-C or SIGTERM in the middle of a transfer: the tool ends at once
// instead of waiting out its time-outs, leaves no partial DataFlash file that
// could pass for a whole one, and the next run on the same port works.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "board_fixture.h"

namespace e2e {
namespace {

bool exists(const std::string& file) {
  struct stat status;
  return stat(file.c_str(), &status) == 0;
}

TEST_F(BoardTest, InterruptedTransferEndsAtOnceAndTheNextRunWorks) {
  const struct {
    const char* name;
    int signalNumber;
    const char* fault;  // keeps the tool waiting on a silent board when the signal comes
    bool read;          // a DataFlash read, else a firmware update
  } cases[] = {
      {"Ctrl-C during a DataFlash read", SIGINT, "df-read#5:silent", true},
      {"SIGTERM during a firmware update", SIGTERM, "micro-data#5:silent", false},
  };
  const Bytes firmware = patternBytes(3000, 21);
  const std::string fw = writeFile("fw.bin", firmware);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startBoard({c.fault});
    ASSERT_TRUE(sim_->writeDataFlash(0, patternBytes(2000, 22)));
    const std::string out = path("out.bin");
    std::vector<std::string> args = {kBoardctl, "-c", sim_->portName(), "-n"};
    if (c.read) {
      args.insert(args.end(), {"-r", "0", "2000", out});
    } else {
      args.insert(args.end(), {"-uM", fw});
    }
    ChildProcess child = startProcess(args);
    ASSERT_GT(child.pid, 0);
    // The silent request is the 5th of its kind; the tool now waits for an
    // answer that does not come. -uM sends the marker and the start first.
    ASSERT_TRUE(sim_->waitForRequests(c.read ? 5 : 7, 15000));
    kill(child.pid, c.signalNumber);
    // Without the signal the tool would go on for at least a read time-out
    // (3 s) and then end on its own with status 12.
    const ProcessResult r = finishProcess(child, 2000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, -1) << "ended by the signal, not by itself: " << r.out;
    if (c.read) {
      EXPECT_FALSE(exists(out)) << "a partial read file was left";
    }

    // The same port, the same board: the next run works.
    const ProcessResult again =
        c.read ? boardctl({"-n", "-r", "0", "2000", out}) : boardctl({"-n", "-uM", fw});
    EXPECT_EQ(again.exitStatus, 0) << again.out;
    if (c.read) {
      EXPECT_EQ(readFile(out), patternBytes(2000, 22));
    } else {
      Bytes expected = firmware;
      expected.resize(25 * 128, 0x55);  // 24 packets hold 3000 bytes; one more always goes
      EXPECT_EQ(sim_->image(), expected);
    }
    sim_->stop();
  }
}

}  // namespace
}  // namespace e2e
