#include "device/firmware/firmware_formats.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/firmware/elf_records.h"
#include "device/firmware/hex_records.h"
#include "device/firmware/raw_records.h"
#include "device/firmware/srec_records.h"
#include "device/firmware/text_records.h"

namespace {

using TextParser = bool (*)(FirmwareSource* source, FirmwareRecords* records,
                            FirmwareRefusal* refusal);
using WholeParser = bool (*)(const std::vector<uint8_t>& file, FirmwareRecords* records,
                             FirmwareRefusal* refusal);

struct FormatRow {
  FirmwareFormat format;
  const char* word;     // in the run record
  const char* opened;   // "MICRO file opened as <opened>"
  const char* content;  // what a file of this format looks like, in a mismatch line
  const char* notIt;    // "<content of another>, not <notIt>"
  const char* naming;   // the naming rule that chose it
  const char* ending;   // the name ending a mismatch line suggests
  // Binary formats are read whole, up to `wholeBound` bytes, before anything
  // is looked at; text formats line by line under their own bounds.
  size_t wholeBound;
  const char* tooLarge;  // the refusal past wholeBound (%zu: the bound)
  TextParser parseText;
  WholeParser parseWhole;
};

constexpr FormatRow kFormats[] = {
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

const FormatRow& rowOf(FirmwareFormat format) {
  for (const FormatRow& row : kFormats) {
    if (row.format == format) return row;
  }
  return kFormats[0];
}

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

std::string mismatch(const FormatRow& named, const FormatRow& seen) {
  return std::string(seen.content) + ", not " + named.notIt + " (" + named.naming +
         "); give it a name ending in \"" + seen.ending + "\" to load it as " + seen.opened;
}

}  // namespace

FirmwareFormat firmwareFormatOfName(const char* fileName) {
  const size_t length = std::strlen(fileName);
  for (const auto& name : kNameEndings) {
    const size_t ending = std::strlen(name.ending);
    if (length >= ending && strcasecmp(fileName + length - ending, name.ending) == 0) {
      return name.format;
    }
  }
  return FirmwareFormat::kHex;
}

const char* firmwareFormatWord(FirmwareFormat format) { return rowOf(format).word; }

const char* firmwareFormatOpened(FirmwareFormat format) { return rowOf(format).opened; }

bool readFirmware(FirmwareFormat format, FirmwareSource* source, FirmwareRecords* records,
                  FirmwareRefusal* refusal) {
  const FormatRow& row = rowOf(format);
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
  FirmwareFormat seen = format;
  if (contentFormat(start, &seen) && seen != format) {
    return refuseFirmware(refusal, {}, mismatch(row, rowOf(seen)));
  }
  return row.wholeBound != 0 ? row.parseWhole(whole, records, refusal)
                             : row.parseText(source, records, refusal);
}
