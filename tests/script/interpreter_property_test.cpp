// Random script lines against the board simulator, judged by a reader of
// the test's own: every line it reads as a register write goes out as
// exactly that write, every other line does not parse and sends nothing.
// Seeded, so a failure names a line that fails again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/utils.h"
#include "script/interpreter.h"
#include "script/script_fixture.h"

namespace {

constexpr uint64_t kFpgaMax = 0xFFFF;
constexpr uint64_t kI2cMax = 0xFF;
constexpr uint64_t kWaitMax = 4294967;  // the longest wait, in ms
// A line or token of exactly the limit is still read; one character more and the line does not
// parse.
constexpr size_t kLongestLine = 1023;
constexpr size_t kLongestToken = 255;

// The strict reading, written apart from the tool's: 1 to 8 decimal digits,
// or 1 to 8 hex digits after 0x, 0X or x, which std::stoull must read to
// the last character; within `max`.
std::optional<uint64_t> strictNumber(const std::string& text, uint64_t max) {
  int base = 10;
  std::string digits = text;
  // A lone capital X is no prefix: "X12" stays decimal and fails on its X, while "x12" gives 18.
  for (const char* prefix : {"0x", "0X", "x"}) {
    const std::string p(prefix);
    if (text.compare(0, p.size(), p) == 0) {
      base = 16;
      digits = text.substr(p.size());
      break;
    }
  }
  const auto isDigit = [base](char c) {
    // The character tests are undefined for negative values, which a plain char may hold.
    const unsigned char byte = static_cast<unsigned char>(c);
    return base == 16 ? std::isxdigit(byte) != 0 : std::isdigit(byte) != 0;
  };
  // These checks come before std::stoull, which would throw on no digits and would accept a sign
  // or a second 0x. Leading zeros count, so "000000001" is refused; 8 hex digits cannot overflow
  // 64 bits.
  if (digits.empty() || digits.size() > 8 || !std::all_of(digits.begin(), digits.end(), isDigit)) {
    return std::nullopt;
  }
  size_t used = 0;
  const uint64_t value = std::stoull(digits, &used, base);
  if (used != digits.size() || value > max) return std::nullopt;
  return value;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The defaults describe a line that does not parse: nothing printed, nothing sent, kErrGeneric.
// expect() can therefore return early to refuse a line, provided it has not filled in a field yet.
struct Expectation {
  bool parses = false;
  std::string console;  // what executeCmd prints
  std::string sent;     // the console line the board receives, if any
  ResultCode result = kErrGeneric;
};

// What the line must do, from the oracle's reading.
Expectation expect(const std::string& line) {
  Expectation e;
  if (line.size() > kLongestLine) return e;
  // Splits at any run of blanks or tabs and drops those at either end.
  std::istringstream words(line);
  std::vector<std::string> tokens;
  for (std::string token; words >> token;) tokens.push_back(token);
  // Holds for every token, a surplus one included, and is checked before the keyword is looked at.
  for (const std::string& token : tokens) {
    if (token.size() > kLongestToken) return e;
  }
  const std::string keyword = tokens.empty() ? "" : upper(tokens[0]);
  char text[160];
  // The count must match exactly. A SET with an operand missing or one too many enters no branch
  // and leaves with the defaults.
  if (keyword == "SET" && tokens.size() == 5) {
    const std::string target = upper(tokens[1]);
    if (target == "FPGA") {
      const std::string name = upper(tokens[2]);
      // Zero marks an unknown name. For "set fpga sx35 0x10 0xAB" the board gets ">DSS:1:001000AB"
      // and the console shows "Set fpga sx35 addr: 0x0010 value: 0x00AB (171)", with the words as
      // typed.
      const int selector = name == "SX35" ? 1 : name == "2VP2" ? 2 : 0;
      const auto reg = strictNumber(tokens[3], kFpgaMax);
      const auto value = strictNumber(tokens[4], kFpgaMax);
      if (selector == 0 || !reg || !value) return e;
      std::snprintf(text, sizeof text, ">DSS:%d:%04X%04X", selector, unsigned(*reg),
                    unsigned(*value));
      e.sent = text;
      std::snprintf(text, sizeof text, "Set %s %s addr: 0x%04X value: 0x%04X (%u)\r\n",
                    tokens[1].c_str(), tokens[2].c_str(), unsigned(*reg), unsigned(*value),
                    unsigned(*value));
    } else if (target == "I2C") {
      // "SET I2C 0x50 3 255" sends ">DII:50:03FF". The console still shows four digits for each
      // number, as in "addr: 0x0003 value: 0x00FF (255)".
      const auto device = strictNumber(tokens[2], kI2cMax);
      const auto reg = strictNumber(tokens[3], kI2cMax);
      const auto value = strictNumber(tokens[4], kI2cMax);
      if (!device || !reg || !value) return e;
      std::snprintf(text, sizeof text, ">DII:%02X:%02X%02X", unsigned(*device), unsigned(*reg),
                    unsigned(*value));
      e.sent = text;
      std::snprintf(text, sizeof text, "Set %s %s addr: 0x%04X value: 0x%04X (%u)\r\n",
                    tokens[1].c_str(), tokens[2].c_str(), unsigned(*reg), unsigned(*value),
                    unsigned(*value));
    } else {
      return e;
    }
    e.console = text;
    e.parses = true;
    e.result = kResultOk;
  } else if (keyword == "WAIT" && tokens.size() == 2) {
    const auto ms = strictNumber(tokens[1], kWaitMax);
    if (!ms) return e;
    std::snprintf(text, sizeof text, "Wait %u ms\r\n", unsigned(*ms));
    e.console = text;
    e.parses = true;
    e.result = kResultOk;
  } else if (keyword.empty()) {
    e.parses = true;  // an empty line: nothing to do
    e.result = 1;
  } else if (keyword == "STEP" && tokens.size() <= 2) {
    // STEP alone means OFF. The answer shows the word in capitals however it was typed.
    const std::string word = tokens.size() == 2 ? upper(tokens[1]) : "OFF";
    if (word != "ON" && word != "OFF") return e;
    e.console = "Script Stepping " + word + "\r\n";
    e.parses = true;
    e.result = 1;
  }
  return e;
}

// Random lines in the shapes users type and mistype.
class LineMaker {
 public:
  explicit LineMaker(uint32_t seed) : random_(seed) {}

  std::string line() {
    std::vector<std::string> tokens;
    // Out of ten lines about six are SET, two WAIT, one STEP and one a keyword that is nearly
    // right.
    const int kind = pick(10);
    if (kind < 6) {
      tokens = {randomCase("SET"), target()};
      // Operands follow the target as spelled, in any case; a spoiled target such as GPIO gets the
      // I2C kind.
      const bool fpga = upper(tokens[1]) == "FPGA";
      tokens.push_back(fpga ? fpgaName() : number(kI2cMax));
      tokens.push_back(number(fpga ? kFpgaMax : kI2cMax));
      tokens.push_back(number(fpga ? kFpgaMax : kI2cMax));
    } else if (kind < 8) {
      tokens = {randomCase("WAIT"), number(kWaitMax)};
    } else if (kind < 9) {
      tokens = {randomCase("STEP")};
      if (pick(4) != 0) tokens.push_back(randomCase(oneOf({"ON", "OFF", "ONE", "0", "OF"})));
    } else {
      tokens = {randomCase(oneOf({"SETX", "WAITS", "RESET", "SE", "STEPON"})), number(kFpgaMax)};
    }
    // Taking the word from a bare STEP leaves an empty line. If the next step then adds a number,
    // a SET has its five tokens again, the last one drawn from the wider FPGA range.
    if (pick(8) == 0) tokens.pop_back();                   // an operand missing
    if (pick(8) == 0) tokens.push_back(number(kFpgaMax));  // one too many
    // Up to 1099 zeros, enough to pass the token limit and also the line limit. With no zeros the
    // token is empty and the line just ends in blanks.
    if (pick(40) == 0) tokens.push_back(std::string(pick(1100), '0'));
    std::string text = pick(6) == 0 ? separator() : "";
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0) text += separator();
      text += tokens[i];
    }
    return text;
  }

 private:
  // Gives 0 to n - 1; n must be above 0.
  int pick(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }
  std::string oneOf(std::initializer_list<const char*> words) {
    return *(words.begin() + pick(static_cast<int>(words.size())));
  }
  // Only lowers letters, about half of them, so words must be passed in capitals to come out
  // mixed.
  std::string randomCase(std::string word) {
    for (char& c : word) {
      if (pick(2) == 0) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return word;
  }
  std::string separator() { return std::string(1 + pick(3), pick(3) == 0 ? '\t' : ' '); }
  std::string target() {
    return pick(8) == 0 ? randomCase(oneOf({"GPIO", "FPG", "I2C0", "SPI", "FPGA1"}))
                        : randomCase(pick(2) == 0 ? "FPGA" : "I2C");
  }
  std::string fpgaName() {
    return pick(8) == 0 ? randomCase(oneOf({"SX36", "FOO", "2VP", "SX35X", "1"}))
                        : randomCase(pick(2) == 0 ? "SX35" : "2VP2");
  }

  // A number near the field's range, in any form, sometimes spoiled.
  std::string number(uint64_t max) {
    uint64_t value = 0;
    switch (pick(6)) {
      case 0:
        value = pick(16);
        break;
      case 1:
        // Lands between max - 2 and max + 2, on both sides of the limit.
        value = max - static_cast<uint64_t>(pick(3)) + static_cast<uint64_t>(pick(3));
        break;
      case 2:
        value = random_();
        break;
      default:
        value = random_() % (max + 1);
        break;
    }
    char digits[32];
    const int form = pick(5);
    // One form in five is decimal, the others hex digits.
    std::snprintf(digits, sizeof digits, form == 0 ? "%llu" : "%llx",
                  static_cast<unsigned long long>(value));
    // Up to five zeros in front can push a number past 8 digits: "00000ffff" has nine and is
    // refused.
    std::string text = std::string(pick(6) == 0 ? pick(6) : 0, '0') + digits;
    if (form != 0 && pick(2) == 0) text = upper(text);
    static const char* const kPrefixes[] = {"0x", "0X", "x", "0x", "0X",  "x", "0x",
                                            "0X", "x",  "",  "X",  "0xx", "-"};
    // The prefix comes after the change of case, so it keeps its own spelling. With the empty one,
    // hex digits may read as decimal: 16 becomes "10" and counts as ten, which is why expect()
    // judges the text and not the value drawn here.
    if (form != 0) text = kPrefixes[pick(13)] + text;
    switch (pick(24)) {
      case 0:
        text += oneOf({"h", "O", "g", ",", "x", "."});
        break;
      case 1:
        text = oneOf({"-", "+", "O", "#"}) + text;
        break;
      case 2:
        text = oneOf({"", "0x", "x", "X", "-0", "1a", "2O", "0x0x1"});
        break;
      case 3:
        // 251 to 260 characters, around the token limit of 255, and too many digits on either side
        // of it.
        text = std::string(250 + pick(10), '0') + "1";
        break;
      default:
        break;
    }
    // An empty text would vanish as a token and change the operand count.
    return text.empty() ? "0" : text;
  }

  // The standard fixes this engine's sequence for a given seed.
  std::mt19937 random_;
};

class ScriptPropertyTest : public ScriptBoardTest {};

TEST_F(ScriptPropertyTest, AcceptedLinesWriteWhatAStrictReadingGives) {
  setSleepScaleForTests(0);  // WAIT lines take no time
  LineMaker maker(20261216);
  size_t parsed = 0;
  size_t refused = 0;
  std::vector<std::string> sent;
  for (int i = 0; i < 3000; ++i) {
    const std::string line = maker.line();
    SCOPED_TRACE("line " + std::to_string(i) + ": \"" + line.substr(0, 120) + "\"");
    const Expectation want = expect(line);
    // Each line starts with stepping off, whatever an earlier STEP asked for.
    stepScript = false;
    ResultCode result = -2;
    const std::string out = captureStdout([&] { result = executeCmd(line.c_str()); });
    EXPECT_EQ(result, want.result);
    EXPECT_EQ(out, want.console);
    if (!want.sent.empty()) sent.push_back(want.sent);
    // Compares the whole history, so a write from a line that should send nothing shows up too.
    // Stops at the first difference, as every later comparison would fail with it.
    ASSERT_EQ(sim_->record().consoleLines, sent);
    (want.parses ? parsed : refused) += 1;
  }
  // The lines tried both sides of the reading, writes included, many times
  // over: the generator is not stuck on one of them.
  EXPECT_GT(sent.size(), 100u);
  // What remains are the WAIT, STEP and empty lines. The difference cannot wrap below zero,
  // because expect() sets a line to send only for lines that parse.
  EXPECT_GT(parsed - sent.size(), 200u);
  EXPECT_GT(refused, 1000u);
  std::printf("%zu lines parsed (%zu writes), %zu did not parse\n", parsed, sent.size(), refused);
}

}  // namespace
