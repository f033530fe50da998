#include "trace.h"

#include <cerrno>
#include <cstring>

Trace::Trace() : start_(std::chrono::steady_clock::now()) {}

Trace::~Trace() { close(); }

void Trace::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

bool Trace::open(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "we");
  if (file == nullptr) {
    *error = "cannot open trace file " + path + ": " + std::strerror(errno);
    return false;
  }
  if (file_ != nullptr) std::fclose(file_);
  file_ = file;
  start_ = std::chrono::steady_clock::now();
  return true;
}

double Trace::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Trace::received(const uint8_t* bytes, size_t count, bool text, const std::string& meaning) {
  line("RX", bytes, count, text, meaning);
}

void Trace::sent(const uint8_t* bytes, size_t count, bool text, const std::string& meaning) {
  line("TX", bytes, count, text, meaning);
}

void Trace::event(const std::string& text) {
  if (file_ == nullptr) return;
  std::fprintf(file_, "%13.6f -- %s\n", seconds(), text.c_str());
  std::fflush(file_);
}

void Trace::line(const char* direction, const uint8_t* bytes, size_t count, bool text,
                 const std::string& meaning) {
  if (file_ == nullptr) return;
  std::string shown;
  if (text) {
    shown += '"';
    for (size_t i = 0; i < count; ++i) {
      const uint8_t c = bytes[i];
      char escaped[8];
      if (c == '\r') {
        shown += "\\r";
      } else if (c == '\n') {
        shown += "\\n";
      } else if (c == '"' || c == '\\') {
        shown += '\\';
        shown += static_cast<char>(c);
      } else if (c < 0x20 || c >= 0x7F) {
        std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
        shown += escaped;
      } else {
        shown += static_cast<char>(c);
      }
    }
    shown += '"';
  } else {
    for (size_t i = 0; i < count; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : " %02X", bytes[i]);
      shown += hex;
    }
    if (count == 0) shown = "(nothing)";
  }
  std::fprintf(file_, "%13.6f %s %s | %s\n", seconds(), direction, shown.c_str(), meaning.c_str());
  std::fflush(file_);
}
