#include "device/micro_image.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/file_owner.h"
#include "base/sha256.h"
#include "base/utils.h"

uint8_t gMicroImage[kMicroImageBytes];
uint32_t gMicroFilesize = 0;

namespace {

uint32_t dataBytesLoaded = 0;  // firmware bytes the last successful load took from its file
std::string fileDigestLoaded;  // SHA-256 of the file bytes the last successful load read

// The file the image now held came from, for a run that loads the image
// before the port opens and sends it later without opening the file again.
struct HeldImage {
  bool valid = false;
  bool binary = false;
  std::string fileName;
} held;

// Record types of Intel HEX.
constexpr uint8_t kDataRecord = 0x00;
constexpr uint8_t kEndOfFileRecord = 0x01;
constexpr uint8_t kExtendedSegmentRecord = 0x02;  // base = value * 16
constexpr uint8_t kStartSegmentRecord = 0x03;     // CS:IP of the entry point: nothing to flash
constexpr uint8_t kExtendedLinearRecord = 0x04;   // base = value * 65536
constexpr uint8_t kStartLinearRecord = 0x05;      // EIP of the entry point: nothing to flash

// A record is ':' and then hex digit pairs: count, address (2), type, the
// count's data bytes and the checksum.
constexpr size_t kRecordOverheadBytes = 5;
constexpr size_t kMaxRecordBytes = kRecordOverheadBytes + 0xFF;

bool nameSaysBinary(const char* fileName) {
  const size_t length = std::strlen(fileName);
  return length >= 3 && strcasecmp(fileName + length - 3, "BIN") == 0;
}

bool isTrailingBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Prints the one line of a refusal and returns kErrGeneric. `line` 0 names
// no line.
ResultCode refuse(const char* fileName, uint32_t line, const std::string& why) {
  if (line == 0) {
    std::printf("***ERROR: MICRO file %s: %s; file refused\n", fileName, why.c_str());
  } else {
    std::printf("***ERROR: MICRO file %s line %u: %s; file refused\n", fileName,
                static_cast<unsigned>(line), why.c_str());
  }
  return kErrGeneric;
}

std::string readFailure() { return std::string("read failed (") + std::strerror(errno) + ")"; }

template <typename... Args>
std::string format(const char* pattern, Args... args) {
  char text[200];
  std::snprintf(text, sizeof text, pattern, args...);
  return text;
}

// One Intel HEX record, its digits decoded.
struct Record {
  uint8_t bytes[kMaxRecordBytes];

  uint8_t count() const { return bytes[0]; }
  uint16_t address() const { return static_cast<uint16_t>(bytes[1] << 8 | bytes[2]); }
  uint8_t type() const { return bytes[3]; }
  const uint8_t* data() const { return bytes + 4; }
};

// Decodes `text` (a line without its end and its trailing blanks) into
// `record`. Returns an empty text when it is a well-formed record with a
// matching checksum, else why it is not one.
std::string parseRecord(const std::string& text, Record* record) {
  if (text.empty() || text[0] != ':') return "no ':' start code, not a HEX record";
  for (size_t column = 1; column < text.size(); ++column) {
    const char c = text[column];
    if (hexDigitValue(c) >= 0) continue;
    const unsigned char shown = static_cast<unsigned char>(c);
    return shown >= 0x20 && shown < 0x7F
               ? format("'%c' at column %zu is not a hex digit", c, column + 1)
               : format("byte 0x%02X at column %zu is not a hex digit", shown, column + 1);
  }
  const size_t digits = text.size() - 1;
  if (digits < 2 * kRecordOverheadBytes) {
    return format("%zu hex digits, too few for a record (at least %zu)", digits,
                  2 * kRecordOverheadBytes);
  }
  // Every digit is checked above: these reads cannot stop the program.
  const uint32_t count = convertHexStringToUlong(text.c_str() + 1, 2);
  const size_t expected = 2 * (kRecordOverheadBytes + count);
  if (digits != expected) {
    return format("%zu hex digits where a record of %u data bytes has %zu", digits,
                  static_cast<unsigned>(count), expected);
  }
  uint32_t sum = 0;
  for (size_t i = 0; i < expected / 2; ++i) {
    record->bytes[i] = static_cast<uint8_t>(convertHexStringToUlong(text.c_str() + 1 + 2 * i, 2));
    sum += record->bytes[i];
  }
  if ((sum & 0xFF) != 0) {
    const uint8_t found = record->bytes[expected / 2 - 1];
    const uint8_t needed = static_cast<uint8_t>(found - sum);
    return format("record checksum is 0x%02X, its bytes need 0x%02X", static_cast<unsigned>(found),
                  static_cast<unsigned>(needed));
  }
  return std::string();
}

void stripTrailingBlanks(std::string* text) {
  while (!text->empty() && isTrailingBlank(text->back())) text->pop_back();
}

// Reads a stream line by line within the HEX bounds, counting lines from 1.
class LineReader {
 public:
  enum Outcome { kLine, kEnd, kTooLong, kTooMuch, kError };

  // Every byte read goes into `digest` too.
  LineReader(std::FILE* file, Sha256* digest) : file_(file), digest_(digest) {}
  ~LineReader() { flushDigest(); }

  // The next line without its line feed (kLine), or why there is none.
  Outcome next(std::string* line) {
    line->clear();
    ++number_;
    bool any = false;
    for (;;) {
      const int c = std::getc(file_);
      if (c == EOF) {
        flushDigest();
        if (std::ferror(file_)) return kError;
        return any ? kLine : kEnd;
      }
      any = true;
      pending_[pendingCount_++] = static_cast<uint8_t>(c);
      if (pendingCount_ == sizeof pending_) flushDigest();
      if (++total_ > kMaxHexFileBytes) return kTooMuch;
      if (c == '\n') return kLine;
      if (line->size() == kMaxHexLineChars) return kTooLong;
      line->push_back(static_cast<char>(c));
    }
  }

  uint32_t number() const { return number_; }

 private:
  void flushDigest() {
    digest_->update(pending_, pendingCount_);
    pendingCount_ = 0;
  }

  std::FILE* file_;
  Sha256* digest_;
  uint8_t pending_[4096];
  size_t pendingCount_ = 0;
  size_t total_ = 0;
  uint32_t number_ = 0;
};

// Data of one data record, kept until the flash base is known.
struct DataRecord {
  uint32_t line;
  uint64_t address;  // base + 16-bit address of the first byte
  size_t from;       // first byte in the pool
  uint8_t count;
};

ResultCode loadHex(std::FILE* file, const char* fileName, bool announce, uint32_t* size,
                   uint32_t* dataBytes, Sha256* digest) {
  if (announce) std::printf("MICRO file opened as HEX\n");
  LineReader reader(file, digest);
  std::vector<DataRecord> records;
  std::vector<uint8_t> pool;
  uint32_t segmentBase = 0;
  uint32_t linearBase = 0;
  uint64_t flashBase = UINT64_MAX;
  uint32_t endLine = 0;
  std::string text;
  Record record;
  for (;;) {
    const LineReader::Outcome outcome = reader.next(&text);
    const uint32_t line = reader.number();
    if (outcome == LineReader::kEnd) break;
    if (outcome == LineReader::kError) return refuse(fileName, 0, readFailure());
    if (outcome == LineReader::kTooMuch) {
      return refuse(
          fileName, 0,
          format("more than %zu bytes of HEX text, more than any image needs", kMaxHexFileBytes));
    }
    if (outcome == LineReader::kTooLong) {
      return refuse(fileName, line,
                    format("longer than %zu characters, not a HEX record", kMaxHexLineChars));
    }
    stripTrailingBlanks(&text);
    if (text.empty()) continue;
    if (endLine != 0) {
      return refuse(
          fileName, line,
          format("text after the end-of-file record of line %u", static_cast<unsigned>(endLine)));
    }
    const std::string why = parseRecord(text, &record);
    if (!why.empty()) return refuse(fileName, line, why);

    switch (record.type()) {
      case kDataRecord: {
        if (record.count() == 0) break;  // a record of no data places nothing
        // One reader adds the two bases, another lets the later replace the
        // earlier: data under both have no one place.
        if (segmentBase != 0 && linearBase != 0) {
          return refuse(fileName, line,
                        "data under both a segment (02) and a linear (04) base address, "
                        "their place is ambiguous");
        }
        const uint64_t base = uint64_t{segmentBase} + linearBase;
        flashBase = std::min(flashBase, base);
        records.push_back({line, base + record.address(), pool.size(), record.count()});
        pool.insert(pool.end(), record.data(), record.data() + record.count());
        break;
      }
      case kEndOfFileRecord:
        endLine = line;
        break;
      case kExtendedSegmentRecord:
      case kExtendedLinearRecord: {
        if (record.count() != 2) {
          return refuse(fileName, line,
                        format("extended address record of %u data bytes (2 expected)",
                               static_cast<unsigned>(record.count())));
        }
        const uint32_t value = static_cast<uint32_t>(record.data()[0] << 8 | record.data()[1]);
        if (record.type() == kExtendedSegmentRecord) {
          segmentBase = value << 4;
        } else {
          linearBase = value << 16;
        }
        break;
      }
      case kStartSegmentRecord:
      case kStartLinearRecord:
        break;  // the board's loader starts the application itself
      default:
        return refuse(fileName, line,
                      format("record type %02X is not one of 00 to 05",
                             static_cast<unsigned>(record.type())));
    }
  }

  // The flash base is image offset 0; every data byte must land in the part
  // of the image the transfer sends.
  uint64_t end = 0;
  for (const DataRecord& r : records) {
    const uint64_t reach = r.address - flashBase + r.count;
    if (reach > kMicroImageLimit) {
      return refuse(
          fileName, r.line,
          format("data at 0x%" PRIX64 " end %" PRIu64 " bytes above the flash base 0x%" PRIX64
                 ", past the %u bytes of the MICRO image",
                 r.address, reach, flashBase, static_cast<unsigned>(kMicroImageLimit)));
    }
    end = std::max(end, reach);
  }
  for (const DataRecord& r : records) {
    std::memcpy(gMicroImage + (r.address - flashBase), pool.data() + r.from, r.count);
    *dataBytes += r.count;
  }
  *size = static_cast<uint32_t>(end);
  return kResultOk;
}

// True when `bytes` begin, after any line ends, with a well-formed Intel HEX
// record on a line of its own: no raw image starts with such text.
bool holdsHexText(const uint8_t* bytes, size_t count) {
  size_t at = 0;
  while (at < count && (bytes[at] == '\r' || bytes[at] == '\n')) ++at;
  size_t stop = at;
  while (stop < count && bytes[stop] != '\n') ++stop;
  if (stop - at > kMaxHexLineChars) return false;  // the HEX reader refuses such a line
  std::string text(bytes + at, bytes + stop);
  stripTrailingBlanks(&text);
  Record record;
  return parseRecord(text, &record).empty();
}

ResultCode loadBinary(std::FILE* file, const char* fileName, bool announce, uint32_t* size,
                      uint32_t* dataBytes, Sha256* digest) {
  if (announce) std::printf("MICRO file opened as BINARY\n");
  // One byte more than the largest image tells a file that is too long from
  // one that just fits, without reading an endless source to its end.
  const size_t read = std::fread(gMicroImage, 1, kMicroImageLimit + 1, file);
  if (std::ferror(file)) return refuse(fileName, 0, readFailure());
  if (read > kMicroImageLimit) {
    return refuse(fileName, 0,
                  format("more than the %u bytes the board's loader takes",
                         static_cast<unsigned>(kMicroImageLimit)));
  }
  if (holdsHexText(gMicroImage, read)) {
    return refuse(fileName, 0,
                  "Intel HEX text, not a raw image (a name ending in \"bin\" is read as raw); "
                  "give it a name ending in \".hex\" to load it as HEX");
  }
  *size = static_cast<uint32_t>(read);
  *dataBytes = *size;
  digest->update(gMicroImage, read);
  return kResultOk;
}

// Reads the open file into the refilled image and, on success, records the
// sizes.
ResultCode loadOpened(std::FILE* file, bool binary, const char* fileName, bool announce) {
  held.valid = false;
  uint32_t size = 0;
  uint32_t dataBytes = 0;
  Sha256 digest;
  const ResultCode result = binary
                                ? loadBinary(file, fileName, announce, &size, &dataBytes, &digest)
                                : loadHex(file, fileName, announce, &size, &dataBytes, &digest);
  if (result == kResultOk) {
    gMicroFilesize = size;
    dataBytesLoaded = dataBytes;
    fileDigestLoaded = digest.hex();
  }
  return result;
}

void printOpening(const char* fileName) {
  std::printf("Opening file \"%s\" for MICRO firmware\n", fileName);
}

}  // namespace

ResultCode openMicro(const char* fileName) { return loadMicroImage(fileName, true); }

ResultCode loadMicroImage(const char* fileName, bool announce) {
  held.valid = false;
  const bool binary = nameSaysBinary(fileName);
  if (announce) printOpening(fileName);
  std::memset(gMicroImage, kMicroImageFill, sizeof gMicroImage);

  const FileOwner file(std::fopen(fileName, binary ? "rb" : "r"));
  if (!file) return errmsg(kErrOpen, fileName);
  const ResultCode result = loadOpened(file.get(), binary, fileName, announce);
  if (result == kResultOk) {
    held.valid = true;
    held.binary = binary;
    held.fileName = fileName;
  }
  return result;
}

ResultCode loadMicroImageFrom(std::FILE* file, bool binary, const char* fileName, bool announce) {
  std::memset(gMicroImage, kMicroImageFill, sizeof gMicroImage);
  return loadOpened(file, binary, fileName, announce);
}

bool microImageLoadedFrom(const char* fileName, bool* binary) {
  if (!held.valid || fileName == nullptr || held.fileName != fileName) return false;
  *binary = held.binary;
  return true;
}

void announceMicroImage(const char* fileName, bool binary) {
  printOpening(fileName);
  std::fputs(binary ? "MICRO file opened as BINARY\n" : "MICRO file opened as HEX\n", stdout);
}

uint32_t microImageDataBytes() { return dataBytesLoaded; }

const std::string& microImageFileDigest() { return fileDigestLoaded; }

uint32_t convertHexStringToUlong(const char* characters, uint32_t count) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const int digit = hexDigitValue(characters[i]);
    if (digit < 0) fatalError("Illegal HEX digit found");
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return value;
}
