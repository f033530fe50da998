#include "report/record_labels.h"

#include <cstdio>
#include <utility>

#include "report/json_line.h"
#include "text/utf8.h"

namespace {

// Most bytes of a pair a reason shows: enough to find it, short enough for
// one line of an error message.
constexpr size_t kShownPairBytes = 40;

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool isKeyCharacter(char c) {
  return isLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// The pair as a reason shows it: quoted, every byte a terminal or a log
// reader could trip on as \xNN, cut on a character boundary when long.
std::string shownPair(const std::string& pair) {
  std::string out = "\"";
  size_t at = 0;
  while (at < pair.size() && at < kShownPairBytes) {
    const size_t length = utf8SequenceLength(pair, at);
    const char c = pair[at];
    if (length > 1) {
      out.append(pair, at, length);
      at += length;
      continue;
    }
    if (length == 0 || isControl(c) || c == '"' || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
    ++at;
  }
  if (at < pair.size()) out += "...";
  return out + "\"";
}

// Why the key cannot be taken, or "" when it can.
std::string keyFault(const std::string& key) {
  if (key.empty()) return "an empty key";
  if (!isLetter(key[0])) return "a key starts with a letter";
  for (const char c : key) {
    if (!isKeyCharacter(c)) return "a key holds only letters, digits, '_', '.' and '-'";
  }
  if (key.size() > kMaxRecordLabelKey) {
    return "a key has at most " + std::to_string(kMaxRecordLabelKey) + " bytes";
  }
  return "";
}

// Why the value cannot be taken, or "" when it can. A ',' cannot reach
// here: the pairs are cut at every one.
std::string valueFault(const std::string& value) {
  if (value.empty()) return "an empty value";
  if (value.size() > kMaxRecordLabelValue) {
    return "a value has at most " + std::to_string(kMaxRecordLabelValue) + " bytes";
  }
  for (const char c : value) {
    if (isControl(c)) return "a value holds a control character";
  }
  if (!isValidUtf8(value)) return "a value is not valid utf-8";
  if (value.front() == ' ' || value.back() == ' ') return "a value starts or ends with a space";
  return "";
}

}  // namespace

bool parseRecordLabels(const std::string& text, std::vector<RecordLabel>* labels,
                       std::string* why) {
  if (text.size() > kMaxRecordLabelsText) {
    *why = "the text has " + std::to_string(text.size()) + " bytes, at most " +
           std::to_string(kMaxRecordLabelsText);
    return false;
  }
  std::vector<RecordLabel> read;
  if (text.empty()) {
    labels->swap(read);
    return true;
  }
  size_t start = 0;
  for (size_t number = 1;; ++number) {
    const size_t comma = text.find(',', start);
    const std::string pair =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const auto refuse = [&](const std::string& reason) {
      *why = "pair " + std::to_string(number) + " " + shownPair(pair) + ": " + reason;
      return false;
    };
    if (number > kMaxRecordLabels) {
      return refuse("more than " + std::to_string(kMaxRecordLabels) + " pairs");
    }
    if (pair.empty()) return refuse("an empty pair");
    const size_t equals = pair.find('=');
    if (equals == std::string::npos) return refuse("no '=' between key and value");
    RecordLabel label{pair.substr(0, equals), pair.substr(equals + 1)};
    std::string fault = keyFault(label.key);
    if (fault.empty()) fault = valueFault(label.value);
    if (!fault.empty()) return refuse(fault);
    for (size_t earlier = 0; earlier < read.size(); ++earlier) {
      if (read[earlier].key == label.key) {
        return refuse("the key of pair " + std::to_string(earlier + 1) + " again");
      }
    }
    read.push_back(std::move(label));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  labels->swap(read);
  return true;
}
