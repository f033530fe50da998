// libFuzzer target: the firmware image loader on file bytes read as ELF.
// Bit 0 of the last input byte picks how the file is made: the input's
// bytes as they are, or an ELF file built from the input by the tests' ELF
// builder (class, byte order, type, up to eight program headers with their
// offsets, addresses, sizes and data, section headers or none) with one
// byte of it then changed, so that the fuzzer reaches the segments and not
// only the header checks.
//
// Checks the loader against a reference reader written apart from it (the
// program and section headers read with memcpy into <elf.h>'s structs and
// byte-swapped): when the loader takes a file, the reference must find it a
// linked program whose PT_LOAD file bytes lie in the file, load no byte
// twice and fit the image from the lowest physical address, and the loader's
// image, size and count of data bytes must be the reference's: of a segment
// that allocated sections with file bytes lie in, only those bytes, as
// objcopy takes them; of any other, all. A refusal keeps the previous size,
// and nothing may end the process.
#include <elf.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "firmware/micro_image.h"
#include "loader_fuzz.h"
#include "tests/support/elf_builder.h"

namespace {

using loaderfuzz::Reference;

template <typename T>
T swapped(T value, bool swap) {
  if (!swap) return value;
  T out{};
  const auto* in = reinterpret_cast<const uint8_t*>(&value);
  auto* to = reinterpret_cast<uint8_t*>(&out);
  for (size_t i = 0; i < sizeof(T); ++i) to[i] = in[sizeof(T) - 1 - i];
  return out;
}

struct Load {
  uint64_t offset, paddr, filesz, memsz;
};

// The file offsets that hold the program's sections (SHF_ALLOC, not
// SHT_NOBITS): those in the file, one flag a byte.
template <typename Ehdr, typename Shdr>
std::vector<bool> sectionBytes(const std::vector<uint8_t>& file, bool swap) {
  std::vector<bool> held(file.size(), false);
  Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  const uint64_t shoff = swapped(header.e_shoff, swap);
  uint64_t shnum = swapped(header.e_shnum, swap);
  if (shoff == 0 || shoff > file.size() || file.size() - shoff < sizeof(Shdr)) return held;
  Shdr first;
  std::memcpy(&first, file.data() + shoff, sizeof first);
  if (shnum == 0) shnum = swapped(first.sh_size, swap);
  for (uint64_t i = 1; i < shnum && (file.size() - shoff) / sizeof(Shdr) > i; ++i) {
    Shdr sh;
    std::memcpy(&sh, file.data() + shoff + i * sizeof(Shdr), sizeof sh);
    const uint64_t offset = swapped(sh.sh_offset, swap);
    const uint64_t size = swapped(sh.sh_size, swap);
    const uint32_t type = swapped(sh.sh_type, swap);
    if (type == SHT_NULL || type == SHT_NOBITS || (swapped(sh.sh_flags, swap) & SHF_ALLOC) == 0 ||
        offset > file.size() || size > file.size() - offset) {
      continue;
    }
    std::fill(held.begin() + offset, held.begin() + offset + size, true);
  }
  return held;
}

template <typename Ehdr, typename Phdr>
bool programHeaders(const std::vector<uint8_t>& file, bool swap, std::vector<Load>* loads) {
  Ehdr header;
  if (file.size() < sizeof header) return false;
  std::memcpy(&header, file.data(), sizeof header);
  const uint16_t type = swapped(header.e_type, swap);
  if (type != ET_EXEC && type != ET_DYN) return false;
  const uint64_t phoff = swapped(header.e_phoff, swap);
  const uint16_t phnum = swapped(header.e_phnum, swap);
  if (swapped(header.e_phentsize, swap) != sizeof(Phdr)) return false;
  if (phoff > file.size() || uint64_t{phnum} * sizeof(Phdr) > file.size() - phoff) return false;
  for (uint16_t i = 0; i < phnum; ++i) {
    Phdr p;
    std::memcpy(&p, file.data() + phoff + i * sizeof(Phdr), sizeof p);
    if (swapped(p.p_type, swap) != PT_LOAD || swapped(p.p_filesz, swap) == 0) continue;
    loads->push_back({swapped(p.p_offset, swap), swapped(p.p_paddr, swap),
                      swapped(p.p_filesz, swap), swapped(p.p_memsz, swap)});
  }
  return true;
}

Reference referenceElf(const std::vector<uint8_t>& file) {
  Reference ref;
  if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) return ref;
  const bool swap = file[EI_DATA] == ELFDATA2MSB;  // the fuzz machines are little-endian
  std::vector<Load> loads;
  const bool read = file[EI_CLASS] == ELFCLASS32
                        ? programHeaders<Elf32_Ehdr, Elf32_Phdr>(file, swap, &loads)
                        : programHeaders<Elf64_Ehdr, Elf64_Phdr>(file, swap, &loads);
  if (!read || loads.empty()) return ref;
  const std::vector<bool> held = file[EI_CLASS] == ELFCLASS32
                                     ? sectionBytes<Elf32_Ehdr, Elf32_Shdr>(file, swap)
                                     : sectionBytes<Elf64_Ehdr, Elf64_Shdr>(file, swap);
  std::map<uint64_t, uint8_t> memory;
  std::map<uint64_t, bool> claimed;  // every address a segment loads, taken or not
  for (const Load& load : loads) {
    if (load.filesz > load.memsz || load.offset > file.size() ||
        load.filesz > file.size() - load.offset || load.paddr + load.filesz < load.paddr) {
      return ref;
    }
    const auto from = held.begin() + static_cast<std::ptrdiff_t>(load.offset);
    const bool whole = std::find(from, from + static_cast<std::ptrdiff_t>(load.filesz), true) ==
                       from + static_cast<std::ptrdiff_t>(load.filesz);
    for (uint64_t i = 0; i < load.filesz; ++i) {
      if (!claimed.emplace(load.paddr + i, true).second) return ref;
      if (whole || held[load.offset + i]) memory.emplace(load.paddr + i, file[load.offset + i]);
    }
  }
  if (!loaderfuzz::placeReference(memory, &ref)) return ref;
  ref.dataBytes = static_cast<uint32_t>(memory.size());
  ref.accepted = true;
  return ref;
}

// An ELF file built from the input: mostly well-formed, its numbers drawn
// near the values a linker writes, then one byte of it changed or none.
std::vector<uint8_t> buildElf(FuzzedDataProvider* input) {
  devtest::ElfImage elf;
  elf.is64 = input->ConsumeBool();
  elf.msb = input->ConsumeBool();
  elf.type = input->ConsumeBool() ? ET_EXEC : input->ConsumeIntegralInRange(0, 5);
  elf.machine = input->ConsumeIntegral<uint16_t>();  // any machine
  const int count = input->ConsumeIntegralInRange(0, 8);
  const uint64_t base = input->ConsumeBool() ? 0x08000000 : input->ConsumeIntegral<uint32_t>();
  for (int i = 0; i < count; ++i) {
    devtest::ElfSegment segment;
    segment.type = input->ConsumeIntegralInRange(0, 7) != 0 ? PT_LOAD : PT_NOTE;
    segment.data = input->ConsumeBytes<uint8_t>(input->ConsumeIntegralInRange(0, 600));
    if (input->ConsumeIntegralInRange(0, 15) == 0) {
      segment.fileOffset = input->ConsumeIntegral<uint16_t>();
    }
    segment.paddr = base + input->ConsumeIntegralInRange<uint32_t>(0, 0x50000);
    segment.vaddr = segment.paddr;  // not read
    segment.bssBytes = input->ConsumeIntegralInRange(-2, 300);
    segment.withSection = false;
    elf.segments.push_back(segment);
  }
  // Some sections over parts of the segments' bytes: the program's, a .bss,
  // or one it does not hold in memory.
  elf.sectionTable = input->ConsumeBool();
  for (devtest::ElfSegment& segment : elf.segments) {
    if (!elf.sectionTable) break;
    for (int n = input->ConsumeIntegralInRange(0, 3); n > 0; --n) {
      const uint64_t from = input->ConsumeIntegralInRange<uint64_t>(0, segment.data.size());
      const uint64_t size = input->ConsumeIntegralInRange<uint64_t>(0, segment.data.size() - from);
      const uint32_t kind = input->ConsumeIntegralInRange(0, 7);
      segment.sections.push_back({from, size, kind == 0 ? uint32_t{SHT_NOBITS} : SHT_PROGBITS,
                                  kind == 1 ? uint64_t{0} : uint64_t{SHF_ALLOC}});
    }
    segment.withSection = !segment.sections.empty();
  }
  std::vector<uint8_t> out = elf.write();
  if (!out.empty() && input->ConsumeBool()) {
    out[input->ConsumeIntegralInRange<size_t>(0, out.size() - 1)] ^=
        input->ConsumeIntegralInRange<uint8_t>(1, 255);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const uint8_t flags = input.ConsumeIntegral<uint8_t>();
  const std::vector<uint8_t> bytes =
      (flags & 1) != 0 ? buildElf(&input) : input.ConsumeRemainingBytes<uint8_t>();
  // The reference reads less than the loader checks (overlapping headers,
  // entry sizes): it bounds what the loader may take.
  loaderfuzz::checkLoad(bytes, FirmwareFormat::kElf, "fuzz.elf", referenceElf(bytes), false);
  return 0;
}
