// One JSON object on one line, for the run record. Keys are the caller's
// ASCII constants; values are texts, integers, Booleans, null, arrays of
// texts or objects built with another JsonLine.
//
// Texts are taken as bytes. Valid UTF-8 is carried as it is (control
// characters, the quote and the backslash escaped); a text that is not valid
// UTF-8 (a file name can hold any byte but '/' and 0) is carried with U+FFFD
// in place of each byte that does not decode, and its exact bytes go beside
// it under the same key with "_hex" appended, two lower-case hexadecimal
// digits per byte. So every line parses, and no name is lost.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class JsonLine {
 public:
  JsonLine& text(const char* key, const std::string& value);
  JsonLine& number(const char* key, int64_t value);
  JsonLine& boolean(const char* key, bool value);
  JsonLine& null(const char* key);
  // A text, or null when `value` is null.
  JsonLine& textOrNull(const char* key, const char* value);
  // An array of texts; when any of them is not valid UTF-8, "<key>_hex"
  // follows with the bytes of every one of them.
  JsonLine& texts(const char* key, const std::vector<std::string>& values);
  // An array of objects.
  JsonLine& objects(const char* key, const std::vector<JsonLine>& values);

  // An object as the value of `key`.
  JsonLine& nested(const char* key, const JsonLine& value);

  // The members of `other` after this one's.
  JsonLine& append(const JsonLine& other);

  // The object: "{...}", without a line end.
  std::string object() const { return "{" + members_ + "}"; }

 private:
  void key(const char* name);
  std::string members_;
};

// `bytes` as a JSON string literal, quotes included: valid UTF-8 sequences
// as they are, each byte that does not decode as U+FFFD.
std::string jsonQuoted(const std::string& bytes);
