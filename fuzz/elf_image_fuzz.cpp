// libFuzzer target: the firmware image loader on file bytes read as ELF.
// Bit 0 of the last input byte picks how the file is made: the input's
// bytes as they are, or an ELF file built from the input (class, byte
// order, type, up to eight program headers with their offsets, addresses,
// sizes and data, section headers or none) with one byte of it then changed,
// so that the fuzzer reaches the segments and not only the header checks.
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

#include "base/report.h"
#include "device/micro_image.h"

namespace {

[[noreturn]] void abortOnFatal(const char* /*text*/) { std::abort(); }

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

uint8_t referenceImage[kMicroImageBytes];

struct Reference {
  bool fits = false;  // a file the loader may take
  uint32_t size = 0;
  uint32_t dataBytes = 0;
};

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
  const uint64_t bytes = memory.size();
  const uint64_t lowest = memory.begin()->first;
  const uint64_t top = memory.rbegin()->first;
  if (top - lowest + 1 > kMicroImageLimit) return ref;
  std::memset(referenceImage, kMicroImageFill, sizeof referenceImage);
  for (const auto& [address, byte] : memory) referenceImage[address - lowest] = byte;
  ref.size = static_cast<uint32_t>(top - lowest + 1);
  ref.dataBytes = static_cast<uint32_t>(bytes);
  ref.fits = true;
  return ref;
}

// Appends `value` as `size` bytes in the file's byte order.
void put(std::vector<uint8_t>* out, uint64_t value, int size, bool msb) {
  for (int i = 0; i < size; ++i) {
    out->push_back(static_cast<uint8_t>(value >> (8 * (msb ? size - 1 - i : i))));
  }
}

// An ELF file built from the input: mostly well-formed, its numbers drawn
// near the values a linker writes.
std::vector<uint8_t> buildElf(FuzzedDataProvider* input) {
  const bool is64 = input->ConsumeBool();
  const bool msb = input->ConsumeBool();
  const int word = is64 ? 8 : 4;
  const size_t ehsize = is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  const size_t phsize = is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
  const size_t shsize = is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
  const uint16_t type = input->ConsumeBool() ? ET_EXEC : input->ConsumeIntegralInRange(0, 5);
  const int count = input->ConsumeIntegralInRange(0, 8);
  const uint64_t base = input->ConsumeBool() ? 0x08000000 : input->ConsumeIntegral<uint32_t>();
  std::vector<std::vector<uint8_t>> data(count);
  std::vector<uint64_t> offsets(count);
  std::vector<uint8_t> headers;
  size_t at = ehsize + count * phsize;
  for (int i = 0; i < count; ++i) {
    const bool load = input->ConsumeIntegralInRange(0, 7) != 0;
    data[i] = input->ConsumeBytes<uint8_t>(input->ConsumeIntegralInRange(0, 600));
    const uint64_t offset =
        input->ConsumeIntegralInRange(0, 15) != 0 ? at : input->ConsumeIntegral<uint16_t>();
    const uint64_t paddr = base + input->ConsumeIntegralInRange<uint32_t>(0, 0x50000);
    const uint64_t memsz = data[i].size() + input->ConsumeIntegralInRange(-2, 300);
    offsets[i] = offset;
    at += data[i].size();
    put(&headers, load ? PT_LOAD : PT_NOTE, 4, msb);
    if (is64) put(&headers, PF_R, 4, msb);
    put(&headers, offset, word, msb);
    put(&headers, paddr, word, msb);  // p_vaddr: not read
    put(&headers, paddr, word, msb);
    put(&headers, data[i].size(), word, msb);
    put(&headers, memsz, word, msb);
    if (!is64) put(&headers, PF_R, 4, msb);
    put(&headers, 1, word, msb);
  }
  // The null section, then some over parts of the segments' bytes: the
  // program's, a .bss, or one it does not hold in memory.
  const bool sections = input->ConsumeBool();
  std::vector<uint8_t> sectionTable;
  if (sections) sectionTable.resize(shsize, 0);
  for (int i = 0; sections && i < count; ++i) {
    for (int n = input->ConsumeIntegralInRange(0, 3); n > 0; --n) {
      const uint64_t from = input->ConsumeIntegralInRange<uint64_t>(0, data[i].size());
      const uint64_t size = input->ConsumeIntegralInRange<uint64_t>(0, data[i].size() - from);
      const uint32_t kind = input->ConsumeIntegralInRange(0, 7);
      put(&sectionTable, 0, 4, msb);  // sh_name
      put(&sectionTable, kind == 0 ? SHT_NOBITS : SHT_PROGBITS, 4, msb);
      put(&sectionTable, kind == 1 ? 0 : SHF_ALLOC, word, msb);
      put(&sectionTable, 0, word, msb);  // sh_addr: not read
      put(&sectionTable, offsets[i] + from, word, msb);
      put(&sectionTable, size, word, msb);
      put(&sectionTable, 0, 4, msb);
      put(&sectionTable, 0, 4, msb);
      put(&sectionTable, 1, word, msb);
      put(&sectionTable, 0, word, msb);
    }
  }
  std::vector<uint8_t> out = {ELFMAG0,
                              ELFMAG1,
                              ELFMAG2,
                              ELFMAG3,
                              static_cast<uint8_t>(is64 ? ELFCLASS64 : ELFCLASS32),
                              static_cast<uint8_t>(msb ? ELFDATA2MSB : ELFDATA2LSB),
                              EV_CURRENT};
  out.resize(EI_NIDENT, 0);
  put(&out, type, 2, msb);
  put(&out, input->ConsumeIntegral<uint16_t>(), 2, msb);  // any machine
  put(&out, EV_CURRENT, 4, msb);
  put(&out, 0, word, msb);
  put(&out, count == 0 ? 0 : ehsize, word, msb);
  put(&out, sections ? at : 0, word, msb);
  put(&out, 0, 4, msb);
  put(&out, ehsize, 2, msb);
  put(&out, phsize, 2, msb);
  put(&out, count, 2, msb);
  put(&out, shsize, 2, msb);
  put(&out, sectionTable.size() / shsize, 2, msb);
  put(&out, 0, 2, msb);
  out.insert(out.end(), headers.begin(), headers.end());
  for (const auto& bytes : data) out.insert(out.end(), bytes.begin(), bytes.end());
  out.insert(out.end(), sectionTable.begin(), sectionTable.end());
  if (!out.empty() && input->ConsumeBool()) {
    out[input->ConsumeIntegralInRange<size_t>(0, out.size() - 1)] ^=
        input->ConsumeIntegralInRange<uint8_t>(1, 255);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  setFatalHandlerForTests(abortOnFatal);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const uint8_t flags = input.ConsumeIntegral<uint8_t>();
  std::vector<uint8_t> bytes =
      (flags & 1) != 0 ? buildElf(&input) : input.ConsumeRemainingBytes<uint8_t>();
  const Reference ref = referenceElf(bytes);

  constexpr uint32_t kUnset = 0xFFFFFFFFu;
  gMicroFilesize = kUnset;
  const std::unique_ptr<std::FILE, FileCloser> file(
      fmemopen(bytes.empty() ? nullptr : bytes.data(), bytes.size(), "r"));
  if (file == nullptr) std::abort();
  const ResultCode result = loadMicroImageFrom(file.get(), FirmwareFormat::kElf, "fuzz.elf", true);

  if (result != kResultOk) {
    if (result != kErrGeneric || gMicroFilesize != kUnset) std::abort();
    return 0;
  }
  if (!ref.fits) std::abort();  // the loader took a file the reference finds unfit
  if (gMicroFilesize != ref.size || microImageDataBytes() != ref.dataBytes) std::abort();
  if (gMicroFilesize > kMicroImageLimit) std::abort();
  if (std::memcmp(gMicroImage, referenceImage, kMicroImageBytes) != 0) std::abort();
  return 0;
}
