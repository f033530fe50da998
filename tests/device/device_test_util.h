// Helpers shared by the device tests: a private temporary directory per test,
// whole-file reads and writes, and Intel HEX records built with their checksum.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace devtest {

using Bytes = std::vector<uint8_t>;

// A fresh directory under /tmp, removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/boardctl-device-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = made != nullptr ? made : "/tmp";
  }
  ~TempDir() {
    std::error_code ignored;
    if (dir_ != "/tmp") std::filesystem::remove_all(dir_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes randomBytes(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(count);
  for (auto& b : bytes) b = static_cast<uint8_t>(generator());
  return bytes;
}

// One Intel HEX record ":CCAAAATTDD..SS" with a correct checksum, no line end.
inline std::string hexRecord(uint8_t type, uint16_t address, const Bytes& data) {
  std::string line = ":";
  char pair[3];
  uint32_t sum = 0;
  auto put = [&](uint8_t b) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    line += pair;
    sum += b;
  };
  put(static_cast<uint8_t>(data.size()));
  put(static_cast<uint8_t>(address >> 8));
  put(static_cast<uint8_t>(address));
  put(type);
  for (uint8_t b : data) put(b);
  put(static_cast<uint8_t>(0x100 - (sum & 0xFF)));
  return line;
}

inline std::string dataRecord(uint16_t address, const Bytes& data) {
  return hexRecord(0x00, address, data) + "\n";
}

inline const std::string kEofRecord = ":00000001FF\n";

}  // namespace devtest
