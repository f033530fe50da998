#include "report/record_reader.h"

#include <cstring>

#include "report/json_line.h"
#include "text/utf8.h"

const RecordValue* RecordValue::find(const char* key) const {
  if (type != Type::kObject) return nullptr;
  for (const auto& member : members) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

const std::string* RecordValue::textAt(const char* key) const {
  const RecordValue* value = find(key);
  return value != nullptr && value->type == Type::kText ? &value->text : nullptr;
}

bool RecordValue::integerAt(const char* key, int64_t* out) const {
  const RecordValue* value = find(key);
  if (value == nullptr || value->type != Type::kNumber || !value->integer) return false;
  *out = value->number;
  return true;
}

namespace {

class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}

  bool line(RecordValue* value) {
    skipBlanks();
    if (!peek('{')) return fail("not an object");
    if (!read(value, 1)) return false;
    skipBlanks();
    return at_ == text_.size() || fail("more after the object");
  }
  const char* why() const { return why_; }

 private:
  bool fail(const char* why) {
    if (why_ == nullptr) why_ = why;
    return false;
  }
  bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++at_;
    return true;
  }
  void skipBlanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n'))
      ++at_;
  }
  bool word(const char* literal) {
    const size_t length = std::strlen(literal);
    if (text_.compare(at_, length, literal) != 0) return fail("not a JSON value");
    at_ += length;
    return true;
  }

  bool read(RecordValue* value, int depth) {
    if (depth > kMaxRecordDepth) return fail("nested too deep");
    skipBlanks();
    if (at_ >= text_.size()) return fail("ends inside a value");
    const char c = text_[at_];
    if (c == '{') return object(value, depth);
    if (c == '[') return array(value, depth);
    if (c == '"') {
      value->type = RecordValue::Type::kText;
      return string(&value->text);
    }
    if (c == 't' || c == 'f') {
      value->type = RecordValue::Type::kBoolean;
      value->boolean = c == 't';
      return word(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      value->type = RecordValue::Type::kNull;
      return word("null");
    }
    return number(value);
  }

  // Reads the items of an object or an array from its opening bracket to
  // `close`, each by `item`, commas between them.
  template <class Item>
  bool items(char close, const char* noSeparator, Item item) {
    ++at_;
    skipBlanks();
    if (take(close)) return true;
    for (;;) {
      if (!item()) return false;
      skipBlanks();
      if (take(close)) return true;
      if (!take(',')) return fail(noSeparator);
    }
  }

  bool object(RecordValue* value, int depth) {
    value->type = RecordValue::Type::kObject;
    return items('}', "no ',' or '}' in an object", [&] {
      skipBlanks();
      std::string key;
      if (!peek('"')) return fail("a key is not a text");
      if (!string(&key)) return false;
      if (value->find(key.c_str()) != nullptr || key.find('\0') != std::string::npos)
        return fail("a key twice");
      skipBlanks();
      if (!take(':')) return fail("no ':' after a key");
      RecordValue member;
      if (!read(&member, depth + 1)) return false;
      value->members.emplace_back(std::move(key), std::move(member));
      return true;
    });
  }

  bool array(RecordValue* value, int depth) {
    value->type = RecordValue::Type::kArray;
    return items(']', "no ',' or ']' in an array", [&] {
      RecordValue item;
      if (!read(&item, depth + 1)) return false;
      value->items.push_back(std::move(item));
      return true;
    });
  }

  bool hex4(uint32_t* unit) {
    if (at_ + 4 > text_.size()) return fail("a cut \\u escape");
    *unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      const char* digits = "0123456789abcdef0123456789ABCDEF";
      const char* found = c != '\0' ? std::strchr(digits, c) : nullptr;
      if (found == nullptr) return fail("a bad \\u escape");
      *unit = *unit * 16 + static_cast<uint32_t>((found - digits) % 16);
    }
    return true;
  }

  static void addUtf8(uint32_t code, std::string* out) {
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (code >> 6)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (code >> 12)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (code >> 18)));
      out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  bool string(std::string* out) {
    ++at_;  // the opening quote
    std::string raw;
    for (;;) {
      if (at_ >= text_.size()) return fail("ends inside a text");
      const unsigned char c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') break;
      if (c < 0x20) return fail("a control character in a text");
      if (c != '\\') {
        raw.push_back(static_cast<char>(c));
        continue;
      }
      if (at_ >= text_.size()) return fail("ends inside a text");
      const char escape = text_[at_++];
      const char* plain = "\"\\/bfnrt";
      const char* meant = "\"\\/\b\f\n\r\t";
      const char* found = escape != '\0' ? std::strchr(plain, escape) : nullptr;
      if (found != nullptr) {
        raw.push_back(meant[found - plain]);
        continue;
      }
      if (escape != 'u') return fail("a bad escape in a text");
      uint32_t unit;
      if (!hex4(&unit)) return false;
      if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("a lone low surrogate");
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        uint32_t low;
        if (!take('\\') || !take('u') || !hex4(&low) || low < 0xDC00 || low > 0xDFFF)
          return fail("a lone high surrogate");
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
      addUtf8(unit, &raw);
    }
    if (!isValidUtf8(raw)) return fail("a text that is not UTF-8");
    *out = std::move(raw);
    return true;
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  bool number(RecordValue* value) {
    value->type = RecordValue::Type::kNumber;
    const bool negative = take('-');
    if (at_ >= text_.size() || !isDigit(text_[at_])) return fail("not a JSON value");
    bool integer = true;
    uint64_t magnitude = 0;
    bool overflow = false;
    if (take('0')) {
      if (at_ < text_.size() && isDigit(text_[at_])) return fail("a number with a leading 0");
    } else {
      while (at_ < text_.size() && isDigit(text_[at_])) {
        const uint64_t digit = static_cast<uint64_t>(text_[at_++] - '0');
        if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
        if (!overflow) magnitude = magnitude * 10 + digit;
      }
    }
    if (take('.')) {
      integer = false;
      if (at_ >= text_.size() || !isDigit(text_[at_])) return fail("a number cut after '.'");
      while (at_ < text_.size() && isDigit(text_[at_])) ++at_;
    }
    if (take('e') || take('E')) {
      integer = false;
      if (!take('+')) take('-');
      if (at_ >= text_.size() || !isDigit(text_[at_])) return fail("a number cut in its exponent");
      while (at_ < text_.size() && isDigit(text_[at_])) ++at_;
    }
    const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : INT64_MAX;
    value->integer = integer && !overflow && magnitude <= limit;
    if (value->integer) {
      value->number =
          negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    }
    return true;
  }

  const std::string& text_;
  size_t at_ = 0;
  const char* why_ = nullptr;
};

}  // namespace

bool readRecordLine(const std::string& line, RecordValue* value, std::string* why) {
  Reader reader(line);
  RecordValue read;
  if (!reader.line(&read)) {
    *why = reader.why() != nullptr ? reader.why() : "not a JSON object";
    return false;
  }
  *value = std::move(read);
  return true;
}
