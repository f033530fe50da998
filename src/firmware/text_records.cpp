#include "firmware/text_records.h"

#include "base/utils.h"
#include "text/digits.h"

namespace {

bool isTrailingBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view withoutTrailingBlanks(std::string_view text) {
  while (!text.empty() && isTrailingBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Reads one line at a time within the text bounds, counting lines from 1.
class LineReader {
 public:
  enum Outcome { kLine, kEnd, kTooLong, kTooMuch, kError };

  explicit LineReader(FirmwareSource* source) : source_(source) {}

  // The next line without its line feed (kLine), or why there is none.
  Outcome next(std::string* line) {
    line->clear();
    ++number_;
    bool any = false;
    for (;;) {
      const int c = source_->next();
      if (c < 0) {
        if (source_->failed()) return kError;
        return any ? kLine : kEnd;
      }
      any = true;
      if (source_->taken() > kMaxHexFileBytes) return kTooMuch;
      if (c == '\n') return kLine;
      if (line->size() == kMaxHexLineChars) return kTooLong;
      line->push_back(static_cast<char>(c));
    }
  }

  uint32_t number() const { return number_; }

 private:
  FirmwareSource* source_;
  uint32_t number_ = 0;
};

}  // namespace

bool readTextRecords(FirmwareSource* source, const TextFormatWords& words, TextRecordReader* reader,
                     FirmwareRecords* records, FirmwareRefusal* refusal) {
  LineReader lines(source);
  std::string text;
  std::string why;
  for (;;) {
    const LineReader::Outcome outcome = lines.next(&text);
    const FirmwarePlace line = FirmwarePlace::line(lines.number());
    switch (outcome) {
      case LineReader::kEnd:
        return true;
      case LineReader::kError:
        return refuseFirmware(refusal, {}, source->error());
      case LineReader::kTooMuch:
        return refuseFirmware(refusal, {},
                              firmwareText("more than %zu bytes of %s, more than any image needs",
                                           kMaxHexFileBytes, words.text));
      case LineReader::kTooLong:
        return refuseFirmware(
            refusal, line,
            firmwareText("longer than %zu characters, not %s", kMaxHexLineChars, words.record));
      case LineReader::kLine:
        break;
    }
    const std::string_view record = withoutTrailingBlanks(text);
    if (record.empty()) continue;
    if (!reader->take(record, line.at, records, &why)) return refuseFirmware(refusal, line, why);
  }
}

std::string_view firstTextLine(const uint8_t* bytes, size_t count) {
  size_t at = 0;
  while (at < count && (bytes[at] == '\r' || bytes[at] == '\n')) ++at;
  size_t stop = at;
  while (stop < count && bytes[stop] != '\n') ++stop;
  if (stop - at > kMaxHexLineChars) return std::string_view();
  return withoutTrailingBlanks(
      std::string_view(reinterpret_cast<const char*>(bytes) + at, stop - at));
}

std::string shownChar(char c, size_t column) {
  const unsigned char shown = static_cast<unsigned char>(c);
  return shown >= 0x20 && shown < 0x7F
             ? firmwareText("'%c' at column %zu", c, column)
             : firmwareText("byte 0x%02X at column %zu", static_cast<unsigned>(shown), column);
}

std::string nonHexDigit(std::string_view text, size_t from) {
  for (size_t column = from; column < text.size(); ++column) {
    if (hexDigitValue(text[column]) < 0)
      return shownChar(text[column], column + 1) + " is not a hex digit";
  }
  return std::string();
}

uint32_t decodeHexPairs(std::string_view pairs, uint8_t* bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    uint64_t value = 0;
    // Every digit is checked before: the read cannot fail.
    readDigits(pairs.substr(i, 2), 16, 2, &value);
    bytes[i / 2] = static_cast<uint8_t>(value);
    sum += static_cast<uint32_t>(value);
  }
  return sum;
}
