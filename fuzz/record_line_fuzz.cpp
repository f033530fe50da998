// The reader of the run record's own lines (base/record_reader.h) and the
// resume lookup (base/resume_lookup.h) against any bytes a record file can
// hold. Every line the reader takes must come back the same when its value
// is written out again as JSON and read once more; a refused line changes
// nothing; and whatever the lines, the lookup either refuses with a reason
// or plans no more acknowledged blocks than the image has.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "report/json_line.h"
#include "report/record_reader.h"
#include "report/resume_lookup.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// `value` as JSON text, written apart from the reader.
std::string written(const RecordValue& value) {
  switch (value.type) {
    case RecordValue::Type::kNull:
      return "null";
    case RecordValue::Type::kBoolean:
      return value.boolean ? "true" : "false";
    case RecordValue::Type::kNumber:
      return value.integer ? std::to_string(value.number) : "0.5";
    case RecordValue::Type::kText:
      return jsonQuoted(value.text);
    case RecordValue::Type::kArray: {
      std::string text = "[";
      for (size_t i = 0; i < value.items.size(); ++i)
        text += (i == 0 ? "" : ",") + written(value.items[i]);
      return text + "]";
    }
    case RecordValue::Type::kObject: {
      std::string text = "{";
      for (size_t i = 0; i < value.members.size(); ++i) {
        text += (i == 0 ? "" : ",") + jsonQuoted(value.members[i].first) + ":" +
                written(value.members[i].second);
      }
      return text + "}";
    }
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t from = 0;
  while (from <= input.size()) {
    const size_t end = input.find('\n', from);
    lines.push_back(input.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  for (const std::string& line : lines) {
    RecordValue value;
    value.text = "unchanged";
    std::string why;
    if (!readRecordLine(line, &value, &why)) {
      require(!why.empty() && value.text == "unchanged");
      continue;
    }
    require(value.type == RecordValue::Type::kObject);
    const std::string again = written(value);
    RecordValue reread;
    require(readRecordLine(again, &reread, &why));
    require(written(reread) == again);
  }
  ResumeQuery query;
  query.mode = "dataflash-write";
  query.portClaim = {"/dev/pts/3@1.5"};
  ResumeImage image;
  image.stepName = "writing DataFlash (a at 0x0)";
  image.fileName = "a";
  image.sha256 = std::string(64, 'a');
  image.length = -1;
  image.extent = 132 * 8;
  query.images.push_back(image);
  const ResumePlan plan = findResumePoint(lines, query);
  if (!plan.ok) {
    require(!plan.why.empty());
  } else {
    require(plan.images.size() == 1);
    require(plan.images[0].ackedBlocks >= 0 && plan.images[0].ackedBlocks <= 8);
  }
  return 0;
}
