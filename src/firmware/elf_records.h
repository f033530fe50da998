// ELF executables, 32- or 64-bit, either byte order: the file bytes of each
// loadable segment (PT_LOAD, its p_filesz bytes from p_offset) at its
// physical address p_paddr. A linker puts the load address there (AT> in a
// linker script: initialised data stored in flash after the code) apart from
// the run address p_vaddr; the rest of a segment up to p_memsz is zeroed by
// the program's startup, and nothing the board's loader flashes. Of a
// segment that holds sections, only the bytes of its allocated sections with
// file contents are taken, so the image is the one objcopy makes (`-O binary
// --gap-fill 0x55`, or the HEX and S-records it writes); a segment without
// them, and every segment of a file without section headers, is taken whole.
// Each run proposes its own address as the flash base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "firmware/firmware_records.h"

// An ELF file is read whole; one larger than this (a firmware with all its
// debugging information is a few megabytes) is taken for a source that never
// ends.
constexpr size_t kMaxElfFileBytes = 64u << 20;

// Reads `file` as ELF into `records`. Returns false with `*refusal` set (the
// offset of the field or table entry at fault where one is) for a file
// without the ELF magic; a class, byte order or version it cannot read; a
// relocatable object, a core dump or another type that is no linked program;
// a damaged header: a header, program header table, section header table or
// section that runs past the end of the file (a cut file), tables that
// overlap the ELF header or each other, entry sizes that are not their
// class's, a segment with more file bytes than memory bytes or past the
// end of the address space; two segments that load the same address; and a
// file with no loadable data.
bool parseElfRecords(const std::vector<uint8_t>& file, FirmwareRecords* records,
                     FirmwareRefusal* refusal);

// True when `bytes` begin as an ELF file this tool reads does: the magic,
// then a known class, byte order and version.
bool isElfIdent(const uint8_t* bytes, size_t count);
