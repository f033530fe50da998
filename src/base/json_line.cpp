/*
 * Turns values into JSON text by appending finished members, separated by commas and without the
 * outer braces, to one string. Each named value starts in key(), which places the comma; object()
 * adds the braces on reading, so append() can join two lists as they stand. jsonQuoted and
 * isValidUtf8 share one decoder and so agree on which bytes are bad; a text with bad bytes gets a
 * second member that holds it in hexadecimal.
 */
#include "base/json_line.h"

#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence at `at`, or 0 when the byte there does
// not start one.
size_t utf8SequenceLength(const std::string& bytes, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length;
  uint32_t codePoint;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07u;
  } else {
    return 0;  // a continuation byte, an overlong lead (C0, C1) or F5 to FF
  }
  if (at + length > bytes.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0u) != 0x80u) return 0;
    // Each continuation byte adds six bits: C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
    codePoint = codePoint << 6 | (byte(at + i) & 0x3Fu);
  }
  // Two-byte forms need no check here, since the leads C0 and C1 are already refused. E0 80 80
  // decodes to 0 and is overlong; ED A0 80 gives 0xD800, a surrogate; F4 90 80 80 gives 0x110000,
  // past the last code point.
  const bool overlong = (length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000);
  const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  if (overlong || surrogate || codePoint > 0x10FFFF) return 0;
  return length;
}

}  // namespace

bool isValidUtf8(const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const size_t length = utf8SequenceLength(bytes, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string jsonQuoted(const std::string& bytes) {
  std::string out = "\"";
  for (size_t at = 0; at < bytes.size();) {
    const size_t length = utf8SequenceLength(bytes, at);
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
      // Only one byte is skipped, so a good character after a broken sequence survives: E2 82 41
      // gives two replacement characters and then 'A'.
      ++at;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(bytes[at]);
    if (length > 1) {
      out.append(bytes, at, length);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
    at += length;
  }
  return out + "\"";
}

std::string hexBytes(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Without the cast, a byte from 0x80 up could be negative and index before the table.
    const unsigned char byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

void JsonLine::key(const char* name) {
  if (!members_.empty()) members_ += ',';
  members_ += '"';
  members_ += name;
  members_ += "\":";
}

JsonLine& JsonLine::text(const char* name, const std::string& value) {
  key(name);
  members_ += jsonQuoted(value);
  if (!isValidUtf8(value)) {
    const std::string hexKey = std::string(name) + "_hex";
    key(hexKey.c_str());
    members_ += '"' + hexBytes(value) + '"';
  }
  return *this;
}

JsonLine& JsonLine::number(const char* name, int64_t value) {
  key(name);
  members_ += std::to_string(value);
  return *this;
}

JsonLine& JsonLine::boolean(const char* name, bool value) {
  key(name);
  members_ += value ? "true" : "false";
  return *this;
}

JsonLine& JsonLine::null(const char* name) {
  key(name);
  members_ += "null";
  return *this;
}

JsonLine& JsonLine::textOrNull(const char* name, const char* value) {
  // Null is tested first, as a std::string must not be built from a null pointer.
  return value == nullptr ? null(name) : text(name, value);
}

JsonLine& JsonLine::texts(const char* name, const std::vector<std::string>& values) {
  key(name);
  // Filled alongside the texts, since a bad one may come last; both arrays then match index by
  // index.
  std::string hexArray;
  bool allValid = true;
  members_ += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      members_ += ',';
      hexArray += ',';
    }
    members_ += jsonQuoted(values[i]);
    hexArray += '"' + hexBytes(values[i]) + '"';
    allValid = allValid && isValidUtf8(values[i]);
  }
  members_ += ']';
  if (!allValid) {
    const std::string hexKey = std::string(name) + "_hex";
    key(hexKey.c_str());
    members_ += '[' + hexArray + ']';
  }
  return *this;
}

JsonLine& JsonLine::objects(const char* name, const std::vector<JsonLine>& values) {
  key(name);
  members_ += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) members_ += ',';
    members_ += values[i].object();
  }
  members_ += ']';
  return *this;
}

JsonLine& JsonLine::nested(const char* name, const JsonLine& value) {
  key(name);
  members_ += value.object();
  return *this;
}

JsonLine& JsonLine::append(const JsonLine& other) {
  // Returning here avoids a comma with no member after it.
  if (other.members_.empty()) return *this;
  if (!members_.empty()) members_ += ',';
  members_ += other.members_;
  return *this;
}
