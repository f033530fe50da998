// The script interpreter. A line's first token picks what it does:
//
//   STEP ON|OFF                   single-stepping of the script on or off
//   SET FPGA <SX35|2VP2> reg val  FPGA register write, ">DSS:F:RRRRVVVV" on the console
//   SET I2C <dev> reg val         I2C register write, ">DII:DD:RRVV"
//   WAIT ms                       pause
//   >... or ....                  the line itself goes out as a console command
//   -- text                       comment (copied into the generated code)
//
// Numbers are read with gethexval: decimal, or hexadecimal after "x"/"0x".
#include "script/interpreter.h"

#include <cctype>
#include <cstring>
#include <string>

#include "base/settings.h"
#include "base/utils.h"
#include "link/ascii.h"
#include "link/transactions.h"

char parsed[kTokenSlots][kTokenBytes];
uint8_t myresp[1024];
std::FILE* outputFp = nullptr;

namespace {

constexpr size_t kLineChars = 1023;  // longest script line sent as a console command
// Working buffer of the outgoing commands: the longest line, its carriage
// return and the zero; built register writes are far shorter.
constexpr size_t kCommandBytes = kLineChars + 2;
constexpr int32_t kFpgaReplyLimit = 12;  // "<DSS:OK:0F\r\n": the exchange ends on its last byte
constexpr int32_t kRawReplyLimit = 255;  // raw commands: unknown length, wait for the line to quiet
constexpr int32_t kI2cReplyLimit = 255;  // the console exchange's limit: wait for the line to quiet
constexpr int kNumberDigits = 8;         // at most 8 digits of a number (32 bits in hex)
constexpr int kI2cFieldDigits = 2;       // the I2C register and value: one byte each

constexpr uint32_t kFpgaSx35 = 1;  // FPGA selector of the console's DSS command
constexpr uint32_t kFpga2vp2 = 2;

// The outgoing command of the line being run.
char gCommand[kCommandBytes];

bool isKeyword(const char* token, const char* keyword) { return striCmp(token, keyword) == 0; }

// The text of a command or reply up to its line end, for a report line.
std::string lineText(const char* text) {
  const size_t end = std::strcspn(text, "\r\n");
  return std::string(text, end);
}

// Judges the board's answer to a console command: "<CCC:OK..." when it
// carried the command out, "<CCC:ER..." when it did not, CCC being the
// command's three letters in upper case. `command` starts with '>'. After a
// failure whatever the board still sends is drained, so that a late answer
// cannot be taken for the next line's.
ResultCode judgeConsoleReply(const char* command, const uint8_t* reply, int32_t received) {
  const char* text = reinterpret_cast<const char*>(reply);
  ResultCode result = kResultOk;
  if (received <= 0) {
    std::printf("***ERROR: No reply to console command \"%s\"\n", lineText(command).c_str());
    result = kErrRead;
  } else {
    // The reply buffer holds at least 8 defined bytes (sendCmd prefills them).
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
  if (result != kResultOk) {
    uint8_t scratch[16];
    drainPort(scratch);
  }
  return result;
}

ResultCode runSet() {
  const char* target = parsed[1];
  const char* name = parsed[2];
  const uint32_t address = gethexval(parsed[3], kNumberDigits);
  const uint32_t value = gethexval(parsed[4], kNumberDigits);
  std::printf("Set %s %s addr: 0x%04X value: 0x%04X (%u)\r\n", target, name, address, value, value);
  std::fflush(stdout);

  if (isKeyword(target, "FPGA")) {
    const bool sx35 = isKeyword(name, "SX35");
    const int length = std::snprintf(gCommand, sizeof gCommand, ">DSS:%u:%04X%04X\n\r",
                                     sx35 ? kFpgaSx35 : kFpga2vp2, address, value);
    int32_t received = kFpgaReplyLimit;
    const ResultCode sent =
        sendCmd(reinterpret_cast<const uint8_t*>(gCommand), length, myresp, &received);
    if (outputFp != nullptr) {
      const char* fpga = sx35 ? "SPI_FPGA_SX35" : "SPI_FPGA_2VP2";
      if (parsed[4][1] == 'x') {
        std::fprintf(outputFp, "fpga_write(%s, 0x%04x, 0x%04x);\r\n", fpga, address, value);
      } else {
        std::fprintf(outputFp, "fpga_write(%s, 0x%04x, %d);\r\n", fpga, address,
                     static_cast<int32_t>(value));
      }
    }
    return sent != kResultOk ? sent : judgeConsoleReply(gCommand, myresp, received);
  }
  if (isKeyword(target, "I2C")) {
    const int length = std::snprintf(
        gCommand, sizeof gCommand, ">DII:%02X:%02X%02X\n\r", gethexval(parsed[2], kNumberDigits),
        gethexval(parsed[3], kI2cFieldDigits), gethexval(parsed[4], kI2cFieldDigits));
    int32_t received = kI2cReplyLimit;
    const ResultCode sent =
        sendCmd(reinterpret_cast<const uint8_t*>(gCommand), length, myresp, &received);
    return sent != kResultOk ? sent : judgeConsoleReply(gCommand, myresp, received);
  }
  return kResultOk;  // another target: nothing is sent
}

void runWait() {
  const size_t digits = std::strlen(parsed[1]);
  const uint32_t ms =
      gethexval(parsed[1], digits < kNumberDigits ? static_cast<int>(digits) : kNumberDigits);
  std::printf("Wait %u ms\r\n", ms);
  mySleep(ms > static_cast<uint32_t>(kMaxSleepMs) ? kMaxSleepMs : static_cast<int32_t>(ms));
}

// The whole line goes to the console as typed, with a carriage return; a
// line longer than a script line is cut to that length.
ResultCode runRawCommand(const char* line) {
  std::printf("CMD: %s\r\n", line);
  std::fflush(stdout);
  const int length =
      std::snprintf(gCommand, sizeof gCommand, "%.*s\r", static_cast<int>(kLineChars), line);
  int32_t received = kRawReplyLimit;
  const ResultCode result =
      sendCmd(reinterpret_cast<const uint8_t*>(gCommand), length, myresp, &received);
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

ResultCode executeCmd(const char* line) {
  tokenizeCmd(line, parsed);
  const char* keyword = parsed[0];

  if (isKeyword(keyword, "STEP")) {
    if (isKeyword(parsed[1], "ON")) {
      std::printf("Script Stepping ON\r\n");
      stepScript = true;
    } else {
      std::printf("Script Stepping OFF\r\n");
      stepScript = false;
    }
    return 1;
  }
  if (isKeyword(keyword, "SET")) return runSet();
  if (isKeyword(keyword, "WAIT")) {
    runWait();
    return 0;
  }
  if (keyword[0] == '>' || keyword[0] == '.') return runRawCommand(line);
  if (std::strcmp(keyword, "--") == 0) {
    // The token "--" stands in the line, so the line holds at least two characters.
    if (outputFp != nullptr) std::fprintf(outputFp, "// %s\r\n", line + 2);
    return 1;
  }
  if (std::strcmp(keyword, "\r\n") == 0) return 1;
  if (keyword[0] == '\0') return 1;
  return kErrGeneric;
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

uint32_t gethexval(const char* text, int limit) {
  uint32_t value = 0;
  uint32_t base = 10;
  if (text == nullptr) return 0;
  if (limit > kNumberDigits) limit = kNumberDigits;
  for (int i = 0; i < limit; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      value = value * base + static_cast<uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      value = value * base + static_cast<uint32_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      value = value * base + static_cast<uint32_t>(c - 'a' + 10);
    } else if (c == 'x' && i <= 1) {
      // The prefix ("x" or "0x") switches to hexadecimal and does not count
      // against the digits; a digit before it is dropped.
      value = 0;
      base = 16;
      limit += i + 1;
    } else {
      break;
    }
  }
  return value;
}
