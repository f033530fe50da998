// The loader's top: it opens the file, has the format's parser read it and
// the shared placement put it in the image, and prints every line a load
// prints: "Opening file", "MICRO file opened as", and the one refusal.
#include "firmware/micro_image.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/file_owner.h"
#include "base/utils.h"
#include "firmware/firmware_formats.h"
#include "firmware/image_placement.h"
#include "report/sha256.h"
#include "text/digits.h"

uint8_t gMicroImage[kMicroImageBytes];
uint32_t gMicroFilesize = 0;

namespace {

// What the last successful load made of its file.
struct LastLoad {
  uint32_t dataBytes = 0;   // firmware bytes taken from the file
  std::string fileDigest;   // SHA-256 of the file bytes read
  const char* format = "";  // its word in the run record
} last;

// The file the image now held came from, for a run that loads the image
// before the port opens and sends it later without opening the file again.
struct HeldImage {
  const FirmwareFormatRow* format = nullptr;  // null: none held
  std::string fileName;
} held;

// " line 12", " offset 0x34", or nothing: where the refusal line points.
std::string placeText(const FirmwarePlace& place) {
  switch (place.kind) {
    case FirmwarePlace::kLine:
      return " line " + std::to_string(place.at);
    case FirmwarePlace::kOffset:
      return firmwareText(" offset 0x%X", static_cast<unsigned>(place.at));
    case FirmwarePlace::kFile:
      break;
  }
  return std::string();
}

// Prints the one line of a refusal and returns kErrGeneric.
ResultCode refuse(const char* fileName, const FirmwareRefusal& refusal) {
  std::printf("***ERROR: MICRO file %s%s: %s; file refused\n", fileName,
              placeText(refusal.place).c_str(), refusal.why.c_str());
  return kErrGeneric;
}

void printOpening(const char* fileName) {
  std::printf("Opening file \"%s\" for MICRO firmware\n", fileName);
}

void printOpened(const FirmwareFormatRow& format) {
  std::printf("MICRO file opened as %s\n", format.opened);
}

// Every load starts from an image of fill, whatever becomes of the file.
void startLoad() {
  held.format = nullptr;
  std::memset(gMicroImage, kMicroImageFill, sizeof gMicroImage);
}

// Reads the open file into the refilled image and, on success, records the
// sizes, the digest and the format.
ResultCode loadOpened(std::FILE* file, const FirmwareFormatRow& format, const char* fileName,
                      bool announce) {
  if (announce) printOpened(format);
  Sha256 digest;
  FirmwareRecords records;
  FirmwareRefusal refusal;
  PlacedImage placed;
  {
    FirmwareSource source(file, &digest);
    if (!readFirmware(format, &source, &records, &refusal)) return refuse(fileName, refusal);
  }  // the source hands the last bytes it read to the digest
  if (!placeFirmware(records, gMicroImage, kMicroImageLimit, &placed, &refusal)) {
    return refuse(fileName, refusal);
  }
  gMicroFilesize = placed.size;
  last.dataBytes = placed.dataBytes;
  last.fileDigest = digest.hex();
  last.format = format.word;
  return kResultOk;
}

}  // namespace

ResultCode openMicro(const char* fileName) { return loadMicroImage(fileName, true); }

ResultCode loadMicroImage(const char* fileName, bool announce) {
  const FirmwareFormatRow& format = firmwareFormatOfName(fileName);
  if (announce) printOpening(fileName);
  startLoad();
  const FileOwner file = openReported(fileName, "rb");
  if (!file) return errmsg(kErrOpen, fileName);
  const ResultCode result = loadOpened(file.get(), format, fileName, announce);
  if (result == kResultOk) {
    held.format = &format;
    held.fileName = fileName;
  }
  return result;
}

ResultCode loadMicroImageFromBytes(const uint8_t* bytes, size_t size, const char* fileName,
                                   bool announce) {
  const FirmwareFormatRow& format = firmwareFormatOfName(fileName);
  if (announce) printOpening(fileName);
  startLoad();
  static uint8_t none = 0;  // a stream over no bytes still reads as an empty file
  const FileOwner file(fmemopen(size == 0 ? &none : const_cast<uint8_t*>(bytes), size, "rb"));
  if (!file) return errmsg(kErrRead, fileName);
  const ResultCode result = loadOpened(file.get(), format, fileName, announce);
  if (result == kResultOk) {
    held.format = &format;  // as the file's: updateMicro sends it without opening the file
    held.fileName = fileName;
  }
  return result;
}

ResultCode loadMicroImageFrom(std::FILE* file, FirmwareFormat format, const char* fileName,
                              bool announce) {
  startLoad();
  return loadOpened(file, firmwareFormatRow(format), fileName, announce);
}

bool takeHeldMicroImage(const char* fileName) {
  if (held.format == nullptr || fileName == nullptr || held.fileName != fileName) return false;
  printOpening(fileName);
  printOpened(*held.format);
  letGoOfHeldMicroImage();
  return true;
}

void letGoOfHeldMicroImage() {
  held.format = nullptr;
  held.fileName.clear();
}

uint32_t microImageDataBytes() { return last.dataBytes; }

const std::string& microImageFileDigest() { return last.fileDigest; }

const char* microImageFormat() { return last.format; }

const char* microImageFormatOfName(const char* fileName) {
  return firmwareFormatOfName(fileName).word;
}

uint32_t convertHexStringToUlong(const char* characters, uint32_t count) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const int digit = hexDigitValue(characters[i]);
    if (digit < 0) fatalError("Illegal HEX digit found");
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return value;
}
