#include "device/micro_image.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

uint8_t gMicroImage[kMicroImageBytes];
uint32_t gMicroFilesize = 0;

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

// An extended address record that moves the data above the first 64 KiB:
// a byte count of 02 and a 4-digit value that is not 0000. Malformed ones are
// skipped like any other unknown record, so they never end the program.
bool movesAboveFirstSegment(const char* line) {
  const char* type = line + kRecordTypeColumn;
  if (std::strncmp(type, kExtendedSegmentRecord, 2) != 0 &&
      std::strncmp(type, kExtendedLinearRecord, 2) != 0) {
    return false;
  }
  bool nonZero = false;
  for (size_t column = kDataColumn; column < kDataColumn + 4; ++column) {
    if (!isHexDigit(line[column])) return false;
    if (line[column] != '0') nonZero = true;
  }
  return nonZero;
}

ResultCode loadBinary(std::FILE* file, uint32_t* size) {
  std::printf("MICRO file opened as BINARY\n");
  *size = static_cast<uint32_t>(std::fread(gMicroImage, 1, kMicroImageBytes, file));
  return kResultOk;
}

// Reads data records into the image. The size is where the last data record
// in file order ends, not the highest byte written.
//
// The 16-bit placement cannot represent a file whose data go beyond 64 KiB:
// such data would silently overwrite the first segment. Plain overlapping
// records still load (a later record overwrites an earlier one), but once an
// extended address record has moved the data above the first segment, a
// record that lands on bytes already written refuses the file, since the
// image would no longer be what the file describes.
ResultCode loadHex(std::FILE* file, const char* fileName, uint32_t* size) {
  std::printf("MICRO file opened as HEX\n");
  static bool written[kHexReach];
  std::memset(written, 0, sizeof written);
  bool aboveFirstSegment = false;
  uint32_t position = 0;
  char line[kHexLineBuffer];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strlen(line) < kDataColumn) continue;
    const char* type = line + kRecordTypeColumn;
    if (std::strncmp(type, kEndOfFileRecord, 2) == 0) break;
    if (std::strncmp(type, kDataRecord, 2) != 0) {
      if (movesAboveFirstSegment(line)) aboveFirstSegment = true;
      continue;
    }
    position = convertHexStringToUlong(line + 3, 4);
    const uint32_t count = convertHexStringToUlong(line + 1, 2);
    for (uint32_t k = 0; k < count; ++k) {
      // Digits are read one pair at a time: a count too high for the line
      // meets the line end or the terminator and stops the program there.
      const uint8_t byte =
          static_cast<uint8_t>(convertHexStringToUlong(line + kDataColumn + 2 * k, 2));
      if (aboveFirstSegment && written[position]) {
        std::printf(
            "***ERROR: HEX data above 64 KiB would overwrite offset 0x%04X of the MICRO image: "
            "%s refused\n",
            static_cast<unsigned>(position), fileName);
        return kErrGeneric;
      }
      gMicroImage[position] = byte;
      written[position] = true;
      ++position;
    }
  }
  *size = position;
  return kResultOk;
}

}  // namespace

ResultCode openMicro(const char* fileName) {
  const bool binary = nameSaysBinary(fileName);
  std::printf("Opening file \"%s\" for MICRO firmware\n", fileName);
  std::memset(gMicroImage, kMicroImageFill, sizeof gMicroImage);

  std::FILE* file = std::fopen(fileName, binary ? "rb" : "r");
  if (file == nullptr) return errmsg(kErrOpen, fileName);

  uint32_t size = 0;
  const ResultCode result = binary ? loadBinary(file, &size) : loadHex(file, fileName, &size);
  std::fclose(file);
  if (result == kResultOk) gMicroFilesize = size;
  return result;
}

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
