// The firmware image loader: format by name, HEX records in any order and
// under extended addresses, the size rule, the 0x55 fill, and the refusal of
// every file that cannot be read whole and correctly.
#include "firmware/micro_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "support/device_test_util.h"
#include "support/firmware_files.h"
#include "support/loader_fixture.h"

using devtest::Bytes;
using devtest::dataRecord;
using devtest::hexRecord;
using devtest::kEofRecord;

namespace {

// Loads that give no name use fw.hex and so go to the HEX parser; tests of other formats pass a
// name of their own.
class MicroImageTest : public devtest::LoaderTest {
 protected:
  MicroImageTest() : LoaderTest("fw.hex", "HEX", "hex") {}
};

TEST_F(MicroImageTest, NameChoosesTheFormatAndHexTextInARawFileIsRefused) {
  // The same HEX text reads as one byte 0x41 under a HEX name; under a raw
  // name it would be flashed as its ASCII characters, so it is refused.
  const std::string content = dataRecord(0, {0x41}) + kEofRecord;
  struct Case {
    const char* name;
    bool binary;
  };
  // The ending "bin" counts in either case and without a dot, so "fwbin" is raw, while "bin.hex"
  // is HEX because just the end is looked at. "fw" and "ab" are shorter than the ending itself and
  // must still be handled.
  const Case cases[] = {{"fw.BiN", true}, {"FW.BIN", true},  {"fwbin", true},
                        {"fw.bin", true}, {"fw.hex", false}, {"fw.txt", false},
                        {"fw", false},    {"ab", false},     {"bin.hex", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker that no case can produce: a refusal must leave it, a load must replace it with 1.
    gMicroFilesize = 999;
    ResultCode rc = -1;
    const std::string out = load(content, &rc, c.name);
    // The opening lines are expected in both outcomes, since the name settles the format before
    // the content is judged.
    const std::string opening =
        "Opening file \"" + dir_.path(c.name) + "\" for MICRO firmware\nMICRO file opened as ";
    if (c.binary) {
      EXPECT_EQ(rc, kErrGeneric);
      EXPECT_EQ(out, opening + "BINARY\n***ERROR: MICRO file " + dir_.path(c.name) +
                         ": Intel HEX text, not a raw image (a name ending in \"bin\" is read as "
                         "raw); give it a name ending in \".hex\" to load it as HEX; file "
                         "refused\n");
      EXPECT_EQ(gMicroFilesize, 999u);
    } else {
      EXPECT_EQ(rc, kResultOk);
      EXPECT_EQ(out, opening + "HEX\n");
      EXPECT_EQ(gMicroFilesize, 1u);
      EXPECT_EQ(gMicroImage[0], 0x41);
    }
  }
}

TEST_F(MicroImageTest, NameEndingsChooseEveryFormat) {
  const std::string hex = dataRecord(0, {0x41}) + kEofRecord;
  const std::string srec = devtest::srecData(0, {0x41});
  devtest::ElfImage elf;
  // The one data byte has address 0x100 but is expected at image offset 0, as an ELF image too is
  // placed relative to its lowest address.
  elf.segments.push_back({PT_LOAD, 0x100, 0x100, {0x41}, 0, true});
  const Bytes elfBytes = elf.write();
  // Building the string from iterators keeps the NUL bytes of the ELF file, at which a C string
  // would end.
  const std::string elfFile(elfBytes.begin(), elfBytes.end());
  struct Case {
    const char* name;
    std::string content;
    const char* opened;
    const char* word;
  };
  // The last ending decides: fw.elf.hex and fw.s19.txt are HEX, fw.srec.bin is raw. Unlike "bin",
  // "elf" needs its dot, so "fwelf" falls through to HEX. The raw content "A" is the byte 0x41,
  // which lets all formats share the checks below.
  const Case cases[] = {
      {"fw.elf", elfFile, "ELF", "elf"}, {"FW.Elf", elfFile, "ELF", "elf"},
      {"fw.srec", srec, "SREC", "srec"}, {"fw.S19", srec, "SREC", "srec"},
      {"fw.s28", srec, "SREC", "srec"},  {"fw.S37", srec, "SREC", "srec"},
      {"fw.mot", srec, "SREC", "srec"},  {"fw.hex", hex, "HEX", "hex"},
      {"fw.elf.hex", hex, "HEX", "hex"}, {"fwelf", hex, "HEX", "hex"},
      {"fw.s19.txt", hex, "HEX", "hex"}, {"fw.srec.bin", "A", "BINARY", "raw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResultCode rc = -1;
    const std::string out = load(c.content, &rc, c.name);
    EXPECT_EQ(rc, kResultOk) << out;
    // Compares the whole output, so a stray warning on a good file would fail too.
    EXPECT_EQ(out, "Opening file \"" + dir_.path(c.name) +
                       "\" for MICRO firmware\nMICRO file opened as " + c.opened + "\n");
    EXPECT_EQ(gMicroImage[0], 0x41);
    EXPECT_EQ(gMicroFilesize, 1u);
    EXPECT_STREQ(microImageFormat(), c.word);
  }
}

// Content that is plainly another format than the name says is refused with
// what it looks like and the name that would load it; the file's own parser
// judges the rest.
TEST_F(MicroImageTest, ContentOfAnotherFormatIsRefused) {
  const std::string hex = dataRecord(0, {0x41}) + kEofRecord;
  // The blank line in front checks that the test for S-record text looks past empty lines.
  const std::string srec = "\r\n" + devtest::srecData(0, {0x41});
  devtest::ElfImage elf;
  elf.segments.push_back({PT_LOAD, 0x100, 0x100, {0x41}, 0, true});
  const Bytes elfBytes = elf.write();
  const std::string elfFile(elfBytes.begin(), elfBytes.end());
  const std::string asRaw = "(a name ending in \"bin\" is read as raw)";
  // HEX is the fallback for names without a known ending, so this message speaks of a missing
  // ending where the others name the one found.
  const std::string asHex = "(a name with no other format's ending is read as Intel HEX)";
  const std::string asSrec =
      "(a name ending in \".srec\", \".s19\", \".s28\", \".s37\" or \".mot\" is read as "
      "S-records)";
  const std::string asElf = "(a name ending in \".elf\" is read as ELF)";
  const std::string toSrec = "; give it a name ending in \".srec\" to load it as SREC";
  const std::string toElf = "; give it a name ending in \".elf\" to load it as ELF";
  const std::string toHex = "; give it a name ending in \".hex\" to load it as HEX";
  struct Case {
    const char* name;
    std::string content;
    const char* opened;
    std::string why;
  };
  const Case cases[] = {
      {"fw.bin", srec, "BINARY", "S-record text, not a raw image " + asRaw + toSrec},
      {"fw.bin", elfFile, "BINARY", "an ELF file, not a raw image " + asRaw + toElf},
      {"fw.hex", srec, "HEX", "S-record text, not Intel HEX " + asHex + toSrec},
      {"fw", elfFile, "HEX", "an ELF file, not Intel HEX " + asHex + toElf},
      {"fw.srec", hex, "SREC", "Intel HEX text, not S-records " + asSrec + toHex},
      {"fw.s19", elfFile, "SREC", "an ELF file, not S-records " + asSrec + toElf},
      {"fw.elf", hex, "ELF", "Intel HEX text, not an ELF file " + asElf + toHex},
      {"fw.elf", srec, "ELF", "S-record text, not an ELF file " + asElf + toSrec},
      {"fw.elf",
       "\x7F"
       "elf",
       "ELF", "no ELF magic (7F 'E' 'L' 'F') at its start, not an ELF file"},
      {"fw.elf", std::string(100, '\0'), "ELF",
       "no ELF magic (7F 'E' 'L' 'F') at its start, not an ELF file"},
      {"fw.srec",
       "\x7F"
       "ELF\n",
       "SREC", " line 1: no 'S' start code, not an S-record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.why);
    gMicroFilesize = 999;
    ResultCode rc = -1;
    const std::string out = load(c.content, &rc, c.name);
    EXPECT_EQ(rc, kErrGeneric);
    // A reason that starts with a blank is a parser's and carries its own line number, printed
    // straight after the file name; the others follow a colon.
    const std::string why = c.why[0] == ' ' ? c.why : ": " + c.why;
    EXPECT_EQ(out, "Opening file \"" + dir_.path(c.name) +
                       "\" for MICRO firmware\nMICRO file opened as " + c.opened +
                       "\n***ERROR: MICRO file " + dir_.path(c.name) + why + "; file refused\n");
    EXPECT_EQ(gMicroFilesize, 999u);
  }
}

TEST_F(MicroImageTest, HexTextIsToldFromRawBytes) {
  struct Case {
    const char* what;
    std::string content;
    bool refused;
  };
  // Address 0x10 and data AB CD put letters among the digits, so lowering the case really changes
  // the text; the ':' and the line end stay as they are.
  std::string lower = dataRecord(0x10, {0xAB, 0xCD});
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  // Text is refused under a raw name once its first non-blank line is a whole record with a
  // correct checksum. A wrong checksum or two records run together on one line leave it raw, and
  // those bytes load unchanged. The five-byte case gives its length because it contains a NUL.
  const Case cases[] = {
      {"CR LF line ends", ":0100000041BE\r\n:00000001FF\r\n", true},
      {"lower-case digits", lower, true},
      {"leading blank lines", "\n\r\n" + dataRecord(0, {1, 2, 3}), true},
      {"one record, no line end", hexRecord(0x04, 0, {0x08, 0x00}), true},
      // A raw image may begin with ':' (0x3A) without being text.
      {"colon then binary", std::string(":\x01\x02\x00\xFF", 5), false},
      {"record with a bad checksum", ":0100000041BF\n", false},
      {"record text without line structure", ":0100000041BE:00000001FF", false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResultCode rc = -1;
    const std::string out = load(c.content, &rc, "fw.bin");
    EXPECT_EQ(rc, c.refused ? kErrGeneric : kResultOk) << out;
    if (!c.refused) {
      // Content taken as raw loads whole, with line ends and the ':' as image bytes; the empty
      // file gives size 0.
      EXPECT_EQ(gMicroFilesize, c.content.size());
      EXPECT_EQ(std::memcmp(c.content.data(), gMicroImage, c.content.size()), 0);
    }
  }
}

TEST_F(MicroImageTest, SizeIsTheEndOfTheHighestDataByte) {
  const Bytes a = devtest::randomBytes(16, 1);
  const Bytes b = devtest::randomBytes(16, 2);
  struct Case {
    const char* what;
    std::string file;
    uint32_t size;
  };
  // The size is the largest record end, whatever the order of the records: 0x20 + 16 = 48 with the
  // higher one first, 0x100 + 16 = 0x110 with the highest in the middle. HEX data at 0x10 with no
  // base record keep that offset, so the size is 32 although only 16 bytes were supplied;
  // S-records would move them down to 0.
  const Case cases[] = {
      {"ascending", dataRecord(0x0000, a) + dataRecord(0x0010, b) + kEofRecord, 32},
      {"higher first", dataRecord(0x0020, a) + dataRecord(0x0000, b) + kEofRecord, 48},
      {"highest in the middle",
       dataRecord(0x0000, a) + dataRecord(0x0100, b) + dataRecord(0x0010, a) + kEofRecord, 0x110},
      {"zero-count record after the data carries nothing",
       dataRecord(0x0000, a) + dataRecord(0x0100, {}) + kEofRecord, 16},
      {"zero-count record below the data carries nothing",
       dataRecord(0x0010, a) + dataRecord(0x0000, {}) + kEofRecord, 32},
      {"no data records", hexRecord(0x04, 0, {0x00, 0x00}) + "\n" + kEofRecord, 0},
      {"no end-of-file record", dataRecord(0x0000, a), 16},
      {"empty file", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No case has this size, so a load that failed to set it, even to 0 for an empty file, would
    // show.
    gMicroFilesize = 12345;
    load(c.file);
    EXPECT_EQ(gMicroFilesize, c.size);
  }
}

TEST_F(MicroImageTest, RecordsLandAtTheirAddressesAndGapsHold0x55) {
  std::memset(gMicroImage, 0, sizeof gMicroImage);  // a previous image must not show through
  const Bytes a = devtest::randomBytes(16, 3);
  const Bytes b = devtest::randomBytes(16, 4);
  load(dataRecord(0x0020, a) + dataRecord(0x0000, b) + kEofRecord);
  EXPECT_EQ(image(0x00, 16), b);
  // The end of the range is exclusive: these are the 16 bytes between the two blocks.
  EXPECT_TRUE(filled(0x10, 0x20));
  EXPECT_EQ(image(0x20, 16), a);
  EXPECT_EQ(gMicroFilesize, 0x30u);
  // The fill reaches the end of the buffer, not just the gaps inside the image.
  EXPECT_TRUE(filled(0x30, kMicroImageBytes));
}

TEST_F(MicroImageTest, LaterOverlappingRecordOverwritesEarlier) {
  const Bytes first = devtest::randomBytes(16, 5);
  const Bytes second = devtest::randomBytes(8, 6);
  load(dataRecord(0x0000, first) + dataRecord(0x0004, second) + kEofRecord);
  // The second record replaces offsets 4 to 11. Bytes 12 to 15 of the first stay, and the size
  // remains 16 because the later record ends at 12.
  Bytes expected = first;
  std::copy(second.begin(), second.end(), expected.begin() + 4);
  EXPECT_EQ(image(0, 16), expected);
  EXPECT_EQ(gMicroFilesize, 16u);
}

TEST_F(MicroImageTest, ToleratedLineForms) {
  // Blank lines, lower-case digits, CR LF line ends, trailing blanks, start
  // address records and a missing end record load the same bytes as the
  // plain form.
  std::string lower = hexRecord(0x00, 0x0000, {0xA1, 0xB2});
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  // The two zero data bytes must count as data, which makes the size 4, while offset 4 keeps its
  // fill. The start address records also hold four bytes at address 0; taken for data they would
  // overwrite A1 B2.
  const std::string file = "\n\n" + lower + "\r\n" + hexRecord(0x00, 0x0002, {0x00, 0x00}) +
                           " \t\n\n" + hexRecord(0x03, 0, {0x00, 0x00, 0x12, 0x34}) + "\r\n" +
                           hexRecord(0x05, 0, {0x00, 0x00, 0x12, 0x34}) + "\n\r\n";
  const std::string out = load(file);
  // The exact output shows that the tolerated forms are accepted without a warning.
  EXPECT_EQ(out, "Opening file \"" + dir_.path("fw.hex") +
                     "\" for MICRO firmware\nMICRO file opened as HEX\n");
  EXPECT_EQ(image(0, 5), (Bytes{0xA1, 0xB2, 0x00, 0x00, 0x55}));
  EXPECT_EQ(gMicroFilesize, 4u);
}

TEST_F(MicroImageTest, ExtendedAddressesPlaceDataFromTheLowestBase) {
  const Bytes a = devtest::randomBytes(16, 9);
  const Bytes b = devtest::randomBytes(16, 10);
  // A type 04 record holds the upper 16 bits of the address, high byte first: 0x0800 stands for
  // 0x08000000.
  auto linear = [](uint16_t upper) {
    return hexRecord(0x04, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)}) +
           "\n";
  };
  // A type 02 record holds a base in units of 16 bytes, high byte first: 0x1000 stands for
  // 0x10000.
  auto segment = [](uint16_t paragraph) {
    return hexRecord(0x02, 0,
                     {static_cast<uint8_t>(paragraph >> 8), static_cast<uint8_t>(paragraph)}) +
           "\n";
  };
  // Offsets count from the lowest base that has data under it, not from the lowest data address:
  // base 0x08000000 with data at 0x0008 gives offset 0x8. A base without data has no effect: in
  // the segment reset case, a at 0x20000 lands at 0 and b at 0x30000 at 0x10000, although base 0
  // was in force between them. A block starting at 0xFFF8 runs on to 0x10007 without wrapping to
  // 0.
  expectTwoBlocks(
      {
          {"zero bases change nothing",
           linear(0) + dataRecord(0x0000, a) + segment(0) + dataRecord(0x0100, b), 0, 0x100},
          {"one base for the whole file keeps 16-bit placement",
           linear(0x0800) + dataRecord(0x0000, a) + dataRecord(0x0100, b), 0, 0x100},
          {"data before any base record stand at base 0",
           dataRecord(0x0000, a) + linear(0x0001) + dataRecord(0x0100, b), 0, 0x10100},
          {"above 64 KiB under a flash base",
           linear(0x0800) + dataRecord(0x0008, a) + linear(0x0801) + dataRecord(0x0008, b), 0x8,
           0x10008},
          {"higher base first",
           linear(0x0801) + dataRecord(0x0008, a) + linear(0x0800) + dataRecord(0x0008, b), 0x10008,
           0x8},
          {"segment base counts 16-byte paragraphs",
           dataRecord(0x0000, a) + segment(0x1000) + dataRecord(0x0008, b), 0, 0x10008},
          {"segment base 0001", dataRecord(0x0000, a) + segment(0x0001) + dataRecord(0x0010, b), 0,
           0x20},
          {"segment reset before a linear base",
           segment(0x2000) + dataRecord(0x0000, a) + segment(0) + linear(0x0003) +
               dataRecord(0x0000, b),
           0, 0x10000},
          {"a record across a 64 KiB boundary stays contiguous",
           linear(0x0800) + dataRecord(0xFFF8, a) + dataRecord(0x0000, b), 0xFFF8, 0},
      },
      a, b, kEofRecord);
}

TEST_F(MicroImageTest, OverlapsAtTheSameRealAddressLoadTheLaterRecord) {
  // Both records of a case reach the same absolute address, in the last one by different routes:
  // segment 0x1000 times 16 and linear 0x0001 shifted by 16 bits are both 0x10000. Were placement
  // to depend on the base record and not on the sum, the pairs would not overlap.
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
      {"segment and linear spellings of one address",
       hexRecord(0x02, 0, {0x10, 0x00}) + "\n" + dataRecord(0x0000, {1, 2}) +
           hexRecord(0x02, 0, {0x00, 0x00}) + "\n" + hexRecord(0x04, 0, {0x00, 0x01}) + "\n" +
           dataRecord(0x0000, {3, 4}) + kEofRecord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResultCode rc = -1;
    load(c.file, &rc);
    EXPECT_EQ(rc, kResultOk);
    EXPECT_EQ(image(0, 3), (Bytes{3, 4, 0x55}));
    EXPECT_EQ(gMicroFilesize, 2u);
    // Both two-byte records count although they cover the same two offsets, so this is twice the
    // size.
    EXPECT_EQ(microImageDataBytes(), 4u);
  }
}

TEST_F(MicroImageTest, DataBytesCountWhatTheFileSupplied) {
  // The size is 0x10 + 3 = 0x13, but the 16 fill bytes below the data are not counted as supplied.
  load(dataRecord(0x0010, {9, 8, 7}) + dataRecord(0x0000, {}) + kEofRecord);
  EXPECT_EQ(gMicroFilesize, 0x13u);
  EXPECT_EQ(microImageDataBytes(), 3u);
  // A file without data must reset both numbers left by the load before it.
  load(std::string(kEofRecord));
  EXPECT_EQ(microImageDataBytes(), 0u);
  EXPECT_EQ(gMicroFilesize, 0u);
}

TEST_F(MicroImageTest, RecordsOfUpTo255DataBytesLoad) {
  // 255 is the most that the one-byte count can state. A record line has 11 + 2 * count
  // characters, so 122 and 123 give 255 and 257, on either side of a 256-character line.
  for (size_t count : {size_t{122}, size_t{123}, size_t{200}, size_t{255}}) {
    SCOPED_TRACE(count);
    const Bytes data = devtest::randomBytes(count, static_cast<uint32_t>(count));
    // The short record behind the long one checks that reading resumes at the start of the next
    // line, not in the rest of the long one.
    const Bytes next = devtest::randomBytes(4, 99);
    load(dataRecord(0x0100, data) + dataRecord(static_cast<uint16_t>(0x100 + count), next) +
         kEofRecord);
    EXPECT_EQ(image(0x100, count), data);
    EXPECT_EQ(image(0x100 + count, 4), next);
    EXPECT_EQ(gMicroFilesize, 0x100u + count + 4);
  }
}

TEST_F(MicroImageTest, ImageEndsWhereTheTransferStops) {
  // The transfer sends kMicroImageLimit bytes from the flash base; data
  // reaching one byte further could not be sent whole.
  const Bytes last = devtest::randomBytes(16, 21);
  const uint32_t lastAt = kMicroImageLimit - 16;  // 0x3BF70
  auto fileEndingAt = [&](uint32_t at) {
    return hexRecord(0x04, 0, {0x08, 0x00}) + "\n" + dataRecord(0x0000, {0xAA}) +
           hexRecord(0x04, 0, {0x08, static_cast<uint8_t>(at >> 16)}) + "\n" +
           dataRecord(static_cast<uint16_t>(at), last) + kEofRecord;
  };
  ResultCode rc = -1;
  std::string out = load(fileEndingAt(lastAt), &rc);
  ASSERT_EQ(rc, kResultOk) << out;
  EXPECT_EQ(gMicroFilesize, kMicroImageLimit);
  EXPECT_EQ(image(lastAt, 16), last);

  // Replaces the size set by the good load, so that an unchanged value can be told from a repeated
  // one.
  gMicroFilesize = 7;
  // One byte higher, the block ends at 0x3BF71 + 16 = 245633, one past the limit.
  out = load(fileEndingAt(lastAt + 1), &rc);
  EXPECT_EQ(rc, kErrGeneric);
  EXPECT_EQ(gMicroFilesize, 7u);
  EXPECT_NE(out.find("***ERROR: MICRO file " + dir_.path("fw.hex") +
                     " line 4: data at 0x803BF71 end 245633 bytes above the flash base "
                     "0x8000000, past the 245632 bytes of the MICRO image; file refused\n"),
            std::string::npos)
      << out;
}

// A file that cannot be read whole and correctly is refused with one line
// naming the file and the line, the previous size standing.
TEST_F(MicroImageTest, DamagedOrUnreadableHexIsRefusedNamingTheLine) {
  const std::string good = dataRecord(0x0000, {1, 2, 3, 4});
  const std::string eof = kEofRecord;
  expectRefusedAtLines({
      {"a damaged data byte", good + ":0400040001020305EE\n" + eof, 2,
       "record checksum is 0xEE, its bytes need 0xED"},
      {"a damaged checksum", ":0100000041BF\n", 1, "record checksum is 0xBF, its bytes need 0xBE"},
      {"a damaged end record", good + ":00000001FE\n", 2,
       "record checksum is 0xFE, its bytes need 0xFF"},
      {"a damaged start address record", good + ":0400000300001234B4\n", 2,
       "record checksum is 0xB4, its bytes need 0xB3"},
      {"another start code", ";0100000041BE\n", 1, "no ':' start code, not a HEX record"},
      {"a text line", good + "x\n" + eof, 2, "no ':' start code, not a HEX record"},
      {"a blank before the record", " :0100000041BE\n", 1, "no ':' start code, not a HEX record"},
      {"a NUL line", std::string(40, '\0') + "\n", 1, "no ':' start code, not a HEX record"},
      {"a bad digit in the data", ":02000000ABXD86\n", 1, "'X' at column 12 is not a hex digit"},
      {"a bad digit in the address", ":0200G000ABCD86\n", 1, "'G' at column 6 is not a hex digit"},
      {"a bad digit in the count", good + ":0Z000000ABCD86\n", 2,
       "'Z' at column 3 is not a hex digit"},
      {"a blank inside the data", ":02000000AB CD86\n", 1, "' ' at column 12 is not a hex digit"},
      {"a control byte",
       ":02000000AB\x01"
       "CD86\n",
       1, "byte 0x01 at column 12 is not a hex digit"},
      {"a count one too high", ":03000000ABCD86\n", 1,
       "14 hex digits where a record of 3 data bytes has 16"},
      {"a count one too low", ":01000000ABCD86\n", 1,
       "14 hex digits where a record of 1 data bytes has 12"},
      {"digits after the checksum", ":02000000ABCD8600\n", 1,
       "16 hex digits where a record of 2 data bytes has 14"},
      {"too few digits", ":00000001F\n", 1, "9 hex digits, too few for a record (at least 10)"},
      {"an unknown record type", good + hexRecord(0x06, 0, {1}) + "\n" + eof, 2,
       "record type 06 is not one of 00 to 05"},
      {"an extended address of three bytes", hexRecord(0x04, 0, {0, 0, 1}) + "\n" + good, 1,
       "extended address record of 3 data bytes (2 expected)"},
      {"a record after the end record", good + eof + "\n" + dataRecord(0x10, {5}), 4,
       "text after the end-of-file record of line 2"},
      {"data under a segment and a linear base",
       hexRecord(0x02, 0, {0x10, 0x00}) + "\n" + hexRecord(0x04, 0, {0x00, 0x01}) + "\n" + good, 3,
       "data under both a segment (02) and a linear (04) base address, their place is "
       "ambiguous"},
      {"data far above the rest", good + hexRecord(0x04, 0, {0x00, 0x04}) + "\n" + good + eof, 3,
       "data at 0x40000 end 262148 bytes above the flash base 0x0, past the 245632 bytes of the "
       "MICRO image"},
      {"segment data far above the rest", good + hexRecord(0x02, 0, {0xF0, 0x00}) + "\n" + good, 3,
       "data at 0xF0000 end 983044 bytes above the flash base 0x0, past the 245632 bytes of "
       "the MICRO image"},
      {"a line of 1025 characters", good + ":" + std::string(1024, '0') + "\n", 2,
       "longer than 1024 characters, not a HEX record"},
  });
}

// Probes descriptors 0 to 1023 with fcntl, which fails on a closed one. The result serves to
// compare two moments; descriptors from 1024 up are not seen.
size_t openDescriptors() {
  size_t count = 0;
  for (int fd = 0; fd < 1024; ++fd) count += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return count;
}

TEST_F(MicroImageTest, RefusedFilesAreClosed) {
  const std::string hex = dir_.path("bad.hex");
  const std::string bin = dir_.path("big.bin");
  writeFile(hex, ":02000000ABXD86\n");
  // One byte over the limit, so this file is refused for its size while the HEX file is refused in
  // parsing: two different ways out of the loader that must both close the file.
  writeFile(bin, Bytes(kMicroImageLimit + 1, 0));
  // Taken after the files are written, so that just the loads lie between the two counts.
  const size_t before = openDescriptors();
  // Several rounds make a descriptor left open by a refusal add up.
  for (int i = 0; i < 3; ++i) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(openMicro(hex.c_str()), kErrGeneric);
    EXPECT_EQ(openMicro(bin.c_str()), kErrGeneric);
    ::testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(openDescriptors(), before);
}

// Sources that never end are refused within bounds: at most one byte more
// than the largest image for a raw file, a bounded line and a bounded text
// for HEX. A loader that read them to their end would never return.
TEST_F(MicroImageTest, EndlessSourcesAreRefused) {
  struct Case {
    const char* name;  // the format comes from the name
    const char* target;
    const char* why;
  };
  // The raw sources are stopped by the size limit, the HEX one by the length of its first line, as
  // /dev/zero contains no line end.
  const Case cases[] = {
      {"zero.bin", "/dev/zero", "more than the 245632 bytes the board's loader takes"},
      {"random.bin", "/dev/urandom", "more than the 245632 bytes the board's loader takes"},
      {"zero.hex", "/dev/zero", "line 1: longer than 1024 characters, not a HEX record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = dir_.path(c.name);
    ASSERT_EQ(symlink(c.target, link.c_str()), 0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(loadMicroImage(link.c_str(), false), kErrGeneric);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(std::string(c.why) + "; file refused\n"), std::string::npos) << out;
  }
  // /dev/urandom read as HEX is refused at its first line, whatever it holds.
  const std::string random = dir_.path("random.hex");
  ASSERT_EQ(symlink("/dev/urandom", random.c_str()), 0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(loadMicroImage(random.c_str(), false), kErrGeneric);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // rfind with position 0 tests for a prefix. The reason after the line number depends on the
  // random bytes, so it is left open.
  EXPECT_EQ(out.rfind("***ERROR: MICRO file " + random + " line 1: ", 0), 0u) << out;
}

std::string repeat(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// A FIFO whose writer never stops: endless well-formed records, endless
// blank lines, endless bytes.
TEST_F(MicroImageTest, EndlessFifoIsRefused) {
  struct Case {
    const char* name;
    std::string chunk;
    const char* why;
  };
  // The endless records write the same byte at address 0 again and again, and blank lines write
  // nothing, so neither the image size nor the line length ever reaches its limit; the cap on the
  // total text is what ends these two.
  const Case cases[] = {
      {"records.hex", repeat(":0100000041BE\n", 300),
       ": more than 16777216 bytes of HEX text, more than any image needs; file refused\n"},
      {"blank.hex", std::string(4096, '\n'),
       ": more than 16777216 bytes of HEX text, more than any image needs; file refused\n"},
      {"bytes.bin", std::string(4096, '\x5A'),
       ": more than the 245632 bytes the board's loader takes; file refused\n"},
  };
  // By default SIGPIPE would kill the whole test process when the loader closes its end. Ignored,
  // it turns into a failing write that ends the writer's loop.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);  // the writer learns of the close by EPIPE
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fifo = dir_.path(c.name);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until a reader opens it, and the other way round, so the
    // writer needs a thread of its own. It captures fifo and the case by reference, which holds
    // because it is joined before the iteration ends. Leaving the scope before that join would
    // terminate the program, so put no ASSERT in between.
    std::thread writer([&] {
      const int fd = open(fifo.c_str(), O_WRONLY);
      if (fd < 0) return;
      while (write(fd, c.chunk.data(), c.chunk.size()) > 0) {
      }
      close(fd);
    });
    ::testing::internal::CaptureStdout();
    const ResultCode rc = loadMicroImage(fifo.c_str(), false);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Returns once the loader has closed the FIFO. If it were left open, the writer would block on
    // the full pipe and the test would hang here.
    writer.join();
    EXPECT_EQ(rc, kErrGeneric);
    EXPECT_EQ(out, "***ERROR: MICRO file " + fifo + c.why);
  }
  // Puts the former handler back for the tests that run later in this process.
  std::signal(SIGPIPE, previous);
}

TEST_F(MicroImageTest, UnreadableSourceIsRefused) {
  // A directory can be opened for reading on Linux but not read, so the failure comes after a
  // successful open and is reported as a read error. The two names take it through the raw and the
  // HEX reader.
  for (const char* name : {"dir.bin", "dir.hex"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_.path(name);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    gMicroFilesize = 55;
    ::testing::internal::CaptureStdout();
    const ResultCode rc = loadMicroImage(path.c_str(), false);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, kErrGeneric);
    EXPECT_EQ(out,
              "***ERROR: MICRO file " + path + ": read failed (Is a directory); file refused\n");
    EXPECT_EQ(gMicroFilesize, 55u);
  }
}

// Loading from an open stream reads like loading the file of that format,
// without the line that names the file being opened.
TEST_F(MicroImageTest, LoadingFromAStreamMatchesLoadingTheFile) {
  struct Case {
    const char* name;
    FirmwareFormat format;
    std::string content;
  };
  // The HEX case has its higher record first and a gap between the two. The raw case gives its
  // length because of the NUL inside, and it includes 0x55, which must count as data although it
  // equals the fill.
  const Case cases[] = {
      {"fw.hex", FirmwareFormat::kHex,
       dataRecord(0x10, {0xAB, 0xCD}) + dataRecord(0, {0x01}) + kEofRecord},
      {"fw.bin", FirmwareFormat::kRaw, std::string("\x01\x02\x00\x55\xFF", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fromFile = load(c.content, nullptr, c.name);
    const Bytes fileImage = image(0, 0x20);
    const uint32_t fileSize = gMicroFilesize;
    // Clears what the file load left behind, so the comparison below cannot pass on old contents.
    std::memset(gMicroImage, 0, sizeof gMicroImage);

    // A copy, because fmemopen takes a writable buffer and the case is const. The stream reads
    // from this string directly, so the string must outlive it.
    std::string bytes = c.content;
    std::FILE* stream = fmemopen(&bytes[0], bytes.size(), "r");
    ASSERT_NE(stream, nullptr);
    ::testing::internal::CaptureStdout();
    // Here the format is an argument, and the path serves to name the file in messages; nothing is
    // opened under it.
    EXPECT_EQ(loadMicroImageFrom(stream, c.format, dir_.path(c.name).c_str(), true), kResultOk);
    const std::string fromStream = ::testing::internal::GetCapturedStdout();
    // The stream stays the caller's: the loader must not close it, or this would be a second
    // close.
    std::fclose(stream);
    // Adding the line about opening the file must make the two outputs equal, the "opened as" line
    // included.
    EXPECT_EQ("Opening file \"" + dir_.path(c.name) + "\" for MICRO firmware\n" + fromStream,
              fromFile);
    EXPECT_EQ(image(0, 0x20), fileImage);
    EXPECT_EQ(gMicroFilesize, fileSize);
    // Both images end below 0x20 (0x12 and 5 bytes), so everything from there on must be fill.
    EXPECT_TRUE(filled(0x20, kMicroImageBytes));
  }
}

TEST_F(MicroImageTest, BinaryLoadsRawBytesUpToWhatTheTransferSends) {
  struct Case {
    size_t fileBytes;
    bool loads;
  };
  // The bound is what the transfer sends, not what the buffer holds: a file of exactly
  // kMicroImageBytes would fit the buffer and is still refused. An empty file loads with size 0.
  const Case cases[] = {{0, true},
                        {1, true},
                        {1000, true},
                        {kMicroImageLimit, true},
                        {kMicroImageLimit + 1, false},
                        {kMicroImageBytes, false},
                        {kMicroImageBytes + 100, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileBytes);
    Bytes data = devtest::randomBytes(c.fileBytes, static_cast<uint32_t>(c.fileBytes));
    if (!data.empty()) data[0] = 0;  // never mistaken for HEX text
    const std::string path = dir_.path("fw.bin");
    writeFile(path, data);
    gMicroFilesize = 1;
    ::testing::internal::CaptureStdout();
    const ResultCode rc = openMicro(path.c_str());
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (c.loads) {
      EXPECT_EQ(rc, kResultOk) << out;
      EXPECT_EQ(gMicroFilesize, c.fileBytes);
      EXPECT_EQ(microImageDataBytes(), c.fileBytes);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), gMicroImage));
      // From the end of the data on, the buffer must be fill, which for the empty file means all
      // of it.
      EXPECT_TRUE(filled(c.fileBytes, kMicroImageBytes));
    } else {
      EXPECT_EQ(rc, kErrGeneric);
      EXPECT_EQ(gMicroFilesize, 1u);
      EXPECT_NE(out.find("MICRO file opened as BINARY\n***ERROR: MICRO file " + path +
                         ": more than the 245632 bytes the board's loader takes; file refused\n"),
                std::string::npos)
          << out;
    }
  }
}

TEST_F(MicroImageTest, MissingFileIsReportedAndKeepsTheSize) {
  for (const char* name : {"missing.bin", "missing.hex"}) {
    SCOPED_TRACE(name);
    // Without clearing, fill left from an earlier load would satisfy the check at the end even if
    // this call wrote none.
    std::memset(gMicroImage, 0, sizeof gMicroImage);
    gMicroFilesize = 4242;
    const std::string path = dir_.path(name);
    ::testing::internal::CaptureStdout();
    const ResultCode rc = openMicro(path.c_str());
    const std::string out = ::testing::internal::GetCapturedStdout();
    // A file that cannot be opened has its own code, apart from the kErrGeneric of files that are
    // refused for their content.
    EXPECT_EQ(rc, kErrOpen);
    EXPECT_NE(out.find("***ERROR:  Open (errNbr=-31995) --> " + path + "\n"), std::string::npos)
        << out;
    // The format line belongs to a successful open and must not appear here.
    EXPECT_EQ(out.find("opened as"), std::string::npos);
    EXPECT_EQ(gMicroFilesize, 4242u);
    EXPECT_TRUE(filled(0, kMicroImageBytes));  // refilled before the open
  }
}

TEST_F(MicroImageTest, ObjcopyHexMatchesItsSourceBytes) {
  // objcopy places raw input at address 0, so the largest count ends at 0xFFFF, the last address
  // that fits a record's 16 bits.
  for (size_t count : {size_t{1}, size_t{1000}, size_t{40000}, size_t{65536}}) {
    SCOPED_TRACE(count);
    const Bytes source = devtest::randomBytes(count, static_cast<uint32_t>(count) + 100);
    const std::string raw = dir_.path("raw.dat");
    const std::string hex = dir_.path("fw.hex");
    writeFile(raw, source);
    const std::string command = "objcopy -I binary -O ihex " + raw + " " + hex;
    // Stops the test if objcopy is missing or fails; otherwise the fw.hex of the previous count
    // would be loaded.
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
  // The count decides how much is read, not the end of the text: "12345" with 2 gives 0x12, and
  // "0x10" with 0 gives 0 without looking at the 'x'. Eight digits fill all 32 bits.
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
    // The function ends the process, so it runs in a child, where exit status 255 is expected. The
    // pattern is matched against the child's stderr, hence the dup2 that sends its stdout there;
    // the stdout of the test process itself is untouched.
    EXPECT_EXIT(
        {
          dup2(STDERR_FILENO, STDOUT_FILENO);
          convertHexStringToUlong(text, 2);
        },
        ::testing::ExitedWithCode(255), "Illegal HEX digit found");
  }
}

}  // namespace
