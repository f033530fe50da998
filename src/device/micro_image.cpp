#include "device/micro_image.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

uint8_t gMicroImage[kMicroImageBytes];
uint32_t gMicroFilesize = 0;

namespace {
uint32_t dataBytesLoaded = 0;  // firmware bytes the last successful load took from its file
}  // namespace

namespace {

// A HEX line is read in pieces of at most 254 characters; a longer line
// arrives as several pieces and each is handled as a line of its own.
constexpr int kHexLineBuffer = 255;
constexpr size_t kRecordTypeColumn = 7;
constexpr size_t kDataColumn = 9;

// Data records of a 16-bit HEX file reach at most 0xFFFF + 255 bytes.
constexpr size_t kHexReach = 0x10000 + 0xFF;

// Record types this loader acts on. Every other type is skipped, the extended
// segment (02) and extended linear (04) address records among them: each data
// record lands at its own 16-bit address.
constexpr char kDataRecord[] = "00";
constexpr char kEndOfFileRecord[] = "01";
constexpr char kExtendedSegmentRecord[] = "02";
constexpr char kExtendedLinearRecord[] = "04";

bool nameSaysBinary(const char* fileName) {
  const size_t length = std::strlen(fileName);
  return length >= 3 && strcasecmp(fileName + length - 3, "BIN") == 0;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The base address an extended address record sets: a segment (type 02)
// counts in 16-byte paragraphs, a linear address (type 04) in 64 KiB units.
// Returns false for any other record, or a malformed one, which is then
// skipped like any other unknown record and never ends the program.
bool extendedBase(const char* line, uint32_t* base) {
  const char* type = line + kRecordTypeColumn;
  const bool segment = std::strncmp(type, kExtendedSegmentRecord, 2) == 0;
  const bool linear = std::strncmp(type, kExtendedLinearRecord, 2) == 0;
  if (!segment && !linear) return false;
  uint32_t value = 0;
  for (size_t column = kDataColumn; column < kDataColumn + 4; ++column) {
    if (!isHexDigit(line[column])) return false;
    const char c = line[column];
    value = value * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  *base = segment ? value << 4 : value << 16;
  return true;
}

ResultCode loadBinary(std::FILE* file, bool announce, uint32_t* size, uint32_t* dataBytes) {
  if (announce) std::printf("MICRO file opened as BINARY\n");
  *size = static_cast<uint32_t>(std::fread(gMicroImage, 1, kMicroImageBytes, file));
  *dataBytes = *size;
  return kResultOk;
}

// Reads data records into the image. The size is where the last data record
// in file order ends, not the highest byte written.
//
// Every record lands at its own 16-bit address, which cannot represent a file
// whose extended address records place data elsewhere: data meant for two
// different addresses would share one image byte and the image would no
// longer be what the file describes. Such a file is refused. Records that
// overlap at the same real address still load, the later one winning.
ResultCode loadHex(std::FILE* file, const char* fileName, bool announce, uint32_t* size,
                   uint32_t* dataBytes) {
  if (announce) std::printf("MICRO file opened as HEX\n");
  // For each image byte: 0 while unwritten, else 1 + the index of the base
  // address in force when it was written.
  static uint8_t writtenFrom[kHexReach];
  std::memset(writtenFrom, 0, sizeof writtenFrom);
  std::vector<uint32_t> bases = {0};
  uint8_t currentTag = 1;
  uint32_t position = 0;
  char line[kHexLineBuffer];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strlen(line) < kDataColumn) continue;
    const char* type = line + kRecordTypeColumn;
    if (std::strncmp(type, kEndOfFileRecord, 2) == 0) break;
    if (std::strncmp(type, kDataRecord, 2) != 0) {
      uint32_t base = 0;
      if (extendedBase(line, &base)) {
        auto known = std::find(bases.begin(), bases.end(), base);
        if (known == bases.end() && bases.size() < 254) known = bases.insert(bases.end(), base);
        // Beyond 254 distinct bases (far more than any flash holds) the rest
        // share tag 255: still told apart from every base before them.
        currentTag = static_cast<uint8_t>(known == bases.end() ? 255 : known - bases.begin() + 1);
      }
      continue;
    }
    position = convertHexStringToUlong(line + 3, 4);
    const uint32_t count = convertHexStringToUlong(line + 1, 2);
    for (uint32_t k = 0; k < count; ++k) {
      // Digits are read one pair at a time: a count too high for the line
      // meets the line end or the terminator and stops the program there.
      const uint8_t byte =
          static_cast<uint8_t>(convertHexStringToUlong(line + kDataColumn + 2 * k, 2));
      if (writtenFrom[position] != 0 && writtenFrom[position] != currentTag) {
        std::printf(
            "***ERROR: HEX data for two different addresses would share offset 0x%04X of the "
            "MICRO image (extended address records place data beyond 16-bit addresses): %s "
            "refused\n",
            static_cast<unsigned>(position), fileName);
        return kErrGeneric;
      }
      gMicroImage[position] = byte;
      writtenFrom[position] = currentTag;
      ++position;
      ++*dataBytes;
    }
  }
  *size = position;
  return kResultOk;
}

}  // namespace

ResultCode openMicro(const char* fileName) { return loadMicroImage(fileName, true); }

namespace {

// Reads the open file into the refilled image and, on success, records the
// sizes.
ResultCode loadOpened(std::FILE* file, bool binary, const char* fileName, bool announce) {
  uint32_t size = 0;
  uint32_t dataBytes = 0;
  const ResultCode result = binary ? loadBinary(file, announce, &size, &dataBytes)
                                   : loadHex(file, fileName, announce, &size, &dataBytes);
  if (result == kResultOk) {
    gMicroFilesize = size;
    dataBytesLoaded = dataBytes;
  }
  return result;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

ResultCode loadMicroImage(const char* fileName, bool announce) {
  const bool binary = nameSaysBinary(fileName);
  if (announce) std::printf("Opening file \"%s\" for MICRO firmware\n", fileName);
  std::memset(gMicroImage, kMicroImageFill, sizeof gMicroImage);

  // Closed on every way out, also when an illegal hex digit leaves through a
  // fatal handler that throws.
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(fileName, binary ? "rb" : "r"));
  if (file == nullptr) return errmsg(kErrOpen, fileName);
  return loadOpened(file.get(), binary, fileName, announce);
}

ResultCode loadMicroImageFrom(std::FILE* file, bool binary, const char* fileName, bool announce) {
  std::memset(gMicroImage, kMicroImageFill, sizeof gMicroImage);
  return loadOpened(file, binary, fileName, announce);
}

uint32_t microImageDataBytes() { return dataBytesLoaded; }

uint32_t convertHexStringToUlong(const char* characters, uint32_t count) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const char c = characters[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else {
      fatalError("Illegal HEX digit found");
    }
    value = value * 16 + digit;
  }
  return value;
}
