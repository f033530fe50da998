#include "firmware/firmware_formats.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware/elf_records.h"
#include "firmware/hex_records.h"
#include "firmware/raw_records.h"
#include "firmware/srec_records.h"
#include "firmware/text_records.h"

namespace {

constexpr FirmwareFormatRow kFormats[] = {
    {FirmwareFormat::kRaw, "raw", "BINARY", "a raw image", "a raw image",
     "a name ending in \"bin\" is read as raw", "bin", kMicroImageLimit,
     "more than the %zu bytes the board's loader takes", nullptr, parseRawRecords},
    {FirmwareFormat::kHex, "hex", "HEX", "Intel HEX text", "Intel HEX",
     "a name with no other format's ending is read as Intel HEX", ".hex", 0, nullptr,
     parseHexRecords, nullptr},
    {FirmwareFormat::kSrec, "srec", "SREC", "S-record text", "S-records",
     "a name ending in \".srec\", \".s19\", \".s28\", \".s37\" or \".mot\" is read as S-records",
     ".srec", 0, nullptr, parseSrecRecords, nullptr},
    {FirmwareFormat::kElf, "elf", "ELF", "an ELF file", "an ELF file",
     "a name ending in \".elf\" is read as ELF", ".elf", kMaxElfFileBytes,
     "more than %zu bytes, more than any firmware ELF file holds", nullptr, parseElfRecords},
};

// Name endings, any case; "bin" has no dot: "fwbin" has always been raw.
constexpr struct {
  const char* ending;
  FirmwareFormat format;
} kNameEndings[] = {
    {"bin", FirmwareFormat::kRaw},    {".elf", FirmwareFormat::kElf},
    {".srec", FirmwareFormat::kSrec}, {".s19", FirmwareFormat::kSrec},
    {".s28", FirmwareFormat::kSrec},  {".s37", FirmwareFormat::kSrec},
    {".mot", FirmwareFormat::kSrec},
};

// How much of a text file is looked at for its first line.
constexpr size_t kPeekBytes = 4 * kMaxHexLineChars;

// The format `bytes` (a file's start) plainly hold; false when none is told.
bool contentFormat(const std::vector<uint8_t>& bytes, FirmwareFormat* seen) {
  const std::string_view line = firstTextLine(bytes.data(), bytes.size());
  if (isElfIdent(bytes.data(), bytes.size())) {
    *seen = FirmwareFormat::kElf;
  } else if (isHexRecord(line)) {
    *seen = FirmwareFormat::kHex;
  } else if (isSrecRecord(line)) {
    *seen = FirmwareFormat::kSrec;
  } else {
    return false;
  }
  return true;
}

std::string mismatch(const FirmwareFormatRow& named, const FirmwareFormatRow& seen) {
  return std::string(seen.content) + ", not " + named.notIt + " (" + named.naming +
         "); give it a name ending in \"" + seen.ending + "\" to load it as " + seen.opened;
}

}  // namespace

const FirmwareFormatRow& firmwareFormatOfName(const char* fileName) {
  const size_t length = std::strlen(fileName);
  for (const auto& name : kNameEndings) {
    const size_t ending = std::strlen(name.ending);
    if (length >= ending && strcasecmp(fileName + length - ending, name.ending) == 0) {
      return firmwareFormatRow(name.format);
    }
  }
  return firmwareFormatRow(FirmwareFormat::kHex);
}

const FirmwareFormatRow& firmwareFormatRow(FirmwareFormat format) {
  for (const FirmwareFormatRow& row : kFormats) {
    if (row.format == format) return row;
  }
  return kFormats[0];
}

bool readFirmware(const FirmwareFormatRow& row, FirmwareSource* source, FirmwareRecords* records,
                  FirmwareRefusal* refusal) {
  std::vector<uint8_t> whole;
  if (row.wholeBound != 0) {
    if (!source->readRest(row.wholeBound, &whole)) {
      return refuseFirmware(refusal, {}, source->error());
    }
    if (whole.size() > row.wholeBound) {
      return refuseFirmware(refusal, {}, firmwareText(row.tooLarge, row.wholeBound));
    }
  }
  const std::vector<uint8_t>& start =
      row.wholeBound != 0 ? whole : source->peekFirstLine(kPeekBytes);
  FirmwareFormat seen = row.format;
  if (contentFormat(start, &seen) && seen != row.format) {
    return refuseFirmware(refusal, {}, mismatch(row, firmwareFormatRow(seen)));
  }
  return row.wholeBound != 0 ? row.parseWhole(whole, records, refusal)
                             : row.parseText(source, records, refusal);
}
