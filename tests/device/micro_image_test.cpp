// The firmware image loader: format by name, HEX record handling, the size
// rule, the 0x55 fill and the fatal stop on an illegal digit.
#include "device/micro_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "device_test_util.h"

using devtest::Bytes;
using devtest::dataRecord;
using devtest::hexRecord;
using devtest::kEofRecord;
using devtest::TempDir;

namespace {

class MicroImageTest : public ::testing::Test {
 protected:
  // Loads `content` saved as `name` and returns what the loader printed.
  std::string load(const std::string& name, const std::string& content,
                   ResultCode* result = nullptr) {
    const std::string path = dir_.path(name);
    devtest::writeFile(path, content);
    ::testing::internal::CaptureStdout();
    const ResultCode rc = openMicro(path.c_str());
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (result != nullptr) *result = rc;
    EXPECT_TRUE(result != nullptr || rc == kResultOk) << out;
    return out;
  }

  // Image bytes [from, from + count).
  static Bytes image(size_t from, size_t count) {
    return Bytes(gMicroImage + from, gMicroImage + from + count);
  }

  static bool filled(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (gMicroImage[i] != kMicroImageFill) return false;
    }
    return true;
  }

  TempDir dir_;
};

TEST_F(MicroImageTest, NameAloneChoosesTheFormat) {
  // The same text reads as one HEX byte 0x41, or as 26 raw bytes.
  const std::string content = dataRecord(0, {0x41}) + kEofRecord;
  struct Case {
    const char* name;
    bool binary;
  };
  const Case cases[] = {{"fw.BiN", true}, {"FW.BIN", true},  {"fwbin", true},
                        {"fw.bin", true}, {"fw.hex", false}, {"fw.txt", false},
                        {"fw", false},    {"ab", false},     {"bin.hex", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = load(c.name, content);
    EXPECT_NE(
        out.find(std::string("Opening file \"") + dir_.path(c.name) + "\" for MICRO firmware\n"),
        std::string::npos);
    if (c.binary) {
      EXPECT_NE(out.find("MICRO file opened as BINARY\n"), std::string::npos);
      EXPECT_EQ(gMicroFilesize, content.size());
      EXPECT_EQ(gMicroImage[0], ':');
    } else {
      EXPECT_NE(out.find("MICRO file opened as HEX\n"), std::string::npos);
      EXPECT_EQ(gMicroFilesize, 1u);
      EXPECT_EQ(gMicroImage[0], 0x41);
    }
  }
}

TEST_F(MicroImageTest, SizeIsWhereTheLastDataRecordInFileOrderEnds) {
  const Bytes a = devtest::randomBytes(16, 1);
  const Bytes b = devtest::randomBytes(16, 2);
  struct Case {
    const char* what;
    std::string file;
    uint32_t size;
  };
  const Case cases[] = {
      {"ascending", dataRecord(0x0000, a) + dataRecord(0x0010, b) + kEofRecord, 32},
      {"higher first", dataRecord(0x0020, a) + dataRecord(0x0000, b) + kEofRecord, 16},
      {"zero-count record last", dataRecord(0x0000, a) + dataRecord(0x0100, {}) + kEofRecord,
       0x100},
      {"no data records", hexRecord(0x04, 0, {0x00, 0x00}) + "\n" + kEofRecord, 0},
      {"no end-of-file record", dataRecord(0x0000, a), 16},
      {"empty file", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gMicroFilesize = 12345;
    load("fw.hex", c.file);
    EXPECT_EQ(gMicroFilesize, c.size);
  }
}

TEST_F(MicroImageTest, RecordsLandAtTheirAddressesAndGapsHold0x55) {
  std::memset(gMicroImage, 0, sizeof gMicroImage);  // a previous image must not show through
  const Bytes a = devtest::randomBytes(16, 3);
  const Bytes b = devtest::randomBytes(16, 4);
  load("fw.hex", dataRecord(0x0020, a) + dataRecord(0x0000, b) + kEofRecord);
  EXPECT_EQ(image(0x00, 16), b);
  EXPECT_TRUE(filled(0x10, 0x20));
  EXPECT_EQ(image(0x20, 16), a);  // in the image, beyond the size of 16
  EXPECT_TRUE(filled(0x30, kMicroImageBytes));
}

TEST_F(MicroImageTest, LaterOverlappingRecordOverwritesEarlier) {
  const Bytes first = devtest::randomBytes(16, 5);
  const Bytes second = devtest::randomBytes(8, 6);
  load("fw.hex", dataRecord(0x0000, first) + dataRecord(0x0004, second) + kEofRecord);
  Bytes expected = first;
  std::copy(second.begin(), second.end(), expected.begin() + 4);
  EXPECT_EQ(image(0, 16), expected);
  EXPECT_EQ(gMicroFilesize, 12u);
}

TEST_F(MicroImageTest, RecordsAfterEndOfFileAreNotRead) {
  load("fw.hex", dataRecord(0x0000, {1, 2}) + kEofRecord + dataRecord(0x0010, {3, 4}) +
                     ":zz\n");  // not even valid: never read
  EXPECT_EQ(gMicroFilesize, 2u);
  EXPECT_TRUE(filled(2, 0x20));
}

TEST_F(MicroImageTest, ToleratedLineForms) {
  // Blank and short lines, lower-case digits, a wrong checksum, any start
  // code, CR LF line ends and unknown record types all load the same bytes.
  const std::string file = "\n\n" + std::string("x\n") +
                           ";02000000a1b2FF\r\n" +    // any start code, lower case, bad checksum
                           ":020002000000FC\n\n" +    // blank line after it
                           ":0400000300001234B3\n" +  // start segment address: skipped
                           ":04000005000012349F\n" +  // start linear address: skipped
                           kEofRecord;
  load("fw.hex", file);
  EXPECT_EQ(image(0, 4), (Bytes{0xA1, 0xB2, 0x00, 0x00}));
  EXPECT_EQ(gMicroFilesize, 4u);
}

TEST_F(MicroImageTest, ZeroExtendedAddressRecordsChangeNothing) {
  const Bytes a = devtest::randomBytes(16, 7);
  const Bytes b = devtest::randomBytes(16, 8);
  const std::string file = hexRecord(0x04, 0, {0x00, 0x00}) + "\n" + dataRecord(0x0000, a) +
                           hexRecord(0x02, 0, {0x00, 0x00}) + "\n" + dataRecord(0x0008, b) +
                           kEofRecord;
  load("fw.hex", file);
  Bytes expected = a;
  expected.resize(8);
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(image(0, 24), expected);
  EXPECT_EQ(gMicroFilesize, 24u);
}

TEST_F(MicroImageTest, NonZeroExtendedAddressWithoutOverlapKeepsSixteenBitPlacement) {
  const Bytes a = devtest::randomBytes(16, 9);
  const Bytes b = devtest::randomBytes(16, 10);
  const std::string file = dataRecord(0x0000, a) + hexRecord(0x04, 0, {0x00, 0x01}) + "\n" +
                           dataRecord(0x0100, b) + kEofRecord;
  ResultCode rc = -1;
  load("fw.hex", file, &rc);
  EXPECT_EQ(rc, kResultOk);
  EXPECT_EQ(image(0, 16), a);
  EXPECT_EQ(image(0x100, 16), b);
  EXPECT_EQ(gMicroFilesize, 0x110u);
}

TEST_F(MicroImageTest, DataAbove64KiBThatOverwritesTheFirstSegmentIsRefused) {
  const Bytes low = devtest::randomBytes(16, 11);
  const Bytes high = devtest::randomBytes(16, 12);
  struct Case {
    const char* what;
    std::string extended;
  };
  const Case cases[] = {
      {"extended linear 0001", hexRecord(0x04, 0, {0x00, 0x01}) + "\n"},
      {"extended segment 1000", hexRecord(0x02, 0, {0x10, 0x00}) + "\n"},
      {"extended segment 0001 (real address 0x10 + offset)",
       hexRecord(0x02, 0, {0x00, 0x01}) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gMicroFilesize = 777;
    ResultCode rc = 0;
    const std::string out =
        load("fw.hex", dataRecord(0x0000, low) + c.extended + dataRecord(0x0008, high) + kEofRecord,
             &rc);
    EXPECT_EQ(rc, kErrGeneric);
    EXPECT_NE(out.find("***ERROR: HEX data for two different addresses would share offset 0x0008 "
                       "of the MICRO image"),
              std::string::npos)
        << out;
    EXPECT_EQ(gMicroFilesize, 777u);  // a refused load keeps the previous size
  }
}

TEST_F(MicroImageTest, ReturningToTheFirstSegmentAndOverwritingIsRefusedToo) {
  const std::string file = hexRecord(0x04, 0, {0x00, 0x01}) + "\n" + dataRecord(0x0000, {1, 2}) +
                           hexRecord(0x04, 0, {0x00, 0x00}) + "\n" + dataRecord(0x0000, {3, 4}) +
                           kEofRecord;
  ResultCode rc = 0;
  load("fw.hex", file, &rc);
  EXPECT_EQ(rc, kErrGeneric);
}

TEST_F(MicroImageTest, OverlapsAtTheSameRealAddressStillLoad) {
  // A zero base is the default base; the same upper base twice is the same
  // real address. In both, the later record wins as in any overlap.
  const struct {
    const char* what;
    std::string file;
  } cases[] = {
      {"zero linear base", hexRecord(0x04, 0, {0x00, 0x00}) + "\n" + dataRecord(0x0000, {1, 2}) +
                               hexRecord(0x04, 0, {0x00, 0x00}) + "\n" +
                               dataRecord(0x0000, {3, 4}) + kEofRecord},
      {"same upper base", hexRecord(0x04, 0, {0x00, 0x02}) + "\n" + dataRecord(0x0000, {1, 2}) +
                              hexRecord(0x04, 0, {0x00, 0x02}) + "\n" + dataRecord(0x0000, {3, 4}) +
                              kEofRecord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResultCode rc = -1;
    load("fw.hex", c.file, &rc);
    EXPECT_EQ(rc, kResultOk);
    EXPECT_EQ(image(0, 2), (Bytes{3, 4}));
    EXPECT_EQ(microImageDataBytes(), 4u);
  }
}

TEST_F(MicroImageTest, DataBytesCountWhatTheFileSupplied) {
  // A last record of count 0 at 0000 makes the size 0, yet data were loaded.
  load("fw.hex", dataRecord(0x0010, {9, 8, 7}) + dataRecord(0x0000, {}) + kEofRecord);
  EXPECT_EQ(gMicroFilesize, 0u);
  EXPECT_EQ(microImageDataBytes(), 3u);
  load("fw.hex", std::string(kEofRecord));
  EXPECT_EQ(microImageDataBytes(), 0u);
}

TEST_F(MicroImageTest, RecordOf122BytesLoads) {
  const Bytes data = devtest::randomBytes(122, 13);
  load("fw.hex", dataRecord(0x0100, data) + kEofRecord);
  EXPECT_EQ(image(0x100, 122), data);
  EXPECT_EQ(gMicroFilesize, 0x100u + 122u);
}

TEST_F(MicroImageTest, CountOneTooHighTakesTheChecksumAsData) {
  // ":02000000ABCD86" read with a count of 3: the checksum 86 is a third byte.
  load("fw.hex", ":03000000ABCD86\n" + kEofRecord);
  EXPECT_EQ(image(0, 4), (Bytes{0xAB, 0xCD, 0x86, 0x55}));
  EXPECT_EQ(gMicroFilesize, 3u);
}

// fatalError prints on standard output; the death-test child sends it to
// standard error so that the message can be matched.
void loadInChild(const std::string& path) {
  dup2(STDERR_FILENO, STDOUT_FILENO);
  openMicro(path.c_str());
}

TEST_F(MicroImageTest, IllegalDigitStopsTheProgram) {
  struct Case {
    const char* what;
    std::string file;
  };
  const Case cases[] = {
      {"123 data bytes run past one read", dataRecord(0, devtest::randomBytes(123, 14))},
      {"count reaches the line end", ":04000000ABCD86\n"},
      {"count reaches the end of the file", ":04000000ABCD86"},
      {"bad digit in the data", ":02000000ABXD86\n"},
      {"bad digit in the address", ":0200G000ABCD86\n"},
      {"bad digit in the count", ":0Z000000ABCD86\n"},
      {"blank inside the data", ":02000000AB CD86\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.path("fw.hex");
    devtest::writeFile(path, c.file);
    EXPECT_EXIT(loadInChild(path), ::testing::ExitedWithCode(255),
                "\\*\\*\\* FATAL ERROR: Illegal HEX digit found");
  }
}

size_t openDescriptors() {
  size_t count = 0;
  for (int fd = 0; fd < 1024; ++fd) count += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return count;
}

struct IllegalDigit {};

// With a fatal handler that throws (fuzzers), an illegal digit leaves the
// loader without leaking the file, and the previous size stands.
TEST_F(MicroImageTest, IllegalDigitLeavingThroughAHandlerClosesTheFile) {
  load("fw.hex", dataRecord(0, {1, 2, 3}) + kEofRecord);
  const std::string path = dir_.path("bad.hex");
  devtest::writeFile(path, ":02000000ABXD86\n");
  setFatalHandlerForTests([](const char*) { throw IllegalDigit{}; });
  const size_t before = openDescriptors();
  for (int i = 0; i < 3; ++i) {
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(openMicro(path.c_str()), IllegalDigit);
    ::testing::internal::GetCapturedStdout();
  }
  setFatalHandlerForTests(nullptr);
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(gMicroFilesize, 3u);
}

// Loading from an open stream reads like loading the file of that format,
// without the line that names the file being opened.
TEST_F(MicroImageTest, LoadingFromAStreamMatchesLoadingTheFile) {
  struct Case {
    const char* name;
    bool binary;
    std::string content;
  };
  const Case cases[] = {
      {"fw.hex", false, dataRecord(0x10, {0xAB, 0xCD}) + dataRecord(0, {0x01}) + kEofRecord},
      {"fw.bin", true, std::string("\x01\x02\x00\x55\xFF", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fromFile = load(c.name, c.content);
    const Bytes fileImage = image(0, 0x20);
    const uint32_t fileSize = gMicroFilesize;
    std::memset(gMicroImage, 0, sizeof gMicroImage);

    std::string bytes = c.content;
    std::FILE* stream = fmemopen(&bytes[0], bytes.size(), "r");
    ASSERT_NE(stream, nullptr);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(loadMicroImageFrom(stream, c.binary, dir_.path(c.name).c_str(), true), kResultOk);
    const std::string fromStream = ::testing::internal::GetCapturedStdout();
    std::fclose(stream);
    EXPECT_EQ("Opening file \"" + dir_.path(c.name) + "\" for MICRO firmware\n" + fromStream,
              fromFile);
    EXPECT_EQ(image(0, 0x20), fileImage);
    EXPECT_EQ(gMicroFilesize, fileSize);
    EXPECT_TRUE(filled(0x20, kMicroImageBytes));
  }
}

TEST_F(MicroImageTest, BinaryLoadsRawBytesAndIsCutAtTheImageSize) {
  struct Case {
    size_t fileBytes;
    uint32_t size;
  };
  const Case cases[] = {{0, 0},
                        {1, 1},
                        {1000, 1000},
                        {kMicroImageBytes, kMicroImageBytes},
                        {kMicroImageBytes + 100, kMicroImageBytes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileBytes);
    const Bytes data = devtest::randomBytes(c.fileBytes, static_cast<uint32_t>(c.fileBytes));
    const std::string path = dir_.path("fw.bin");
    devtest::writeFile(path, data);
    gMicroFilesize = 1;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(openMicro(path.c_str()), kResultOk);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(gMicroFilesize, c.size);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + c.size, gMicroImage));
    EXPECT_TRUE(filled(c.size, kMicroImageBytes));
  }
}

TEST_F(MicroImageTest, MissingFileIsReportedAndKeepsTheSize) {
  for (const char* name : {"missing.bin", "missing.hex"}) {
    SCOPED_TRACE(name);
    std::memset(gMicroImage, 0, sizeof gMicroImage);
    gMicroFilesize = 4242;
    const std::string path = dir_.path(name);
    ::testing::internal::CaptureStdout();
    const ResultCode rc = openMicro(path.c_str());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, kErrOpen);
    EXPECT_NE(out.find("***ERROR:  Open (errNbr=-31995) --> " + path + "\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("opened as"), std::string::npos);
    EXPECT_EQ(gMicroFilesize, 4242u);
    EXPECT_TRUE(filled(0, kMicroImageBytes));  // refilled before the open
  }
}

TEST_F(MicroImageTest, ObjcopyHexMatchesItsSourceBytes) {
  for (size_t count : {size_t{1}, size_t{1000}, size_t{40000}, size_t{65536}}) {
    SCOPED_TRACE(count);
    const Bytes source = devtest::randomBytes(count, static_cast<uint32_t>(count) + 100);
    const std::string raw = dir_.path("raw.dat");
    const std::string hex = dir_.path("fw.hex");
    devtest::writeFile(raw, source);
    const std::string command = "objcopy -I binary -O ihex " + raw + " " + hex;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(openMicro(hex.c_str()), kResultOk);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(gMicroFilesize, count);
    EXPECT_EQ(image(0, count), source);
    EXPECT_TRUE(filled(count, kMicroImageBytes));
  }
}

TEST(ConvertHexStringToUlong, ReadsExactlyCountDigits) {
  struct Case {
    const char* text;
    uint32_t count;
    uint32_t value;
  };
  const Case cases[] = {{"", 0, 0},           {"7", 1, 7},         {"FF", 2, 255},
                        {"ff", 2, 255},       {"1A2b", 4, 0x1A2B}, {"12345", 2, 0x12},
                        {"FFFFFFFF", 8, ~0u}, {"0x10", 0, 0},      {"9aF", 3, 0x9AF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(convertHexStringToUlong(c.text, c.count), c.value);
  }
}

TEST(ConvertHexStringToUlong, StopsOnAnythingElse) {
  for (const char* text : {"G0", "0x", " 1", "-1", "1"}) {  // "1": the terminator is read too
    SCOPED_TRACE(text);
    EXPECT_EXIT(
        {
          dup2(STDERR_FILENO, STDOUT_FILENO);
          convertHexStringToUlong(text, 2);
        },
        ::testing::ExitedWithCode(255), "Illegal HEX digit found");
  }
}

}  // namespace
