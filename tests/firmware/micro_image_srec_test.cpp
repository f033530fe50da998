// The loader on Motorola S-records: the three data record types, placement
// from the lowest data address, the header, count and end records, the
// forms of line HEX also takes, and the refusal of every damaged record by
// its line, in the same words as Intel HEX.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "firmware/micro_image.h"
#include "support/device_test_util.h"
#include "support/firmware_files.h"
#include "support/loader_fixture.h"

using devtest::Bytes;
using devtest::srecData;
using devtest::srecRecord;

namespace {

// Loads in these tests that give no name use fw.srec, so the name's ending alone selects the
// S-record parser.
class MicroImageSrecTest : public devtest::LoaderTest {
 protected:
  MicroImageSrecTest() : LoaderTest("fw.srec", "SREC", "srec") {}
};

// srecRecord yields a bare record, while srecData already brings its line end; wrapping the latter
// as well would add a blank line and shift the line numbers that refusals name.
std::string line(const std::string& record) { return record + "\n"; }

TEST_F(MicroImageSrecTest, DataRecordsLandFromTheLowestAddress) {
  const Bytes a = devtest::randomBytes(16, 1);
  const Bytes b = devtest::randomBytes(16, 2);
  // The header's two bytes stand at address 0. In the S5 case the data begin at 0x10, so a header
  // taken for data would push block a from offset 0 to 0x10 and spoil the count of 2.
  const std::string header = line(srecRecord('0', 0, {'f', 'w'}));
  // The two numbers closing a case are the image offsets of a and b, each its address less the
  // lowest data address. With a at 0x0180 and b at 0x0100 they are 0x80 and 0; in the mixed case
  // 0x20000 - 0x100 gives 0x1FF00. The S6 case shows that a count record covers the data records
  // so far, not the whole file.
  expectTwoBlocks(
      {
          {"S1 in order", header + srecData(0x0000, a) + srecData(0x0010, b) + line("S9030000FC"),
           0, 0x10},
          {"S1 higher first, from address 0x100",
           srecData(0x0180, a) + srecData(0x0100, b) + line("S9030000FC"), 0x80, 0},
          {"S2 across 64 KiB",
           line(srecRecord('2', 0x01FFF8, a)) + line(srecRecord('2', 0x01FF00, b)) +
               line(srecRecord('8', 0, {})),
           0xF8, 0},
          {"S3 at a flash base of 0x08000000",
           line(srecRecord('3', 0x08000000, a)) + line(srecRecord('3', 0x08010000, b)) +
               line(srecRecord('7', 0x08000000, {})),
           0, 0x10000},
          {"S1, S2 and S3 mixed", line(srecRecord('3', 0x00020000, a)) + srecData(0x0100, b),
           0x1FF00, 0},
          {"S5 counting the data records before it",
           header + srecData(0x10, a) + srecData(0x20, b) + line(srecRecord('5', 2, {})) +
               line("S9030000FC"),
           0, 0x10},
          {"S6 counting them",
           srecData(0x10, a) + line(srecRecord('6', 1, {})) + srecData(0x20, b) +
               line(srecRecord('6', 2, {})),
           0, 0x10},
          {"no end record", srecData(0x20, a) + srecData(0x40, b), 0, 0x20},
      },
      a, b);
}

TEST_F(MicroImageSrecTest, ToleratedLineFormsAndOverlaps) {
  // Blank lines, CR LF, trailing blanks, lower-case digits, a record of no
  // data; where two records overlap the later one's bytes stand.
  std::string lower = srecRecord('1', 0x0000, {0xA1, 0xB2, 0xC3});
  // Starts past the 'S', which must stay upper case: a lower-case start code is refused.
  for (size_t i = 1; i < lower.size(); ++i) {
    lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i])));
  }
  // The second record puts 0x44 over the 0xC3 at offset 2, and the empty record at 0x10 does not
  // stretch the image. The size is therefore 3 and offset 3 still holds the 0x55 fill.
  const std::string file = "\n\r\n" + lower + "\r\n" + srecRecord('1', 0x0002, {0x44}) + " \t\n\n" +
                           srecRecord('1', 0x0010, {}) + "\n" + srecRecord('9', 0, {}) + "\r\n\n";
  ResultCode rc = -1;
  const std::string out = load(file, &rc);
  ASSERT_EQ(rc, kResultOk) << out;
  EXPECT_EQ(image(0, 4), (Bytes{0xA1, 0xB2, 0x44, 0x55}));
  EXPECT_EQ(gMicroFilesize, 3u);
  // Counts bytes as the records supply them, 3 + 1, so the overwritten byte counts twice and the
  // total exceeds the size.
  EXPECT_EQ(microImageDataBytes(), 4u);
}

TEST_F(MicroImageSrecTest, DamagedRecordsAreRefusedNamingTheLine) {
  const std::string good = srecData(0x0000, {1, 2, 3, 4});
  const std::string end = line("S9030000FC");
  expectRefusedAtLines({
      {"a damaged data byte", good + "S107000401020305EA\n" + end, 2,
       "record checksum is 0xEA, its bytes need 0xE9"},
      {"a damaged checksum", "S1040000410A\n", 1, "record checksum is 0x0A, its bytes need 0xBA"},
      {"a damaged end record", good + "S9030000FD\n", 2,
       "record checksum is 0xFD, its bytes need 0xFC"},
      {"a damaged header", "S00600004844521A\n" + good, 1,
       "record checksum is 0x1A, its bytes need 0x1B"},
      {"a cut record", good + "S107000401020305\n" + end, 2,
       "14 hex digits where an S1 record of count 7 has 16"},
      {"a count one too low", "S1030000410A\n", 1,
       "10 hex digits where an S1 record of count 3 has 8"},
      {"too few digits for an S3", "S30400000AF1\n", 1,
       "10 hex digits, too few for an S3 record (at least 12)"},
      {"an S alone", good + "S\n", 2, "no record type after the 'S', not an S-record"},
      {"a lower-case s", "s1040000410A\n", 1, "no 'S' start code, not an S-record"},
      {"a HEX record", good + ":0100000041BE\n", 2, "no 'S' start code, not an S-record"},
      {"a blank before the record", " " + good, 1, "no 'S' start code, not an S-record"},
      {"an unknown type", good + "SA030000FC\n", 2,
       "'A' at column 2 is not a record type (S0 to S9)"},
      {"a control byte as type", "S\x01\n", 1,
       "byte 0x01 at column 2 is not a record type (S0 to S9)"},
      {"a bad digit", "S1040000X10A\n", 1, "'X' at column 9 is not a hex digit"},
      {"the reserved S4", line(srecRecord('4', 0, {1})), 1,
       "record type S4 is reserved, no S-record file holds it"},
      {"an S5 counting one too many", good + line(srecRecord('5', 2, {})), 2,
       "S5 record counts 2 data records where the file has 1 before it"},
      {"an S6 counting too few", good + good + line(srecRecord('6', 1, {})), 3,
       "S6 record counts 1 data records where the file has 2 before it"},
      {"an S5 with data", good + line(srecRecord('5', 1, {0})), 2,
       "S5 count record with 1 data bytes (it has none)"},
      {"an end record with data", good + line(srecRecord('9', 0, {7})), 2,
       "S9 end record with 1 data bytes (it has none)"},
      {"a record after the end", good + end + "\n" + good, 4,
       "text after the S9 end record of line 2"},
      {"a second end record", good + line(srecRecord('7', 0, {})) + end, 3,
       "text after the S7 end record of line 2"},
      {"data far above the rest", good + line(srecRecord('3', 0x40000, {1})), 2,
       "data at 0x40000 end 262145 bytes above the flash base 0x0, past the 245632 bytes of the "
       "MICRO image"},
      {"data far below the rest", srecData(0x3BF80, {1}) + srecData(0, {2}), 1,
       "data at 0x3BF80 end 245633 bytes above the flash base 0x0, past the 245632 bytes of the "
       "MICRO image"},
      {"a line of 1025 characters", good + "S" + std::string(1024, '0') + "\n", 2,
       "longer than 1024 characters, not an S-record"},
  });
}

TEST_F(MicroImageSrecTest, ImageEndsWhereTheTransferStops) {
  const Bytes last = devtest::randomBytes(16, 7);
  // Tries the last end that fits, 245632 bytes, and the first that does not.
  for (const uint32_t end : {kMicroImageLimit, kMicroImageLimit + 1}) {
    SCOPED_TRACE(end);
    // The single byte at 0x08000000 fixes the lowest address; without it the last block would
    // itself become the base and land at offset 0.
    const std::string file = line(srecRecord('3', 0x08000000, {0xAA})) +
                             line(srecRecord('3', 0x08000000 + end - 16, last));
    ResultCode rc = -1;
    // A marker size: a load that succeeds must replace it, a refused one must leave it.
    gMicroFilesize = 7;
    const std::string out = load(file, &rc);
    if (end == kMicroImageLimit) {
      ASSERT_EQ(rc, kResultOk) << out;
      EXPECT_EQ(gMicroFilesize, kMicroImageLimit);
      EXPECT_EQ(image(kMicroImageLimit - 16, 16), last);
    } else {
      EXPECT_EQ(rc, kErrGeneric);
      EXPECT_EQ(gMicroFilesize, 7u);
      EXPECT_NE(out.find(" line 2: data at 0x803BF71 end 245633 bytes above the flash base "
                         "0x8000000, past the 245632 bytes of the MICRO image; file refused\n"),
                std::string::npos)
          << out;
    }
  }
}

TEST_F(MicroImageSrecTest, EndlessSourcesAreRefused) {
  const std::string zero = dir_.path("zero.s19");
  // The link gives the device a name ending in .s19, since the format is chosen by name. /dev/zero
  // has no line end, so just the limit on line length can stop the read.
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  ::testing::internal::CaptureStdout();
  // With false the loader leaves out its "opened as" line, so the error is the whole output.
  EXPECT_EQ(loadMicroImage(zero.c_str(), false), kErrGeneric);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "***ERROR: MICRO file " + zero +
                " line 1: longer than 1024 characters, not an S-record; file refused\n");
}

TEST_F(MicroImageSrecTest, ObjcopyRecordsOfEveryWidthLoadAsTheirSource) {
  // objcopy writes S1, S2 or S3 by the highest address, an S0 header, an S5
  // count and the matching end record.
  struct Case {
    uint32_t address;
    size_t count;
  };
  // The ranges end at 0x3E7, 0xAC3F, 0x100BA7 and 0x0800FFFF, which need 16, 16, 24 and 32 address
  // bits, so the three data record types all occur. The third range also crosses a 64 KiB
  // boundary.
  const Case cases[] = {{0, 1000}, {0x1000, 40000}, {0x0FFFF0, 3000}, {0x08000000, 65536}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Seeding from the address gives each case its own bytes, so an image left from the previous
    // case would not match.
    const Bytes source = devtest::randomBytes(c.count, c.address + 1);
    const std::string raw = dir_.path("raw.dat");
    const std::string srec = dir_.path("fw.mot");
    writeFile(raw, source);
    const std::string command = "objcopy -I binary -O srec --change-addresses " +
                                std::to_string(c.address) + " " + raw + " " + srec;
    // A nonzero status, as when objcopy is not installed, fails the test here instead of letting a
    // stale fw.mot from the previous case be loaded.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ::testing::internal::CaptureStdout();
    const ResultCode rc = openMicro(srec.c_str());
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, kResultOk) << out;
    // The size is the byte count without the start address, because the image begins at the lowest
    // data address.
    EXPECT_EQ(gMicroFilesize, c.count);
    EXPECT_EQ(image(0, c.count), source);
  }
}

}  // namespace
