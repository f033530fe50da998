#include "report/json_line.h"

#include <cstdio>

#include "text/hex_text.h"
#include "text/utf8.h"

std::string jsonQuoted(const std::string& bytes) {
  std::string out = "\"";
  for (size_t at = 0; at < bytes.size();) {
    const size_t length = utf8SequenceLength(bytes, at);
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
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
    members_ += '"' + lowerHex(value) + '"';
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
  return value == nullptr ? null(name) : text(name, value);
}

JsonLine& JsonLine::texts(const char* name, const std::vector<std::string>& values) {
  key(name);
  std::string hexArray;
  bool allValid = true;
  members_ += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      members_ += ',';
      hexArray += ',';
    }
    members_ += jsonQuoted(values[i]);
    hexArray += '"' + lowerHex(values[i]) + '"';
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
  if (other.members_.empty()) return *this;
  if (!members_.empty()) members_ += ',';
  members_ += other.members_;
  return *this;
}
