// The labels of the run record: what a station knows about the board in
// hand and files with every run (serial number, work order, operator...),
// given to boardctl in BOARDCTL_RECORD_LABELS. The text is read whole or
// refused: a station's data is never guessed at, cut or trimmed, so what
// the record carries is exactly what the station wrote.
#pragma once

#include <string>
#include <vector>

struct RecordLabel {
  std::string key;
  std::string value;
};

// Bounds of the text, kept small because every line of a run carries it.
constexpr size_t kMaxRecordLabelsText = 4096;  // bytes of the whole text
constexpr size_t kMaxRecordLabels = 32;        // pairs
constexpr size_t kMaxRecordLabelKey = 64;      // bytes of a key
constexpr size_t kMaxRecordLabelValue = 256;   // bytes of a value

// Takes the text of BOARDCTL_RECORD_LABELS apart: key=value pairs separated by commas,
// e.g. "serial=SN-0042,work_order=WO 7731,operator=anna". Returns true with `labels`
// set (in the order given; an empty text gives none); false with `why` set to one
// short lower-case reason naming the offending pair (e.g. "pair 2 \" b=2\": a key starts with a
// letter"), labels untouched.
//
// A pair is refused unless it holds a '=': the key is what comes before the
// first one, the value everything after it (so a value may hold '='). A key
// matches [A-Za-z][A-Za-z0-9_.-]* and has at most 64 bytes; no key comes
// twice (keys compare byte for byte). A value has 1 to 256 bytes of valid
// UTF-8, no byte below 0x20 nor 0x7F, no ',' and no space at either end
// (spaces inside are kept). An empty pair (",,", a comma at either end) is
// refused; so are more than 32 pairs and a text over 4096 bytes. The pair in
// `why` is quoted with control bytes, quotes and backslashes as \xNN, bytes
// of invalid UTF-8 the same way, and long pairs cut with "...".
// `labels` and `why` must not be null.
bool parseRecordLabels(const std::string& text, std::vector<RecordLabel>* labels, std::string* why);
