// The fixture of the loader's tests, one per format by its parameters: a
// file saved under the format's name in a folder of the test's own and
// loaded with openMicro, what the load printed, and the image it left.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "firmware/micro_image.h"
#include "support/device_test_util.h"

namespace devtest {

class LoaderTest : public ::testing::Test {
 protected:
  // `fileName`: the name a file is saved under unless a test names another;
  // `opened`: the format's word in "MICRO file opened as ..."; `word`: its
  // word in the run record.
  LoaderTest(const char* fileName, const char* opened, const char* word)
      : fileName_(fileName), opened_(opened), word_(word) {}

  // Saves `content` as `name` (the fixture's name when empty), loads it
  // with openMicro and returns what the loader printed. Without `result`,
  // the load must succeed.
  std::string load(const std::string& content, ResultCode* result = nullptr,
                   const std::string& name = "") {
    const std::string file = path(name);
    writeFile(file, content);
    ::testing::internal::CaptureStdout();
    const ResultCode rc = openMicro(file.c_str());
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (result != nullptr) *result = rc;
    EXPECT_TRUE(result != nullptr || rc == kResultOk) << out;
    return out;
  }
  std::string load(const Bytes& content, ResultCode* result = nullptr,
                   const std::string& name = "") {
    return load(std::string(content.begin(), content.end()), result, name);
  }

  // Where a file of `name` (the fixture's name when empty) is saved.
  std::string path(const std::string& name = "") const {
    return dir_.path(name.empty() ? fileName_ : name);
  }

  // The two lines a load of the fixture's file prints first.
  std::string opened() const {
    return "Opening file \"" + path() + "\" for MICRO firmware\nMICRO file opened as " + opened_ +
           "\n";
  }

  // Loads `content` under the fixture's name and wants it refused in one
  // line after the two first ones: "***ERROR: MICRO file <path><where>:
  // <why>; file refused", kErrGeneric, the previous size kept.
  void expectRefused(const std::string& content, const std::string& where, const std::string& why) {
    gMicroFilesize = 4321;
    ResultCode rc = 0;
    const std::string out = load(content, &rc);
    EXPECT_EQ(rc, kErrGeneric);
    EXPECT_EQ(
        out, opened() + "***ERROR: MICRO file " + path() + where + ": " + why + "; file refused\n");
    EXPECT_EQ(gMicroFilesize, 4321u);
  }
  void expectRefused(const Bytes& content, const std::string& where, const std::string& why) {
    expectRefused(std::string(content.begin(), content.end()), where, why);
  }

  // A text file and the line it must be refused at, and why.
  struct LineRefusal {
    const char* what;
    std::string file;
    unsigned line;
    const char* why;
  };

  // expectRefused for each case, at its line.
  void expectRefusedAtLines(const std::vector<LineRefusal>& cases) {
    for (const LineRefusal& c : cases) {
      SCOPED_TRACE(c.what);
      expectRefused(c.file, " line " + std::to_string(c.line), c.why);
    }
  }

  // A file of two 16-byte blocks, and the image offsets they must land at.
  struct TwoBlocks {
    const char* what;
    std::string file;
    uint32_t atA;  // image offsets of a and b
    uint32_t atB;
  };

  // Loads each case's file, followed by `tail`, into an image of zeros and
  // wants `a` and `b` at their offsets, the size just past the higher one,
  // 32 data bytes, and fill in every other byte.
  void expectTwoBlocks(const std::vector<TwoBlocks>& cases, const Bytes& a, const Bytes& b,
                       const std::string& tail = "") {
    for (const TwoBlocks& c : cases) {
      SCOPED_TRACE(c.what);
      std::fill(gMicroImage, gMicroImage + kMicroImageBytes, 0);
      ResultCode rc = -1;
      const std::string out = load(c.file + tail, &rc);
      ASSERT_EQ(rc, kResultOk) << out;
      EXPECT_EQ(out, opened());
      EXPECT_EQ(image(c.atA, 16), a);
      EXPECT_EQ(image(c.atB, 16), b);
      EXPECT_EQ(gMicroFilesize, std::max(c.atA, c.atB) + 16);
      EXPECT_EQ(microImageDataBytes(), 32u);
      EXPECT_EQ(microImageFormat(), word_);
      size_t fillInData = 0;
      for (uint8_t x : a) fillInData += x == kMicroImageFill;
      for (uint8_t x : b) fillInData += x == kMicroImageFill;
      EXPECT_EQ(std::count(gMicroImage, gMicroImage + kMicroImageBytes, kMicroImageFill),
                static_cast<std::ptrdiff_t>(kMicroImageBytes - 32 + fillInData))
          << "every other byte is fill";
    }
  }

  // Image bytes [from, from + count).
  static Bytes image(size_t from, size_t count) {
    return Bytes(gMicroImage + from, gMicroImage + from + count);
  }

  // True when image bytes [from, to) are all fill.
  static bool filled(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (gMicroImage[i] != kMicroImageFill) return false;
    }
    return true;
  }

  TempDir dir_{"boardctl-device"};

 private:
  std::string fileName_;
  std::string opened_;
  std::string word_;
};

}  // namespace devtest
