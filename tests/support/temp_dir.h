// A folder of a test's own under /tmp, and whole-file reads and writes for
// the files a test puts there or has the code under test write.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

// Writes `bytes` to `file`, replacing what it held. Returns false when the
// file cannot be created or written whole.
inline bool writeFile(const std::string& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

inline bool writeFile(const std::string& file, const std::vector<uint8_t>& bytes) {
  return writeFile(file, std::string(bytes.begin(), bytes.end()));
}

// Everything `file` holds; empty when it cannot be opened.
inline std::string readText(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> readBytes(const std::string& file) {
  const std::string text = readText(file);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// A fresh folder /tmp/<prefix>-XXXXXX, made when the object is and removed
// with everything below it when the object goes. A folder that cannot be
// made throws std::runtime_error (a failed test, never a folder shared with
// anyone); one that cannot be removed is a test failure.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "boardctl-test") {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    root_ = pattern;
  }
  ~TempDir() {
    std::error_code error;
    std::filesystem::remove_all(root_, error);
    if (error) ADD_FAILURE() << "cannot remove " << root_ << ": " << error.message();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder itself.
  const std::string& root() const { return root_; }

  // `name` (which may hold slashes) inside the folder; nothing is created.
  std::string path(const std::string& name) const { return root_ + "/" + name; }

  // Writes `bytes` to `name` in the folder and returns its path; a file that
  // cannot be written whole is a test failure.
  std::string write(const std::string& name, const std::string& bytes) const {
    const std::string file = path(name);
    EXPECT_TRUE(writeFile(file, bytes)) << "cannot write " << file;
    return file;
  }
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    return write(name, std::string(bytes.begin(), bytes.end()));
  }

 private:
  std::string root_;
};
