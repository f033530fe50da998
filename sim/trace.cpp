/*
 * Writes the wire trace through one stdio file, whose null pointer is the "off" state. received()
 * and sent() share line() for their layout, while event() prints its own form; all of them take
 * the time from the same start point.
 */
#include "trace.h"

#include <cerrno>
#include <cstring>

#include "protocol/wire_text.h"

Trace::Trace() : start_(std::chrono::steady_clock::now()) {}

Trace::~Trace() { close(); }

void Trace::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

bool Trace::open(const std::string& path, std::string* error) {
  // "w" empties the file, and "e" sets close-on-exec so that child programs do not inherit it.
  std::FILE* file = std::fopen(path.c_str(), "we");
  if (file == nullptr) {
    *error = "cannot open trace file " + path + ": " + std::strerror(errno);
    return false;
  }
  // The previous file is closed once the new one is open, so a failed open() leaves a running
  // trace as it was.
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
  std::string shown = text ? quotedText(bytes, count) : hexText(bytes, count);
  if (!text && count == 0) shown = "(nothing)";
  std::fprintf(file_, "%13.6f %s %s | %s\n", seconds(), direction, shown.c_str(), meaning.c_str());
  std::fflush(file_);
}
