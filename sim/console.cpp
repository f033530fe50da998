#include "console.h"

#include <cctype>
#include <cstdio>
#include <string_view>
#include <vector>

#include "text/digits.h"

namespace {

// The three command letters at positions 1-3, upper-cased; '?' where the
// line is too short to hold one.
std::string commandLetters(const std::string& line) {
  std::string letters;
  for (size_t i = 1; i <= 3; ++i) {
    letters += i < line.size()
                   ? static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])))
                   : '?';
  }
  return letters;
}

// The parameter fields after the letters, split at ':', ',', blanks and tabs.
std::vector<std::string> parameterFields(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  for (size_t i = 4; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ':' || c == ',' || c == ' ' || c == '\t') {
      if (!field.empty()) fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  if (!field.empty()) fields.push_back(field);
  return fields;
}

// Hexadecimal digits only (an "0x" prefix allowed); keeps the low 32 bits.
bool readHex(const std::string& text, uint32_t* value) {
  std::string_view digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
  }
  if (digits.empty()) return false;
  // Any number of digits is read, eight at a time from the right so that
  // each piece fits; the last eight are the low 32 bits.
  constexpr size_t kPieceDigits = 8;
  uint64_t low = 0;
  for (size_t end = digits.size(); end > 0;) {
    const size_t start = end > kPieceDigits ? end - kPieceDigits : 0;
    uint64_t piece = 0;
    if (!readDigits(digits.substr(start, end - start), 16, kPieceDigits, &piece)) return false;
    if (end == digits.size()) low = piece;
    end = start;
  }
  *value = static_cast<uint32_t>(low);
  return true;
}

// 1 to 9 decimal digits, nothing else.
bool readDecimal(const std::string& text, uint32_t* value) {
  constexpr size_t kMaxDigits = 9;  // always within 32 bits
  uint64_t number = 0;
  if (!readDigits(text, 10, kMaxDigits, &number)) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

// Register and value from fields[1] (and fields[2]): two fields as they are,
// or one run of digits whose last `valueDigits` digits are the value.
bool readRegisterAndValue(const std::vector<std::string>& fields, size_t valueDigits, uint32_t* reg,
                          uint32_t* value) {
  if (fields.size() >= 3) return readHex(fields[1], reg) && readHex(fields[2], value);
  if (fields.size() != 2 || fields[1].size() <= valueDigits) return false;
  const std::string& digits = fields[1];
  const size_t split = digits.size() - valueDigits;
  return readHex(digits.substr(0, split), reg) && readHex(digits.substr(split), value);
}

std::string format(const char* pattern, uint32_t a, uint32_t b = 0, uint32_t c = 0) {
  char text[96];
  std::snprintf(text, sizeof text, pattern, a, b, c);
  return text;
}

}  // namespace

RequestKind consoleKind(const std::string& line) {
  const std::string letters = commandLetters(line);
  if (letters == "DSS") return KIND_FPGA;
  if (letters == "DII") return KIND_I2C;
  return KIND_CONSOLE;
}

ConsoleResult runConsoleLine(const std::string& line, ConsoleFate fate, BoardState* state) {
  ConsoleResult result;
  result.kind = consoleKind(line);
  const std::string letters = commandLetters(line);
  const std::string head = "<" + letters + ":";
  const std::vector<std::string> fields = parameterFields(line);
  const bool carryOut = fate == CONSOLE_CARRY_OUT;
  bool good = fate != CONSOLE_REFUSE && line.size() >= 4;
  std::string detail;
  uint32_t unit = 0;
  uint32_t reg = 0;
  uint32_t value = 0;

  if (letters == "DSS") {
    good = good && readDecimal(fields.empty() ? "" : fields[0], &unit) &&
           readRegisterAndValue(fields, 4, &reg, &value);
    if (good) {
      if (carryOut) state->fpgaRegisters[{unit, reg}] = value;
      result.meaning = format("FPGA %u register 0x%04X = 0x%04X", unit, reg, value);
    } else {
      result.meaning = "FPGA register write";
    }
    // Twelve bytes, "<DSS:OK:NN\r\n": the line end tells the tool the answer is in.
    result.reply = head + (good ? "OK" : "ER") + format(":%02u\r\n", good ? unit % 100 : 0);
    return result;
  }
  if (letters == "DII") {
    good = good && !fields.empty() && readHex(fields[0], &unit) &&
           readRegisterAndValue(fields, 2, &reg, &value);
    if (good) {
      if (carryOut) state->i2cRegisters[{unit, reg}] = value;
      result.meaning = format("I2C 0x%02X register 0x%02X = 0x%02X", unit, reg, value);
    } else {
      result.meaning = "I2C register write";
    }
  } else if (letters == "DSR") {
    good = good && fields.size() >= 2 && readDecimal(fields[0], &unit) && readHex(fields[1], &reg);
    result.meaning = "FPGA register read";
    if (good) {
      const auto found = state->fpgaRegisters.find({unit, reg});
      detail = format(":%04X", found == state->fpgaRegisters.end() ? 0 : found->second);
    }
  } else if (letters == "DIR") {
    good = good && fields.size() >= 2 && readHex(fields[0], &unit) && readHex(fields[1], &reg);
    result.meaning = "I2C register read";
    if (good) {
      const auto found = state->i2cRegisters.find({unit, reg});
      detail = format(":%02X", found == state->i2cRegisters.end() ? 0 : found->second);
    }
  } else {
    result.meaning = "console command";
  }
  result.reply = head + (good ? "OK" + detail : "ER") + "\r\n";
  return result;
}
