// What a firmware format's parser gives the loader: the file's data as runs
// of bytes at absolute addresses, or the one reason the file is refused and
// where in it. Parsers print nothing; the loader (device/micro_image.cpp)
// places the runs in the image and says what happened.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Where in its file a run or a refusal stands: nowhere in particular, a line
// of text (from 1) or a byte offset.
struct FirmwarePlace {
  enum Kind : uint8_t { kFile, kLine, kOffset };
  Kind kind = kFile;
  uint32_t at = 0;

  static FirmwarePlace line(uint32_t number) { return {kLine, number}; }
  static FirmwarePlace offset(uint32_t byte) { return {kOffset, byte}; }
};

struct FirmwareRefusal {
  FirmwarePlace place;
  std::string why;  // the reason in words, without the file's name
};

// Sets `*refusal` and returns false, so that a parser refuses in one line.
inline bool refuseFirmware(FirmwareRefusal* refusal, FirmwarePlace place, std::string why) {
  refusal->place = place;
  refusal->why = std::move(why);
  return false;
}

// printf into a reason text (up to 199 characters, plenty for any of them).
template <typename... Args>
std::string firmwareText(const char* pattern, Args... args) {
  char text[200];
  std::snprintf(text, sizeof text, pattern, args...);
  return text;
}

// One run of data bytes of the file.
struct FirmwareRun {
  uint64_t address;  // absolute address of its first byte
  uint64_t base;     // the flash base it stands under (its own address, or an
                     // Intel HEX extended base): the lowest is image offset 0
  FirmwarePlace place;
  uint32_t from;   // its first byte in the pool
  uint32_t count;  // never 0
};

// The runs of one file, in the order the file gives them; where two overlap,
// the later one's bytes are the image's.
class FirmwareRecords {
 public:
  // Adds `count` bytes from `bytes`; a run of no bytes is not kept.
  void add(uint64_t address, uint64_t base, FirmwarePlace place, const uint8_t* bytes,
           uint32_t count) {
    if (count == 0) return;
    runs_.push_back({address, base, place, static_cast<uint32_t>(pool_.size()), count});
    pool_.insert(pool_.end(), bytes, bytes + count);
  }

  const std::vector<FirmwareRun>& runs() const { return runs_; }
  const uint8_t* bytesOf(const FirmwareRun& run) const { return pool_.data() + run.from; }

 private:
  std::vector<FirmwareRun> runs_;
  std::vector<uint8_t> pool_;
};
