// libFuzzer target: the firmware image loader on arbitrary file bytes, read
// as Intel HEX or as a raw image (a bit of the last input byte picks which).
// The bytes are loaded from memory through loadMicroImageFrom, so no file is
// written. Another bit of that byte has every HEX line's checksum set right
// before the load, so that the fuzzer reaches the placement of data and not
// only the checksum refusal.
//
// Checks the loader against a reference reader written apart from it: a
// whole-input split into lines and a std::map of absolute addresses. For
// every input the two must agree on refusing it; for an accepted one, on the
// image, its size and the count of data bytes. A refusal keeps the previous
// size, and nothing may end the process (the loader no longer stops on an
// illegal digit: a fatal stop aborts here).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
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
using loaderfuzz::referenceImage;
using loaderfuzz::splitLines;
using loaderfuzz::trimRight;

// The record's bytes (count, address, type, data, checksum) when `line` is
// one well-formed record, else an empty vector.
std::vector<uint8_t> recordBytes(const std::string& line) {
  if (line.size() < 11 || line[0] != ':' || line.size() % 2 == 0) return {};
  const std::vector<uint8_t> bytes = loaderfuzz::hexPairs(line, 1);
  if (bytes.empty() || bytes.size() != bytes[0] + 5u) return {};
  unsigned sum = 0;
  for (uint8_t b : bytes) sum += b;
  if (sum % 256 != 0) return {};
  return bytes;
}

Reference referenceHex(const std::string& text) {
  Reference ref;
  std::map<uint64_t, uint8_t> memory;  // absolute address -> the last byte written there
  uint64_t lowestBase = UINT64_MAX;
  uint64_t segment = 0;
  uint64_t linear = 0;
  uint32_t dataBytes = 0;
  const bool read = loaderfuzz::readRecordLines(
      text, recordBytes, [&](const std::string& /*line*/, const std::vector<uint8_t>& r) {
        const unsigned count = r[0];
        const uint64_t address = static_cast<uint64_t>(r[1]) * 256 + r[2];
        const unsigned type = r[3];
        if (type == 0 && count > 0) {
          if (segment != 0 && linear != 0) return LineVerdict::kRefuse;
          lowestBase = std::min(lowestBase, segment + linear);
          for (unsigned i = 0; i < count; ++i) memory[segment + linear + address + i] = r[4 + i];
          dataBytes += count;
        } else if (type == 1) {
          return LineVerdict::kEnd;
        } else if (type == 2 || type == 4) {
          if (count != 2) return LineVerdict::kRefuse;
          const uint64_t value = static_cast<uint64_t>(r[4]) * 256 + r[5];
          (type == 2 ? segment : linear) = type == 2 ? value * 16 : value * 65536;
        } else if (type > 5) {
          return LineVerdict::kRefuse;
        }
        return LineVerdict::kGoOn;
      });
  if (!read || !loaderfuzz::placeReference(memory, lowestBase, &ref)) return ref;
  ref.dataBytes = dataBytes;
  ref.accepted = true;
  return ref;
}

Reference referenceRaw(const std::vector<uint8_t>& bytes) {
  Reference ref;
  if (bytes.size() > kMicroImageLimit) return ref;
  // Intel HEX text in a raw file: its first line (after line ends) is a record.
  size_t from = 0;
  while (from < bytes.size() && (bytes[from] == '\r' || bytes[from] == '\n')) ++from;
  const std::string rest(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
  const std::vector<std::string> lines = splitLines(rest);
  if (!lines.empty() && lines[0].size() <= kMaxHexLineChars &&
      !recordBytes(trimRight(lines[0])).empty()) {
    return ref;
  }
  std::memset(referenceImage, kMicroImageFill, sizeof referenceImage);
  std::copy(bytes.begin(), bytes.end(), referenceImage);
  ref.size = static_cast<uint32_t>(bytes.size());
  ref.dataBytes = ref.size;
  ref.accepted = true;
  return ref;
}

// Sets the checksum of every line that looks like a record of the right
// length, leaving everything else as it is.
void fixChecksums(std::vector<uint8_t>* bytes) {
  loaderfuzz::editLines(bytes, [](uint8_t* line, size_t length) {
    if (length < 11 || length % 2 == 0 || line[0] != ':' ||
        !std::all_of(line + 1, line + length, [](uint8_t c) { return std::isxdigit(c) != 0; })) {
      return;
    }
    const unsigned sum = loaderfuzz::hexPairSum(line, 1, length - 2);
    loaderfuzz::putHexPair(line + length - 2, (256 - sum % 256) % 256);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const uint8_t flags = input.ConsumeIntegral<uint8_t>();
  const bool binary = (flags & 1) != 0;
  std::vector<uint8_t> bytes = input.ConsumeRemainingBytes<uint8_t>();
  if ((flags & 2) != 0) fixChecksums(&bytes);

  const Reference ref =
      binary ? referenceRaw(bytes) : referenceHex(std::string(bytes.begin(), bytes.end()));
  loaderfuzz::checkLoad(bytes, binary ? FirmwareFormat::kRaw : FirmwareFormat::kHex,
                        binary ? "fuzz.bin" : "fuzz.hex", ref, true);
  return 0;
}
