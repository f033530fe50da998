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

#include "firmware/micro_image.h"
#include "loader_fuzz.h"

namespace {

using loaderfuzz::LineVerdict;
using loaderfuzz::Reference;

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
  const std::vector<uint8_t> bytes = loaderfuzz::hexPairs(line, 2);
  if (bytes.empty() || bytes.size() != bytes[0] + 1u || bytes[0] < addressBytesOf(line[1]) + 1)
    return {};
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
  const bool read = loaderfuzz::readRecordLines(
      text, recordBytes, [&](const std::string& line, const std::vector<uint8_t>& r) {
        const char type = line[1];
        const int width = addressBytesOf(type);
        uint64_t address = 0;
        for (int i = 0; i < width; ++i) address = address * 256 + r[1 + i];
        const unsigned count = r[0] - width - 1u;
        if (type == '4') return LineVerdict::kRefuse;
        if (type >= '1' && type <= '3') {
          for (unsigned i = 0; i < count; ++i) memory[address + i] = r[1 + width + i];
          dataBytes += count;
          ++dataRecords;
        } else if (type >= '5') {
          if (count != 0) return LineVerdict::kRefuse;
          if (type <= '6' && address != dataRecords) return LineVerdict::kRefuse;
          if (type >= '7') return LineVerdict::kEnd;
        }
        return LineVerdict::kGoOn;
      });
  if (!read || !loaderfuzz::placeReference(memory, &ref)) return ref;
  ref.dataBytes = dataBytes;
  ref.accepted = true;
  return ref;
}

// Gives every line that looks like an S-record (S, a digit, an even number
// of hex digits, at least four) the count its length says and the checksum
// its bytes need.
void fixRecords(std::vector<uint8_t>* bytes) {
  loaderfuzz::editLines(bytes, [](uint8_t* line, size_t length) {
    bool digits = length >= 6 && length % 2 == 0 && length <= 2 + 2 * 256 && line[0] == 'S' &&
                  std::isdigit(line[1]);
    for (size_t i = 2; digits && i < length; ++i) digits = std::isxdigit(line[i]) != 0;
    if (!digits) return;
    loaderfuzz::putHexPair(line + 2, static_cast<unsigned>((length - 2) / 2 - 1));
    loaderfuzz::putHexPair(line + length - 2, ~loaderfuzz::hexPairSum(line, 2, length - 2));
  });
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
