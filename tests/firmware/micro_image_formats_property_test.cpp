// The S-record and ELF loaders against an independent reader, objcopy:
// randomly generated files must give the image objcopy makes of them
// (`-O binary --gap-fill 0x55`, from the lowest address), and the loader must
// refuse exactly the files damaged on purpose. S-records: S1, S2 and S3 in
// shuffled order with gaps, headers, counts and end records, CR LF, lower
// case; damaged by a changed digit, a cut record or data beyond the image.
// ELF: all four classes and byte orders from a writer of this test's own,
// segments with padding between, before and after their sections (a .bss or
// an unallocated section over some of it), and programs linked by ld with a
// linker script (segments apart, a load address apart from the run address,
// gaps between the sections of one segment, .bss); damaged by a cut, a
// segment past the end of the file, or data beyond the image. The HEX and
// S-records objcopy makes of each good ELF file must load to the same image.
// Every file comes from a fixed seed, so a failure replays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "firmware/micro_image.h"
#include "support/device_test_util.h"
#include "support/firmware_files.h"

using devtest::Bytes;
using devtest::ElfImage;
using devtest::ElfSection;
using devtest::ElfSegment;

namespace {

enum class Fault { kNone, kDamaged, kCut, kBeyondImage };

// One generated file, what it must load as or where it must be refused.
struct GeneratedFile {
  Bytes content;
  Fault fault = Fault::kNone;
  std::string refusal;  // the start of the refusal's place: " line 7: " (S-records)
  uint64_t lowest = 0;  // absolute address of the lowest data byte
  uint64_t end = 0;     // just past the highest
};

struct Block {
  uint64_t offset;  // from the lowest address
  Bytes data;
};

// Blocks of 1 to `most` bytes in `span` bytes that do not overlap, the first
// at offset 0 so that the flash base is known.
std::vector<Block> randomBlocks(std::mt19937& random, uint64_t span, uint32_t wanted,
                                uint32_t most) {
  auto below = [&](uint64_t n) { return static_cast<uint64_t>(random() % n); };
  std::vector<Block> blocks = {
      {0, devtest::randomBytes(1 + below(most), static_cast<uint32_t>(random()))}};
  for (uint32_t tries = 0; blocks.size() < wanted && tries < 400; ++tries) {
    const uint64_t count = 1 + below(most);
    const uint64_t offset = below(span);
    if (offset + count > span) continue;
    const bool overlaps = std::any_of(blocks.begin(), blocks.end(), [&](const Block& b) {
      return offset < b.offset + b.data.size() && b.offset < offset + count;
    });
    if (!overlaps) {
      blocks.push_back({offset, devtest::randomBytes(count, static_cast<uint32_t>(random()))});
    }
  }
  return blocks;
}

uint64_t endOf(const std::vector<Block>& blocks) {
  uint64_t end = 0;
  for (const Block& b : blocks) end = std::max(end, b.offset + b.data.size());
  return end;
}

// The narrowest data record type for a block, or sometimes a wider one.
char srecType(std::mt19937& random, uint64_t address, size_t count) {
  const char narrowest = address + count <= 0x10000     ? '1'
                         : address + count <= 0x1000000 ? '2'
                                                        : '3';
  return narrowest == '3' || random() % 4 != 0 ? narrowest : static_cast<char>(narrowest + 1);
}

GeneratedFile generateSrec(uint32_t seed, bool allowFaults) {
  std::mt19937 random(seed);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  const uint32_t kind = below(3);  // where the data stand: 16-, 24- or 32-bit addresses
  const uint64_t span = kind == 0 ? 0x8000 : kMicroImageLimit;
  const uint64_t lowest = kind == 0   ? below(0x8000)
                          : kind == 1 ? below(0xFFFFFF - kMicroImageLimit)
                                      : 0x08000000 + uint64_t{below(0x1000)} * 0x10000;
  std::vector<Block> blocks = randomBlocks(random, span, 1 + below(40), 250);

  GeneratedFile file;
  file.lowest = lowest;
  file.end = lowest + endOf(blocks);
  file.fault = !allowFaults || below(4) != 0 ? Fault::kNone : static_cast<Fault>(1 + below(3));
  if (file.fault == Fault::kBeyondImage) {
    const uint32_t count = 1 + below(200);
    blocks.push_back(
        {kMicroImageLimit - count + 1 + below(0x1000), devtest::randomBytes(count, seed + 1)});
  }
  std::vector<size_t> order(blocks.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);

  std::vector<std::string> lines;
  std::vector<size_t> records;  // line index of each record
  auto emit = [&](const std::string& line) {
    lines.push_back(line);
    records.push_back(lines.size() - 1);
  };
  if (below(2) == 0) emit(devtest::srecRecord('0', 0, {'f', 'w', '.', 's'}));
  uint32_t dataRecords = 0;
  for (size_t i : order) {
    if (below(10) == 0 && !lines.empty()) lines.push_back("");
    if (below(20) == 0)
      emit(devtest::srecRecord(dataRecords > 0xFFFF ? '6' : '5', dataRecords, {}));
    const Block& b = blocks[i];
    const uint64_t address = lowest + b.offset;
    emit(devtest::srecRecord(srecType(random, address, b.data.size()),
                             static_cast<uint32_t>(address), b.data));
    ++dataRecords;
    if (i == blocks.size() - 1 && file.fault == Fault::kBeyondImage) {
      file.refusal = " line " + std::to_string(lines.size()) + ": data at ";
    }
  }
  if (below(4) != 0) emit(devtest::srecRecord(static_cast<char>('7' + below(3)), 0, {}));

  if (file.fault == Fault::kDamaged || file.fault == Fault::kCut) {
    const size_t at = records[below(static_cast<uint32_t>(records.size()))];
    std::string& text = lines[at];
    if (file.fault == Fault::kCut) {
      text.resize(2 + below(static_cast<uint32_t>(text.size() - 2)));
    } else {
      const size_t column = 2 + below(static_cast<uint32_t>(text.size() - 2));
      const char digits[] = "0123456789ABCDEF";
      char replacement;
      do {
        replacement = digits[below(16)];
      } while (replacement == text[column]);
      text[column] = replacement;
    }
    file.refusal = " line " + std::to_string(at + 1) + ": ";
  }
  const bool crlf = below(4) == 0;
  const bool lower = below(4) == 0;
  std::string text;
  for (std::string line : lines) {
    for (size_t i = 1; lower && i < line.size(); ++i) {
      line[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
    }
    text += line + (crlf ? "\r\n" : "\n");
  }
  file.content.assign(text.begin(), text.end());
  return file;
}

// Sections over a segment of `count` file bytes, or none (one over them
// all): at least one allocated, with padding the linker would leave between
// them, and sometimes before the first or after the last, under a .bss or
// under a section the program does not hold in memory.
std::vector<ElfSection> randomSections(std::mt19937& random, uint64_t count) {
  auto below = [&](uint64_t n) { return static_cast<uint64_t>(random() % n); };
  if (count < 8 || below(3) == 0) return {};
  std::vector<ElfSection> sections;
  uint64_t at = below(3) == 0 ? below(count / 4) : 0;
  while (at < count && (sections.empty() || below(4) != 0)) {
    const uint64_t size = 1 + below(std::max<uint64_t>(1, (count - at) / 2));
    sections.push_back({at, std::min(size, count - at)});
    at += size + 1 + below(32);
  }
  // What lies over padding: it too stays fill.
  const ElfSection& last = sections.back();
  if (last.from + last.size < count && below(2) == 0) {
    const bool bss = below(2) == 0;
    sections.push_back({last.from + last.size, count - (last.from + last.size),
                        bss ? uint32_t{SHT_NOBITS} : uint32_t{SHT_PROGBITS},
                        bss ? uint64_t{SHF_ALLOC | SHF_WRITE} : uint64_t{0}});
  }
  return sections;
}

GeneratedFile generateElf(uint32_t seed, bool allowFaults, bool is64, bool msb) {
  std::mt19937 random(seed);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  const uint64_t lowest = is64 && below(2) == 0 ? 0x100000000ull * (1 + below(8)) + below(0x10000)
                                                : 0x08000000 + below(0x100000);
  const std::vector<Block> blocks = randomBlocks(random, 0x20000, 1 + below(6), 4096);

  ElfImage elf;
  elf.is64 = is64;
  elf.msb = msb;
  elf.machine = static_cast<uint16_t>(below(300));
  for (const Block& b : blocks) {
    ElfSegment segment;
    segment.paddr = lowest + b.offset;
    // Code runs where it is stored; data are copied to RAM by the startup.
    segment.vaddr = below(2) == 0 ? segment.paddr : 0x20000000 + below(0x10000);
    segment.data = b.data;
    segment.bssBytes = below(3) == 0 ? below(4096) : 0;
    segment.sections = randomSections(random, b.data.size());
    elf.segments.push_back(segment);
  }
  // The program's bytes, as objcopy takes them: its allocated sections'.
  GeneratedFile file;
  file.lowest = UINT64_MAX;
  for (const ElfSegment& segment : elf.segments) {
    for (const ElfSection& section : segment.sectionsLaid()) {
      if (section.type == SHT_NOBITS || (section.flags & SHF_ALLOC) == 0) continue;
      file.lowest = std::min(file.lowest, segment.paddr + section.from);
      file.end = std::max(file.end, segment.paddr + section.from + section.size);
    }
  }
  // A .bss of its own and a note: no file bytes to flash.
  if (below(2) == 0) elf.segments.push_back({PT_LOAD, 0x20008000, 0x20008000, {}, 512, false});
  if (below(2) == 0) elf.segments.push_back({PT_NOTE, 0, 0, {4, 0, 0, 0}, 0, false});
  std::shuffle(elf.segments.begin(), elf.segments.end(), random);

  file.fault = !allowFaults || below(4) != 0 ? Fault::kNone : static_cast<Fault>(1 + below(3));
  if (file.fault == Fault::kBeyondImage) {
    const uint32_t count = 1 + below(200);
    elf.segments.push_back({PT_LOAD, 0x20000000,
                            file.lowest + kMicroImageLimit - count + 1 + below(0x1000),
                            devtest::randomBytes(count, seed), 0, true});
  }
  file.content = elf.write();
  if (file.fault == Fault::kBeyondImage) {
    char place[64];
    std::snprintf(place, sizeof place, " offset 0x%zX: data at ",
                  elf.programHeaders + (elf.segments.size() - 1) * elf.phdrSize());
    file.refusal = place;
  }
  if (file.fault == Fault::kCut) {
    file.content.resize(below(static_cast<uint32_t>(file.content.size())));
  } else if (file.fault == Fault::kDamaged) {
    // A segment whose bytes lie past the end of the file.
    const size_t entry =
        elf.programHeaders + below(static_cast<uint32_t>(elf.segments.size())) * elf.phdrSize();
    const size_t offsetField = entry + (is64 ? 8 : 4);
    const uint64_t past = file.content.size() + below(100);
    for (int i = 0; i < (is64 ? 8 : 4); ++i) {
      const int shift = 8 * (msb ? (is64 ? 7 : 3) - i : i);
      file.content[offsetField + i] = static_cast<uint8_t>(past >> shift);
    }
    // A segment without file bytes is never read: it needs one.
    const size_t index = (entry - elf.programHeaders) / elf.phdrSize();
    if (elf.segments[index].data.empty() || elf.segments[index].type != PT_LOAD) {
      file.fault = Fault::kNone;
      file.content = elf.write();
    }
  }
  return file;
}

bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs `command`; returns what it printed, failing the test when it fails.
std::string run(const std::string& command) {
  std::string said;
  std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe == nullptr) return said;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) said += chunk;
  EXPECT_EQ(pclose(pipe), 0) << command << ": " << said;
  return said;
}

class MicroImageFormatsProperty : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"objcopy", "ld", "as"}) {
      ASSERT_TRUE(have(tool)) << tool
                              << " (binutils) is missing: this test compares the loader "
                                 "with objcopy; install it with scripts/install-deps";
    }
  }

  // Loads `path` and checks the image against objcopy's (`input`: its
  // -I argument), or checks the refusal of a file damaged on purpose. With
  // `textForms`, the HEX and S-records objcopy makes of the file must give
  // that image too.
  void check(const std::string& path, const GeneratedFile& file, const std::string& input,
             bool textForms = false) {
    gMicroFilesize = 0xDEAD;
    ::testing::internal::CaptureStdout();
    const ResultCode rc = loadMicroImage(path.c_str(), false);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (file.fault != Fault::kNone) {
      EXPECT_EQ(rc, kErrGeneric) << out;
      EXPECT_EQ(out.rfind("***ERROR: MICRO file " + path + file.refusal, 0), 0u) << out;
      EXPECT_EQ(gMicroFilesize, 0xDEADu);
      return;
    }
    ASSERT_EQ(rc, kResultOk) << out;
    const std::string flatPath = dir_.path("flat.bin");
    run("objcopy " + input + " -O binary --gap-fill 0x55 " + path + " " + flatPath);
    const Bytes flat = readBytes(flatPath);
    if (file.end != 0) {
      ASSERT_EQ(flat.size(), file.end - file.lowest) << "objcopy and the generator disagree";
    }
    expectImage("ELF", flat, 0);
    if (!textForms) return;
    // A HEX file's flash base is its lowest extended address, which objcopy
    // writes on a 64 KiB boundary; an S-record file's is its lowest address.
    const struct {
      const char* format;
      const char* name;
      uint64_t at;
    } forms[] = {{"ihex", "made.hex", file.lowest % 0x10000}, {"srec", "made.srec", 0}};
    for (const auto& form : forms) {
      const std::string made = dir_.path(form.name);
      run("objcopy " + input + " -O " + form.format + " " + path + " " + made);
      gMicroFilesize = 0xDEAD;
      ::testing::internal::CaptureStdout();
      const ResultCode madeRc = loadMicroImage(made.c_str(), false);
      const std::string said = ::testing::internal::GetCapturedStdout();
      ASSERT_EQ(madeRc, kResultOk) << said;
      expectImage(form.format, flat, form.at);
    }
  }

  // The image the last load made: `flat` at offset `at`, fill around it.
  void expectImage(const char* format, const Bytes& flat, uint64_t at) {
    SCOPED_TRACE(format);
    EXPECT_EQ(gMicroFilesize, at + flat.size());
    Bytes expected(kMicroImageBytes, kMicroImageFill);
    std::copy(flat.begin(), flat.end(), expected.begin() + static_cast<ptrdiff_t>(at));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), gMicroImage))
        << "the image differs from objcopy's from offset "
        << std::mismatch(expected.begin(), expected.end(), gMicroImage).first - expected.begin();
  }

  TempDir dir_{"boardctl-device"};
};

TEST_F(MicroImageFormatsProperty, RandomSrecordFilesLoadAsObjcopyReadsThemOrAreRefused) {
  int made[4] = {};
  for (uint32_t seed = 1; seed <= 160; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const GeneratedFile file = generateSrec(seed, true);
    const std::string path = dir_.path("gen.s37");
    writeFile(path, file.content);
    check(path, file, "-I srec");
    ++made[static_cast<int>(file.fault)];
    if (HasFatalFailure()) return;
  }
  // The generator must really make each kind, or the test proves nothing.
  for (int kind = 0; kind < 4; ++kind) EXPECT_GT(made[kind], 0) << "fault kind " << kind;
}

TEST_F(MicroImageFormatsProperty, RandomElfFilesLoadAsObjcopyReadsThemOrAreRefused) {
  int made[4] = {};
  for (uint32_t seed = 1; seed <= 160; ++seed) {
    const bool is64 = seed % 2 == 0;
    const bool msb = seed % 4 >= 2;
    SCOPED_TRACE("seed " + std::to_string(seed));
    const GeneratedFile file = generateElf(seed, true, is64, msb);
    const std::string path = dir_.path("gen.elf");
    writeFile(path, file.content);
    // HEX and S-records reach no further than 32-bit addresses.
    check(path, file, std::string("-I elf") + (is64 ? "64" : "32") + (msb ? "-big" : "-little"),
          file.end <= 0x100000000ull);
    ++made[static_cast<int>(file.fault)];
    if (HasFatalFailure()) return;
  }
  for (int kind = 0; kind < 4; ++kind) EXPECT_GT(made[kind], 0) << "fault kind " << kind;
}

// Programs as ld links them: code in flash, read-only data after a gap in a
// segment of its own, initialised data stored in flash but run from RAM
// (AT>), and a .bss; and the plain `ld -N -Ttext=ADDR` of one segment.
TEST_F(MicroImageFormatsProperty, ProgramsLinkedByLdLoadAsObjcopyReadsThem) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    const bool is64 = seed % 2 == 0;
    auto bytes = [&](const char* section, const char* flags, uint32_t count) {
      std::string text = std::string(".section ") + section + ",\"" + flags + "\"\n";
      for (const uint8_t b : devtest::randomBytes(count, static_cast<uint32_t>(random()))) {
        text += ".byte " + std::to_string(b) + "\n";
      }
      return text;
    };
    const std::string source =
        bytes(".text", "ax", 1 + below(3000)) + bytes(".rodata", "a", 1 + below(500)) +
        bytes(".data", "aw", 1 + below(300)) + ".section .bss,\"aw\",@nobits\n.zero " +
        std::to_string(1 + below(1000)) + "\n";
    writeFile(dir_.path("fw.s"), source);
    run(std::string("as ") + (is64 ? "--64" : "--32") + " -o " + dir_.path("fw.o") + " " +
        dir_.path("fw.s"));
    const uint32_t flash = 0x08000000 + below(0x100) * 0x1000;
    std::string link;
    if (seed % 4 < 2) {
      char script[1024];
      std::snprintf(script, sizeof script,
                    "PHDRS { text PT_LOAD; rodata PT_LOAD; data PT_LOAD; bss PT_LOAD; }\n"
                    "SECTIONS {\n"
                    "  .text 0x%X : { *(.text) } :text\n"
                    "  .rodata . + %u : { *(.rodata) } :rodata\n"
                    "  .data 0x20000000 : AT(LOADADDR(.rodata) + SIZEOF(.rodata) + %u) "
                    "{ *(.data) } :data\n"
                    "  .bss : { *(.bss) } :bss\n"
                    "  /DISCARD/ : { *(.note*) *(.comment) }\n"
                    "}\n",
                    flash, below(5000), below(64));
      writeFile(dir_.path("fw.ld"), std::string(script));
      link = " -T " + dir_.path("fw.ld");
    } else {
      link = " -N -Ttext=" + std::to_string(flash);
    }
    run(std::string("ld -m ") + (is64 ? "elf_x86_64" : "elf_i386") + " -e 0" + link + " -o " +
        dir_.path("fw.elf") + " " + dir_.path("fw.o"));
    check(dir_.path("fw.elf"), GeneratedFile(), "");
    if (HasFatalFailure()) return;
  }
}

// Programs whose segments hold sections with gaps between them, as ld lays
// them out for an alignment or a skip: code and read-only data in one flash
// segment, two data sections in one stored in flash behind them but run from
// RAM, a .bss; and `ld -N` of one segment with .rodata aligned after the
// code. The linker writes zeros in the gaps; the ELF file, the HEX file and
// the S-records objcopy makes of it must load to one image, objcopy's.
TEST_F(MicroImageFormatsProperty, GapsBetweenTheSectionsOfASegmentAreFillInEveryForm) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    const bool is64 = seed % 2 == 0;
    const bool script = seed % 4 < 2;
    auto bytes = [&](const char* section, const char* flags, uint32_t count) {
      std::string text = std::string(".section ") + section + ",\"" + flags + "\"\n";
      for (const uint8_t b : devtest::randomBytes(count, static_cast<uint32_t>(random()))) {
        text += ".byte " + std::to_string(b) + "\n";
      }
      return text;
    };
    // Code that never ends on the 64-byte boundary .rodata is aligned to.
    const uint32_t code = 64 * below(40) + 1 + below(63);
    const std::string source =
        bytes(".text", "ax", code) +
        (script ? bytes(".rodata", "a", 1 + below(500))
                : ".section .rodata,\"a\"\n.balign 64\n" + bytes(".rodata", "a", 1 + below(500))) +
        bytes(".data", "aw", 1 + below(300)) + bytes(".data2", "aw", 1 + below(300)) +
        ".section .bss,\"aw\",@nobits\n.zero " + std::to_string(1 + below(1000)) + "\n";
    writeFile(dir_.path("gap.s"), source);
    run(std::string("as ") + (is64 ? "--64" : "--32") + " -o " + dir_.path("gap.o") + " " +
        dir_.path("gap.s"));
    // The flash base on a 64 KiB boundary, as a microcontroller's is: the
    // HEX file's base is then the same.
    GeneratedFile file;
    file.lowest = 0x08000000 + uint64_t{below(0x100)} * 0x10000;
    std::string link;
    if (script) {
      char text[1024];
      std::snprintf(text, sizeof text,
                    "PHDRS { flash PT_LOAD; ram PT_LOAD; bss PT_LOAD; }\n"
                    "SECTIONS {\n"
                    "  .text 0x%" PRIX64
                    " : { *(.text) } :flash\n"
                    "  . = ALIGN(%u) + %u;\n"
                    "  .rodata : { *(.rodata) } :flash\n"
                    "  .data 0x20000000 : AT(LOADADDR(.rodata) + SIZEOF(.rodata) + %u) "
                    "{ *(.data) } :ram\n"
                    "  . = ALIGN(%u) + %u;\n"
                    "  .data2 : { *(.data2) } :ram\n"
                    "  .bss : { *(.bss) } :bss\n"
                    "  /DISCARD/ : { *(.note*) *(.comment) }\n"
                    "}\n",
                    file.lowest, 1u << below(8), 1 + below(100), below(64), 1u << below(8),
                    1 + below(100));
      writeFile(dir_.path("gap.ld"), std::string(text));
      link = " -T " + dir_.path("gap.ld");
    } else {
      char address[32];
      std::snprintf(address, sizeof address, "0x%" PRIX64, file.lowest);  // ld reads hex
      link = std::string(" -N -Ttext=") + address;
    }
    run(std::string("ld -m ") + (is64 ? "elf_x86_64" : "elf_i386") + " -e 0" + link + " -o " +
        dir_.path("gap.elf") + " " + dir_.path("gap.o"));
    check(dir_.path("gap.elf"), file, "", true);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
