// What the firmware loader's fuzz targets share: the reference readers'
// image, the placement of what a reference read into it, the text helpers
// of the line formats, and the one check of a load from memory against a
// reference. Each target brings its own reader, written apart from the
// loader's parser of that format.
//
// Linking this file also gives a target its LLVMFuzzerInitialize: a fatal
// stop of the loader aborts, so that the fuzzer reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "firmware/micro_image.h"

namespace loaderfuzz {

// The reference reader's image, one for the process: a fresh quarter
// megabyte per input would cost more than the load itself.
extern uint8_t referenceImage[kMicroImageBytes];

// What a reference reader makes of an input; the image, when it takes the
// input, is in referenceImage.
struct Reference {
  bool accepted = false;
  uint32_t size = 0;
  uint32_t dataBytes = 0;
};

// Fills referenceImage with fill and `memory` (address -> byte) placed from
// `base` as image offset 0, and sets `ref->size` just past the highest
// byte (0 for no memory). False, the image left as it is, when a byte lands
// past kMicroImageLimit.
bool placeReference(const std::map<uint64_t, uint8_t>& memory, uint64_t base, Reference* ref);

// The same from the lowest address of `memory`.
bool placeReference(const std::map<uint64_t, uint8_t>& memory, Reference* ref);

// `text` cut at every '\n', which no line keeps; a last line without one
// counts, an empty text has none.
std::vector<std::string> splitLines(const std::string& text);

// `line` without the blanks, tabs and carriage returns at its end.
std::string trimRight(const std::string& line);

// What a reference makes of one record line.
enum class LineVerdict { kRefuse, kGoOn, kEnd };

// Reads `text` as the references of the line formats do: a line longer
// than kMaxHexLineChars refuses the file, a blank one is passed over, any
// other is trimmed and handed to `record` with the bytes `bytesOf` reads
// in it (none: no record, which refuses the file); a line after the one
// `record` ends the file with refuses it too. True when nothing refused it.
bool readRecordLines(const std::string& text,
                     const std::function<std::vector<uint8_t>(const std::string&)>& bytesOf,
                     const std::function<LineVerdict(const std::string& line,
                                                     const std::vector<uint8_t>& bytes)>& record);

// Calls `edit` on each line of `bytes` in place: from its start up to its
// '\n' (or the end), without the carriage returns and blanks before that,
// with its length. What `edit` writes there stays.
void editLines(std::vector<uint8_t>* bytes,
               const std::function<void(uint8_t* line, size_t length)>& edit);

// The bytes the hex digit pairs of `line` from `from` to its end spell;
// empty when a character there is no hex digit or the last pair is cut.
std::vector<uint8_t> hexPairs(const std::string& line, size_t from);

// The sum of the bytes the hex digit pairs of `line` from `from` to `to`
// spell (two digits a byte; all of them hex digits).
unsigned hexPairSum(const uint8_t* line, size_t from, size_t to);

// Writes the low byte of `value` as two upper-case hex digits at `at`.
void putHexPair(uint8_t* at, unsigned value);

// Loads `bytes` from memory in `format` (`fileName` names it in the lines)
// and aborts where the loader and the reference `ref` disagree: a refusal
// returns Generic and keeps the previous size; a file the loader takes is
// one the reference takes, with its image, size and data bytes, within
// kMicroImageLimit. With `sameRefusals`, the loader also takes every file
// the reference takes; without, the reference only bounds what it may take.
void checkLoad(const std::vector<uint8_t>& bytes, FirmwareFormat format, const char* fileName,
               const Reference& ref, bool sameRefusals);

}  // namespace loaderfuzz
