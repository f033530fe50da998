// The loader on ELF files: the segments' file bytes at their physical
// addresses from the lowest as the flash base, in all four classes and byte
// orders and for any machine, and the refusal, by offset where it helps, of
// every file it cannot read whole and correctly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "firmware/micro_image.h"
#include "support/device_test_util.h"
#include "support/firmware_files.h"
#include "support/loader_fixture.h"

using devtest::Bytes;
using devtest::ElfImage;
using devtest::ElfSegment;

namespace {

class MicroImageElfTest : public devtest::LoaderTest {
 protected:
  MicroImageElfTest() : LoaderTest("fw.elf", "ELF", "elf") {}
};

// Code in flash at 0x08000000, initialised data stored after it but run
// from RAM at 0x20000000 with a .bss behind them, and a note that no one
// flashes.
ElfImage firmware(bool is64, bool msb, const Bytes& code, const Bytes& data) {
  ElfImage elf;
  elf.is64 = is64;
  elf.msb = msb;
  elf.segments.push_back({PT_LOAD, 0x08000000, 0x08000000, code, 0, true});
  elf.segments.push_back({PT_NOTE, 0, 0, {1, 2, 3, 4}, 0, false});
  elf.segments.push_back({PT_LOAD, 0x20000000, 0x08000000 + code.size() + 8, data, 64, true});
  return elf;
}

TEST_F(MicroImageElfTest, SegmentsLandAtTheirPhysicalAddressesInEveryClassAndByteOrder) {
  const Bytes code = devtest::randomBytes(100, 1);
  const Bytes data = devtest::randomBytes(20, 2);
  for (const bool is64 : {false, true}) {
    for (const bool msb : {false, true}) {
      SCOPED_TRACE(std::string(is64 ? "64" : "32") + (msb ? " big" : " little"));
      std::fill(gMicroImage, gMicroImage + kMicroImageBytes, 0);
      ElfImage elf = firmware(is64, msb, code, data);
      ResultCode rc = -1;
      const std::string out = load(elf.write(), &rc);
      ASSERT_EQ(rc, kResultOk) << out;
      EXPECT_EQ(out, opened());
      EXPECT_EQ(image(0, 100), code);
      EXPECT_EQ(image(100, 8), Bytes(8, kMicroImageFill));
      EXPECT_EQ(image(108, 20), data);
      EXPECT_EQ(gMicroFilesize, 128u) << "the .bss behind the data is not loaded";
      EXPECT_EQ(microImageDataBytes(), 120u);
      EXPECT_STREQ(microImageFormat(), "elf");
      EXPECT_TRUE(std::all_of(gMicroImage + 128, gMicroImage + kMicroImageBytes,
                              [](uint8_t b) { return b == kMicroImageFill; }));
    }
  }
}

TEST_F(MicroImageElfTest, AnyMachineAndPositionIndependentProgramsLoad) {
  // The tool cannot know the microcontroller's instruction set: what matters
  // is where the bytes go.
  const Bytes code = devtest::randomBytes(16, 3);
  for (const uint16_t machine : {uint16_t{EM_NONE}, uint16_t{EM_ARM}, uint16_t{EM_AVR},
                                 uint16_t{EM_RISCV}, uint16_t{0xBEEF}}) {
    SCOPED_TRACE(machine);
    ElfImage elf;
    elf.machine = machine;
    elf.type = machine == EM_RISCV ? ET_DYN : ET_EXEC;
    elf.segments.push_back({PT_LOAD, 0x100, 0x100, code, 0, true});
    ResultCode rc = -1;
    const std::string out = load(elf.write(), &rc);
    ASSERT_EQ(rc, kResultOk) << out;
    EXPECT_EQ(image(0, 16), code);
    EXPECT_EQ(gMicroFilesize, 16u);
  }
}

// Of a segment that holds sections, the bytes of its allocated sections are
// the program; what lies between, before or after them (alignment, a .bss
// or a section the program does not hold in memory laid over it) is fill,
// moves no flash base and makes no image longer. A segment no section lies
// in, and a file without section headers, load whole.
TEST_F(MicroImageElfTest, OnlyTheAllocatedSectionsOfASegmentAreItsData) {
  const Bytes data = devtest::randomBytes(64, 7);
  const Bytes tail = devtest::randomBytes(16, 8);
  struct Taken {
    size_t at;    // image offset
    size_t from;  // in the segment's bytes
    size_t count;
  };
  const struct {
    const char* what;
    std::vector<devtest::ElfSection> sections;  // over the first segment
    bool secondWithSection;                     // the second: 16 bytes at 0x100
    bool sectionTable;
    std::vector<Taken> taken;  // of the first segment; the second is at 0x100
  } cases[] = {
      {"a gap between two sections, padding after them",
       {{0, 16}, {40, 8}},
       true,
       true,
       {{0, 0, 16}, {40, 40, 8}}},
      {"a .bss over the gap",
       {{0, 16}, {16, 24, SHT_NOBITS, SHF_ALLOC | SHF_WRITE}, {40, 24}},
       true,
       true,
       {{0, 0, 16}, {40, 40, 24}}},
      {"a section not in memory over the gap",
       {{0, 16}, {16, 24, SHT_PROGBITS, 0}, {40, 24}},
       true,
       true,
       {{0, 0, 16}, {40, 40, 24}}},
      {"overlapping sections",
       {{0, 30}, {10, 30}, {50, 14}},
       true,
       true,
       {{0, 0, 40}, {50, 50, 14}}},
      {"padding before the first section", {{8, 56}}, true, true, {{0, 8, 56}}},
      {"a segment without sections beside one with",
       {{0, 16}, {32, 32}},
       false,
       true,
       {{0, 0, 16}, {32, 32, 32}}},
      {"no section headers", {{0, 16}, {40, 8}}, true, false, {{0, 0, 64}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ElfImage elf;
    elf.sectionTable = c.sectionTable;
    elf.segments.push_back({PT_LOAD, 0x08000000, 0x08000000, data, 0, true});
    elf.segments[0].sections = c.sections;
    elf.segments.push_back({PT_LOAD, 0x08000100, 0x08000100, tail, 0, c.secondWithSection});
    ResultCode rc = -1;
    const std::string out = load(elf.write(), &rc);
    ASSERT_EQ(rc, kResultOk) << out;
    // The second segment lands 0x100 above the first segment's lowest section.
    const size_t second = 0x100 - (c.sectionTable ? c.sections[0].from : 0);
    Bytes expected(second + tail.size(), kMicroImageFill);
    size_t dataBytes = tail.size();
    for (const Taken& t : c.taken) {
      std::copy_n(data.begin() + t.from, t.count, expected.begin() + t.at);
      dataBytes += t.count;
    }
    std::copy(tail.begin(), tail.end(), expected.begin() + second);
    EXPECT_EQ(image(0, expected.size()), expected);
    EXPECT_EQ(gMicroFilesize, expected.size());
    EXPECT_EQ(microImageDataBytes(), dataBytes);
  }
}

// What to do to a good file and the refusal it must bring.
struct Damage {
  const char* what;
  std::function<void(ElfImage*)> shape;               // before writing
  std::function<void(const ElfImage&, Bytes*)> harm;  // after
  const char* where;                                  // "" or " offset 0x.."
  const char* why;
};

void put32(Bytes* file, size_t at, uint32_t value) {  // little-endian 32-bit files only
  for (int i = 0; i < 4; ++i) (*file)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
void put16(Bytes* file, size_t at, uint16_t value) {
  (*file)[at] = static_cast<uint8_t>(value);
  (*file)[at + 1] = static_cast<uint8_t>(value >> 8);
}

TEST_F(MicroImageElfTest, DamagedOrUnfitFilesAreRefused) {
  const Bytes code = devtest::randomBytes(100, 5);
  const Bytes data = devtest::randomBytes(20, 6);
  auto none = [](ElfImage*) {};
  auto intact = [](const ElfImage&, Bytes*) {};
  // Offsets in a 32-bit file: the program headers at 0x34, 32 bytes each;
  // segment 0's bytes at 0x94, the section headers after the names.
  const Damage damages[] = {
      {"no magic", none, [](const ElfImage&, Bytes* f) { (*f)[1] = 'e'; }, "",
       "no ELF magic (7F 'E' 'L' 'F') at its start, not an ELF file"},
      {"class 3", none, [](const ElfImage&, Bytes* f) { (*f)[EI_CLASS] = 3; }, " offset 0x4",
       "ELF class 3 is neither 32-bit (1) nor 64-bit (2)"},
      {"byte order 0", none, [](const ElfImage&, Bytes* f) { (*f)[EI_DATA] = 0; }, " offset 0x5",
       "ELF byte order 0 is neither little-endian (1) nor big-endian (2)"},
      {"version 2", none, [](const ElfImage&, Bytes* f) { (*f)[EI_VERSION] = 2; }, " offset 0x6",
       "ELF version 2, only version 1 is read"},
      {"cut in the identification", none, [](const ElfImage&, Bytes* f) { f->resize(10); }, "",
       "10 bytes, cut inside the ELF identification (16 bytes)"},
      {"cut in the header", none, [](const ElfImage&, Bytes* f) { f->resize(40); }, "",
       "40 bytes, cut inside the 52-byte ELF header"},
      {"header version 0", none, [](const ElfImage&, Bytes* f) { put32(f, 20, 0); }, " offset 0x14",
       "ELF header version 0, only version 1 is read"},
      {"a relocatable object", [](ElfImage* e) { e->type = ET_REL; }, intact, " offset 0x10",
       "a relocatable object (ET_REL), not a linked program: its sections have no addresses "
       "yet; link it first"},
      {"a core dump", [](ElfImage* e) { e->type = ET_CORE; }, intact, " offset 0x10",
       "a core dump (ET_CORE), not a program"},
      {"type 7", [](ElfImage* e) { e->type = 7; }, intact, " offset 0x10",
       "ELF type 7 is not an executable program"},
      {"a header size too small", none, [](const ElfImage&, Bytes* f) { put16(f, 40, 51); },
       " offset 0x28", "ELF header size 51, less than its 52 bytes"},
      {"no program headers", [](ElfImage* e) { e->segments.clear(); }, intact, "",
       "no program headers, so no loadable data"},
      {"only a note",
       [](ElfImage* e) {
         e->segments.resize(2);
         e->segments.erase(e->segments.begin());
       },
       intact, "", "no loadable data: no PT_LOAD segment holds file bytes"},
      {"only .bss",
       [](ElfImage* e) {
         e->segments = {{PT_LOAD, 0x20000000, 0x20000000, {}, 64, false}};
       },
       intact, "", "no loadable data: no PT_LOAD segment holds file bytes"},
      {"a program header size of 40", none, [](const ElfImage&, Bytes* f) { put16(f, 42, 40); },
       " offset 0x2A", "program header size 40 where a 32-bit ELF file has 32"},
      {"program headers past the end", none,
       [](const ElfImage&, Bytes* f) { put32(f, 28, static_cast<uint32_t>(f->size() - 64)); },
       " offset 0x1C",
       "program header table (3 entries at 0x187) runs past the end of the file (455 bytes)"},
      {"program headers over the ELF header", none,
       [](const ElfImage&, Bytes* f) { put32(f, 28, 0x30); }, " offset 0x1C",
       "program header table at 0x30 overlaps the ELF header"},
      {"PN_XNUM", none, [](const ElfImage&, Bytes* f) { put16(f, 44, 0xFFFF); }, " offset 0x2C",
       "program header count 0xFFFF (PN_XNUM) is not read: no firmware has that many segments"},
      {"a file cut before its section headers", none,
       [](const ElfImage& e, Bytes* f) { f->resize(e.sectionHeaders + 50); }, " offset 0x20",
       "section header table (4 entries at 0x127) runs past the end of the file (345 bytes)"},
      {"section headers over the program headers", none,
       [](const ElfImage&, Bytes* f) { put32(f, 32, 0x40); }, " offset 0x20",
       "section header table at 0x40 overlaps the ELF header or the program header table"},
      {"a section header size of 41", none, [](const ElfImage&, Bytes* f) { put16(f, 46, 41); },
       " offset 0x2E", "section header size 41 where a 32-bit ELF file has 40"},
      {"a section past the end", none,
       [](const ElfImage& e, Bytes* f) { put32(f, e.sectionHeaders + 40 + 20, 0x100000); },
       " offset 0x14F",
       "section 1's 1048576 bytes at 0x94 run past the end of the file (455 bytes)"},
      {"segment bytes past the end", none,
       [](const ElfImage& e, Bytes* f) { put32(f, e.programHeaders + 64 + 4, 0x100000); },
       " offset 0x74", "segment 2's 20 bytes at 0x100000 run past the end of the file (455 bytes)"},
      {"more file bytes than memory bytes", none,
       [](const ElfImage& e, Bytes* f) { put32(f, e.programHeaders + 20, 99); }, " offset 0x34",
       "segment 0 has 100 file bytes, more than its 99 in memory"},
      {"a segment that loads the headers", none,
       [](const ElfImage& e, Bytes* f) { put32(f, e.programHeaders + 4, 0x20); }, " offset 0x34",
       "segment 0 loads the file's own headers, which are no firmware; link with -N or keep "
       "them out of the loadable segments"},
      {"a segment past the address space", [](ElfImage* e) { e->segments[2].paddr = 0xFFFFFFF0; },
       intact, " offset 0x74",
       "segment 2's 20 bytes at 0xFFFFFFF0 run past the end of the 32-bit address space"},
      {"segments that overlap", [](ElfImage* e) { e->segments[2].paddr = 0x08000060; }, intact,
       " offset 0x74", "segments 0 and 2 both load the byte at 0x8000060"},
      {"data past the image",
       [](ElfImage* e) { e->segments[2].paddr = 0x08000000 + kMicroImageLimit - 19; }, intact,
       " offset 0x74",
       "data at 0x803BF6D end 245633 bytes above the flash base 0x8000000, past the 245632 "
       "bytes of the MICRO image"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    ElfImage elf = firmware(false, false, code, data);
    d.shape(&elf);
    Bytes file = elf.write();
    d.harm(elf, &file);
    expectRefused(file, d.where, d.why);
  }
}

// Each bound holds to the byte: a segment whose file bytes end at the
// file's last byte, at the address space's last byte (its .bss past it:
// nothing loads there) or just below another segment loads; one byte more
// is refused.
TEST_F(MicroImageElfTest, SegmentBoundsHoldToTheByte) {
  const Bytes code = devtest::randomBytes(16, 9);
  const Bytes more = devtest::randomBytes(16, 10);
  const auto atFileEnd = [](int beyond) {
    return [beyond](const ElfImage& e, Bytes* f) {
      f->resize(e.segmentOffsets.back() + e.segments.back().data.size() - beyond);
    };
  };
  const auto intact = [](const ElfImage&, Bytes*) {};
  const struct {
    const char* what;
    bool is64;
    std::vector<ElfSegment> segments;
    std::function<void(const ElfImage&, Bytes*)> harm;
    const char* where;  // the program header at fault
    const char* why;    // null: it loads, `code` (then `more`, if there) from image offset 0
  } cases[] = {
      {"ends at the file's last byte",
       false,
       {{PT_LOAD, 0x100, 0x100, code, 0, false}},
       atFileEnd(0),
       "",
       nullptr},
      {"ends one byte past the file",
       false,
       {{PT_LOAD, 0x100, 0x100, code, 0, false}},
       atFileEnd(1),
       " offset 0x34",
       "segment 0's 16 bytes at 0x54 run past the end of the file (99 bytes)"},
      {"ends one byte past a 64-bit file",
       true,
       {{PT_LOAD, 0x100, 0x100, code, 0, false}},
       atFileEnd(1),
       " offset 0x40",
       "segment 0's 16 bytes at 0x78 run past the end of the file (135 bytes)"},
      {"ends at the last 32-bit address, its .bss past it",
       false,
       {{PT_LOAD, 0xFFFFFFF0, 0xFFFFFFF0, code, 64, false}},
       intact,
       "",
       nullptr},
      {"ends one byte past the 32-bit address space",
       false,
       {{PT_LOAD, 0xFFFFFFF1, 0xFFFFFFF1, code, 0, false}},
       intact,
       " offset 0x34",
       "segment 0's 16 bytes at 0xFFFFFFF1 run past the end of the 32-bit address space"},
      {"ends at the last 64-bit address, its .bss past it",
       true,
       {{PT_LOAD, 0xFFFFFFFFFFFFFFF0, 0xFFFFFFFFFFFFFFF0, code, 64, false}},
       intact,
       "",
       nullptr},
      {"ends one byte past the 64-bit address space",
       true,
       {{PT_LOAD, 0xFFFFFFFFFFFFFFF1, 0xFFFFFFFFFFFFFFF1, code, 0, false}},
       intact,
       " offset 0x40",
       "segment 0's 16 bytes at 0xFFFFFFFFFFFFFFF1 run past the end of the 64-bit address "
       "space"},
      {"two segments side by side",
       false,
       {{PT_LOAD, 0x100, 0x100, code, 0, false}, {PT_LOAD, 0x110, 0x110, more, 0, false}},
       intact,
       "",
       nullptr},
      {"two segments sharing one byte",
       false,
       {{PT_LOAD, 0x100, 0x100, code, 0, false}, {PT_LOAD, 0x10F, 0x10F, more, 0, false}},
       intact,
       " offset 0x54",
       "segments 0 and 1 both load the byte at 0x10F"},
      {"two segments sharing one byte, the higher first",
       false,
       {{PT_LOAD, 0x10F, 0x10F, more, 0, false}, {PT_LOAD, 0x100, 0x100, code, 0, false}},
       intact,
       " offset 0x54",
       "segments 0 and 1 both load the byte at 0x10F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ElfImage elf;
    elf.is64 = c.is64;
    elf.sectionTable = false;
    elf.segments = c.segments;
    Bytes file = elf.write();
    c.harm(elf, &file);
    if (c.why != nullptr) {
      expectRefused(file, c.where, c.why);
      continue;
    }
    ResultCode rc = -1;
    EXPECT_EQ(load(file, &rc), opened());
    EXPECT_EQ(rc, kResultOk);
    Bytes expected = code;
    if (c.segments.size() > 1) expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(gMicroFilesize, expected.size());
    EXPECT_EQ(image(0, expected.size()), expected);
  }
}

}  // namespace
