#include "firmware/hex_records.h"

#include <cstddef>
#include <string>

#include "firmware/text_records.h"

namespace {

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

// One Intel HEX record, its digits decoded.
struct Record {
  uint8_t bytes[kMaxRecordBytes];

  uint8_t count() const { return bytes[0]; }
  uint16_t address() const { return static_cast<uint16_t>(bytes[1] << 8 | bytes[2]); }
  uint8_t type() const { return bytes[3]; }
  const uint8_t* data() const { return bytes + 4; }
};

// Decodes `text` into `record`. Returns an empty text when it is a
// well-formed record with a matching checksum, else why it is not one.
std::string parseRecord(std::string_view text, Record* record) {
  if (text.empty() || text[0] != ':') return "no ':' start code, not a HEX record";
  std::string why = nonHexDigit(text, 1);
  if (!why.empty()) return why;
  const size_t digits = text.size() - 1;
  if (digits < 2 * kRecordOverheadBytes) {
    return firmwareText("%zu hex digits, too few for a record (at least %zu)", digits,
                        2 * kRecordOverheadBytes);
  }
  decodeHexPairs(text.substr(1, 2), record->bytes);
  const size_t expected = 2 * (kRecordOverheadBytes + record->count());
  if (digits != expected) {
    return firmwareText("%zu hex digits where a record of %u data bytes has %zu", digits,
                        static_cast<unsigned>(record->count()), expected);
  }
  const uint32_t sum = decodeHexPairs(text.substr(1), record->bytes);
  if ((sum & 0xFF) != 0) {
    const uint8_t found = record->bytes[expected / 2 - 1];
    const uint8_t needed = static_cast<uint8_t>(found - sum);
    return firmwareText("record checksum is 0x%02X, its bytes need 0x%02X",
                        static_cast<unsigned>(found), static_cast<unsigned>(needed));
  }
  return std::string();
}

// What the records before this one have set.
struct HexState {
  uint32_t segmentBase = 0;
  uint32_t linearBase = 0;
  uint32_t endLine = 0;  // the end record's line, 0 before it
};

using RecordRule = bool (*)(const Record& record, uint32_t line, HexState* state,
                            FirmwareRecords* records, std::string* why);

bool takeData(const Record& record, uint32_t line, HexState* state, FirmwareRecords* records,
              std::string* why) {
  if (record.count() == 0) return true;  // a record of no data places nothing
  // One reader adds the two bases, another lets the later replace the
  // earlier: data under both have no one place.
  if (state->segmentBase != 0 && state->linearBase != 0) {
    *why =
        "data under both a segment (02) and a linear (04) base address, their place is ambiguous";
    return false;
  }
  const uint64_t base = uint64_t{state->segmentBase} + state->linearBase;
  records->add(base + record.address(), base, FirmwarePlace::line(line), record.data(),
               record.count());
  return true;
}

bool takeEnd(const Record& /*record*/, uint32_t line, HexState* state, FirmwareRecords* /*records*/,
             std::string* /*why*/) {
  state->endLine = line;
  return true;
}

bool takeBase(const Record& record, uint32_t /*line*/, HexState* state,
              FirmwareRecords* /*records*/, std::string* why) {
  if (record.count() != 2) {
    *why = firmwareText("extended address record of %u data bytes (2 expected)",
                        static_cast<unsigned>(record.count()));
    return false;
  }
  const uint32_t value = static_cast<uint32_t>(record.data()[0] << 8 | record.data()[1]);
  if (record.type() == kExtendedSegmentRecord) {
    state->segmentBase = value << 4;
  } else {
    state->linearBase = value << 16;
  }
  return true;
}

// The board's loader starts the application itself: an entry point is
// nothing to flash.
bool takeStart(const Record& /*record*/, uint32_t /*line*/, HexState* /*state*/,
               FirmwareRecords* /*records*/, std::string* /*why*/) {
  return true;
}

constexpr struct {
  uint8_t type;
  RecordRule take;
} kRecordRules[] = {
    {kDataRecord, takeData},
    {kEndOfFileRecord, takeEnd},
    {kExtendedSegmentRecord, takeBase},
    {kStartSegmentRecord, takeStart},
    {kExtendedLinearRecord, takeBase},
    {kStartLinearRecord, takeStart},
};

std::string textAfterEnd(const HexState& state) {
  return firmwareText("text after the end-of-file record of line %u",
                      static_cast<unsigned>(state.endLine));
}

bool takeRecord(const Record& record, uint32_t line, HexState* state, FirmwareRecords* records,
                std::string* why) {
  for (const auto& rule : kRecordRules) {
    if (rule.type == record.type()) return rule.take(record, line, state, records, why);
  }
  *why =
      firmwareText("record type %02X is not one of 00 to 05", static_cast<unsigned>(record.type()));
  return false;
}

constexpr TextFormat<Record, HexState> kHexFormat = {
    {"HEX text", "a HEX record"}, parseRecord, textAfterEnd, takeRecord};

}  // namespace

bool parseHexRecords(FirmwareSource* source, FirmwareRecords* records, FirmwareRefusal* refusal) {
  return readFormatRecords(kHexFormat, source, records, refusal);
}

bool isHexRecord(std::string_view text) { return isFormatRecord(kHexFormat, text); }
