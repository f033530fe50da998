// libFuzzer target: the script line interpreter on arbitrary lines, with the
// board's replies from the input too (fuzz_line.h). Runs the runner's trim,
// readScriptNumber on the whole line for a kind the input picks, and
// executeCmd (the tokenizer, the number readers, the exchanges), with the
// generated code written to memory or not. Waits are scaled to nothing.
//
// Checks the interpreter's contract against a reading of its own (below):
// the trim takes only trailing blanks and line ends; the line is never
// changed; the result is one a line can have; every token fits its slot; a
// number reads exactly when the strict reading takes it, with its value; a
// SET line the strict reading takes sends exactly that register write (and
// its FPGA write is the code line), any other SET, WAIT or STEP line does
// not parse and sends nothing; a raw console line goes out whole with one
// carriage return, or not at all when longer than a script line; a comment's
// code line cannot run on into the next one; and only register writes and
// console lines talk to the board.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/settings.h"
#include "base/utils.h"
#include "fuzz/fuzz_line.h"
#include "link/comport.h"
#include "script/interpreter.h"

namespace {

constexpr size_t kLongestLine = 1023;
constexpr size_t kLongestToken = 255;
constexpr unsigned long kFieldMax[] = {0xFFFF, 0xFF, 4294967};  // FPGA, I2C, WAIT

// The strict reading of a number, apart from the tool's: 1 to 8 decimal
// digits, or 1 to 8 hexadecimal digits after "0x", "0X" or "x", read with
// strtoul, which must take every character; then within `max`.
bool strictNumber(const std::string& text, unsigned long max, unsigned long* value) {
  std::string digits = text;
  int base = 10;
  if (text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0) {
    digits = text.substr(2);
    base = 16;
  } else if (text.compare(0, 1, "x") == 0) {
    digits = text.substr(1);
    base = 16;
  }
  if (digits.empty() || digits.size() > 8) return false;
  for (char c : digits) {
    const bool digit = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                                  : std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (!digit) return false;
  }
  char* end = nullptr;
  const unsigned long number = std::strtoul(digits.c_str(), &end, base);
  if (end != digits.c_str() + digits.size() || number > max) return false;
  *value = number;
  return true;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> tokensOf(const std::string& line) {
  std::vector<std::string> tokens;
  std::string token;
  for (char c : line) {
    if (c == ' ' || c == '\t') {
      if (!token.empty()) tokens.push_back(token);
      token.clear();
    } else {
      token += c;
    }
  }
  if (!token.empty()) tokens.push_back(token);
  return tokens;
}

// What a STEP, SET or WAIT line must do: whether it parses, and for a
// register write the command it sends (line end included) and its code.
struct Reading {
  bool parses = false;
  std::string command;
  std::string code;
};

Reading strictReading(const std::string& line) {
  Reading r;
  const std::vector<std::string> tokens = tokensOf(line);
  if (line.size() > kLongestLine || tokens.empty()) return r;
  for (const std::string& token : tokens) {
    if (token.size() > kLongestToken) return r;
  }
  const std::string keyword = upper(tokens[0]);
  char text[128];
  unsigned long a = 0, b = 0, c = 0;
  if (keyword == "STEP") {
    const std::string word = tokens.size() > 1 ? upper(tokens[1]) : "OFF";
    r.parses = tokens.size() <= 2 && (word == "ON" || word == "OFF");
  } else if (keyword == "WAIT") {
    r.parses = tokens.size() == 2 && strictNumber(tokens[1], kFieldMax[2], &a);
  } else if (keyword == "SET" && tokens.size() == 5 && upper(tokens[1]) == "FPGA") {
    const std::string name = upper(tokens[2]);
    const int selector = name == "SX35" ? 1 : name == "2VP2" ? 2 : 0;
    if (selector == 0 || !strictNumber(tokens[3], kFieldMax[0], &a) ||
        !strictNumber(tokens[4], kFieldMax[0], &b)) {
      return r;
    }
    std::snprintf(text, sizeof text, ">DSS:%d:%04lX%04lX\n\r", selector, a, b);
    r.command = text;
    const bool hex =
        tokens[4].size() > 1 && tokens[4][0] == '0' && (tokens[4][1] == 'x' || tokens[4][1] == 'X');
    std::snprintf(
        text, sizeof text,
        hex ? "fpga_write(%s, 0x%04lx, 0x%04lx);\r\n" : "fpga_write(%s, 0x%04lx, %lu);\r\n",
        selector == 1 ? "SPI_FPGA_SX35" : "SPI_FPGA_2VP2", a, b);
    r.code = text;
    r.parses = true;
  } else if (keyword == "SET" && tokens.size() == 5 && upper(tokens[1]) == "I2C") {
    if (!strictNumber(tokens[2], kFieldMax[1], &a) || !strictNumber(tokens[3], kFieldMax[1], &b) ||
        !strictNumber(tokens[4], kFieldMax[1], &c)) {
      return r;
    }
    std::snprintf(text, sizeof text, ">DII:%02lX:%02lX%02lX\n\r", a, b, c);
    r.command = text;
    r.parses = true;
  }
  return r;
}

bool isLineResult(ResultCode result) {
  return result == kResultOk || result == 1 || result == kErrGeneric || result == kErrWrite ||
         result == kErrRead || result == kErrHardware;
}

// A comment's code line: "// ", no control character but tabs, one
// "\r\n" at its end, and no backslash (or ??/) as its last visible
// character, which would join the next line to it.
bool isSealedComment(const std::string& code) {
  if (code.compare(0, 3, "// ") != 0 || code.size() < 5) return false;
  if (code.compare(code.size() - 2, 2, "\r\n") != 0) return false;
  const std::string body = code.substr(0, code.size() - 2);
  for (char ch : body) {
    const unsigned char byte = static_cast<unsigned char>(ch);
    if ((byte < 0x20 && ch != '\t') || byte == 0x7F) return false;
  }
  const size_t last = body.find_last_not_of(" \t");
  if (body[last] == '\\') return false;
  return last < 2 || body.compare(last - 2, 3, "?\?/") != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const bool refuseWrites = input.ConsumeIntegralInRange<int>(0, 15) == 0;
  const bool writeCode = input.ConsumeBool();
  const int kindPick = input.ConsumeIntegral<int>();
  const std::string text = input.ConsumeRandomLengthString(1500);
  const std::deque<std::string> replies = consumeReplies(&input);
  // executeCmd takes a C string: the line ends at its first zero byte.
  const std::string lineText = text.c_str();

  // The number reader on the whole line, against the strict reading.
  const int kind = static_cast<int>(static_cast<unsigned>(kindPick) % 3);
  uint32_t number = 0;
  unsigned long want = 0;
  const bool read = readScriptNumber(lineText.c_str(), static_cast<ScriptNumber>(kind), &number);
  if (read != strictNumber(lineText, kFieldMax[kind], &want)) std::abort();
  if (read && number != want) std::abort();

  // The runner trims each script line before running it: only trailing
  // blanks, tabs and line ends go.
  std::string trimmed = lineText;
  strtrim(&trimmed[0]);
  const size_t kept = std::strlen(trimmed.c_str());
  if (lineText.compare(0, kept, trimmed.c_str()) != 0 ||
      lineText.find_first_not_of(" \t\r\n", kept) != std::string::npos ||
      (kept > 0 && std::strchr(" \t\r\n", trimmed[kept - 1]) != nullptr)) {
    std::abort();
  }

  resetRunSettings();
  char* codeText = nullptr;
  size_t codeSize = 0;
  std::FILE* codeStream = writeCode ? open_memstream(&codeText, &codeSize) : nullptr;
  setCodeOutput(codeStream);
  // The line in a buffer of its exact size, so that reading past its end
  // is seen.
  const std::unique_ptr<char[]> exact(new char[lineText.size() + 1]);
  std::memcpy(exact.get(), lineText.c_str(), lineText.size() + 1);
  FuzzLine line(replies, refuseWrites);
  ResultCode result;
  {
    AttachedLine attached(&line);
    result = executeCmd(exact.get());
  }
  std::string code;
  setCodeOutput(nullptr);
  if (codeStream != nullptr) {
    std::fclose(codeStream);
    code.assign(codeText, codeSize);
    std::free(codeText);
  }

  if (lineText != exact.get()) std::abort();  // the caller's line is never changed
  if (!isLineResult(result)) std::abort();
  // The tokens the interpreter split the line into.
  char parsed[kTokenSlots][kTokenBytes];
  tokenizeCmd(exact.get(), parsed);
  for (const char* token : parsed) {
    if (strnlen(token, kTokenBytes) >= kTokenBytes) std::abort();
  }
  const std::string keyword = upper(parsed[0]);
  const std::string& written = line.written();
  if (lineText.size() > kLongestLine) {
    if (result != kErrGeneric || !written.empty() || !code.empty()) std::abort();
  } else if (keyword == "SET" || keyword == "WAIT" || keyword == "STEP") {
    const Reading strict = strictReading(lineText);
    if (!strict.parses) {
      if (result != kErrGeneric || !written.empty() || !code.empty()) std::abort();
    } else if (keyword == "SET") {
      if (written != (refuseWrites ? "" : strict.command)) std::abort();
      if (result == 1 || result == kErrGeneric) std::abort();
      if (writeCode && code != strict.code) std::abort();
    } else if (!written.empty() || result != (keyword == "STEP" ? 1 : 0)) {
      std::abort();
    }
  } else if (parsed[0][0] == '>' || parsed[0][0] == '.') {
    if (!refuseWrites && written != lineText + "\r") std::abort();
  } else if (!written.empty()) {
    std::abort();  // only register writes and console lines talk to the board
  } else if (std::strcmp(parsed[0], "--") == 0 && writeCode && !isSealedComment(code)) {
    std::abort();
  }
  return 0;
}
