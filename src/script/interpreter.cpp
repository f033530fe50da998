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

#include "base/number_text.h"
#include "base/settings.h"
#include "base/utils.h"
#include "link/transactions.h"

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

// True when the line's tokens are exactly the first `tokens` of the table,
// none of them cut.
bool holdsTokens(const char* line, int tokens) {
  const TokenShape shape = shapeOf(line);
  return shape.count == tokens && shape.longest < static_cast<size_t>(kTokenBytes);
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
    bool answered = text[0] == '<' && text[4] == ':' && text[5] == 'O' && text[6] == 'K';
    // A line too short to hold three letters names no command, so nothing
    // answers it; its letters are never read past its end.
    for (int i = 1; i <= 3 && answered; ++i) {
      answered =
          command[i] != '\0' && std::toupper(static_cast<unsigned char>(command[i])) == text[i];
    }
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

bool parseSet(const char* line, ScriptCommand* command) {
  if (!holdsTokens(line, kSetTokens)) return false;
  const char* valueText = parsed[4];
  if (isKeyword(parsed[1], "FPGA")) {
    for (const FpgaName& candidate : kFpgas) {
      if (isKeyword(parsed[2], candidate.name)) command->fpga = &candidate;
    }
    command->kind = ScriptCommand::kFpgaWrite;
    command->hexValue = valueText[0] == '0' && (valueText[1] == 'x' || valueText[1] == 'X');
    return command->fpga != nullptr &&
           readScriptNumber(parsed[3], SCRIPT_NUMBER_FPGA, &command->address) &&
           readScriptNumber(valueText, SCRIPT_NUMBER_FPGA, &command->value);
  }
  if (isKeyword(parsed[1], "I2C")) {
    command->kind = ScriptCommand::kI2cWrite;
    return readScriptNumber(parsed[2], SCRIPT_NUMBER_I2C, &command->unit) &&
           readScriptNumber(parsed[3], SCRIPT_NUMBER_I2C, &command->address) &&
           readScriptNumber(valueText, SCRIPT_NUMBER_I2C, &command->value);
  }
  return false;  // no other target
}

// "STEP ON" and "STEP OFF" switch stepping; "STEP" alone switches it off.
bool parseStep(const char* line, ScriptCommand* command) {
  const TokenShape shape = shapeOf(line);
  if (shape.count > 2 || shape.longest >= static_cast<size_t>(kTokenBytes)) return false;
  command->kind = ScriptCommand::kStep;
  command->stepOn = isKeyword(parsed[1], "ON");
  return command->stepOn || parsed[1][0] == '\0' || isKeyword(parsed[1], "OFF");
}

// Takes `line` apart into the token table and *command. False when it does
// not parse (see executeCmd).
bool parseCommand(const char* line, ScriptCommand* command) {
  tokenizeCmd(line, parsed);
  // A longer line would go out cut, or its operands be read in part.
  if (std::strlen(line) > static_cast<size_t>(kScriptLineChars)) return false;
  const char* keyword = parsed[0];
  if (isKeyword(keyword, "STEP")) return parseStep(line, command);
  if (isKeyword(keyword, "SET")) return parseSet(line, command);
  if (isKeyword(keyword, "WAIT")) {
    command->kind = ScriptCommand::kWait;
    return holdsTokens(line, kWaitTokens) &&
           readScriptNumber(parsed[1], SCRIPT_NUMBER_WAIT, &command->value);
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
  return std::strcmp(keyword, "\r\n") == 0 || keyword[0] == '\0';
}

ResultCode runFpgaWrite(const ScriptCommand& command) {
  std::printf("Set %s %s addr: 0x%04X value: 0x%04X (%u)\r\n", parsed[1], parsed[2],
              command.address, command.value, command.value);
  std::fflush(stdout);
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
  std::printf("Set %s %s addr: 0x%04X value: 0x%04X (%u)\r\n", parsed[1], parsed[2],
              command.address, command.value, command.value);
  std::fflush(stdout);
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

bool scriptLineParses(const char* line) {
  ScriptCommand command;
  return parseCommand(line, &command);
}

ResultCode executeCmd(const char* line) {
  ScriptCommand command;
  if (!parseCommand(line, &command)) return kErrGeneric;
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
