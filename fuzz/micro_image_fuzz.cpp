// libFuzzer target: the firmware image loader on arbitrary file bytes, read
// as Intel HEX or as a raw image (the last input byte picks which). The
// bytes are loaded from memory through loadMicroImageFrom, so no file is
// written. An illegal hex digit, which ends the boardctl process, leaves the
// loader here through a fatal handler that throws, and the next input runs.
//
// Checks what the loader promises whatever the file holds: the size stays
// inside the image, a raw image is the file's bytes followed by 0x55, HEX
// data never reach past the 16-bit address space, and a refused or fatal
// load keeps the previous size.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/report.h"
#include "device/micro_image.h"

namespace {

struct IllegalHexDigit {};

[[noreturn]] void throwOnFatal(const char* /*text*/) { throw IllegalHexDigit{}; }

// HEX data records start at a 16-bit address and hold at most 255 bytes.
constexpr uint32_t kHexReach = 0x10000 + 0xFF;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// True when [from, to) of the image holds nothing but the fill byte.
bool allFill(const uint8_t* from, const uint8_t* to) {
  static uint8_t fill[kMicroImageBytes];
  static const bool filled = (std::memset(fill, kMicroImageFill, sizeof fill), true);
  (void)filled;
  return std::memcmp(from, fill, static_cast<size_t>(to - from)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  setFatalHandlerForTests(throwOnFatal);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const bool binary = input.ConsumeBool();
  std::vector<uint8_t> bytes = input.ConsumeRemainingBytes<uint8_t>();

  // A size no load can produce: a kept size is told from a new one.
  constexpr uint32_t kUnset = 0xFFFFFFFFu;
  gMicroFilesize = kUnset;
  const std::unique_ptr<std::FILE, FileCloser> file(
      fmemopen(bytes.empty() ? nullptr : bytes.data(), bytes.size(), "r"));
  if (file == nullptr) std::abort();

  ResultCode result = kResultOk;
  bool fatal = false;
  try {
    result = loadMicroImageFrom(file.get(), binary, binary ? "fuzz.bin" : "fuzz.hex", true);
  } catch (const IllegalHexDigit&) {
    fatal = true;
  }

  if (fatal || result != kResultOk) {
    // Only the HEX reader refuses a file or meets an illegal digit; either
    // way the size of the previous load stands.
    if (binary || gMicroFilesize != kUnset) std::abort();
    if (!fatal && result != kErrGeneric) std::abort();
    return 0;
  }
  if (binary) {
    const uint32_t expected =
        static_cast<uint32_t>(std::min<size_t>(bytes.size(), kMicroImageBytes));
    if (gMicroFilesize != expected || microImageDataBytes() != expected) std::abort();
    if (expected > 0 && std::memcmp(gMicroImage, bytes.data(), expected) != 0) std::abort();
    if (!allFill(gMicroImage + expected, gMicroImage + kMicroImageBytes)) std::abort();
  } else {
    if (gMicroFilesize > kHexReach) std::abort();
    if (!allFill(gMicroImage + kHexReach, gMicroImage + kMicroImageBytes)) std::abort();
  }
  return 0;
}
