// The run record's JSON writer against any bytes a file name or an argument
// can hold. For every input the line must be one JSON object whose strings a
// strict reader takes (valid UTF-8, no raw control character, only the
// escapes JSON knows), and the text must come back: decoded, it equals the
// input when the input is valid UTF-8, and its "_hex" twin gives the input's
// exact bytes when it is not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "report/json_line.h"
#include "text/utf8.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads the JSON string literal at `at` (its opening quote), strictly;
// returns its decoded bytes and leaves `at` after the closing quote.
std::string readString(const std::string& text, size_t& at) {
  require(at < text.size() && text[at] == '"');
  ++at;
  std::string out;
  while (true) {
    require(at < text.size());
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c == '"') {
      ++at;
      return out;
    }
    require(c >= 0x20);  // a raw control character is not JSON
    if (c != '\\') {
      out += static_cast<char>(c);
      ++at;
      continue;
    }
    require(at + 1 < text.size());
    const char escape = text[at + 1];
    at += 2;
    switch (escape) {
      case '"':
      case '\\':
      case '/':
        out += escape;
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        require(at + 4 <= text.size());
        int value = 0;
        for (int i = 0; i < 4; ++i) {
          const int digit = hexValue(text[at + i]);
          require(digit >= 0);
          value = value * 16 + digit;
        }
        at += 4;
        require(value < 0x80);  // the writer escapes only ASCII control characters
        out += static_cast<char>(value);
        break;
      }
      default:
        require(false);
    }
  }
}

std::string fromHex(const std::string& hex) {
  require(hex.size() % 2 == 0);
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = hexValue(hex[i]);
    const int low = hexValue(hex[i + 1]);
    require(high >= 0 && low >= 0);
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  JsonLine line;
  line.text("name", name);
  const std::string text = line.object();
  require(isValidUtf8(text));

  size_t at = 0;
  require(text.compare(0, 8, "{\"name\":") == 0);
  at = 8;
  const std::string decoded = readString(text, at);
  const bool valid = isValidUtf8(name);
  if (valid) {
    require(decoded == name);
    require(text.size() == at + 1 && text[at] == '}');
  } else {
    // Each byte that does not decode became U+FFFD; the rest is the input's.
    require(text.compare(at, 13, ",\"name_hex\":\"") == 0);
    at += 12;
    require(fromHex(readString(text, at)) == name);
    require(text.size() == at + 1 && text[at] == '}');
  }
  return 0;
}
