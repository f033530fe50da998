/*
 * Gives the loader's fuzz targets a second opinion on each input and aborts where the two
 * disagree. A line format's text goes through readRecordLines, which hands each record's bytes to
 * the target's callback; the addresses and bytes gathered in a map then go to placeReference. That
 * lays them out in the one shared referenceImage, which checkLoad compares with the loader's own
 * globals after a load. The reference must therefore be placed before checkLoad runs, and the next
 * placement overwrites it.
 */
#include "loader_fuzz.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/report.h"

namespace loaderfuzz {

uint8_t referenceImage[kMicroImageBytes];

bool placeReference(const std::map<uint64_t, uint8_t>& memory, uint64_t base, Reference* ref) {
  // The map is ordered, so its last key is the highest address: with base 0x100 and last key 0x10F
  // the size is 16. Only that end is checked, so base must not lie above the lowest key, or the
  // offsets below would wrap.
  if (!memory.empty() && memory.rbegin()->first - base + 1 > kMicroImageLimit) return false;
  std::memset(referenceImage, kMicroImageFill, sizeof referenceImage);
  for (const auto& [address, byte] : memory) referenceImage[address - base] = byte;
  ref->size = memory.empty() ? 0 : static_cast<uint32_t>(memory.rbegin()->first - base + 1);
  return true;
}

bool placeReference(const std::map<uint64_t, uint8_t>& memory, Reference* ref) {
  return placeReference(memory, memory.empty() ? 0 : memory.begin()->first, ref);
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    // Resuming past the newline keeps inner blank lines but adds none at the end: "a\n\nb\n" gives
    // "a", "" and "b".
    start = end + 1;
  }
  return lines;
}

std::string trimRight(const std::string& line) {
  const size_t keep = line.find_last_not_of(" \t\r");
  return keep == std::string::npos ? std::string() : line.substr(0, keep + 1);
}

bool readRecordLines(const std::string& text,
                     const std::function<std::vector<uint8_t>(const std::string&)>& bytesOf,
                     const std::function<LineVerdict(const std::string& line,
                                                     const std::vector<uint8_t>& bytes)>& record) {
  bool ended = false;
  for (const std::string& raw : splitLines(text)) {
    // Measured before trimming, so trailing blanks count towards the limit.
    if (raw.size() > kMaxHexLineChars) return false;
    const std::string line = trimRight(raw);
    if (line.empty()) continue;
    // Tested after the blank-line skip, so blank lines may still follow the end record.
    if (ended) return false;
    const std::vector<uint8_t> bytes = bytesOf(line);
    if (bytes.empty()) return false;
    const LineVerdict verdict = record(line, bytes);
    if (verdict == LineVerdict::kRefuse) return false;
    ended = verdict == LineVerdict::kEnd;
  }
  return true;
}

void editLines(std::vector<uint8_t>* bytes,
               const std::function<void(uint8_t* line, size_t length)>& edit) {
  size_t start = 0;
  while (start < bytes->size()) {
    size_t end = start;
    while (end < bytes->size() && (*bytes)[end] != '\n') ++end;
    size_t last = end;
    while (last > start && ((*bytes)[last - 1] == '\r' || (*bytes)[last - 1] == ' ')) --last;
    // A blank line reaches the callback too, with length 0.
    edit(bytes->data() + start, last - start);
    start = end + 1;
  }
}

std::vector<uint8_t> hexPairs(const std::string& line, size_t from) {
  std::vector<uint8_t> bytes;
  for (size_t i = from; i < line.size(); i += 2) {
    // The cut-pair test comes first, so line[i + 1] is read only where a character exists.
    if (i + 1 == line.size() || !std::isxdigit(static_cast<unsigned char>(line[i])) ||
        !std::isxdigit(static_cast<unsigned char>(line[i + 1]))) {
      return {};
    }
    const char pair[3] = {line[i], line[i + 1], 0};
    bytes.push_back(static_cast<uint8_t>(std::strtoul(pair, nullptr, 16)));
  }
  return bytes;
}

// The range must hold an even number of digits, since each step reads two: "0A10" from 0 to 4
// gives 10 + 16 = 26.
unsigned hexPairSum(const uint8_t* line, size_t from, size_t to) {
  unsigned sum = 0;
  for (size_t i = from; i < to; i += 2) {
    const char pair[3] = {static_cast<char>(line[i]), static_cast<char>(line[i + 1]), 0};
    sum += static_cast<unsigned>(std::strtoul(pair, nullptr, 16));
  }
  return sum;
}

void putHexPair(uint8_t* at, unsigned value) {
  // snprintf also writes a terminating zero, which would overwrite the byte after the pair if it
  // printed straight into the line.
  char pair[3];
  std::snprintf(pair, sizeof pair, "%02X", value & 0xFF);
  at[0] = static_cast<uint8_t>(pair[0]);
  at[1] = static_cast<uint8_t>(pair[1]);
}

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

void checkLoad(const std::vector<uint8_t>& bytes, FirmwareFormat format, const char* fileName,
               const Reference& ref, bool sameRefusals) {
  // A size no load can produce: a kept size is told from a new one.
  constexpr uint32_t kUnset = 0xFFFFFFFFu;
  gMicroFilesize = kUnset;
  // The stream only reads.
  const std::unique_ptr<std::FILE, FileCloser> file(
      fmemopen(bytes.empty() ? nullptr : const_cast<uint8_t*>(bytes.data()), bytes.size(), "r"));
  if (file == nullptr) std::abort();
  const ResultCode result = loadMicroImageFrom(file.get(), format, fileName, true);

  if (result != kResultOk) {
    if (result != kErrGeneric || gMicroFilesize != kUnset) std::abort();
    if (sameRefusals && ref.accepted) std::abort();  // the reference reads what the loader refused
    return;
  }
  if (!ref.accepted) std::abort();  // the loader read what the reference refuses
  if (gMicroFilesize != ref.size || microImageDataBytes() != ref.dataBytes) std::abort();
  if (gMicroFilesize > kMicroImageLimit) std::abort();
  // Compares the whole buffer, so gaps and the tail must hold the fill value as well.
  if (std::memcmp(gMicroImage, referenceImage, kMicroImageBytes) != 0) std::abort();
}

}  // namespace loaderfuzz

namespace {

[[noreturn]] void abortOnFatal(const char* /*text*/) { std::abort(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  setFatalHandlerForTests(abortOnFatal);
  return 0;
}
