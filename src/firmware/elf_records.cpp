// The machine (e_machine) is not looked at. The board's loader takes bytes
// and the tool knows nothing of the microcontroller's instruction set, so a
// machine it refused would only be one it had not been told of; what decides
// whether the bytes fit the board is where they load, and the limit checks
// that. A relocatable object (ET_REL) is refused instead: its sections have
// no addresses until it is linked.
#include "firmware/elf_records.h"

#include <elf.h>

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <string>

namespace {

// One field of a header: where it stands in its entry and how wide it is.
struct Field {
  uint8_t offset;
  uint8_t size;
};

// Where the fields this reader needs stand, for one ELF class.
struct ElfLayout {
  unsigned bits;
  size_t ehdrSize, phdrSize, shdrSize;
  Field type, version, phoff, shoff, ehsize, phentsize, phnum, shentsize, shnum;
  Field pType, pOffset, pPaddr, pFilesz, pMemsz;
  Field shType, shFlags, shOffset, shSize;
  uint64_t lastAddress;
};

#define ELF_FIELD(type, member) \
  Field { offsetof(type, member), sizeof(type::member) }

constexpr ElfLayout kElf32 = {
    32,
    sizeof(Elf32_Ehdr),
    sizeof(Elf32_Phdr),
    sizeof(Elf32_Shdr),
    ELF_FIELD(Elf32_Ehdr, e_type),
    ELF_FIELD(Elf32_Ehdr, e_version),
    ELF_FIELD(Elf32_Ehdr, e_phoff),
    ELF_FIELD(Elf32_Ehdr, e_shoff),
    ELF_FIELD(Elf32_Ehdr, e_ehsize),
    ELF_FIELD(Elf32_Ehdr, e_phentsize),
    ELF_FIELD(Elf32_Ehdr, e_phnum),
    ELF_FIELD(Elf32_Ehdr, e_shentsize),
    ELF_FIELD(Elf32_Ehdr, e_shnum),
    ELF_FIELD(Elf32_Phdr, p_type),
    ELF_FIELD(Elf32_Phdr, p_offset),
    ELF_FIELD(Elf32_Phdr, p_paddr),
    ELF_FIELD(Elf32_Phdr, p_filesz),
    ELF_FIELD(Elf32_Phdr, p_memsz),
    ELF_FIELD(Elf32_Shdr, sh_type),
    ELF_FIELD(Elf32_Shdr, sh_flags),
    ELF_FIELD(Elf32_Shdr, sh_offset),
    ELF_FIELD(Elf32_Shdr, sh_size),
    UINT32_MAX,
};

constexpr ElfLayout kElf64 = {
    64,
    sizeof(Elf64_Ehdr),
    sizeof(Elf64_Phdr),
    sizeof(Elf64_Shdr),
    ELF_FIELD(Elf64_Ehdr, e_type),
    ELF_FIELD(Elf64_Ehdr, e_version),
    ELF_FIELD(Elf64_Ehdr, e_phoff),
    ELF_FIELD(Elf64_Ehdr, e_shoff),
    ELF_FIELD(Elf64_Ehdr, e_ehsize),
    ELF_FIELD(Elf64_Ehdr, e_phentsize),
    ELF_FIELD(Elf64_Ehdr, e_phnum),
    ELF_FIELD(Elf64_Ehdr, e_shentsize),
    ELF_FIELD(Elf64_Ehdr, e_shnum),
    ELF_FIELD(Elf64_Phdr, p_type),
    ELF_FIELD(Elf64_Phdr, p_offset),
    ELF_FIELD(Elf64_Phdr, p_paddr),
    ELF_FIELD(Elf64_Phdr, p_filesz),
    ELF_FIELD(Elf64_Phdr, p_memsz),
    ELF_FIELD(Elf64_Shdr, sh_type),
    ELF_FIELD(Elf64_Shdr, sh_flags),
    ELF_FIELD(Elf64_Shdr, sh_offset),
    ELF_FIELD(Elf64_Shdr, sh_size),
    UINT64_MAX,
};

#undef ELF_FIELD

// What the file's types say of it, when it is no linked program.
constexpr struct {
  uint16_t type;
  const char* why;  // null: a program this reader loads
} kElfTypes[] = {
    {ET_EXEC, nullptr},
    {ET_DYN, nullptr},  // linked position-independent: its addresses place it all the same
    {ET_REL,
     "a relocatable object (ET_REL), not a linked program: its sections have no "
     "addresses yet; link it first"},
    {ET_CORE, "a core dump (ET_CORE), not a program"},
};

// The file, its class and byte order: every read is of a range checked
// before to lie in the file.
class ElfFile {
 public:
  ElfFile(const std::vector<uint8_t>& bytes, const ElfLayout& layout, bool msb)
      : bytes_(bytes), layout_(layout), msb_(msb) {}

  const ElfLayout& layout() const { return layout_; }
  size_t size() const { return bytes_.size(); }
  const uint8_t* data() const { return bytes_.data(); }

  // The field of the entry at `entry`.
  uint64_t read(uint64_t entry, Field field) const {
    uint64_t value = 0;
    for (uint8_t i = 0; i < field.size; ++i) {
      const uint8_t byte = bytes_[entry + field.offset + (msb_ ? i : field.size - 1u - i)];
      value = value << 8 | byte;
    }
    return value;
  }
  uint64_t header(Field field) const { return read(0, field); }

  // True when `count` entries of `size` bytes from `offset` lie in the file.
  bool holds(uint64_t offset, uint64_t count, uint64_t size) const {
    return offset <= bytes_.size() && (size == 0 || count <= (bytes_.size() - offset) / size);
  }

 private:
  const std::vector<uint8_t>& bytes_;
  const ElfLayout& layout_;
  bool msb_;
};

// A table of entries in the file.
struct Table {
  uint64_t offset;
  uint64_t count;
  uint64_t entrySize;
  uint64_t end() const { return offset + count * entrySize; }
  bool overlaps(const Table& other) const {
    return count != 0 && other.count != 0 && offset < other.end() && other.offset < end();
  }
};

FirmwarePlace fieldPlace(Field field) { return FirmwarePlace::offset(field.offset); }

// A range of file offsets, [from, to).
struct Span {
  uint64_t from;
  uint64_t to;
};

// The ELF identification: magic, class, byte order, version.
bool readIdent(const std::vector<uint8_t>& file, const ElfLayout** layout, bool* msb,
               FirmwareRefusal* refusal) {
  if (file.size() < 4 || file[EI_MAG0] != ELFMAG0 || file[EI_MAG1] != ELFMAG1 ||
      file[EI_MAG2] != ELFMAG2 || file[EI_MAG3] != ELFMAG3) {
    return refuseFirmware(refusal, {},
                          "no ELF magic (7F 'E' 'L' 'F') at its start, not an ELF file");
  }
  if (file.size() < EI_NIDENT) {
    return refuseFirmware(refusal, {},
                          firmwareText("%zu bytes, cut inside the ELF identification (%d bytes)",
                                       file.size(), EI_NIDENT));
  }
  const uint8_t elfClass = file[EI_CLASS];
  const uint8_t data = file[EI_DATA];
  if (elfClass != ELFCLASS32 && elfClass != ELFCLASS64) {
    return refuseFirmware(
        refusal, FirmwarePlace::offset(EI_CLASS),
        firmwareText("ELF class %u is neither 32-bit (1) nor 64-bit (2)", unsigned{elfClass}));
  }
  if (data != ELFDATA2LSB && data != ELFDATA2MSB) {
    return refuseFirmware(
        refusal, FirmwarePlace::offset(EI_DATA),
        firmwareText("ELF byte order %u is neither little-endian (1) nor big-endian (2)",
                     unsigned{data}));
  }
  if (file[EI_VERSION] != EV_CURRENT) {
    return refuseFirmware(
        refusal, FirmwarePlace::offset(EI_VERSION),
        firmwareText("ELF version %u, only version 1 is read", unsigned{file[EI_VERSION]}));
  }
  *layout = elfClass == ELFCLASS32 ? &kElf32 : &kElf64;
  *msb = data == ELFDATA2MSB;
  return true;
}

// The ELF header's own fields: the version, the type, its size.
bool checkHeader(const ElfFile& elf, FirmwareRefusal* refusal) {
  const ElfLayout& layout = elf.layout();
  if (elf.size() < layout.ehdrSize) {
    return refuseFirmware(
        refusal, {},
        firmwareText("%zu bytes, cut inside the %zu-byte ELF header", elf.size(), layout.ehdrSize));
  }
  const uint64_t version = elf.header(layout.version);
  if (version != EV_CURRENT) {
    return refuseFirmware(
        refusal, fieldPlace(layout.version),
        firmwareText("ELF header version %" PRIu64 ", only version 1 is read", version));
  }
  const uint64_t type = elf.header(layout.type);
  const auto known = std::find_if(std::begin(kElfTypes), std::end(kElfTypes),
                                  [&](const auto& row) { return row.type == type; });
  if (known == std::end(kElfTypes) || known->why != nullptr) {
    return refuseFirmware(
        refusal, fieldPlace(layout.type),
        known != std::end(kElfTypes)
            ? known->why
            : firmwareText("ELF type %" PRIu64 " is not an executable program", type));
  }
  const uint64_t ehsize = elf.header(layout.ehsize);
  if (ehsize < layout.ehdrSize) {
    return refuseFirmware(refusal, fieldPlace(layout.ehsize),
                          firmwareText("ELF header size %" PRIu64 ", less than its %zu bytes",
                                       ehsize, layout.ehdrSize));
  }
  return true;
}

// The program header table: its entries' size, its place in the file.
bool readProgramTable(const ElfFile& elf, Table* table, FirmwareRefusal* refusal) {
  const ElfLayout& layout = elf.layout();
  *table = {elf.header(layout.phoff), elf.header(layout.phnum), elf.header(layout.phentsize)};
  if (table->count == 0) {
    return refuseFirmware(refusal, {}, "no program headers, so no loadable data");
  }
  if (table->count == PN_XNUM) {
    return refuseFirmware(refusal, fieldPlace(layout.phnum),
                          "program header count 0xFFFF (PN_XNUM) is not read: no firmware has "
                          "that many segments");
  }
  if (table->entrySize != layout.phdrSize) {
    return refuseFirmware(refusal, fieldPlace(layout.phentsize),
                          firmwareText("program header size %" PRIu64 " where a %u-bit ELF "
                                       "file has %zu",
                                       table->entrySize, layout.bits, layout.phdrSize));
  }
  if (!elf.holds(table->offset, table->count, table->entrySize)) {
    return refuseFirmware(refusal, fieldPlace(layout.phoff),
                          firmwareText("program header table (%" PRIu64 " entries at 0x%" PRIX64
                                       ") runs past the end of the file (%zu bytes)",
                                       table->count, table->offset, elf.size()));
  }
  if (table->offset < elf.header(layout.ehsize)) {
    return refuseFirmware(
        refusal, fieldPlace(layout.phoff),
        firmwareText("program header table at 0x%" PRIX64 " overlaps the ELF header",
                     table->offset));
  }
  return true;
}

// The section header table, when there is one, and the file bytes of every
// section: a file cut short loses them first, since the linker writes them
// after the segments. `contents` gets the file bytes of the sections the
// program holds in memory (SHF_ALLOC, not SHT_NOBITS), sorted and merged.
bool checkSections(const ElfFile& elf, const Table& programs, std::vector<Span>* contents,
                   FirmwareRefusal* refusal) {
  const ElfLayout& layout = elf.layout();
  Table table = {elf.header(layout.shoff), elf.header(layout.shnum), elf.header(layout.shentsize)};
  if (table.offset == 0) return true;
  if (table.entrySize != layout.shdrSize) {
    return refuseFirmware(refusal, fieldPlace(layout.shentsize),
                          firmwareText("section header size %" PRIu64 " where a %u-bit ELF "
                                       "file has %zu",
                                       table.entrySize, layout.bits, layout.shdrSize));
  }
  // From 0xFF00 sections on, the count stands in section 0's size.
  if (table.count == 0 && elf.holds(table.offset, 1, table.entrySize)) {
    table.count = elf.read(table.offset, layout.shSize);
  }
  if (!elf.holds(table.offset, std::max<uint64_t>(table.count, 1), table.entrySize)) {
    return refuseFirmware(refusal, fieldPlace(layout.shoff),
                          firmwareText("section header table (%" PRIu64 " entries at 0x%" PRIX64
                                       ") runs past the end of the file (%zu bytes)",
                                       table.count, table.offset, elf.size()));
  }
  if (table.offset < elf.header(layout.ehsize) || table.overlaps(programs)) {
    return refuseFirmware(refusal, fieldPlace(layout.shoff),
                          firmwareText("section header table at 0x%" PRIX64
                                       " overlaps the ELF header or the program header table",
                                       table.offset));
  }
  for (uint64_t i = 1; i < table.count; ++i) {
    const uint64_t entry = table.offset + i * table.entrySize;
    const uint64_t type = elf.read(entry, layout.shType);
    const uint64_t offset = elf.read(entry, layout.shOffset);
    const uint64_t size = elf.read(entry, layout.shSize);
    if (type == SHT_NULL || type == SHT_NOBITS) continue;
    if (elf.holds(offset, 1, size)) {
      if ((elf.read(entry, layout.shFlags) & SHF_ALLOC) != 0 && size != 0) {
        contents->push_back({offset, offset + size});
      }
      continue;
    }
    return refuseFirmware(refusal, FirmwarePlace::offset(static_cast<uint32_t>(entry)),
                          firmwareText("section %" PRIu64 "'s %" PRIu64 " bytes at 0x%" PRIX64
                                       " run past the end of the file (%zu bytes)",
                                       i, size, offset, elf.size()));
  }
  std::sort(contents->begin(), contents->end(),
            [](const Span& a, const Span& b) { return a.from < b.from; });
  std::vector<Span> merged;
  for (const Span& span : *contents) {
    if (!merged.empty() && span.from <= merged.back().to) {
      merged.back().to = std::max(merged.back().to, span.to);
    } else {
      merged.push_back(span);
    }
  }
  *contents = std::move(merged);
  return true;
}

// The file bytes of a segment that are the program's: those of its sections.
// What the linker left between them (alignment, a .bss laid out in the file)
// stays fill, as objcopy and the HEX or S-records it writes leave it. A
// segment no section lies in, as every one of a file without section
// headers, has nothing to tell its padding by and is taken whole.
std::vector<Span> programBytes(const std::vector<Span>& contents, Span segment) {
  std::vector<Span> pieces;
  for (const Span& span : contents) {
    const Span piece = {std::max(span.from, segment.from), std::min(span.to, segment.to)};
    if (piece.from < piece.to) pieces.push_back(piece);
  }
  if (pieces.empty()) pieces.push_back(segment);
  return pieces;
}

// A loaded range, for the overlap check.
struct Loaded {
  uint64_t address;
  uint64_t end;
  uint64_t segment;
  uint32_t entry;
};

// The file bytes of every PT_LOAD segment, as runs.
bool takeSegments(const ElfFile& elf, const Table& table, const std::vector<Span>& contents,
                  FirmwareRecords* records, std::vector<Loaded>* loaded, FirmwareRefusal* refusal) {
  const ElfLayout& layout = elf.layout();
  // The ELF header and the program header table, which segments must not
  // load: a linker that maps them (the default of a Linux link) puts them
  // below the first section, where they would move the whole image.
  const Table elfHeader = {0, 1, elf.header(layout.ehsize)};
  for (uint64_t i = 0; i < table.count; ++i) {
    const uint64_t entry = table.offset + i * table.entrySize;
    const FirmwarePlace place = FirmwarePlace::offset(static_cast<uint32_t>(entry));
    const uint64_t offset = elf.read(entry, layout.pOffset);
    const uint64_t address = elf.read(entry, layout.pPaddr);
    const uint64_t fileBytes = elf.read(entry, layout.pFilesz);
    const uint64_t memoryBytes = elf.read(entry, layout.pMemsz);
    if (elf.read(entry, layout.pType) != PT_LOAD || fileBytes == 0) continue;
    if (fileBytes > memoryBytes) {
      return refuseFirmware(refusal, place,
                            firmwareText("segment %" PRIu64 " has %" PRIu64
                                         " file bytes, more than its %" PRIu64 " in memory",
                                         i, fileBytes, memoryBytes));
    }
    if (!elf.holds(offset, 1, fileBytes)) {
      return refuseFirmware(refusal, place,
                            firmwareText("segment %" PRIu64 "'s %" PRIu64 " bytes at 0x%" PRIX64
                                         " run past the end of the file (%zu bytes)",
                                         i, fileBytes, offset, elf.size()));
    }
    const Table bytes = {offset, 1, fileBytes};
    if (bytes.overlaps(elfHeader) || bytes.overlaps(table)) {
      return refuseFirmware(refusal, place,
                            firmwareText("segment %" PRIu64 " loads the file's own headers, "
                                         "which are no firmware; link with -N or keep them "
                                         "out of the loadable segments",
                                         i));
    }
    if (fileBytes - 1 > layout.lastAddress - address) {
      return refuseFirmware(refusal, place,
                            firmwareText("segment %" PRIu64 "'s %" PRIu64 " bytes at 0x%" PRIX64
                                         " run past the end of the %u-bit address space",
                                         i, fileBytes, address, layout.bits));
    }
    // The file is bounded far below 4 GiB: the counts fit.
    for (const Span& piece : programBytes(contents, {offset, offset + fileBytes})) {
      const uint64_t at = address + (piece.from - offset);
      records->add(at, at, place, elf.data() + piece.from,
                   static_cast<uint32_t>(piece.to - piece.from));
    }
    loaded->push_back({address, address + (fileBytes - 1), i, place.at});
  }
  return true;
}

// Two segments that load the same byte leave the board's image to the order
// of the program headers, which says nothing of which one is meant.
bool checkOverlaps(std::vector<Loaded> loaded, FirmwareRefusal* refusal) {
  std::sort(loaded.begin(), loaded.end(),
            [](const Loaded& a, const Loaded& b) { return a.address < b.address; });
  for (size_t i = 1; i < loaded.size(); ++i) {
    const Loaded& before = loaded[i - 1];
    const Loaded& after = loaded[i];
    if (after.address > before.end) continue;
    const Loaded& later = before.segment > after.segment ? before : after;
    return refuseFirmware(
        refusal, FirmwarePlace::offset(later.entry),
        firmwareText("segments %" PRIu64 " and %" PRIu64 " both load the byte at 0x%" PRIX64,
                     std::min(before.segment, after.segment),
                     std::max(before.segment, after.segment), after.address));
  }
  return true;
}

}  // namespace

bool parseElfRecords(const std::vector<uint8_t>& file, FirmwareRecords* records,
                     FirmwareRefusal* refusal) {
  const ElfLayout* layout = nullptr;
  bool msb = false;
  if (!readIdent(file, &layout, &msb, refusal)) return false;
  const ElfFile elf(file, *layout, msb);
  Table programs{};
  std::vector<Span> contents;
  std::vector<Loaded> loaded;
  if (!checkHeader(elf, refusal) || !readProgramTable(elf, &programs, refusal) ||
      !checkSections(elf, programs, &contents, refusal) ||
      !takeSegments(elf, programs, contents, records, &loaded, refusal) ||
      !checkOverlaps(std::move(loaded), refusal)) {
    return false;
  }
  if (records->runs().empty()) {
    return refuseFirmware(refusal, {}, "no loadable data: no PT_LOAD segment holds file bytes");
  }
  return true;
}

bool isElfIdent(const uint8_t* bytes, size_t count) {
  return count >= EI_NIDENT && bytes[EI_MAG0] == ELFMAG0 && bytes[EI_MAG1] == ELFMAG1 &&
         bytes[EI_MAG2] == ELFMAG2 && bytes[EI_MAG3] == ELFMAG3 &&
         (bytes[EI_CLASS] == ELFCLASS32 || bytes[EI_CLASS] == ELFCLASS64) &&
         (bytes[EI_DATA] == ELFDATA2LSB || bytes[EI_DATA] == ELFDATA2MSB) &&
         bytes[EI_VERSION] == EV_CURRENT;
}
