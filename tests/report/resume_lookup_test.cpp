// Where -R takes up an interrupted write, read from record lines made here:
// the last point the record proves, and a refusal for everything it does not.
#include "report/resume_lookup.h"

#include <gtest/gtest.h>

#include "report/json_line.h"

namespace {

// Both digests are 64 hex digits, the length of a SHA-256 written out. They are made up: no file
// is hashed here, the lookup only has filed text to compare with the query.
const std::string kSha = std::string(64, 'a');
const std::string kOtherSha = std::string(64, 'b');
// startLine files this as the run's only claim, while queryFor lists it second after a claim no
// line here holds. A match therefore rests on one shared entry, not on equal lists.
const std::string kPort = "/dev/pts/3@100.5";
// The name ties a step or progress line to its image, so progressLine and the single-image query
// must use the very same text. A different name, as in the "verifying" case below, proves nothing.
const std::string kStep = "writing DataFlash (img.bin at 0x400)";

// One image as both sides see it: startLine files these fields and queryFor asks for them, so two
// default images match and a test changes just the field it is about. The default extent is 13200
// bytes, 100 blocks of 132, so the image covers 1024 up to, not including, 14224.
struct Image {
  std::string sha256 = kSha;
  int64_t address = 0x400;
  int64_t length = -1;
  int64_t extent = 132 * 100;
};

// Builds a run's start line with the production JsonLine. The "port" text stays "pts/3" whatever
// `port` says, so a test that moves a run to another port does so through "port_claim" alone. A
// null `device` is filed as JSON null.
std::string startLine(const std::string& run, const std::vector<Image>& images = {Image()},
                      const std::string& mode = "dataflash-write", const std::string& port = kPort,
                      const char* device = "pty 136:3 changed 100.5", const char* serial = nullptr,
                      bool verify = false) {
  std::vector<JsonLine> inputs;
  for (size_t i = 0; i < images.size(); ++i) {
    JsonLine input;
    // Images are numbered from 1 in the record, in roles, step names and the "image" field alike,
    // while the vectors here count from 0.
    input.text("role", "dataflash image " + std::to_string(i + 1)).text("name", "img.bin");
    input.number("address", images[i].address).number("length", images[i].length);
    input.number("extent", images[i].extent).number("size", 13000).text("sha256", images[i].sha256);
    inputs.push_back(input);
  }
  JsonLine line;
  line.text("event", "start").text("run", run).text("port", "pts/3");
  line.texts("port_claim", {port}).textOrNull("device", device).text("mode", mode);
  line.boolean("verify", verify).objects("inputs", inputs);
  // Without a serial the line has no "labels" key at all, which is how a run started without
  // labels looks; an empty object would be another case.
  if (serial != nullptr) {
    JsonLine labels;
    labels.text("serial", serial);
    line.nested("labels", labels);
  }
  return line.object();
}

// The defaults leave fields out: image 0 and acked -1 file nothing. An acked of 0 is still filed,
// because zero proven blocks and no statement about blocks are different things.
std::string stepLine(const std::string& run, int step, const std::string& name, int64_t result,
                     int image = 0, int64_t acked = -1) {
  JsonLine line;
  line.text("event", "step").text("run", run).number("step", step).text("name", name);
  line.number("result", result);
  if (image > 0) line.number("image", image);
  if (acked >= 0) line.number("acked_blocks", acked);
  return line.object();
}

// `done` is in bytes, not blocks: 132 * 10 stands for ten blocks, and the total of 13200 for the
// default image's 100. The step number is fixed at 3, so only the name tells one step's progress
// from another's.
std::string progressLine(const std::string& run, int64_t done, const std::string& name = kStep) {
  JsonLine line;
  line.text("event", "progress").text("run", run).number("step", 3).text("name", name);
  line.number("done", done).number("total", 13200);
  return line.object();
}

// The image and its block count are filed together or not at all. A caller that names an image
// must pass `acked` too, or the line would file -1 blocks.
std::string endLine(const std::string& run, const std::string& outcome, int image = 0,
                    int64_t acked = -1) {
  JsonLine line;
  line.text("event", "end").text("run", run).text("outcome", outcome);
  if (image > 0) line.number("interrupted_image", image).number("acked_blocks", acked);
  return line.object();
}

// The query that matches what startLine files for the same images and mode. Tests start from it
// and then change one field, so a refusal can be laid to that field.
ResumeQuery queryFor(const std::vector<Image>& images = {Image()},
                     const std::string& mode = "dataflash-write") {
  ResumeQuery query;
  query.mode = mode;
  query.portClaim = {"/dev/pts/9@7.0", kPort};
  query.device = "pty 136:3 changed 100.5";
  for (size_t i = 0; i < images.size(); ++i) {
    ResumeImage image;
    // A single image has a step name without a number, several have "image 1", "image 2" and so
    // on. The address in the text stays 0x400 even for images placed elsewhere; the tests'
    // progress and step lines must repeat it as it stands here.
    image.stepName = images.size() == 1 ? kStep
                                        : "writing DataFlash image " + std::to_string(i + 1) +
                                              " (img.bin at 0x400)";
    image.fileName = "img.bin";
    image.sha256 = images[i].sha256;
    image.address = images[i].address;
    image.length = images[i].length;
    image.extent = images[i].extent;
    query.images.push_back(image);
  }
  // Lines filed under run "me" belong to the run that is asking. The last case of the first test
  // files some, which must not be taken for an earlier run.
  query.self = "me";
  return query;
}

// The earlier run's blocks come from the last line that proves them: the
// step line, the handler's end line, the last progress line that reads
// (lines a full disk cut are passed over), or none at all.
TEST(ResumeLookup, TakesTheLastPointTheRecordProves) {
  // The counts are chosen so that the number alone shows which line was used: the failed step says
  // 20 and the handler's end 30 where progress says 10. In the cut-line case the last readable
  // progress is 132 * 15 + 100 = 2080 bytes, which gives 15 blocks, since a block begun but not
  // finished is not counted.
  const struct {
    const char* name;
    std::vector<std::string> lines;
    int64_t acked;
    const char* proof;
  } cases[] = {
      {"a failed step",
       {startLine("A"), progressLine("A", 132 * 10), stepLine("A", 3, kStep, -31993, 1, 20),
        endLine("A", "failed")},
       20,
       "step"},
      {"the signal handler's end",
       {startLine("A"), progressLine("A", 132 * 10), endLine("A", "interrupted", 1, 30)},
       30,
       "end"},
      {"a run killed outright: its progress, a cut line passed over",
       {startLine("A"), progressLine("A", 132 * 10), progressLine("A", 132 * 15 + 100),
        R"({"event":"progress","run":"A","step":3,"name":")" + kStep + R"(","done":9999)"},
       15,
       "progress"},
      {"an end line of another image proves nothing of this one",
       {startLine("A"), progressLine("A", 132 * 4), endLine("A", "interrupted", 2, 50)},
       4,
       "progress"},
      {"progress of another step proves nothing",
       {startLine("A"), progressLine("A", 132 * 40, "verifying DataFlash (img.bin at 0x400)")},
       0,
       "none"},
      {"a run's lines before its start are passed over",
       {endLine("A", "interrupted", 1, 30), startLine("A"), progressLine("A", 132 * 10)},
       10,
       "progress"},
      {"a second start line of a run does not take the first one's place",
       {startLine("A"), startLine("A", {Image{kOtherSha}}), endLine("A", "interrupted", 1, 30)},
       30,
       "end"},
      {"the latest unfinished run on the port, this run's own start passed over",
       {startLine("A"), endLine("A", "interrupted", 1, 30), startLine("B"),
        stepLine("B", 3, kStep, -31988, 1, 44), endLine("B", "failed"), startLine("me"),
        endLine("me", "interrupted", 1, 0)},
       44,
       "step"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResumePlan plan = findResumePoint(c.lines, queryFor());
    // The assertion stops the case here, because a refused plan may have no image for the lines
    // below to read.
    ASSERT_TRUE(plan.ok) << plan.why;
    ASSERT_EQ(plan.images.size(), 1u);
    // Even with no proof at all the image is to be resumed, at block 0. kWhole is kept for an
    // image whose read-back failed, as the test of an update's images shows.
    EXPECT_EQ(plan.images[0].kind, ResumeImagePlan::Kind::kResume);
    EXPECT_EQ(plan.images[0].ackedBlocks, c.acked);
    // `proof` is a C string, so its text is compared and not its address.
    EXPECT_STREQ(plan.images[0].proof, c.proof);
  }
}

// Each of the first cases departs from the default run in one respect and expects the words for
// it. The reason is matched as a part of the message, which leaves its other wording free to
// change.
TEST(ResumeLookup, RefusesWhatTheRecordDoesNotProve) {
  Image other = Image();
  other.sha256 = kOtherSha;
  Image moved = Image();
  moved.address = 0x800;
  // Only `length` changes, the extent stays 13200, so the refusal comes from the length itself and
  // not from a different range.
  Image shorter = Image();
  shorter.length = 5000;
  // 0x100000 is 1048576, far past 14224 where the default image ends, so a later write there
  // leaves the interrupted one's bytes alone.
  Image far = Image();
  far.address = 0x100000;
  // The start is 1024 + 13068 = 14092, which is 0x370C, the address the refusal prints. Only the
  // last of the default image's 100 blocks, 14092 to 14223, is shared, so a range check that is
  // one block short would miss it.
  Image overlapping = Image();
  overlapping.address = 0x400 + 132 * 99;
  const struct {
    const char* name;
    std::vector<std::string> lines;
    const char* why;  // a part of the refusal
  } cases[] = {
      {"an empty record", {}, "holds no unfinished DataFlash write on this port"},
      {"a run that ended well", {startLine("A"), endLine("A", "ok")}, "holds no unfinished"},
      {"a run refused before the port",
       {startLine("A"), endLine("A", "refused")},
       "holds no unfinished"},
      {"a run on another port",
       {startLine("A", {Image()}, "dataflash-write", "/dev/pts/3@99.0"), endLine("A", "failed")},
       "holds no unfinished"},
      {"another file",
       {startLine("A", {other}), endLine("A", "interrupted")},
       "its SHA-256 differs"},
      {"another address", {startLine("A", {moved})}, "its address differs"},
      {"another length", {startLine("A", {shorter})}, "its length differs"},
      {"another mode",
       {startLine("A", {Image(), Image()}, "update-two-images")},
       "was a update-two-images of 2 image(s)"},
      {"a later run wrote over the range",
       {startLine("A"), endLine("A", "interrupted", 1, 5), startLine("L", {overlapping}),
        endLine("L", "ok")},
       "run L, after run A, wrote img.bin at 0x370C over img.bin's range"},
      {"a later run whose range is not filed",
       {startLine("A"), endLine("A", "interrupted", 1, 5),
        startLine("L", {Image{kSha, 0x9000, -1, -1}}), endLine("L", "ok")},
       "run L, after run A"},
      {"another adapter",
       {startLine("A", {Image()}, "dataflash-write", kPort, "device 188:0 usb 0403:6001 serial X")},
       "the port leads to another device"},
      {"another serial label",
       {startLine("A", {Image()}, "dataflash-write", kPort, nullptr, "SN-1")},
       "serial label differs from run A's (SN-1, now none)"},
      {"a step line that claims more blocks than the image has",
       {startLine("A"), stepLine("A", 3, kStep, -31988, 1, 101)},
       "claims more blocks than it has"},
      {"a -w whose write completed",
       {startLine("A"), stepLine("A", 3, kStep, 0, 1, 100)},
       "nothing to resume"},
      // A run that differs in several ways is refused for the first the
      // lookup finds: its images, then its board, then a later write.
      {"another file on another adapter, written over later",
       {startLine("A", {other}, "dataflash-write", kPort, "device 188:0 usb 0403:6001 serial X"),
        startLine("L", {overlapping}), endLine("L", "ok")},
       "its SHA-256 differs"},
      {"another adapter, written over later",
       {startLine("A", {Image()}, "dataflash-write", kPort, "device 188:0 usb 0403:6001 serial X"),
        startLine("L", {overlapping}), endLine("L", "ok")},
       "the port leads to another device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResumePlan plan = findResumePoint(c.lines, queryFor());
    // The plan's images are not looked at after a refusal, so a failed expectation can go on to
    // show the reason as well.
    EXPECT_FALSE(plan.ok);
    EXPECT_NE(plan.why.find(c.why), std::string::npos) << plan.why;
  }
  // The adapter the kernel named anew when it came back (ttyUSB1 for
  // ttyUSB0): another claim, the same hardware, the same port.
  ResumeQuery renamed = queryFor();
  // No claim matches any more, so the run can be found only through the device text. That differs
  // in the minor number, 188:0 against 188:1, while the usb ids, serial and interface are equal.
  renamed.portClaim = {"/dev/ttyUSB1"};
  renamed.device = "device 188:1 usb 0403:6001 serial A1 if 00";
  const ResumePlan same =
      findResumePoint({startLine("A", {Image()}, "dataflash-write", "/dev/ttyUSB0",
                                 "device 188:0 usb 0403:6001 serial A1 if 00"),
                       endLine("A", "interrupted", 1, 5)},
                      renamed);
  EXPECT_TRUE(same.ok) << same.why;
  // With another adapter serial neither the claim nor the hardware matches. Only the refusal is
  // checked, not its wording.
  renamed.device = "device 188:1 usb 0403:6001 serial B2 if 00";
  EXPECT_FALSE(findResumePoint({startLine("A", {Image()}, "dataflash-write", "/dev/ttyUSB0",
                                          "device 188:0 usb 0403:6001 serial A1 if 00")},
                               renamed)
                   .ok);
  // What does not stop it: a later run elsewhere in DataFlash, or refused.
  const ResumePlan kept =
      findResumePoint({startLine("A"), endLine("A", "interrupted", 1, 5), startLine("L", {far}),
                       endLine("L", "ok"), startLine("R", {overlapping}), endLine("R", "refused")},
                      queryFor());
  // Run R covers the same overlapping range that stops a resume in the table above. It is passed
  // over here because its outcome is "refused", so the outcome and not the start line decides
  // whether a later run counts as a write.
  EXPECT_TRUE(kept.ok) << kept.why;
  // Runs L and R are later than A on the same port, but neither is an unfinished write, so the
  // lookup must go back past both.
  EXPECT_EQ(kept.run, "A");
}

// The claim is the same in every row, so the run is found each time and only the comparison of
// board details can refuse it.
TEST(ResumeLookup, TheBoardIsComparedWhereItsDeviceOrSerialWasFiled) {
  const char* usb = "device 188:0 usb 0403:6001 serial A1 if 00";
  // A pty is the same although its change time differs, and a usb adapter although its minor
  // number differs, but a plain device must keep its number: 4:64 is not 4:65. Changing between
  // pty and usb is refused in both directions. A serial label given on one side only counts as a
  // difference, while nothing filed and nothing known now is a match.
  const struct {
    const char* filedDevice;
    const char* nowDevice;
    const char* filedSerial;
    const char* nowSerial;
    bool same;
  } cases[] = {
      {"pty 136:3 changed 1.0", "pty 136:3 changed 2.0", nullptr, nullptr, true},
      {nullptr, "", nullptr, nullptr, true},
      {usb, usb, "SN-1", "SN-1", true},
      {usb, "device 188:1 usb 0403:6001 serial B2 if 00", nullptr, nullptr, false},
      {usb, "device 188:1 usb 0403:6001 serial A1 if 00", nullptr, nullptr, true},
      {"device 4:64", "device 4:64", nullptr, nullptr, true},
      {"device 4:64", "device 4:65", nullptr, nullptr, false},
      {usb, "pty 136:3 changed 2.0", nullptr, nullptr, false},
      {"pty 136:3 changed 1.0", usb, nullptr, nullptr, false},
      {nullptr, "", "SN-1", "SN-2", false},
      {nullptr, "", nullptr, "SN-2", false},
  };
  for (const auto& c : cases) {
    // Null entries are shown as "-", because a std::string must not be built from a null pointer.
    SCOPED_TRACE(std::string(c.filedDevice ? c.filedDevice : "-") + " / " + c.nowDevice + " / " +
                 (c.filedSerial ? c.filedSerial : "-") + " / " + (c.nowSerial ? c.nowSerial : "-"));
    ResumeQuery query = queryFor();
    query.device = c.nowDevice;
    // `hasSerial` is set apart from the text, so that a run without a label can be told from one
    // with some value.
    query.hasSerial = c.nowSerial != nullptr;
    if (c.nowSerial != nullptr) query.serial = c.nowSerial;
    const ResumePlan plan = findResumePoint(
        {startLine("A", {Image()}, "dataflash-write", kPort, c.filedDevice, c.filedSerial)}, query);
    EXPECT_EQ(plan.ok, c.same) << plan.why;
  }
}

// An update's images: one written (and verified when the run read back) is
// not written again; one whose read-back failed is written whole; the one
// cut short is taken up.
TEST(ResumeLookup, AnUpdatesImagesArePlannedOneByOne) {
  // Three images with separate ranges. The first two share a digest, so the lookup cannot tell
  // them apart by content and has to go by number or name.
  const std::vector<Image> images = {Image(), Image{kSha, 0x100000, -1, 13200},
                                     Image{kOtherSha, 0x200000, -1, 13200}};
  // These must equal the names queryFor gives to images of a set, the fixed "0x400" included, or
  // the lines would belong to no image of the query.
  const std::string first = "writing DataFlash image 1 (img.bin at 0x400)";
  const std::string second = "writing DataFlash image 2 (img.bin at 0x400)";
  const struct {
    const char* name;
    bool verify;
    int64_t firstVerifyResult;  // -1: no read-back line
    ResumeImagePlan::Kind firstKind;
    bool firstVerified;
  } cases[] = {
      {"written, no -k", false, -1, ResumeImagePlan::Kind::kComplete, false},
      {"written and verified", true, 0, ResumeImagePlan::Kind::kComplete, true},
      {"written, its read-back found other bytes", true, -31988, ResumeImagePlan::Kind::kWhole,
       false},
      {"written, interrupted before its read-back", true, -1, ResumeImagePlan::Kind::kComplete,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first image's write ended with result 0 and all 100 of its blocks, so what varies
    // between the cases is only what is known of its read-back.
    std::vector<std::string> lines = {
        startLine("A", images, "update-three-images", kPort, nullptr, nullptr, c.verify),
        stepLine("A", 3, first, 0, 1, 100)};
    // The read-back's step line carries no image number, so its name alone links it to image 1.
    if (c.firstVerifyResult != -1) {
      lines.push_back(
          stepLine("A", 4, "verifying DataFlash image 1 (img.bin at 0x400)", c.firstVerifyResult));
    }
    // The second image has two proofs, 7 blocks from progress and 9 from the end line after it.
    // The later one must win, which is the 9 expected below.
    lines.push_back(progressLine("A", 132 * 7, second));
    lines.push_back(endLine("A", "interrupted", 2, 9));
    const ResumePlan plan = findResumePoint(lines, queryFor(images, "update-three-images"));
    ASSERT_TRUE(plan.ok) << plan.why;
    ASSERT_EQ(plan.images.size(), 3u);
    EXPECT_EQ(plan.images[0].kind, c.firstKind);
    // Complete and verified are separate answers: an image whose read-back never ran need not be
    // written again, but must not be reported as verified.
    EXPECT_EQ(plan.images[0].verified, c.firstVerified);
    EXPECT_EQ(plan.images[1].kind, ResumeImagePlan::Kind::kResume);
    EXPECT_EQ(plan.images[1].ackedBlocks, 9);
    // No line speaks of the third image, as the run was cut short before reaching it. It is
    // planned as a resume from block 0.
    EXPECT_EQ(plan.images[2].kind, ResumeImagePlan::Kind::kResume);
    EXPECT_EQ(plan.images[2].ackedBlocks, 0);
  }
}

}  // namespace
