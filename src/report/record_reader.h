// Reads back the run record's own lines (base/run_record.h), for a run that
// takes up what an earlier one left (-R). The record is outside input: any
// program, a cut line or a full disk may have put bytes there. So a line is
// read whole or refused: JSON as RFC 8259 has it, one object, nothing after
// it, texts in valid UTF-8, no key twice, at most kMaxDepth levels deep. A
// refused line is passed over by the caller, as every reader of the record
// passes over a cut one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct RecordValue {
  enum class Type { kNull, kBoolean, kNumber, kText, kArray, kObject };

  Type type = Type::kNull;
  bool boolean = false;
  // A number that is an integer in the range of int64_t (no fraction, no
  // exponent) has `integer` set and its value in `number`; any other number
  // is kept as a number that no field of the record takes.
  bool integer = false;
  int64_t number = 0;
  std::string text;  // UTF-8, escapes decoded
  std::vector<RecordValue> items;
  std::vector<std::pair<std::string, RecordValue>> members;

  // The member `key` of an object, or null (for other types too).
  const RecordValue* find(const char* key) const;
  // The member `key` when it is a text (else null); an integer (else false).
  const std::string* textAt(const char* key) const;
  bool integerAt(const char* key, int64_t* value) const;
};

constexpr int kMaxRecordDepth = 16;

// Reads `line` (without its line end) as one JSON object. False, with *why
// (one phrase) and *value left as it was, when it is anything else.
bool readRecordLine(const std::string& line, RecordValue* value, std::string* why);
