#include "firmware/srec_records.h"

#include <cstddef>
#include <string>

#include "firmware/text_records.h"

namespace {

struct Record;

// What the records before this one have set.
struct SrecState {
  uint32_t dataRecords = 0;  // S1, S2 and S3 records so far
  uint32_t endLine = 0;      // the end record's line, 0 before it
  char endType = '9';
};

using RecordRule = bool (*)(const Record& record, uint32_t line, SrecState* state,
                            FirmwareRecords* records, std::string* why);

struct RecordType {
  char digit;  // after the 'S'
  uint8_t addressBytes;
  RecordRule take;
};

// One S-record, its digits decoded: the count, the address, the data and
// the checksum.
struct Record {
  const RecordType* type = nullptr;
  uint8_t bytes[1 + 255];

  uint8_t count() const { return bytes[0]; }
  uint32_t address() const {
    uint32_t value = 0;
    for (uint8_t i = 0; i < type->addressBytes; ++i) value = value << 8 | bytes[1 + i];
    return value;
  }
  const uint8_t* data() const { return bytes + 1 + type->addressBytes; }
  uint32_t dataCount() const { return count() - type->addressBytes - 1u; }
};

// A header (module name, version) or an entry point is nothing to flash.
bool takeHeader(const Record& /*record*/, uint32_t /*line*/, SrecState* /*state*/,
                FirmwareRecords* /*records*/, std::string* /*why*/) {
  return true;
}

bool takeData(const Record& record, uint32_t line, SrecState* state, FirmwareRecords* records,
              std::string* /*why*/) {
  records->add(record.address(), record.address(), FirmwarePlace::line(line), record.data(),
               record.dataCount());
  ++state->dataRecords;
  return true;
}

bool takeReserved(const Record& /*record*/, uint32_t /*line*/, SrecState* /*state*/,
                  FirmwareRecords* /*records*/, std::string* why) {
  *why = "record type S4 is reserved, no S-record file holds it";
  return false;
}

// A count record says how many data records came before it: one that
// disagrees tells of records lost or doubled on the way.
bool takeCount(const Record& record, uint32_t /*line*/, SrecState* state,
               FirmwareRecords* /*records*/, std::string* why) {
  const char digit = record.type->digit;
  if (record.dataCount() != 0) {
    *why = firmwareText("S%c count record with %u data bytes (it has none)", digit,
                        record.dataCount());
    return false;
  }
  if (record.address() != state->dataRecords) {
    *why = firmwareText("S%c record counts %u data records where the file has %u before it", digit,
                        static_cast<unsigned>(record.address()),
                        static_cast<unsigned>(state->dataRecords));
    return false;
  }
  return true;
}

bool takeEnd(const Record& record, uint32_t line, SrecState* state, FirmwareRecords* /*records*/,
             std::string* why) {
  if (record.dataCount() != 0) {
    *why = firmwareText("S%c end record with %u data bytes (it has none)", record.type->digit,
                        record.dataCount());
    return false;
  }
  state->endLine = line;
  state->endType = record.type->digit;
  return true;
}

constexpr RecordType kRecordTypes[] = {
    {'0', 2, takeHeader},    // header
    {'1', 2, takeData},      // data at a 16-bit address
    {'2', 3, takeData},      // 24-bit
    {'3', 4, takeData},      // 32-bit
    {'4', 4, takeReserved},  // defined by no one
    {'5', 2, takeCount},     // the number of data records before it, 16-bit
    {'6', 3, takeCount},     // 24-bit
    {'7', 4, takeEnd},       // the end, with a 32-bit entry point
    {'8', 3, takeEnd},       // 24-bit
    {'9', 2, takeEnd},       // 16-bit
};

// Decodes `text` into `record`. Returns an empty text when it is a
// well-formed record with a matching checksum, else why it is not one.
std::string parseRecord(std::string_view text, Record* record) {
  if (text.empty() || text[0] != 'S') return "no 'S' start code, not an S-record";
  if (text.size() == 1) return "no record type after the 'S', not an S-record";
  record->type = nullptr;
  for (const RecordType& type : kRecordTypes) {
    if (text[1] == type.digit) record->type = &type;
  }
  if (record->type == nullptr) return shownChar(text[1], 2) + " is not a record type (S0 to S9)";
  std::string why = nonHexDigit(text, 2);
  if (!why.empty()) return why;
  const char digit = record->type->digit;
  const size_t least = 2 * (1 + record->type->addressBytes + 1);
  const size_t digits = text.size() - 2;
  if (digits < least) {
    return firmwareText("%zu hex digits, too few for an S%c record (at least %zu)", digits, digit,
                        least);
  }
  decodeHexPairs(text.substr(2, 2), record->bytes);
  const size_t expected = 2 + 2 * size_t{record->count()};
  if (digits != expected) {
    return firmwareText("%zu hex digits where an S%c record of count %u has %zu", digits, digit,
                        static_cast<unsigned>(record->count()), expected);
  }
  const uint32_t sum = decodeHexPairs(text.substr(2), record->bytes);
  const uint8_t found = record->bytes[record->count()];
  const uint8_t needed = static_cast<uint8_t>(~(sum - found));
  if (found != needed) {
    return firmwareText("record checksum is 0x%02X, its bytes need 0x%02X",
                        static_cast<unsigned>(found), static_cast<unsigned>(needed));
  }
  return std::string();
}

std::string textAfterEnd(const SrecState& state) {
  return firmwareText("text after the S%c end record of line %u", state.endType,
                      static_cast<unsigned>(state.endLine));
}

bool takeRecord(const Record& record, uint32_t line, SrecState* state, FirmwareRecords* records,
                std::string* why) {
  return record.type->take(record, line, state, records, why);
}

constexpr TextFormat<Record, SrecState> kSrecFormat = {
    {"S-record text", "an S-record"}, parseRecord, textAfterEnd, takeRecord};

}  // namespace

bool parseSrecRecords(FirmwareSource* source, FirmwareRecords* records, FirmwareRefusal* refusal) {
  return readFormatRecords(kSrecFormat, source, records, refusal);
}

bool isSrecRecord(std::string_view text) { return isFormatRecord(kSrecFormat, text); }
