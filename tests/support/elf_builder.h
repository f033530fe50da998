// ELF executables laid out from a list of segments, for the loader's tests
// and its fuzzer: the ELF header, the program headers, each segment's bytes,
// the section names and the section headers, in that order, in either class
// and byte order. Each segment gets a section over its bytes, as a linker
// writes them (so that objcopy reads the file too), or sections of its own.
// Written apart from the loader's reader: nothing here comes from it.
#pragma once

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace devtest {

using Bytes = std::vector<uint8_t>;

// A section laid over part of a segment's file bytes.
struct ElfSection {
  uint64_t from;  // its first byte, from the segment's start
  uint64_t size;
  uint32_t type = SHT_PROGBITS;
  uint64_t flags = SHF_ALLOC | SHF_EXECINSTR;
};

// One program header of an ElfImage.
struct ElfSegment {
  ElfSegment() = default;
  ElfSegment(uint32_t type_, uint64_t vaddr_, uint64_t paddr_, Bytes data_, int64_t bssBytes_,
             bool withSection_)
      : type(type_),
        vaddr(vaddr_),
        paddr(paddr_),
        data(std::move(data_)),
        bssBytes(bssBytes_),
        withSection(withSection_) {}

  uint32_t type = PT_LOAD;
  uint64_t vaddr = 0;
  uint64_t paddr = 0;
  Bytes data;            // the file bytes (p_filesz of them)
  int64_t bssBytes = 0;  // p_memsz - p_filesz: below 0 for a damaged header
  // p_offset when it is not where the bytes are laid out (a damaged header).
  std::optional<uint64_t> fileOffset;
  bool withSection = true;  // a section header for it (objcopy reads sections)
  // With withSection, its sections; none: one over all its file bytes.
  std::vector<ElfSection> sections;

  std::vector<ElfSection> sectionsLaid() const {
    if (!withSection) return {};
    if (!sections.empty()) return sections;
    return {{0, data.size()}};
  }
};

// An ELF executable: the ELF header, the program headers, each segment's
// bytes, the section names, the section headers, in that order.
struct ElfImage {
  bool is64 = false;
  bool msb = false;
  uint16_t type = ET_EXEC;
  uint16_t machine = EM_ARM;
  std::vector<ElfSegment> segments;
  bool sectionTable = true;  // false: no section headers at all (e_shoff 0)

  // Byte offsets of what write() laid out.
  size_t programHeaders = 0;
  size_t sectionHeaders = 0;
  std::vector<size_t> segmentOffsets;  // each segment's p_offset

  size_t ehdrSize() const { return is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr); }
  size_t phdrSize() const { return is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr); }
  size_t shdrSize() const { return is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr); }

  Bytes write() {
    Bytes out;
    auto put = [&](uint64_t value, int size) {
      for (int i = 0; i < size; ++i) {
        const int shift = 8 * (msb ? size - 1 - i : i);
        out.push_back(static_cast<uint8_t>(value >> shift));
      }
    };
    const int word = is64 ? 8 : 4;
    // The layout first: the segments' bytes follow the program headers.
    programHeaders = ehdrSize();
    size_t at = programHeaders + segments.size() * phdrSize();
    segmentOffsets.clear();
    for (const ElfSegment& s : segments) {
      segmentOffsets.push_back(s.fileOffset.value_or(at));
      at += s.data.size();
    }
    std::string names(1, '\0');
    std::vector<uint32_t> nameAt;
    size_t sectionCount = 2;  // the null section and the names
    for (size_t i = 0; i < segments.size(); ++i) {
      nameAt.push_back(static_cast<uint32_t>(names.size()));
      names += ".s" + std::to_string(i) + '\0';
      sectionCount += segments[i].sectionsLaid().size();
    }
    const uint32_t shstrtabName = static_cast<uint32_t>(names.size());
    names += std::string(".shstrtab") + '\0';
    const size_t namesAt = at;
    sectionHeaders = namesAt + names.size();

    // e_ident, then the ELF header.
    out = {ELFMAG0,
           ELFMAG1,
           ELFMAG2,
           ELFMAG3,
           static_cast<uint8_t>(is64 ? ELFCLASS64 : ELFCLASS32),
           static_cast<uint8_t>(msb ? ELFDATA2MSB : ELFDATA2LSB),
           EV_CURRENT};
    out.resize(EI_NIDENT, 0);
    put(type, 2);
    put(machine, 2);
    put(EV_CURRENT, 4);
    put(segments.empty() ? 0 : segments[0].vaddr, word);  // e_entry
    put(programHeaders, word);
    put(sectionTable ? sectionHeaders : 0, word);
    put(0, 4);  // e_flags
    put(ehdrSize(), 2);
    put(phdrSize(), 2);
    put(segments.size(), 2);
    put(shdrSize(), 2);
    put(sectionTable ? sectionCount : 0, 2);
    put(sectionTable ? sectionCount - 1 : 0, 2);  // e_shstrndx: the names come last

    for (size_t i = 0; i < segments.size(); ++i) {
      const ElfSegment& s = segments[i];
      const uint64_t memsz = s.data.size() + static_cast<uint64_t>(s.bssBytes);
      put(s.type, 4);
      if (is64) put(PF_R | PF_X, 4);
      put(segmentOffsets[i], word);
      put(s.vaddr, word);
      put(s.paddr, word);
      put(s.data.size(), word);
      put(memsz, word);
      if (!is64) put(PF_R | PF_X, 4);
      put(1, word);  // p_align
    }
    for (const ElfSegment& s : segments) out.insert(out.end(), s.data.begin(), s.data.end());
    out.insert(out.end(), names.begin(), names.end());

    auto section = [&](uint32_t name, uint32_t kind, uint64_t flags, uint64_t addr, uint64_t offset,
                       uint64_t size) {
      put(name, 4);
      put(kind, 4);
      put(flags, word);
      put(addr, word);
      put(offset, word);
      put(size, word);
      put(0, 4);  // sh_link
      put(0, 4);  // sh_info
      put(1, word);
      put(0, word);
    };
    if (!sectionTable) return out;
    section(0, SHT_NULL, 0, 0, 0, 0);
    for (size_t i = 0; i < segments.size(); ++i) {
      for (const ElfSection& laid : segments[i].sectionsLaid()) {
        section(nameAt[i], laid.type, laid.flags, segments[i].vaddr + laid.from,
                segmentOffsets[i] + laid.from, laid.size);
      }
    }
    section(shstrtabName, SHT_STRTAB, 0, 0, namesAt, names.size());
    return out;
  }
};

}  // namespace devtest
