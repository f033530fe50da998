// DataFlash contents kept in a file: erased when new, loaded at start, up to
// date after every write, and the same on the next run.
#include <sys/stat.h>

#include "sim_test_util.h"

namespace {

constexpr size_t kFlashBytes = 8650752;

TEST(SimDataFlash, ContentsSurviveFromOneRunToTheNext) {
  TempDir dir;
  SimOptions options;
  options.dataflashPath = dir.path("flash.bin");
  {
    auto sim = startSim(options);
    ToolPort port(sim->devicePath());
    EXPECT_EQ(port.exchange(dfWriteFrame(0x1000, textBytes("HELLO")), 7), ackReply());
    EXPECT_EQ(port.exchange(requestFrame(OP_DF_BUFFER2_WRITE, {0x00, 0x00, 0xC0, 0xDE}), 7),
              ackReply());
    EXPECT_EQ(port.exchange(requestFrame(OP_DF_BUFFER2_TO_PAGE, {0x00, 0x05}), 7), ackReply());
    sim->stop();
  }
  const std::string file = readText(options.dataflashPath);
  ASSERT_EQ(file.size(), kFlashBytes);
  EXPECT_EQ(file.substr(0x1000, 5), "HELLO");
  EXPECT_EQ(file.substr(5 * 1056, 3), std::string("\xC0\xDE\xFF", 3));
  EXPECT_EQ(file.find_first_not_of('\xFF'), 0x1000u);  // the rest reads as erased flash

  auto again = startSim(options);
  ToolPort port(again->devicePath());
  const Bytes reply = port.exchange(dfReadFrame(0x1000, 5), 13);
  ASSERT_EQ(reply.size(), 13u);
  EXPECT_EQ(std::string(reply.begin() + 7, reply.begin() + 12), "HELLO");
}

TEST(SimDataFlash, EveryAcknowledgedWriteIsAlreadyInTheFile) {
  TempDir dir;
  SimOptions options;
  options.dataflashPath = dir.path("flash.bin");
  auto sim = startSim(options);
  ToolPort port(sim->devicePath());
  ASSERT_EQ(port.exchange(dfWriteFrame(0x400000, textBytes("LIVE")), 7), ackReply());
  // Read through the file system while the simulator still runs, as a crash
  // right now would leave it.
  EXPECT_EQ(readText(options.dataflashPath).substr(0x400000, 4), "LIVE");
}

TEST(SimDataFlash, ShorterFileIsExtendedWithErasedBytes) {
  TempDir dir;
  SimOptions options;
  options.dataflashPath = dir.path("flash.bin");
  {
    std::ofstream out(options.dataflashPath, std::ios::binary);
    out << "0123456789";
  }
  auto sim = startSim(options);
  ToolPort port(sim->devicePath());
  const Bytes reply = port.exchange(dfReadFrame(0, 12), 20);
  ASSERT_EQ(reply.size(), 20u);
  EXPECT_EQ(std::string(reply.begin() + 7, reply.begin() + 19), "0123456789\xFF\xFF");
  struct stat info = {};
  ASSERT_EQ(stat(options.dataflashPath.c_str(), &info), 0);
  EXPECT_EQ(static_cast<size_t>(info.st_size), kFlashBytes);
}

TEST(SimDataFlash, UnusableFileStopsTheStart) {
  TempDir dir;
  SimOptions options;
  options.dataflashPath = dir.path("no-such-folder/flash.bin");
  BoardSim sim(options);
  std::string error;
  EXPECT_FALSE(sim.start(&error));
  EXPECT_NE(error.find("no-such-folder/flash.bin"), std::string::npos) << error;
}

}  // namespace
