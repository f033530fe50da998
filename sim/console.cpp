#include "console.h"

#include <cctype>
#include <cstdio>
#include <map>
#include <string_view>
#include <utility>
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

using Registers = std::map<std::pair<uint32_t, uint32_t>, uint32_t>;

// One of the board's two register spaces as its console commands reach it.
struct RegisterSpace {
  const char* writeLetters;
  const char* readLetters;                                    // the read-back
  RequestKind kind;                                           // of the write
  bool (*readUnit)(const std::string& text, uint32_t* unit);  // the FPGA or the I2C device
  size_t valueDigits;  // of a register and value written as one run of digits
  Registers BoardState::*registers;
  // The write's answer names the unit in two digits, "<DSS:OK:03\r\n", so
  // that it is always 12 bytes: the line end tells the tool the answer is in.
  bool echoesUnit;
  const char* written;     // the trace's meaning of a write: unit, register, value
  const char* writeName;   // ... of a write whose parameters make no sense
  const char* readName;    // ... of a read-back
  const char* readDetail;  // the value read back, after "OK"
};

constexpr RegisterSpace kRegisterSpaces[] = {
    {"DSS", "DSR", KIND_FPGA, readDecimal, 4, &BoardState::fpgaRegisters, true,
     "FPGA %u register 0x%04X = 0x%04X", "FPGA register write", "FPGA register read", ":%04X"},
    {"DII", "DIR", KIND_I2C, readHex, 2, &BoardState::i2cRegisters, false,
     "I2C 0x%02X register 0x%02X = 0x%02X", "I2C register write", "I2C register read", ":%02X"},
};

}  // namespace

RequestKind consoleKind(const std::string& line) {
  const std::string letters = commandLetters(line);
  for (const RegisterSpace& space : kRegisterSpaces) {
    if (letters == space.writeLetters) return space.kind;
  }
  return KIND_CONSOLE;
}

ConsoleResult runConsoleLine(const std::string& line, ConsoleFate fate, BoardState* state) {
  ConsoleResult result;
  result.kind = consoleKind(line);
  result.meaning = "console command";
  const std::string letters = commandLetters(line);
  const std::vector<std::string> fields = parameterFields(line);
  bool good = fate != CONSOLE_REFUSE && line.size() >= 4;
  std::string detail;  // after "OK" or "ER"
  for (const RegisterSpace& space : kRegisterSpaces) {
    Registers& registers = state->*space.registers;
    uint32_t unit = 0;
    uint32_t reg = 0;
    uint32_t value = 0;
    if (letters == space.writeLetters) {
      good = good && !fields.empty() && space.readUnit(fields[0], &unit) &&
             readRegisterAndValue(fields, space.valueDigits, &reg, &value);
      if (good && fate == CONSOLE_CARRY_OUT) registers[{unit, reg}] = value;
      result.meaning = good ? format(space.written, unit, reg, value) : space.writeName;
      if (space.echoesUnit) detail = format(":%02u", good ? unit % 100 : 0);
    } else if (letters == space.readLetters) {
      good = good && fields.size() >= 2 && space.readUnit(fields[0], &unit) &&
             readHex(fields[1], &reg);
      result.meaning = space.readName;
      if (good) {
        const auto found = registers.find({unit, reg});
        detail = format(space.readDetail, found == registers.end() ? 0 : found->second);
      }
    }
  }
  result.reply = "<" + letters + ":" + (good ? "OK" : "ER") + detail + "\r\n";
  return result;
}
