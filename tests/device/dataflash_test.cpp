// DataFlash transfers against boardsim: blocks, rounding, fill, progress,
// retries with the file rewound, reads that fail midway or come short, files
// that cannot be written, and the single-request operations.
#include "device/dataflash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "linked_fixture.h"
#include "protocol/frames.h"
#include "support/console_account.h"

using devtest::Bytes;

namespace {

// The address lies in bytes 7 to 10, highest first, right after the opcode in byte 6: 00 00 01 84
// is 0x184. The frame must reach at least that far, as nothing here checks its size.
uint32_t frameAddress(const Bytes& f) {
  return static_cast<uint32_t>(f[7]) << 24 | static_cast<uint32_t>(f[8]) << 16 |
         static_cast<uint32_t>(f[9]) << 8 | f[10];
}
// The byte count follows the address, high byte first, so 00 84 is 132.
uint16_t frameCount(const Bytes& f) { return static_cast<uint16_t>(f[11] << 8 | f[12]); }

class DataflashTest : public devtest::LinkedDeviceTest {
 protected:
  std::string file(const std::string& name, const Bytes& data) {
    const std::string path = dir_.path(name);
    writeFile(path, data);
    return path;
  }
};

// Covers both ways a write ends. A given length is rounded up to whole pages of 1056 bytes, 8
// blocks of 132, while length -1 runs until the file has no more to give. Either way the blocks on
// the wire are full ones, with fill after the last file byte.
TEST_F(DataflashTest, WriteGoesInBlocksOfTheRoundedLength) {
  struct Case {
    const char* what;
    uint32_t address;
    size_t fileBytes;
    int32_t length;
    size_t blocks;    // blocks sent
    size_t fromFile;  // file bytes written before the 0xCC fill
  };
  // For 1000 bytes the eighth block holds 1000 - 924 = 76 file bytes and 56 of fill. A 264-byte
  // file fills two blocks exactly, so its end shows only at a third read, which goes out as pure
  // fill. For 2500 of 3000, the 24 blocks of 3168 bytes are cut to 23, because block 23 takes the
  // last 96 file bytes.
  const Case cases[] = {
      {"1000-byte file, whole", 0x1000, 1000, -1, 8, 1000},
      {"264-byte file: ends at the read that found nothing", 7, 264, -1, 3, 264},
      {"length 100 of 5000 rounds to 1056", 0x318000, 5000, 100, 8, 1056},
      {"exactly one page", 0, 1056, -1, 8, 1056},
      {"2500 of 3000: 3168, but the file ends first", 0xC6000, 3000, 2500, 23, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The frame counts below are exact for one write, so each case starts on its own connection.
    connect();
    const Bytes data = devtest::randomBytes(c.fileBytes, static_cast<uint32_t>(c.fileBytes));
    const std::string path = file("image.bin", data);
    ResultCode rc = -1;
    const std::string out = captureStdout(
        [&] { rc = writeFlashFromFile(ConsoleAccount(), c.address, c.length, path.c_str()); });
    EXPECT_EQ(rc, kResultOk) << out;
    const auto frames = requestsWith(OP_DF_WRITE);
    ASSERT_EQ(frames.size(), c.blocks);
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frameAddress(frames[i]), c.address + 132 * i);
      EXPECT_EQ(frameCount(frames[i]), 132);
    }
    const size_t written = c.blocks * 132;
    // Builds what the board must hold: the file's bytes up to its end or the rounded length, then
    // the fill up to the last block's end. For length 100 of 5000 that is 1056 file bytes and no
    // fill.
    Bytes expected(data.begin(), data.begin() + c.fromFile);
    expected.resize(written, kDfBlockFill);
    EXPECT_EQ(board().readDataFlash(c.address, written), expected);
    EXPECT_EQ(board().readDataFlash(c.address + written, 16), Bytes(16, 0xFF));  // nothing beyond
    // What the check before the port computes is what the write covers.
    EXPECT_EQ(dataflashWriteExtent(c.length, static_cast<int64_t>(c.fileBytes)),
              static_cast<int64_t>(written));
  }
}

// The check before the port opens each source once, refuses what the write
// could not carry out whole, and hands the open file to the write.
TEST_F(DataflashTest, SourcesAreCheckedAndKeptOpenBeforeThePort) {
  const std::string image = file("image.bin", devtest::randomBytes(1000, 3));
  const std::string empty = file("empty.bin", Bytes());
  const std::string folder = dir_.path("");
  struct Case {
    uint32_t address;
    int32_t length;
    std::string path;
    ResultCode rc;
    std::string line;
  };
  // A 1000-byte image counts as 1056 bytes here, so it fits at kDataFlashBytes - 1056 and not one
  // byte later, although its own bytes would still fit there. /dev/zero has no size to tell, which
  // rules out length -1, while an explicit 200 needs no size and passes.
  const Case cases[] = {
      {0, -1, image, kResultOk, ""},
      {kDataFlashBytes - 1056, -1, image, kResultOk, ""},
      {kDataFlashBytes - 1056 + 1, -1, image, kErrBadParameter,
       "would reach 0x840001, past the end of DataFlash (8650752 bytes)"},
      {0x1000, 0, image, kErrGeneric, "***ERROR: DataFlash write length 0 for " + image},
      {0x1000, -1, empty, kErrGeneric, "***ERROR: DFlash file " + empty + " is empty"},
      {0x1000, 100, folder, kErrOpen, "Couldn't read DFlash file: " + folder + ": Is a directory"},
      {0x1000, -1, "/dev/zero", kErrRead, "Couldn't tell the size of DFlash file: /dev/zero"},
      {0x1000, 200, "/dev/zero", kResultOk, ""},
      {0x1000, -3, image, kErrBadParameter, "Invalid DataFlash write length -3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.length));
    std::FILE* source = nullptr;
    int64_t extent = -1;
    ResultCode rc = -1;
    const std::string out = captureStdout(
        [&] { rc = openFlashSource(c.address, c.length, c.path.c_str(), &source, &extent); });
    EXPECT_EQ(rc, c.rc) << out;
    // The stream is handed over on success alone, and from then on it is the caller's to close;
    // after a refusal the pointer is still null.
    EXPECT_EQ(source != nullptr, c.rc == kResultOk);
    if (c.rc != kResultOk) {
      EXPECT_TRUE(contains(out, c.line)) << out;
    }
    if (source != nullptr) std::fclose(source);
  }

  // The write sends the file that was opened, even when the name leads to
  // another file by then.
  connect();
  std::FILE* source = nullptr;
  int64_t extent = 0;
  ASSERT_EQ(openFlashSource(0x2000, -1, image.c_str(), &source, &extent), kResultOk);
  EXPECT_EQ(extent, 1056);
  const std::string other = file("other.bin", devtest::randomBytes(500, 4));
  // The rename gives the name to the 500-byte file, while the open stream keeps reading the old
  // one. A write that opened the path again would send the wrong bytes.
  ASSERT_EQ(std::rename(other.c_str(), image.c_str()), 0);
  ResultCode rc = -1;
  captureStdout(
      [&] { rc = writeFlashFromOpenFile(ConsoleAccount(), 0x2000, -1, source, image.c_str()); });
  // The write leaves the stream open, so the one who opened it closes it.
  std::fclose(source);
  EXPECT_EQ(rc, kResultOk);
  // Comparing all 1000 bytes with seed 3 proves the first image was sent, not the 500 bytes of
  // seed 4 that now bear its name.
  EXPECT_EQ(board().readDataFlash(0x2000, 1000), devtest::randomBytes(1000, 3));
}

TEST_F(DataflashTest, WriteProgressFollowsTheGoodBlocks) {
  const std::string path = file("image.bin", devtest::randomBytes(1000, 1));
  const std::string out =
      captureStdout([&] { writeFlashFromFile(ConsoleAccount(), 0, -1, path.c_str()); });
  size_t at = 0;
  // The share is taken of the 1056 bytes sent and rounded down: one block of eight is 12.5, shown
  // as 012, where a share of the file's 1000 bytes would show 013. Each search starts at the
  // previous hit, so the order counts too.
  for (const char* percent : {"012", "025", "037", "050", "062", "075", "087", "100"}) {
    at = out.find(std::string("WRITE DF update: ") + percent + "%\r", at);
    ASSERT_NE(at, std::string::npos) << percent << " in " << out;
  }
}

TEST_F(DataflashTest, FailedBlockGoesAgainWithTheSameBytesAndAddress) {
  struct Case {
    const char* what;
    int block;  // 1-based
    int times;
  };
  // Block 8 is the telling one for the rewind: it reads past the end of the file, and its repeat
  // must still find the same 76 bytes and add the same fill.
  const Case cases[] = {{"middle block once", 3, 1},
                        {"first block three times", 1, 3},
                        {"last, short block twice", 8, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    connect();
    const Bytes data = devtest::randomBytes(1000, 2);
    const std::string path = file("image.bin", data);
    // The number after # counts df-write requests and the one after x how many in a row fail. No
    // earlier block fails here, so the first try of block 3 is also request 3.
    addFault("df-write#" + std::to_string(c.block) + "x" + std::to_string(c.times) + ":refuse");
    ResultCode rc = -1;
    const std::string out =
        captureStdout([&] { rc = writeFlashFromFile(ConsoleAccount(), 0x2000, -1, path.c_str()); });
    EXPECT_EQ(rc, kResultOk) << out;
    for (int t = 1; t <= c.times; ++t) {
      EXPECT_TRUE(contains(
          out, "Retrying #" + std::to_string(c.block) + " (try:" + std::to_string(t) + ")\r\n"))
          << out;
    }
    EXPECT_EQ(countOf(out, "Retrying"), static_cast<size_t>(c.times));
    const auto frames = requestsWith(OP_DF_WRITE);
    ASSERT_EQ(frames.size(), 8u + c.times);
    // Repeats follow their first try directly in the log, so for block 8 refused twice the frames
    // at indexes 7, 8 and 9 must be identical, address and data alike.
    for (int t = 0; t <= c.times; ++t) EXPECT_EQ(frames[c.block - 1 + t], frames[c.block - 1]);
    Bytes expected = data;
    expected.resize(1056, kDfBlockFill);
    EXPECT_EQ(board().readDataFlash(0x2000, 1056), expected);
  }
}

TEST_F(DataflashTest, FourthFailureOfABlockEndsTheWrite) {
  const Bytes data = devtest::randomBytes(1000, 3);
  const std::string path = file("image.bin", data);
  // Refuses requests 4 to 7, which are the first try of block 4 and its three retries; one refusal
  // fewer and the write would go on.
  addFault("df-write#4x4:refuse");
  ResultCode rc = 0;
  const std::string out =
      captureStdout([&] { rc = writeFlashFromFile(ConsoleAccount(), 0, -1, path.c_str()); });
  EXPECT_EQ(rc, kErrHardware);
  for (const char* line :
       {"Retrying #4 (try:1)\r\n", "Retrying #4 (try:2)\r\n", "Retrying #4 (try:3)\r\n",
        "***ERROR occurred while writing to FLASH\n"}) {
    EXPECT_EQ(countOf(out, line), 1u) << line << " in " << out;
  }
  EXPECT_EQ(requestsWith(OP_DF_WRITE).size(), 3u + 4u);  // nothing after block 4
  // The three blocks before the failure, 3 * 132 = 396 bytes, stay on the board: a failed write is
  // not undone.
  EXPECT_EQ(board().readDataFlash(0, 396), Bytes(data.begin(), data.begin() + 396));  // kept
}

TEST_F(DataflashTest, NothingToWriteSendsNothing) {
  const std::string empty = file("empty.bin", {});
  const std::string some = file("some.bin", devtest::randomBytes(10, 4));
  struct Case {
    std::string path;
    int32_t length;
  };
  // An empty file taken whole and a length of 0 end alike, with an error code and no request, so
  // the caller can tell them from a write that was done.
  for (const Case& c : {Case{empty, -1}, Case{some, 0}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(writeFlashFromFile(ConsoleAccount(), 0, c.length, c.path.c_str()), kErrGeneric);
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(DataflashTest, WriteRefusedBeforeAnythingIsSent) {
  const std::string path = file("image.bin", devtest::randomBytes(100, 5));
  const std::string missing = dir_.path("missing.bin");
  const std::string directory = dir_.path("");
  struct Case {
    std::string path;
    int32_t length;
    ResultCode rc;
    std::string line;
  };
  // The missing file with INT32_MIN shows that the length is judged before the file is opened,
  // since the error is about the length. A directory can be opened for reading but not read, so
  // here it fails as kErrRead, whereas openFlashSource reports it as kErrOpen.
  const Case cases[] = {
      {path, -2, kErrBadParameter, "***ERROR: Invalid DataFlash write length -2 for " + path},
      {missing, INT32_MIN, kErrBadParameter, "***ERROR: Invalid DataFlash write length"},
      {missing, 100, kErrOpen,
       "Couldn't read DFlash file: " + missing + "\r\n***ERROR:  Open (errNbr=-31995) --> " +
           missing + "\n"},
      {directory, 1056, kErrRead, "***ERROR: Couldn't read DFlash file: " + directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.length));
    ResultCode rc = 0;
    const std::string out = captureStdout(
        [&] { rc = writeFlashFromFile(ConsoleAccount(), 0, c.length, c.path.c_str()); });
    EXPECT_EQ(rc, c.rc);
    EXPECT_TRUE(contains(out, c.line)) << out;
  }
  // The writes on a stream already open refuse the same lengths, a resumed
  // one too, before anything is read back.
  std::FILE* open = std::fopen(path.c_str(), "rb");
  ASSERT_NE(open, nullptr);
  const std::string refusal = "***ERROR: Invalid DataFlash write length -2 for " + path;
  ResultCode rc = 0;
  std::string out = captureStdout(
      [&] { rc = writeFlashFromOpenFile(ConsoleAccount(), 0, -2, open, path.c_str()); });
  EXPECT_EQ(rc, kErrBadParameter);
  EXPECT_TRUE(contains(out, refusal)) << out;
  out = captureStdout([&] {
    rc = writeFlashResuming(ConsoleAccount(), 0, -2, open, path.c_str(), {1, "earlier"});
  });
  EXPECT_EQ(rc, kErrBadParameter);
  EXPECT_TRUE(contains(out, refusal)) << out;
  std::fclose(open);
  // Waits 50 ms so that a request sent by mistake has time to reach the simulator's log before the
  // log is found empty.
  usleep(50000);
  EXPECT_TRUE(requests().empty());
}

TEST_F(DataflashTest, ReadComesBackAsWritten) {
  struct Case {
    uint32_t address;
    int32_t length;
  };
  // The lengths cover one byte, one exact block, a little over a page (1057) and two whole pages
  // (16896 / 8 = 2112), from addresses both on and off a block boundary.
  const Case cases[] = {{0, 300}, {1, 16896 / 8}, {0x318000 + 5, 1}, {0xC6000, 132}, {77, 1057}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    connect();
    // The file is 200 bytes longer than the length asked for, so the write, which rounds up, puts
    // more on the board than the read may return.
    const Bytes data = devtest::randomBytes(static_cast<size_t>(c.length) + 200, c.address);
    const std::string in = file("in.bin", data);
    const std::string out = dir_.path("out.bin");
    captureStdout([&] {
      ASSERT_EQ(writeFlashFromFile(ConsoleAccount(), c.address, c.length, in.c_str()), kResultOk);
    });
    ResultCode rc = -1;
    captureStdout(
        [&] { rc = readFlashToFile(ConsoleAccount(), c.address, c.length, out.c_str()); });
    EXPECT_EQ(rc, kResultOk);
    // Reads are not rounded as writes are: the file holds exactly `length` bytes, even for a
    // length of 1.
    EXPECT_EQ(readBytes(out), Bytes(data.begin(), data.begin() + c.length));
  }
}

TEST_F(DataflashTest, ReadAsksInBlocksAndStopsProgressBelow100) {
  ASSERT_TRUE(board().writeDataFlash(0x100, devtest::randomBytes(300, 6)));
  const std::string path = dir_.path("out.bin");
  ResultCode rc = -1;
  const std::string out =
      captureStdout([&] { rc = readFlashToFile(ConsoleAccount(), 0x100, 300, path.c_str()); });
  EXPECT_EQ(rc, kResultOk);
  const auto frames = requestsWith(OP_DF_READ);
  ASSERT_EQ(frames.size(), 3u);
  // 300 bytes are asked for as 132, 132 and 36, each address 132 (0x84) past the one before; the
  // last request is for the rest and not for a full block.
  const uint32_t addresses[] = {0x100, 0x184, 0x208};
  const uint16_t counts[] = {132, 132, 36};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frameAddress(frames[i]), addresses[i]);
    EXPECT_EQ(frameCount(frames[i]), counts[i]);
  }
  // Progress is printed before each block from the bytes already read: 0, then 132 of 300 as 44%
  // and 264 of 300 as 88%. No line follows the last block, so 100% does not appear.
  EXPECT_EQ(out, "READ DF update: 0%\rREAD DF update: 44%\rREAD DF update: 88%\r");
  EXPECT_EQ(readBytes(path), devtest::randomBytes(300, 6));
}

TEST_F(DataflashTest, NothingToReadLeavesAnEmptyFile) {
  // Length -1 has no "whole" meaning for a read and is refused like the other values below 1.
  for (int32_t length : {0, -1, -500}) {
    SCOPED_TRACE(length);
    // The file starts with 50 bytes so that the test can tell emptied from untouched: the read
    // empties it even though it then has nothing to fetch.
    const std::string path = file("out.bin", devtest::randomBytes(50, 7));
    EXPECT_EQ(readFlashToFile(ConsoleAccount(), 0, length, path.c_str()), kErrGeneric);
    EXPECT_TRUE(readBytes(path).empty());
  }
  EXPECT_TRUE(requests().empty());
}

// No byte the board did not send reaches the file, whether the reply is
// refused, missing, cut or a good frame with data missing. A block that
// fails four times in a row ends the read, reported once.
TEST_F(DataflashTest, ReadFailingMidwayKeepsTheBlocksBefore) {
  struct Case {
    const char* fault;
    std::string line;
  };
  // Block 3 starts at 2 * 132 = 264, which is 0x108. A full reply to 132 bytes is 140 long, so
  // leaving out 10 data bytes gives the 130 of 140.
  const Case cases[] = {
      {"df-read#3x4:refuse", "***ERROR: Command refused (reason=BUSY) when reading FLASH\n"},
      {"df-read#3x4:silent", "***ERROR: Non-PKT42 response when reading FLASH\n"},
      {"df-read#3x4:short=20", "***ERROR: Received packet with a checksum error (rx=00, calc="},
      {"df-read#3x4:short-data=10",
       "***ERROR: short reply when reading FLASH at 0x00000108: 130 of 140"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    connect({c.fault});
    const Bytes data = devtest::randomBytes(1000, 8);
    ASSERT_TRUE(board().writeDataFlash(0, data));
    const std::string path = dir_.path("out.bin");
    ResultCode rc = 0;
    const std::string out =
        captureStdout([&] { rc = readFlashToFile(ConsoleAccount(), 0, 1000, path.c_str()); });
    EXPECT_EQ(rc, kErrHardware);
    EXPECT_TRUE(contains(out, c.line)) << out;
    // The first 20 characters are enough to recognise this message and leave out the parts that
    // vary. One hit after four failures means that the first three tries print nothing but their
    // retry line.
    EXPECT_EQ(countOf(out, c.line.substr(0, 20)), 1u) << "only the last attempt reports";
    EXPECT_TRUE(
        contains(out, "Retrying #3 (try:1)\r\nRetrying #3 (try:2)\r\nRetrying #3 (try:3)\r\n"))
        << out;
    EXPECT_EQ(countOf(out, "***ERROR occurred in reading of FLASH but continuing operations\n"),
              1u);
    EXPECT_EQ(requestsWith(OP_DF_READ).size(), 6u);  // two good blocks, four tries of the third
    EXPECT_EQ(readBytes(path), Bytes(data.begin(), data.begin() + 264));
  }
}

// A read changes nothing on the board: a block that fails is asked for again
// at the same address, and the file comes out whole.
TEST_F(DataflashTest, ReadBlockThatFailsIsAskedForAgain) {
  // A fault without an x count hits one request. The x3 case uses up all three retries of block 4
  // and still succeeds on the fourth try, the most a block may need.
  for (const char* fault : {"df-read#2:refuse", "df-read#4x3:short-data=10", "df-read#1:silent"}) {
    SCOPED_TRACE(fault);
    connect({fault});
    const Bytes data = devtest::randomBytes(1000, 9);
    ASSERT_TRUE(board().writeDataFlash(0x300, data));
    const std::string path = dir_.path("out.bin");
    ResultCode rc = -1;
    const std::string out =
        captureStdout([&] { rc = readFlashToFile(ConsoleAccount(), 0x300, 1000, path.c_str()); });
    EXPECT_EQ(rc, kResultOk) << out;
    EXPECT_TRUE(contains(out, "Retrying #")) << out;
    // A failure that a retry makes good leaves no error line, so an error in the output means a
    // block was really lost.
    EXPECT_FALSE(contains(out, "***ERROR")) << out;
    EXPECT_EQ(readBytes(path), data);
  }
}

// The three retries in a row are counted per block: two failures of block 2
// and, later, two of block 6 are four in a row over the read, yet each block
// is within its limit, so the read comes out whole.
TEST_F(DataflashTest, ReadRetriesInARowStartAgainWithEachBlock) {
  // df-read requests: #1 block 1, #2-#4 block 2, #5-#7 blocks 3-5, #8-#10
  // block 6, #11-#12 blocks 7-8.
  connect({"df-read#2x2:refuse", "df-read#8x2:short-data=10"});
  const Bytes data = devtest::randomBytes(1000, 12);
  ASSERT_TRUE(board().writeDataFlash(0x500, data));
  const std::string path = dir_.path("out.bin");
  ResultCode rc = -1;
  const std::string out =
      captureStdout([&] { rc = readFlashToFile(ConsoleAccount(), 0x500, 1000, path.c_str()); });
  EXPECT_EQ(rc, kResultOk) << out;
  EXPECT_EQ(readBytes(path), board().readDataFlash(0x500, 1000));
  // The comparison with the known data is the stricter one: it would also catch a board whose
  // contents had changed during the read.
  EXPECT_EQ(readBytes(path), data);
  EXPECT_TRUE(contains(out, "Retrying #2 (try:1)\r\nRetrying #2 (try:2)\r\n")) << out;
  EXPECT_TRUE(contains(out, "Retrying #6 (try:1)\r\nRetrying #6 (try:2)\r\n")) << out;
  EXPECT_EQ(countOf(out, "Retrying"), 4u) << out;
  EXPECT_FALSE(contains(out, "***ERROR")) << out;
  const auto reads = requestsWith(OP_DF_READ);
  // Eight blocks and four repeats make twelve requests.
  ASSERT_EQ(reads.size(), 12u);
  // Indexes start at 0 and fault numbers at 1, so requests #2 and #8 are reads[1] and reads[7].
  for (size_t first : {1u, 7u}) {  // block 2's and block 6's first request
    EXPECT_EQ(reads[first + 1], reads[first]) << "same block again";
    EXPECT_EQ(reads[first + 2], reads[first]) << "same block again";
  }
}

// The read-back of a write reads its range in the read's blocks (the last
// one shorter, a failed block asked for again) and names the first byte the
// board holds otherwise, wherever in the range it lies; nothing after it is
// read.
TEST_F(DataflashTest, VerifyReadsTheRangeBackAndNamesTheFirstByteThatDiffers) {
  struct Case {
    const char* what;
    const char* fault;
    int changedAt;  // offset of the byte changed on the board, -1: none
    ResultCode rc;
    std::string line;
    size_t reads;
  };
  // Offset 132 is 0x384 and is found in the second block, so two reads are enough; offset 999 is
  // 0x300 + 0x3E7 = 0x6E7 and takes all eight. The refused block 2 adds a ninth read, and the
  // block never given ends after two good reads and four tries.
  const Case cases[] = {
      {"all as written, block 2 asked for again", "df-read#2:refuse", -1, kResultOk,
       "DataFlash verified: 1000 bytes at 0x00000300\r\n", 9},
      {"the first byte of the second block", "", 132, kErrHardware,
       "***ERROR: DataFlash verification failed at 0x00000384: wrote ", 2},
      {"the last byte of the last, short block", "", 999, kErrHardware,
       "***ERROR: DataFlash verification failed at 0x000006E7: wrote ", 8},
      {"a block the board never gives", "df-read#3x4:refuse", -1, kErrHardware,
       "***ERROR occurred in reading of FLASH but continuing operations\n", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    connect();
    if (*c.fault != '\0') addFault(c.fault);
    const Bytes data = devtest::randomBytes(1000, 13);
    ASSERT_TRUE(board().writeDataFlash(0x300, data));
    if (c.changedAt >= 0) {
      // The complement differs from the original whatever the random byte was, so the change can't
      // go unnoticed by chance.
      const uint8_t other = static_cast<uint8_t>(~data[static_cast<size_t>(c.changedAt)]);
      ASSERT_TRUE(board().writeDataFlash(0x300 + static_cast<uint32_t>(c.changedAt), {other}));
    }
    ResultCode rc = -1;
    const std::string out = captureStdout([&] { rc = verifyFlash(ConsoleAccount(), 0x300, data); });
    EXPECT_EQ(rc, c.rc) << out;
    EXPECT_EQ(countOf(out, c.line), 1u) << out;
    EXPECT_EQ(contains(out, "DataFlash verified"), c.rc == kResultOk) << out;
    const auto reads = requestsWith(OP_DF_READ);
    ASSERT_EQ(reads.size(), c.reads);
    uint32_t next = 0x300;
    for (size_t i = 0; i < reads.size(); ++i) {
      // Two different blocks never share an address, so a frame equal to the one before it is a
      // retry and the expected address stays where it is.
      const bool again = i > 0 && reads[i] == reads[i - 1];
      if (!again && i > 0) next += 132;
      EXPECT_EQ(frameAddress(reads[i]), next) << i;
      // The last of the eight blocks starts 924 bytes in, and 924 + 132 passes 1000, so its count
      // must be 76.
      EXPECT_EQ(frameCount(reads[i]), next - 0x300 + 132 > 1000 ? 1000 - (next - 0x300) : 132);
    }
  }
}

TEST_F(DataflashTest, FileThatCannotBeWrittenIsAnError) {
  // /dev/full takes buffered bytes and refuses them when they are flushed:
  // at the close for a small read, in the middle for a large one.
  struct Case {
    int32_t length;
    size_t maxRequests;
  };
  // The 300-byte read makes all of its 3 requests before the close fails. The 20000-byte one would
  // need 152, so the limit of 40 shows that it stops soon after the first failed flush instead of
  // reading on for nothing.
  for (const Case& c : {Case{300, 3}, Case{20000, 40}}) {
    SCOPED_TRACE(c.length);
    connect();
    ResultCode rc = 0;
    const std::string out =
        captureStdout([&] { rc = readFlashToFile(ConsoleAccount(), 0, c.length, "/dev/full"); });
    EXPECT_EQ(rc, kErrWrite);
    EXPECT_TRUE(contains(out, "***ERROR: Couldn't write DFlash file: /dev/full\r\n")) << out;
    EXPECT_LE(requestsWith(OP_DF_READ).size(), c.maxRequests);
  }
  // Opening for writing creates a file but not the directories above it, so this fails at the
  // open, with another code and message than a failed write.
  const std::string missingDir = dir_.path("no/such/dir.bin");
  ResultCode rc = 0;
  const std::string out =
      captureStdout([&] { rc = readFlashToFile(ConsoleAccount(), 0, 100, missingDir.c_str()); });
  EXPECT_EQ(rc, kErrOpen);
  EXPECT_TRUE(contains(out, "Couldn't open DFlash file for Writing: " + missingDir + "\r\n"))
      << out;
}

TEST_F(DataflashTest, SingleRequestsAreCutTo135Bytes) {
  const Bytes data = devtest::randomBytes(200, 9);
  // The call succeeds although 65 of the 200 bytes are not sent: a caller with more than 135 bytes
  // has to split them itself.
  EXPECT_EQ(writeFlash(0x40, 200, data.data()), kResultOk);
  const auto writes = requestsWith(OP_DF_WRITE);
  ASSERT_EQ(writes.size(), 1u);
  // 149 is 13 bytes up to and including the count, 135 of data and one closing byte.
  EXPECT_EQ(writes[0].size(), 149u);
  EXPECT_EQ(frameCount(writes[0]), 135);
  // Reads one byte more than was sent; the 136th must still be erased, 0xFF.
  EXPECT_EQ(board().readDataFlash(0x40, 136), [&] {
    Bytes b(data.begin(), data.begin() + 135);
    b.push_back(0xFF);
    return b;
  }());

  // Filled with a marker value so that a byte stored past the count would show.
  Bytes buffer(200, 0xEE);
  EXPECT_EQ(readFlash(0x40, 200, buffer.data()), kResultOk);
  const auto reads = requestsWith(OP_DF_READ);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(frameCount(reads[0]), 135);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 135, data.begin()));
  EXPECT_EQ(buffer[135], 0xEE);  // past the count: untouched
}

TEST_F(DataflashTest, WriteFlashJudgesQuietly) {
  addFault("df-write:refuse");
  const Bytes data(10, 1);
  ResultCode rc = 0;
  // The refusal comes back as the result alone, with nothing printed; the page write below, in
  // contrast, prints its own error line.
  const std::string out = captureStdout([&] { rc = writeFlash(0, 10, data.data()); });
  EXPECT_EQ(rc, kErrHardware);
  EXPECT_EQ(out, "");
}

TEST_F(DataflashTest, PageWriteGoesThroughTheChosenBuffer) {
  struct Case {
    int selector;
    uint16_t count;
    uint8_t writeOpcode;
    uint8_t pageOpcode;
    size_t halves;
  };
  // Selector 1 means buffer 2, and both 0 and 2 end up at buffer 1. Data goes in halves of 132
  // bytes: 300 is cut to 264 and takes two, 264 takes two, and 100 fits in one.
  const Case cases[] = {{1, 300, OP_DF_BUFFER2_WRITE, OP_DF_BUFFER2_TO_PAGE, 2},
                        {0, 264, OP_DF_BUFFER1_WRITE, OP_DF_BUFFER1_TO_PAGE, 2},
                        {2, 100, OP_DF_BUFFER1_WRITE, OP_DF_BUFFER1_TO_PAGE, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    connect();
    const Bytes data = devtest::randomBytes(c.count, c.count);
    EXPECT_EQ(writeFlashPage(5, data.data(), c.count, c.selector), kResultOk);
    const auto sent = requests();
    // One request for each half, then the one that moves the buffer into the page, which has to
    // come last.
    ASSERT_EQ(sent.size(), c.halves + 1);
    EXPECT_EQ(sent[0][6], c.writeOpcode);
    // Bytes 7 and 8 give the offset within the buffer, high byte first: 0 for the first half and
    // 132 for the second.
    EXPECT_EQ((sent[0][7] << 8 | sent[0][8]), 0);
    if (c.halves == 2) {
      EXPECT_EQ(sent[1][6], c.writeOpcode);
      EXPECT_EQ((sent[1][7] << 8 | sent[1][8]), 132);
      EXPECT_EQ(sent[1].size(), 10u + 132u);
    }
    // The closing byte is the low 8 bits of the sum of the bytes from index 2 on; the zero bytes
    // are left out of the sum written here. Page 5 stands in the two bytes before it.
    EXPECT_EQ(sent.back(), (Bytes{0x02, 0x07, 0x03, 0x00, 0x01, 0x04, c.pageOpcode, 0x00, 0x05,
                                  static_cast<uint8_t>(0x03 + 0x01 + 0x04 + c.pageOpcode + 5)}));
    // The buffer goes into page 5 whole: what was not sent reads erased.
    const size_t stored = std::min<size_t>(c.count, 264);
    Bytes page(data.begin(), data.begin() + stored);
    page.resize(DataFlash::kPageSize, 0xFF);
    EXPECT_EQ(board().readDataFlash(5 * DataFlash::kPageSize, DataFlash::kPageSize), page);
  }
}

TEST_F(DataflashTest, PageWriteStopsAtTheFirstRefusal) {
  addFault("buf2-write#1:refuse");
  const Bytes data = devtest::randomBytes(264, 10);
  ResultCode rc = 0;
  const std::string out = captureStdout([&] { rc = writeFlashPage(1, data.data(), 264, 1); });
  EXPECT_EQ(rc, kErrHardware);
  EXPECT_TRUE(
      contains(out,
               "***ERROR: Command refused (reason=BUSY) when Sending data to the first half "
               "of FLASH buffer 2\n\n"))
      << out;
  // One request in all: after a refused first half neither the second half nor the move into the
  // page is sent, so the page keeps what it held.
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(DataflashTest, PageSizeAndStatusByte) {
  EXPECT_EQ(readFlashPageSize(), 1056);
  ResultCode rc = -1;
  const std::string out = captureStdout([&] { rc = readStatusByteOfFlash(); });
  EXPECT_EQ(rc, kResultOk);
  EXPECT_EQ(out, "Status Byte = 0xBC\n");
  // A fault without a # number is not used up by the first request: the same rule makes both calls
  // below fail.
  addFault("binary:refuse");
  captureStdout([&] {
    // The error code takes the place of the page size in the return value, so a caller must check
    // for it before using the number.
    EXPECT_EQ(readFlashPageSize(), kErrHardware);
    EXPECT_EQ(readStatusByteOfFlash(), kErrHardware);
  });
}

}  // namespace
