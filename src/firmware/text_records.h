// What Intel HEX and S-records share: a file of text lines, each a record of
// hexadecimal digit pairs, read within bounds and refused at the first line
// that is no record. Each format brings a reader of one line; the driver
// here reads the lines and gives it those that are not blank.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "firmware/firmware_records.h"
#include "firmware/firmware_source.h"
#include "firmware/micro_image.h"

// The format's words in the driver's refusals.
struct TextFormatWords {
  const char* text;    // "HEX text": "more than ... bytes of HEX text"
  const char* record;  // "a HEX record": "longer than ... characters, not a HEX record"
};

class TextRecordReader {
 public:
  virtual ~TextRecordReader() = default;
  // Takes line `line`, its line end and trailing blanks removed, never empty.
  // Returns false with `*why` set when the line is refused.
  virtual bool take(std::string_view text, uint32_t line, FirmwareRecords* records,
                    std::string* why) = 0;
};

// Reads `source` line by line (line feed ends a line; blank lines, CR LF
// and trailing blanks and tabs are accepted) and gives `reader` every line
// that is not blank. Returns true at the end of the file; false with
// `*refusal` set at the first line refused (by the reader, or as longer than
// kMaxHexLineChars), when the text runs past kMaxHexFileBytes, or when a
// read fails (no line named for those two).
bool readTextRecords(FirmwareSource* source, const TextFormatWords& words, TextRecordReader* reader,
                     FirmwareRecords* records, FirmwareRefusal* refusal);

// A format whose lines are records decoded whole, then taken by the rule of
// their type, and after whose end record no text may stand. `State` is what
// the records so far have set; its `endLine` is the end record's line, 0
// before it.
template <class Record, class State>
struct TextFormat {
  TextFormatWords words;
  // Empty when `text` is a well-formed record, else why it is not one.
  std::string (*parse)(std::string_view text, Record* record);
  // Why text after the end record is refused.
  std::string (*afterEnd)(const State& state);
  // The record's rule: false with `*why` set when it is refused.
  bool (*take)(const Record& record, uint32_t line, State* state, FirmwareRecords* records,
               std::string* why);
};

template <class Record, class State>
class FormatRecordReader final : public TextRecordReader {
 public:
  explicit FormatRecordReader(const TextFormat<Record, State>& format) : format_(format) {}

  bool take(std::string_view text, uint32_t line, FirmwareRecords* records,
            std::string* why) override {
    if (state_.endLine != 0) {
      *why = format_.afterEnd(state_);
      return false;
    }
    *why = format_.parse(text, &record_);
    return why->empty() && format_.take(record_, line, &state_, records, why);
  }

 private:
  const TextFormat<Record, State>& format_;
  State state_;
  Record record_;
};

// Reads `source` as readTextRecords does, each line a record of `format`.
template <class Record, class State>
bool readFormatRecords(const TextFormat<Record, State>& format, FirmwareSource* source,
                       FirmwareRecords* records, FirmwareRefusal* refusal) {
  FormatRecordReader<Record, State> reader(format);
  return readTextRecords(source, format.words, &reader, records, refusal);
}

// Whether `text` is one well-formed record of `format`.
template <class Record, class State>
bool isFormatRecord(const TextFormat<Record, State>& format, std::string_view text) {
  Record record;
  return format.parse(text, &record).empty();
}

// The first line of `bytes` after any line ends, its trailing blanks
// removed; empty when there is none or it is longer than kMaxHexLineChars
// (which no format takes for a record).
std::string_view firstTextLine(const uint8_t* bytes, size_t count);

// Character `c` at column `column` as a refusal names it: "'X' at column
// 12", or "byte 0x07 at column 12" for a byte that does not print.
std::string shownChar(char c, size_t column);

// Why `text` is no run of hexadecimal digits from column `from` + 1 on:
// "'X' at column 12 is not a hex digit" (a byte that does not print is
// shown in hex); empty when every character there is a digit.
std::string nonHexDigit(std::string_view text, size_t from);

// Decodes `pairs` (an even number of hexadecimal digits, checked) into
// `bytes`: size / 2 of them. Returns the sum of the bytes.
uint32_t decodeHexPairs(std::string_view pairs, uint8_t* bytes);
