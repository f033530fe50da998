// -R through a station: a write cut short by the station's server killed, or
// by the board's adapter pulled at the station (its device hangs up), is
// taken up over the same URL once the server or the adapter is back, and the
// board ends up as one uninterrupted run leaves it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "board_fixture.h"
#include "network_fixture.h"
#include "support/capture.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

constexpr size_t kBlocks = 100;
constexpr size_t kDataFlashBytes = 8650752;

class ResumeNetworkTest : public testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.write("img.bin", patternBytes(kBlocks * 132 - 40, 35));
    record_ = dir_.path("record.jsonl");
  }

  ProcessResult write(const std::string& url, bool resume) const {
    std::vector<std::string> args = {
        "/usr/bin/env", "BOARDCTL_RECORD=" + record_, kBoardctl, "-c", url, "-n"};
    if (resume) args.push_back("-R");
    args.insert(args.end(), {"-w", "400", "-1", file_});
    return runProcess(args, "", 90000);
  }

  // What one uninterrupted write leaves on a fresh board.
  Bytes uninterrupted() const {
    BoardSim board{SimOptions()};
    std::string error;
    EXPECT_TRUE(board.start(&error)) << error;
    const ProcessResult r =
        runProcess({kBoardctl, "-c", board.portName(), "-n", "-w", "400", "-1", file_}, "", 60000);
    EXPECT_EQ(r.exitStatus, 0) << r.out;
    Bytes whole = board.readDataFlash(0, kDataFlashBytes);
    board.stop();
    return whole;
  }

  std::string recordText() const {
    std::ifstream in(record_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  TempDir dir_{"boardctl-resume-net"};
  std::string file_;
  std::string record_;
};

// The station's server loses its power at about 90 % and comes back.
TEST_F(ResumeNetworkTest, AWriteCutByTheStationsServerKilledIsTakenUpWhenItIsBack) {
  const Bytes expected = uninterrupted();
  ServedBoard station(Server::kSer2netRaw, dir_.path(""));
  const std::string error = station.start();
  ASSERT_TRUE(error.empty()) << error;
  std::future<ProcessResult> cut =
      std::async(std::launch::async, [&] { return write(station.url(), false); });
  ASSERT_TRUE(station.sim().waitForRequests(1 + kBlocks * 9 / 10, 30000)) << station.serverLog();
  station.killServer();
  const ProcessResult first = cut.get();
  EXPECT_NE(first.exitStatus, 0) << first.out;
  ASSERT_LT(station.sim().record().dfWriteLog.size(), 1 + kBlocks);
  EXPECT_NE(recordText().find("\"acked_blocks\":"), std::string::npos) << recordText();

  ASSERT_EQ(station.restartServer(), "");
  const ProcessResult resumed = write(station.url(), true);
  EXPECT_EQ(resumed.exitStatus, 0) << resumed.out << resumed.err;
  EXPECT_NE(resumed.out.find("Resuming the DataFlash write of " + file_), std::string::npos)
      << resumed.out;
  EXPECT_EQ(station.sim().readDataFlash(0, kDataFlashBytes), expected);
}

// The board's adapter at the station is pulled at about 90 % (its device
// hangs up, the server drops the session) and plugged in again: the station
// names it by the same path, and the URL is the same port.
TEST_F(ResumeNetworkTest, AWriteCutByTheAdapterPulledAtTheStationIsTakenUpWhenItIsBack) {
  const Bytes expected = uninterrupted();
  const std::string flash = dir_.path("dataflash.bin");
  const std::string adapter = dir_.path("adapter");  // the station's name for the board's device
  SimOptions options;
  options.dataflashPath = flash;
  auto board = std::make_unique<BoardSim>(options);
  std::string error;
  ASSERT_TRUE(board->start(&error)) << error;
  ASSERT_TRUE(board->addFault("hangup-after=" + std::to_string(1 + kBlocks * 9 / 10), &error))
      << error;
  ASSERT_EQ(symlink(board->devicePath().c_str(), adapter.c_str()), 0);
  ServedBoard station(Server::kSer2netRaw, dir_.path(""));
  station.setServedDevice(adapter);
  ASSERT_EQ(station.start(), "");

  const ProcessResult first = write(station.url(), false);
  EXPECT_NE(first.exitStatus, 0) << first.out;
  ASSERT_TRUE(board->hasHungUp());
  board->stop();

  // Plugged in again: a new device node, which the station's name leads to.
  board = std::make_unique<BoardSim>(options);
  ASSERT_TRUE(board->start(&error)) << error;
  ASSERT_EQ(unlink(adapter.c_str()), 0);
  ASSERT_EQ(symlink(board->devicePath().c_str(), adapter.c_str()), 0);
  const ProcessResult resumed = write(station.url(), true);
  EXPECT_EQ(resumed.exitStatus, 0) << resumed.out << resumed.err;
  EXPECT_NE(resumed.out.find("Resuming the DataFlash write of " + file_), std::string::npos)
      << resumed.out;
  EXPECT_EQ(board->readDataFlash(0, kDataFlashBytes), expected);
  board->stop();
}

}  // namespace
}  // namespace e2e
