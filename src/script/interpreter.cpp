// The script interpreter. A line's first token picks what it does:
//
//   STEP [ON|OFF]                 single-stepping of the script on or off
//   SET FPGA <SX35|2VP2> reg val  FPGA register write, ">DSS:F:RRRRVVVV" on the console
//   SET I2C <dev> reg val         I2C register write, ">DII:DD:RRVV"
//   WAIT ms                       pause
//   >... or ....                  the line itself goes out as a console command
//   -- text                       comment (copied into the generated code)
//
// Numbers are read whole or not at all (readScriptNumber): a register write
// with a number the console field cannot carry is refused, never cut.
#include "script/interpreter.h"

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "base/utils.h"
#include "link/ascii.h"
#include "link/transactions.h"
#include "text/digits.h"

namespace {

// The token table of the line being run; cleared before every line.
char parsed[kTokenSlots][kTokenBytes];
// Reply buffer of the exchanges the interpreter runs.
uint8_t myresp[1024];
// The generated-code stream (setCodeOutput); null: no code is written.
std::FILE* outputFp = nullptr;

// Working buffer of the outgoing commands: the longest line, its carriage
// return and the zero; built register writes are far shorter.
constexpr size_t kCommandBytes = kScriptLineChars + 2;
// Read limit of every console reply. Register writes and ">" commands end
// at their answer's line end (sendConsoleCmd); '.' lines, whose answers have
// no known form, when the line stays quiet for the read time-out.
constexpr int32_t kConsoleReplyLimit = 255;
constexpr size_t kNumberDigits = 8;  // at most 8 digits, leading zeros included

// The largest value of each kind of script number, by ScriptNumber.
constexpr uint32_t kScriptNumberMax[] = {
    0xFFFF,                              // SCRIPT_NUMBER_FPGA
    0xFF,                                // SCRIPT_NUMBER_I2C
    static_cast<uint32_t>(kMaxSleepMs),  // SCRIPT_NUMBER_WAIT
};

// The tokens each keyword's line holds, keyword included.
constexpr int kSetTokens = 5;   // SET target name-or-device register value
constexpr int kWaitTokens = 2;  // WAIT ms

// The FPGAs by their selector in the console's DSS command.
struct FpgaName {
  const char* name;      // as scripts write it (any letter case)
  uint32_t selector;     // the DSS command's FPGA number
  const char* codeName;  // its name in the generated C
};
constexpr FpgaName kFpgas[] = {
    {"SX35", 1, "SPI_FPGA_SX35"},
    {"2VP2", 2, "SPI_FPGA_2VP2"},
};

// The outgoing command of the line being run.
char gCommand[kCommandBytes];

bool isKeyword(const char* token, const char* keyword) { return striCmp(token, keyword) == 0; }

// How the line splits into tokens, counted whole: the table keeps ten
// tokens of 255 characters and drops the rest silently.
struct TokenShape {
  int count = 0;       // tokens in the line
  size_t longest = 0;  // characters of its longest token
};

TokenShape shapeOf(const char* line) {
  TokenShape shape;
  size_t length = 0;
  for (const char* p = line;; ++p) {
    if (*p == ' ' || *p == '\t' || *p == '\0') {
      if (length > 0) {
        ++shape.count;
        if (length > shape.longest) shape.longest = length;
      }
      length = 0;
      if (*p == '\0') return shape;
    } else {
      ++length;
    }
  }
}

// The text of a command or reply up to its line end, for a report line.
std::string lineText(const char* text) {
  const size_t end = std::strcspn(text, "\r\n");
  return std::string(text, end);
}

// Judges the board's answer to a console command: "<CCC:OK..." when it
// carried the command out, "<CCC:ER..." when it did not, CCC being the
// command's three letters in upper case. `command` starts with '>'. After a
// failure whatever the board is still sending is drained, so that a late
// answer cannot be taken for the next line's.
ResultCode judgeConsoleReply(const char* command, const uint8_t* reply, int32_t received) {
  const char* text = reinterpret_cast<const char*>(reply);
  ResultCode result = kResultOk;
  if (received <= 0) {
    std::printf("***ERROR: No reply to console command \"%s\"\n", lineText(command).c_str());
    result = kErrRead;
  } else {
    // The reply buffer holds at least 8 defined bytes (the exchange prefills them).
    const bool answered =
        text[0] == '<' && text[4] == ':' && text[5] == 'O' && text[6] == 'K' &&
        replyNamesCommand(commandLetters(command, static_cast<int32_t>(std::strlen(command))),
                          reply);
    if (!answered) {
      std::printf("***ERROR: Console command \"%s\" refused or garbled, reply \"%s\"\n",
                  lineText(command).c_str(), lineText(text).c_str());
      result = kErrHardware;
    }
  }
  if (result != kResultOk) drainArriving();
  return result;
}

// Sends the built command in gCommand and judges the board's answer.
ResultCode sendRegisterWrite(int length) {
  int32_t received = kConsoleReplyLimit;
  const ResultCode sent =
      sendConsoleCmd(reinterpret_cast<const uint8_t*>(gCommand), length, myresp, &received, false);
  return sent != kResultOk ? sent : judgeConsoleReply(gCommand, myresp, received);
}

// A line taken apart: what it does and with which values. Parsing has no
// effect of its own, so a line can be checked before the port is opened.
struct ScriptCommand {
  enum Kind { kNothing, kComment, kStep, kFpgaWrite, kI2cWrite, kWait, kRaw } kind = kNothing;
  bool stepOn = false;
  const FpgaName* fpga = nullptr;
  uint32_t unit = 0;      // the I2C device
  uint32_t address = 0;   // the register
  uint32_t value = 0;     // the register's value, or the milliseconds of a WAIT
  bool hexValue = false;  // the value was typed in hexadecimal
};

// Each keyword's whole form, for a refusal of a line that holds too few
// words or too many.
constexpr const char* kSetForms =
    "SET FPGA <SX35|2VP2> <register> <value> "
    "or SET I2C <device> <register> <value>";
constexpr const char* kFpgaForm = "SET FPGA <SX35|2VP2> <register> <value>";
constexpr const char* kI2cForm = "SET I2C <device> <register> <value>";
constexpr const char* kWaitForm = "WAIT <milliseconds>";
constexpr const char* kStepForm = "STEP, STEP ON or STEP OFF";

// The range of a field as a refusal names it: as the field is written on
// the console, in hexadecimal for the register fields.
std::string fieldRange(ScriptNumber kind) {
  char text[48];
  if (kind == SCRIPT_NUMBER_WAIT) {
    std::snprintf(text, sizeof text, "0 to %u ms", kScriptNumberMax[kind]);
  } else {
    std::snprintf(text, sizeof text, "0 to 0x%X", kScriptNumberMax[kind]);
  }
  return text;
}

// Reads one operand with readScriptNumber; `name` is what the field is
// ("FPGA register"). False, with `*why` saying what is wrong, when it does
// not read whole within its field.
bool readField(const char* text, ScriptNumber kind, const char* name, uint32_t* value,
               std::string* why) {
  if (readScriptNumber(text, kind, value)) return true;
  const std::string field = std::string(name) + " \"" + text + "\"";
  // The digits as readScriptNumber takes them, to tell text that is no
  // number from a number that does not fit.
  std::string_view digits = text;
  bool hex = takeHexPrefix(&digits);
  if (!hex && !digits.empty() && digits[0] == 'x') {
    hex = true;
    digits.remove_prefix(1);
  }
  bool allDigits = !digits.empty();
  for (const char c : digits) {
    const unsigned char byte = static_cast<unsigned char>(c);
    allDigits = allDigits && (hex ? std::isxdigit(byte) : std::isdigit(byte)) != 0;
  }
  if (!allDigits) {
    *why = field + " is not a whole number (decimal, or hexadecimal after 0x)";
  } else if (digits.size() > kNumberDigits) {
    *why = field + " has more than " + std::to_string(kNumberDigits) + " digits";
  } else {
    *why = field + " is out of its field (" + fieldRange(kind) + ")";
  }
  return false;
}

// The text of `line` after its first `tokens` tokens, without the blanks
// before it.
std::string textAfterTokens(const char* line, int tokens) {
  const char* p = line;
  for (int i = 0; i <= tokens; ++i) {
    while (*p == ' ' || *p == '\t') ++p;
    if (i == tokens) break;
    while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
  }
  return p;
}

// True when the line's tokens are exactly the first `tokens` of the table,
// none of them cut; else false, with `*why` naming what is missing or left
// over (`form`: the keyword's whole form).
bool holdsTokens(const char* line, int tokens, const char* form, std::string* why) {
  const TokenShape shape = shapeOf(line);
  if (shape.longest >= static_cast<size_t>(kTokenBytes)) {
    *why = "a word of more than " + std::to_string(kTokenBytes - 1) + " characters";
  } else if (shape.count < tokens) {
    *why = std::string("missing argument (") + form + ")";
  } else if (shape.count > tokens) {
    *why = "trailing text \"" + textAfterTokens(line, tokens) + "\" (" + form + ")";
  } else {
    return true;
  }
  return false;
}

bool parseSet(const char* line, ScriptCommand* command, std::string* why) {
  const char* valueText = parsed[4];
  if (isKeyword(parsed[1], "FPGA")) {
    command->kind = ScriptCommand::kFpgaWrite;
    if (!holdsTokens(line, kSetTokens, kFpgaForm, why)) return false;
    for (const FpgaName& candidate : kFpgas) {
      if (isKeyword(parsed[2], candidate.name)) command->fpga = &candidate;
    }
    if (command->fpga == nullptr) {
      *why = std::string("unknown FPGA \"") + parsed[2] + "\" (SX35 or 2VP2)";
      return false;
    }
    command->hexValue = valueText[0] == '0' && (valueText[1] == 'x' || valueText[1] == 'X');
    return readField(parsed[3], SCRIPT_NUMBER_FPGA, "FPGA register", &command->address, why) &&
           readField(valueText, SCRIPT_NUMBER_FPGA, "FPGA value", &command->value, why);
  }
  if (isKeyword(parsed[1], "I2C")) {
    command->kind = ScriptCommand::kI2cWrite;
    return holdsTokens(line, kSetTokens, kI2cForm, why) &&
           readField(parsed[2], SCRIPT_NUMBER_I2C, "I2C device", &command->unit, why) &&
           readField(parsed[3], SCRIPT_NUMBER_I2C, "I2C register", &command->address, why) &&
           readField(valueText, SCRIPT_NUMBER_I2C, "I2C value", &command->value, why);
  }
  // No other target.
  if (parsed[1][0] == '\0') {
    *why = std::string("missing argument (") + kSetForms + ")";
  } else if (shapeOf(line).longest >= static_cast<size_t>(kTokenBytes)) {
    holdsTokens(line, kSetTokens, kSetForms, why);
  } else {
    *why = std::string("unknown target \"") + parsed[1] + "\" (FPGA or I2C)";
  }
  return false;
}

// "STEP ON" and "STEP OFF" switch stepping; "STEP" alone switches it off.
bool parseStep(const char* line, ScriptCommand* command, std::string* why) {
  const TokenShape shape = shapeOf(line);
  if (shape.count > 2 || shape.longest >= static_cast<size_t>(kTokenBytes)) {
    return holdsTokens(line, 2, kStepForm, why);
  }
  command->kind = ScriptCommand::kStep;
  command->stepOn = isKeyword(parsed[1], "ON");
  if (command->stepOn || parsed[1][0] == '\0' || isKeyword(parsed[1], "OFF")) return true;
  *why = std::string("STEP takes ON or OFF, not \"") + parsed[1] + "\"";
  return false;
}

// Takes `line` apart into the token table and *command. False when it does
// not parse (see executeCmd), with `*why` saying why in words.
bool parseCommand(const char* line, ScriptCommand* command, std::string* why) {
  tokenizeCmd(line, parsed);
  // A longer line would go out cut, or its operands be read in part.
  if (std::strlen(line) > static_cast<size_t>(kScriptLineChars)) {
    *why = "the line is longer than " + std::to_string(kScriptLineChars) + " characters";
    return false;
  }
  const char* keyword = parsed[0];
  if (isKeyword(keyword, "STEP")) return parseStep(line, command, why);
  if (isKeyword(keyword, "SET")) return parseSet(line, command, why);
  if (isKeyword(keyword, "WAIT")) {
    command->kind = ScriptCommand::kWait;
    return holdsTokens(line, kWaitTokens, kWaitForm, why) &&
           readField(parsed[1], SCRIPT_NUMBER_WAIT, "WAIT time", &command->value, why);
  }
  if (keyword[0] == '>' || keyword[0] == '.') {
    command->kind = ScriptCommand::kRaw;
    return true;
  }
  // The token "--" stands in the line, so the line holds at least two characters.
  if (std::strcmp(keyword, "--") == 0) {
    command->kind = ScriptCommand::kComment;
    return true;
  }
  command->kind = ScriptCommand::kNothing;
  if (std::strcmp(keyword, "\r\n") == 0 || keyword[0] == '\0') return true;
  *why = std::string("unknown command \"") + keyword + "\"";
  if (std::strncmp(keyword, "--", 2) == 0) {
    *why += " (a comment is \"--\", a blank, then its text)";
  } else {
    *why += " (STEP, SET, WAIT, a console command after > or ., or a comment after --)";
  }
  return false;
}

// The line a register write prints before it is sent, the target as typed.
void announceRegisterWrite(const ScriptCommand& command) {
  std::printf("Set %s %s addr: 0x%04X value: 0x%04X (%u)\r\n", parsed[1], parsed[2],
              command.address, command.value, command.value);
  std::fflush(stdout);
}

ResultCode runFpgaWrite(const ScriptCommand& command) {
  announceRegisterWrite(command);
  const int length = std::snprintf(gCommand, sizeof gCommand, ">DSS:%u:%04X%04X\n\r",
                                   command.fpga->selector, command.address, command.value);
  const ResultCode result = sendRegisterWrite(length);
  if (outputFp != nullptr) {
    // A value typed in hexadecimal stays hexadecimal in the code.
    if (command.hexValue) {
      std::fprintf(outputFp, "fpga_write(%s, 0x%04x, 0x%04x);\r\n", command.fpga->codeName,
                   command.address, command.value);
    } else {
      std::fprintf(outputFp, "fpga_write(%s, 0x%04x, %d);\r\n", command.fpga->codeName,
                   command.address, static_cast<int>(command.value));
    }
  }
  return result;
}

ResultCode runI2cWrite(const ScriptCommand& command) {
  announceRegisterWrite(command);
  const int length = std::snprintf(gCommand, sizeof gCommand, ">DII:%02X:%02X%02X\n\r",
                                   command.unit, command.address, command.value);
  return sendRegisterWrite(length);
}

ResultCode runWait(const ScriptCommand& command) {
  std::printf("Wait %u ms\r\n", command.value);
  mySleep(static_cast<int32_t>(command.value));
  return 0;
}

ResultCode runStep(const ScriptCommand& command) {
  std::printf("Script Stepping %s\r\n", command.stepOn ? "ON" : "OFF");
  stepScript = command.stepOn;
  return 1;
}

// The whole line goes to the console as typed, with a carriage return. A
// ">" command ends when the board's answer line (and any line right behind
// it) is in; a '.' line's answer has no known form, so it is read until the
// line stays quiet for the read time-out.
ResultCode runRawCommand(const char* line) {
  std::printf("CMD: %s\r\n", line);
  std::fflush(stdout);
  const int length = std::snprintf(gCommand, sizeof gCommand, "%s\r", line);
  const uint8_t* request = reinterpret_cast<const uint8_t*>(gCommand);
  int32_t received = kConsoleReplyLimit;
  const ResultCode result = line[0] == '>'
                                ? sendConsoleCmd(request, length, myresp, &received, true)
                                : sendTextCmd(request, length, myresp, &received);
  if (result != kResultOk) myresp[0] = '\0';  // nothing was read
  std::printf("REPLY: %s\n", reinterpret_cast<const char*>(myresp));
  std::fflush(stdout);
  if (result != kResultOk) return result;
  // A console command (">CCC:...") is answered in the console's form; what
  // any other line brings back is only printed.
  if (line[0] == '>') return judgeConsoleReply(line, myresp, received);
  return kResultOk;
}

}  // namespace

void setCodeOutput(std::FILE* code) { outputFp = code; }

std::FILE* codeOutput() { return outputFp; }

std::string scriptLineRefusal(const char* line) {
  ScriptCommand command;
  std::string why;
  return parseCommand(line, &command, &why) ? std::string() : why;
}

bool scriptLineParses(const char* line) {
  const std::string why = scriptLineRefusal(line);
  if (why.empty()) return true;
  std::fflush(stdout);
  std::fprintf(stderr, "boardctl: script line \"%s\": %s\n", line, why.c_str());
  std::fflush(stderr);
  return false;
}

ResultCode executeCmd(const char* line) {
  ScriptCommand command;
  std::string why;
  if (!parseCommand(line, &command, &why)) return kErrGeneric;
  switch (command.kind) {
    case ScriptCommand::kStep:
      return runStep(command);
    case ScriptCommand::kFpgaWrite:
      return runFpgaWrite(command);
    case ScriptCommand::kI2cWrite:
      return runI2cWrite(command);
    case ScriptCommand::kWait:
      return runWait(command);
    case ScriptCommand::kRaw:
      return runRawCommand(line);
    case ScriptCommand::kComment:
      if (outputFp != nullptr) writeCodeComment(outputFp, line + 2);
      return 1;
    case ScriptCommand::kNothing:
      break;
  }
  return 1;
}

bool readScriptNumber(const char* text, ScriptNumber kind, uint32_t* value) {
  if (text == nullptr || kind < SCRIPT_NUMBER_FPGA || kind > SCRIPT_NUMBER_WAIT) return false;
  std::string_view digits = text;
  int base = 10;
  // Scripts also write hexadecimal after a lone lower-case "x" ("x10").
  if (takeHexPrefix(&digits)) {
    base = 16;
  } else if (!digits.empty() && digits[0] == 'x') {
    base = 16;
    digits.remove_prefix(1);
  }
  uint64_t number = 0;
  if (!readDigits(digits, base, kNumberDigits, &number) || number > kScriptNumberMax[kind]) {
    return false;
  }
  *value = static_cast<uint32_t>(number);
  return true;
}

int tokenizeCmd(const char* line, char table[kTokenSlots][kTokenBytes]) {
  std::memset(table, 0, sizeof(char) * kTokenSlots * kTokenBytes);
  if (line == nullptr) return 0;
  int slot = 0;
  size_t length = 0;
  for (const char* p = line; *p != '\0'; ++p) {
    if (*p == ' ' || *p == '\t') {
      if (length > 0) {
        length = 0;
        if (++slot == kTokenSlots) break;
      }
    } else if (length < kTokenBytes - 1) {
      table[slot][length++] = *p;
    }
  }
  return 0;
}

void strtrim(char* text) {
  if (text == nullptr) return;
  size_t length = std::strlen(text);
  while (length > 0) {
    const char c = text[length - 1];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    text[--length] = '\0';
  }
}

int striCmp(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const unsigned char ca = static_cast<unsigned char>(*a);
    const unsigned char cb = static_cast<unsigned char>(*b);
    if (std::tolower(ca) != std::tolower(cb)) return ca - cb;
    if (ca == '\0') return 0;
  }
}

bool writeCodeComment(std::FILE* code, const char* text) {
  std::string comment(text);
  for (char& c : comment) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) c = ' ';
  }
  // A C compiler joins a line that ends in a backslash, even one followed
  // by blanks, to the next: the fpga_write there would become comment.
  const size_t last = comment.find_last_not_of(" \t");
  if (last != std::string::npos &&
      (comment[last] == '\\' || (last >= 2 && comment.compare(last - 2, 3, "?\?/") == 0))) {
    comment += " //";
  }
  return std::fprintf(code, "// %s\r\n", comment.c_str()) >= 0;
}
