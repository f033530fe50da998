// libFuzzer target: the firmware image loader on arbitrary file bytes read
// as Motorola S-records. The bytes are loaded from memory through
// loadMicroImageFrom, so no file is written. Bit 0 of the last input byte
// has every line that looks like an S-record given the right count and
// checksum before the load, so that the fuzzer reaches the placement of
// data and the count and end records, not only the checksum refusal.
//
// Checks the loader against a reference reader written apart from it: a
// whole-input split into lines and a std::map of addresses. For every input
// the two must agree on refusing it; for an accepted one, on the image, its
// size and the count of data bytes. A refusal keeps the previous size, and
// nothing may end the process.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/micro_image.h"
#include "loader_fuzz.h"

namespace {

using loaderfuzz::Reference;
using loaderfuzz::splitLines;
using loaderfuzz::trimRight;

int addressBytesOf(char type) {
  switch (type) {
    case '0':
    case '1':
    case '5':
    case '9':
      return 2;
    case '2':
    case '6':
    case '8':
      return 3;
    default:
      return 4;  // 3, 4, 7
  }
}

// The bytes after the type (count, address, data, checksum) when `line` is
// one well-formed S-record, else an empty vector.
std::vector<uint8_t> recordBytes(const std::string& line) {
  if (line.size() < 4 || line[0] != 'S' || !std::isdigit(static_cast<unsigned char>(line[1])) ||
      line.size() % 2 != 0) {
    return {};
  }
  std::vector<uint8_t> bytes;
  for (size_t i = 2; i < line.size(); i += 2) {
    const char pair[3] = {line[i], line[i + 1], 0};
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
        !std::isxdigit(static_cast<unsigned char>(pair[1]))) {
      return {};
    }
    bytes.push_back(static_cast<uint8_t>(std::strtoul(pair, nullptr, 16)));
  }
  if (bytes.size() != bytes[0] + 1u || bytes[0] < addressBytesOf(line[1]) + 1) return {};
  unsigned sum = 0;
  for (size_t i = 0; i + 1 < bytes.size(); ++i) sum += bytes[i];
  if (static_cast<uint8_t>(~sum) != bytes.back()) return {};
  return bytes;
}

Reference referenceSrec(const std::string& text) {
  Reference ref;
  std::map<uint64_t, uint8_t> memory;
  uint32_t dataRecords = 0;
  uint32_t dataBytes = 0;
  bool ended = false;
  for (const std::string& raw : splitLines(text)) {
    if (raw.size() > kMaxHexLineChars) return ref;
    const std::string line = trimRight(raw);
    if (line.empty()) continue;
    if (ended) return ref;
    const std::vector<uint8_t> r = recordBytes(line);
    if (r.empty()) return ref;
    const char type = line[1];
    const int width = addressBytesOf(type);
    uint64_t address = 0;
    for (int i = 0; i < width; ++i) address = address * 256 + r[1 + i];
    const unsigned count = r[0] - width - 1u;
    if (type == '4') return ref;
    if (type >= '1' && type <= '3') {
      for (unsigned i = 0; i < count; ++i) memory[address + i] = r[1 + width + i];
      dataBytes += count;
      ++dataRecords;
    } else if (type >= '5') {
      if (count != 0) return ref;
      if (type <= '6' && address != dataRecords) return ref;
      ended = type >= '7';
    }
  }
  if (!loaderfuzz::placeReference(memory, &ref)) return ref;
  ref.dataBytes = dataBytes;
  ref.accepted = true;
  return ref;
}

// Gives every line that looks like an S-record (S, a digit, an even number
// of hex digits, at least four) the count its length says and the checksum
// its bytes need.
void fixRecords(std::vector<uint8_t>* bytes) {
  size_t start = 0;
  while (start < bytes->size()) {
    size_t end = start;
    while (end < bytes->size() && (*bytes)[end] != '\n') ++end;
    size_t last = end;
    while (last > start && ((*bytes)[last - 1] == '\r' || (*bytes)[last - 1] == ' ')) --last;
    const size_t length = last - start;
    uint8_t* line = bytes->data() + start;
    bool digits = length >= 6 && length % 2 == 0 && length <= 2 + 2 * 256 && line[0] == 'S' &&
                  std::isdigit(line[1]);
    for (size_t i = 2; digits && i < length; ++i) digits = std::isxdigit(line[i]) != 0;
    if (digits) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned>((length - 2) / 2 - 1));
      line[2] = static_cast<uint8_t>(pair[0]);
      line[3] = static_cast<uint8_t>(pair[1]);
      unsigned sum = 0;
      for (size_t i = 2; i + 2 < length; i += 2) {
        const char hex[3] = {static_cast<char>(line[i]), static_cast<char>(line[i + 1]), 0};
        sum += static_cast<unsigned>(std::strtoul(hex, nullptr, 16));
      }
      std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned>(~sum & 0xFF));
      line[length - 2] = static_cast<uint8_t>(pair[0]);
      line[length - 1] = static_cast<uint8_t>(pair[1]);
    }
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const uint8_t flags = input.ConsumeIntegral<uint8_t>();
  std::vector<uint8_t> bytes = input.ConsumeRemainingBytes<uint8_t>();
  if ((flags & 1) != 0) fixRecords(&bytes);
  const Reference ref = referenceSrec(std::string(bytes.begin(), bytes.end()));
  loaderfuzz::checkLoad(bytes, FirmwareFormat::kSrec, "fuzz.srec", ref, true);
  return 0;
}
