// The one owner of an open C stream: whoever opens a file holds it in a
// FileOwner, so that every way out of a function closes it once, and no path
// forgets it or closes it twice.
#pragma once

#include <cstdio>

class FileOwner {
 public:
  FileOwner() = default;
  // Takes `file` (null: owns nothing).
  explicit FileOwner(std::FILE* file) : file_(file) {}
  // Closes the stream still held; the result of that close is lost, so a
  // stream that was written must be closed with close() instead.
  ~FileOwner() { reset(); }

  FileOwner(FileOwner&& other) noexcept : file_(other.release()) {}
  FileOwner& operator=(FileOwner&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileOwner(const FileOwner&) = delete;
  FileOwner& operator=(const FileOwner&) = delete;

  // The stream, still owned; null when none is held.
  std::FILE* get() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }

  // Gives the stream up without closing it; the caller owns it from now on.
  // Returns null when none is held.
  std::FILE* release() {
    std::FILE* file = file_;
    file_ = nullptr;
    return file;
  }

  // Closes the stream held, ignoring the result (for a stream only read, or
  // one whose write has already failed), and takes `file` in its place.
  void reset(std::FILE* file = nullptr) {
    std::FILE* old = file_;
    file_ = file;
    if (old != nullptr) std::fclose(old);
  }

  // Closes the stream held and returns fclose's result: 0 when buffered data
  // reached the file, EOF (errno set) when they did not. Holds nothing
  // afterwards, whatever the result; returns 0 when nothing was held.
  int close() {
    std::FILE* file = release();
    return file == nullptr ? 0 : std::fclose(file);
  }

 private:
  std::FILE* file_ = nullptr;
};
