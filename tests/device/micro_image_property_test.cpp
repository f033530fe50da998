// The Intel HEX loader against an independent reader, objcopy: randomly
// generated files (records of 0 to 255 bytes in shuffled order, gaps,
// extended segment or linear address records, start address records, blank
// lines, CR LF, lower case, with and without an end record) must give the
// image objcopy makes of them, placed at its offset from the flash base and
// filled with 0x55; and the loader must refuse exactly the files made invalid
// on purpose (a damaged record, data beyond the image), naming their line.
// Every file comes from a fixed seed, so a failure replays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "device/micro_update.h"
#include "firmware/micro_image.h"
#include "linked_fixture.h"
#include "support/console_account.h"
#include "support/device_test_util.h"

using devtest::Bytes;
using devtest::hexRecord;

namespace {

enum class Fault { kNone, kDamaged, kBeyondImage };

// One generated file and what it must load as.
struct HexCase {
  std::string text;
  Fault fault = Fault::kNone;
  unsigned faultLine = 0;  // the line a refusal must name
  uint64_t flashBase = 0;  // the lowest base under which data stand
  uint64_t lowest = 0;     // absolute address of the lowest data byte
  uint64_t end = 0;        // absolute address just past the highest data byte
};

struct Block {
  uint32_t offset;  // from the flash base
  Bytes data;       // empty: a record of no data
};

// Generates a file whose data span at most `span` bytes from the flash base.
HexCase generate(uint32_t seed, uint32_t span, bool allowFaults) {
  std::mt19937 random(seed);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };

  // How the file addresses memory: 16-bit addresses only, or 64 KiB windows
  // from a flash base given by linear (04) or segment (02) records.
  const uint32_t mode = below(3);
  const bool plain = mode == 0;
  const bool segment = mode == 2;
  const uint32_t baseValue = plain           ? 0
                             : segment       ? below(0xC000)
                             : below(4) == 0 ? 0
                                             : below(0xFFF0);
  const uint64_t flashBase = plain     ? 0
                             : segment ? uint64_t{baseValue} << 4
                                       : uint64_t{baseValue} << 16;
  if (plain) span = std::min<uint32_t>(span, 0x10000);

  // Blocks that neither overlap nor cross a 64 KiB window, with gaps.
  std::vector<Block> blocks;
  const uint32_t wanted = 1 + below(40);
  for (uint32_t tries = 0; blocks.size() < wanted && tries < 400; ++tries) {
    const uint32_t count = below(8) == 0 ? 0 : 1 + below(255);
    const uint32_t offset = below(span);
    if (offset + count > span || (offset & 0xFFFF) + count > 0x10000) continue;
    const bool overlaps = std::any_of(blocks.begin(), blocks.end(), [&](const Block& b) {
      return offset < b.offset + b.data.size() && b.offset < offset + count;
    });
    if (overlaps) continue;
    blocks.push_back({offset, devtest::randomBytes(count, static_cast<uint32_t>(random()))});
  }
  // At least one data byte, in the flash base's own window so that the base
  // is the flash base.
  blocks.push_back({0x100 + below(0x100), devtest::randomBytes(1 + below(64), seed)});
  blocks.erase(std::remove_if(blocks.begin(), blocks.end() - 1,
                              [&](const Block& b) {
                                const Block& last = blocks.back();
                                return b.offset < last.offset + last.data.size() &&
                                       last.offset < b.offset + b.data.size();
                              }),
               blocks.end() - 1);

  HexCase result;
  result.flashBase = flashBase;
  result.lowest = UINT64_MAX;
  for (const Block& b : blocks) {
    if (b.data.empty()) continue;
    result.lowest = std::min(result.lowest, flashBase + b.offset);
    result.end = std::max(result.end, flashBase + b.offset + b.data.size());
  }

  Fault fault = allowFaults && below(4) == 0
                    ? (plain || below(2) == 0 ? Fault::kDamaged : Fault::kBeyondImage)
                    : Fault::kNone;
  size_t beyond = blocks.size();
  if (fault == Fault::kBeyondImage) {
    // Its last byte lies past the image; it stays inside its 64 KiB window.
    const uint32_t count = 1 + below(255);
    uint32_t offset = kMicroImageLimit - count + 1 + below(0x1000);
    if ((offset & 0xFFFF) + count > 0x10000) offset = (offset | 0xFFFF) + 1;
    blocks.push_back({offset, devtest::randomBytes(count, seed + 1)});
    beyond = blocks.size() - 1;
  }

  std::vector<size_t> order(blocks.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);

  const bool crlf = below(4) == 0;
  const bool lower = below(4) == 0;
  std::vector<std::string> lines;
  auto emit = [&](std::string line) {
    if (lower) {
      for (char& c : line) c = static_cast<char>(std::tolower(c));
    }
    lines.push_back(line);
  };
  auto baseRecord = [&](uint32_t window) {
    const uint32_t value = segment ? baseValue + window * 0x1000 : baseValue + window;
    emit(hexRecord(segment ? 0x02 : 0x04, 0,
                   {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)}));
  };
  // Data before any base record stand at base 0: only a zero flash base
  // may begin without one.
  int64_t window = flashBase == 0 && below(2) == 0 ? 0 : -1;
  std::vector<size_t> dataLines;  // line index of every record, for the damage
  for (size_t i : order) {
    // Blank lines anywhere but first, where objcopy would not take the
    // file for Intel HEX.
    if (below(10) == 0 && !lines.empty()) emit("");
    if (below(20) == 0) emit(hexRecord(segment ? 0x03 : 0x05, 0, {0x12, 0x34, 0x56, 0x78}));
    const Block& b = blocks[i];
    const uint32_t needed = plain ? 0 : b.offset >> 16;
    if (!plain && (window != int64_t{needed} || below(10) == 0)) {
      baseRecord(needed);
      window = needed;
    }
    emit(hexRecord(0x00, static_cast<uint16_t>(b.offset & 0xFFFF), b.data));
    dataLines.push_back(lines.size() - 1);
    if (i == beyond) result.faultLine = static_cast<unsigned>(lines.size());
  }
  if (below(4) != 0) emit(":00000001FF");

  if (fault == Fault::kDamaged) {
    // One digit of one record changed to another: its checksum no longer
    // matches (or its count no longer matches its length).
    const size_t line = below(4) == 0 ? below(static_cast<uint32_t>(lines.size()))
                                      : dataLines[below(static_cast<uint32_t>(dataLines.size()))];
    if (lines[line].empty()) lines[line] = ":0000000000";  // a blank line cannot be damaged
    std::string& text = lines[line];
    const size_t column = 1 + below(static_cast<uint32_t>(text.size() - 1));
    const char digits[] = "0123456789ABCDEF";
    char replacement;
    do {
      replacement = digits[below(16)];
    } while (std::toupper(replacement) == std::toupper(text[column]));
    text[column] = replacement;
    result.faultLine = static_cast<unsigned>(line + 1);
  }
  result.fault = fault;

  for (const std::string& line : lines) result.text += line + (crlf ? "\r\n" : "\n");
  return result;
}

bool haveObjcopy() { return std::system("command -v objcopy >/dev/null 2>&1") == 0; }

// What objcopy makes of `hexPath` as a flat image from the lowest data byte,
// its gaps filled with 0x55.
Bytes objcopyImage(const std::string& hexPath, const std::string& binPath) {
  const std::string command =
      "objcopy -I ihex -O binary --gap-fill 0x55 " + hexPath + " " + binPath + " 2>&1";
  std::string said;
  std::FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe == nullptr) return Bytes();
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) said += chunk;
  EXPECT_EQ(pclose(pipe), 0) << command << ": " << said;
  return readBytes(binPath);
}

class MicroImageProperty : public ::testing::Test {
 protected:
  // Loads `c` and checks it against objcopy, or checks its refusal.
  void check(const HexCase& c, uint32_t seed) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ":\n" + c.text);
    const std::string hex = dir_.path("gen.hex");
    writeFile(hex, c.text);
    gMicroFilesize = 0xDEAD;
    ::testing::internal::CaptureStdout();
    const ResultCode rc = loadMicroImage(hex.c_str(), false);
    const std::string out = ::testing::internal::GetCapturedStdout();

    if (c.fault != Fault::kNone) {
      EXPECT_EQ(rc, kErrGeneric) << out;
      EXPECT_EQ(
          out.rfind("***ERROR: MICRO file " + hex + " line " + std::to_string(c.faultLine) + ": ",
                    0),
          0u)
          << out;
      EXPECT_EQ(gMicroFilesize, 0xDEADu);
      return;
    }
    ASSERT_EQ(rc, kResultOk) << out;
    const Bytes flat = objcopyImage(hex, dir_.path("gen.bin"));
    ASSERT_EQ(flat.size(), c.end - c.lowest) << "objcopy and the generator disagree";
    const size_t at = static_cast<size_t>(c.lowest - c.flashBase);
    EXPECT_EQ(gMicroFilesize, at + flat.size());
    Bytes expected(kMicroImageBytes, kMicroImageFill);
    std::copy(flat.begin(), flat.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), gMicroImage))
        << "the image differs from objcopy's from offset "
        << std::mismatch(expected.begin(), expected.end(), gMicroImage).first - expected.begin();
  }

  TempDir dir_{"boardctl-device"};
};

TEST_F(MicroImageProperty, RandomFilesLoadAsObjcopyReadsThemOrAreRefusedWhereDamaged) {
  ASSERT_TRUE(haveObjcopy())
      << "objcopy (binutils) is missing: this test compares the loader with it; install it "
         "with scripts/install-deps";
  int valid = 0;
  int damaged = 0;
  int beyond = 0;
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    const HexCase c = generate(seed, kMicroImageLimit, true);
    check(c, seed);
    valid += c.fault == Fault::kNone;
    damaged += c.fault == Fault::kDamaged;
    beyond += c.fault == Fault::kBeyondImage;
    if (HasFatalFailure()) return;
  }
  // The generator must really make each kind, or the test proves nothing.
  EXPECT_GT(valid, 0);
  EXPECT_GT(damaged, 0);
  EXPECT_GT(beyond, 0);
}

// A few small generated files go all the way to the board: it must receive
// the bytes objcopy reads, packet by packet, the rest of each packet 0x55.
class MicroImageToBoard : public devtest::LinkedDeviceTest {};

TEST_F(MicroImageToBoard, GeneratedFilesReachTheBoardAsObjcopyReadsThem) {
  ASSERT_TRUE(haveObjcopy())
      << "objcopy (binutils) is missing: this test compares the loader with it; install it "
         "with scripts/install-deps";
  for (uint32_t seed : {11u, 12u, 13u, 14u}) {
    SCOPED_TRACE(seed);
    connect();
    const HexCase c = generate(seed, 4096, false);
    const std::string hex = dir_.path("small.hex");
    writeFile(hex, c.text);
    ResultCode rc = -1;
    captureStdout([&] { rc = loadMicro(hex.c_str(), false); });
    ASSERT_EQ(rc, kResultOk);
    const std::string out = captureStdout([&] { rc = updateMicro(ConsoleAccount(), hex.c_str()); });
    ASSERT_EQ(rc, kResultOk) << out;

    const Bytes flat = objcopyImage(hex, dir_.path("small.bin"));
    const size_t at = static_cast<size_t>(c.lowest - c.flashBase);
    Bytes expected(at, kMicroImageFill);
    expected.insert(expected.end(), flat.begin(), flat.end());
    expected.resize(microPacketCount(static_cast<uint32_t>(expected.size())) * 128,
                    kMicroImageFill);
    EXPECT_EQ(board().image(), expected);
  }
}

}  // namespace
