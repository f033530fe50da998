// Reads a JSON Lines file through Python's json module, so that a test sees
// what any other reader of the file would see: each line becomes a map from
// its top-level keys to their values in compact JSON ("\"ok\"", "0", "null",
// "[...]" with sorted keys, non-ASCII as \u escapes).
#pragma once

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using JsonObject = std::map<std::string, std::string>;

struct JsonLines {
  bool parsed = false;  // every line is one JSON object
  std::string problem;  // what the reader said when not
  std::vector<JsonObject> lines;
};

inline JsonLines readJsonLines(const std::string& file) {
  JsonLines result;
  const std::string command =
      std::string("python3 '") + JSON_LINES_SCRIPT + "' '" + file + "' 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    result.problem = "python3 cannot be started";
    return result;
  }
  std::string text;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
  const int status = pclose(pipe);
  if (status != 0) {
    result.problem = text;
    return result;
  }
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    size_t number = 0;
    std::string key;
    words >> number >> key;
    std::string value;
    std::getline(words, value);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (result.lines.size() < number) result.lines.resize(number);
    result.lines[number - 1][key] = value;
  }
  result.parsed = true;
  return result;
}

// The JSON string literal of `text` as the reader prints it (ASCII only).
inline std::string jsonText(const std::string& text) { return "\"" + text + "\""; }
