// The labels a station hands boardctl for the run record: every text is
// taken whole, exactly as written, or refused with the pair at fault named.
#include "report/record_labels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A text of `pairs` pairs "k01=..." (at most 99) whose values fill it to
// `size` bytes, with the labels it stands for. Each pair takes "kNN=" and a
// comma before it (5 bytes, 4 for the first) and its value 1 to 256 more.
struct Generated {
  std::string text;
  std::vector<RecordLabel> labels;
};
Generated generated(size_t pairs, size_t size) {
  const size_t keyBytes = 5 * pairs - 1;
  if (pairs == 0 || pairs > 99 || size < keyBytes + pairs || size > keyBytes + 256 * pairs) {
    throw std::invalid_argument("no such text of labels");
  }
  Generated out;
  size_t valueBytes = size - keyBytes;
  for (size_t i = 1; i <= pairs; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "k%02zu", i);
    // Leave at least one byte for every value still to come.
    const size_t length = std::min<size_t>(256, valueBytes - (pairs - i));
    const std::string value(length, static_cast<char>('a' + i % 26));
    valueBytes -= length;
    if (i > 1) out.text += ',';
    out.text += std::string(key) + "=" + value;
    out.labels.push_back({key, value});
  }
  return out;
}

struct Case {
  std::string text;
  // Accepted: the labels expected. Refused (`reason` not null): how the
  // reason starts, naming the pair at fault.
  std::vector<RecordLabel> labels;
  const char* reason;
};

std::vector<Case> cases() {
  const std::string key64 = "K" + std::string(63, 'x');
  // 256 bytes: 85 three-byte characters and one byte.
  std::string euros;
  for (int i = 0; i < 85; ++i) euros += "\xE2\x82\xAC";
  const std::string value256 = euros + "e";
  const Generated full = generated(16, 4096);
  const Generated most = generated(32, 32 * 6 - 1);  // one-byte values
  const Generated over = generated(16, 4097);
  const Generated tooMany = generated(33, 33 * 6 - 1);
  return {
      // Accepted, in the order given.
      {"", {}, nullptr},
      {"serial=SN-0042,work_order=WO 7731,operator=anna",
       {{"serial", "SN-0042"}, {"work_order", "WO 7731"}, {"operator", "anna"}},
       nullptr},
      {"a=b", {{"a", "b"}}, nullptr},
      {"url=http://mes/?a=1&b=2,k=v=", {{"url", "http://mes/?a=1&b=2"}, {"k", "v="}}, nullptr},
      {"Key_1.x-y=1", {{"Key_1.x-y", "1"}}, nullptr},
      {"op=Anna M\xC3\xBCller,site=\xE6\x9D\xB1\xE4\xBA\xAC,mood=\xF0\x9F\x99\x82",
       {{"op", "Anna M\xC3\xBCller"},
        {"site", "\xE6\x9D\xB1\xE4\xBA\xAC"},
        {"mood", "\xF0\x9F\x99\x82"}},
       nullptr},
      {"note=\"quoted\" \\ {x} # ;", {{"note", "\"quoted\" \\ {x} # ;"}}, nullptr},
      {"Serial=1,serial=2", {{"Serial", "1"}, {"serial", "2"}}, nullptr},
      {key64 + "=" + value256, {{key64, value256}}, nullptr},
      {most.text, most.labels, nullptr},
      {full.text, full.labels, nullptr},

      // Empty pairs.
      {",", {}, "pair 1 "},
      {",a=1", {}, "pair 1 "},
      {"a=1,", {}, "pair 2 "},
      {"a=1,,b=2", {}, "pair 2 "},
      // Keys.
      {"a=1, b=2", {}, "pair 2 \" b=2\": "},
      {"a=1,b =2", {}, "pair 2 "},
      {"=x", {}, "pair 1 "},
      {"1a=x", {}, "pair 1 "},
      {"_a=x", {}, "pair 1 "},
      {"-a=x", {}, "pair 1 "},
      {".a=x", {}, "pair 1 "},
      {"a b=x", {}, "pair 1 "},
      {"a/b=x", {}, "pair 1 "},
      {"a:b=x", {}, "pair 1 "},
      {"\xC3\xA4=x", {}, "pair 1 "},
      {"a=1,abc", {}, "pair 2 "},
      {key64 + "x=1", {}, "pair 1 "},
      // Values.
      {"a=", {}, "pair 1 "},
      {"a=1,b= x", {}, "pair 2 "},
      {"a=x ", {}, "pair 1 "},
      {"a= ", {}, "pair 1 "},
      {"a=x\ty", {}, "pair 1 "},
      {"a=x\ny", {}, "pair 1 "},
      {"a=x\r", {}, "pair 1 "},
      {"a=\x7F", {}, "pair 1 "},
      {"a=x\x01y", {}, "pair 1 "},
      {std::string("a=x\0y", 5), {}, "pair 1 "},
      {"a=\xC3", {}, "pair 1 "},
      {"a=\x80", {}, "pair 1 "},
      {"a=\xC0\xAF", {}, "pair 1 "},
      {"a=\xED\xA0\x80", {}, "pair 1 "},
      {"a=\xF4\x90\x80\x80", {}, "pair 1 "},
      {"a=1,b=" + value256 + "x", {}, "pair 2 "},
      // Keys given twice.
      {"serial=1,operator=a,serial=2", {}, "pair 3 "},
      {"a=1,b=2,a=1", {}, "pair 3 "},
      // Bounds of the whole.
      {tooMany.text, {}, "pair 33 "},
      {over.text, {}, "the text "},
  };
}

TEST(ParseRecordLabels, TakesTextsWholeOrRefusesNamingThePair) {
  for (const Case& c : cases()) {
    SCOPED_TRACE("text \"" + c.text.substr(0, 80) + "\" (" + std::to_string(c.text.size()) +
                 " bytes)");
    // What a refusal must leave as it was, and a success must replace.
    std::vector<RecordLabel> labels{{"before", "untouched"}};
    std::string why;
    const bool accepted = parseRecordLabels(c.text, &labels, &why);
    if (c.reason == nullptr) {
      ASSERT_TRUE(accepted) << why;
      ASSERT_EQ(labels.size(), c.labels.size());
      for (size_t i = 0; i < labels.size(); ++i) {
        EXPECT_EQ(labels[i].key, c.labels[i].key) << "label " << i;
        EXPECT_EQ(labels[i].value, c.labels[i].value) << "label " << i;
      }
    } else {
      EXPECT_FALSE(accepted);
      EXPECT_EQ(why.rfind(c.reason, 0), 0u) << "reason: " << why;
      EXPECT_GT(why.size(), std::string(c.reason).size()) << "reason: " << why;
      ASSERT_EQ(labels.size(), 1u);
      EXPECT_EQ(labels[0].key, "before");
      EXPECT_EQ(labels[0].value, "untouched");
    }
  }
}

// The reason is one line a terminal shows as it is: whatever bytes the pair
// at fault holds, none of them reaches it raw, and a long pair is cut.
TEST(ParseRecordLabels, AReasonIsOneShortPrintableLine) {
  const std::string texts[] = {
      "a=x\ny", "a=x\x1B[2Jy", "a=\xC3", "a=\"q\" ", "b=" + std::string(300, 'v'),
  };
  for (const std::string& text : texts) {
    std::vector<RecordLabel> labels;
    std::string why;
    ASSERT_FALSE(parseRecordLabels(text, &labels, &why)) << text;
    EXPECT_LE(why.size(), 120u) << why;
    for (const char c : why) {
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_TRUE(byte >= 0x20 && byte < 0x7F) << "byte " << int{byte} << " in: " << why;
    }
    // The quotes around the pair are the only ones: a quote inside it is escaped.
    EXPECT_EQ(why.find('"', why.find('"') + 1), why.find("\": ")) << why;
  }
}

// The pair in a reason reads back to its bytes: a backslash is escaped like
// the bytes it stands before, so a pair that holds the text "\x41" shows
// apart from one that holds "A"; valid UTF-8 shows as it is.
TEST(ParseRecordLabels, AReasonShowsThePairItsOwnWay) {
  const struct {
    std::string text;
    std::string why;
  } cases[] = {
      {"a=x\\ ", R"(pair 1 "a=x\x5c ": a value starts or ends with a space)"},
      {"a=\\x41 ", R"(pair 1 "a=\x5cx41 ": a value starts or ends with a space)"},
      {"a=A ", R"(pair 1 "a=A ": a value starts or ends with a space)"},
      {"k=1,a\\=2", R"(pair 2 "a\x5c=2": a key holds only letters, digits, '_', '.' and '-')"},
      {"a=\"q\" ", R"(pair 1 "a=\x22q\x22 ": a value starts or ends with a space)"},
      {"a=x\ny", R"(pair 1 "a=x\x0ay": a value holds a control character)"},
      {"a=\x7F", R"(pair 1 "a=\x7f": a value holds a control character)"},
      {"a=\xC3", R"(pair 1 "a=\xc3": a value is not valid utf-8)"},
      {"a=\xE2\x82\xAC ", "pair 1 \"a=\xE2\x82\xAC \": a value starts or ends with a space"},
      {"b=" + std::string(300, 'v'),
       "pair 1 \"b=" + std::string(38, 'v') + "...\": a value has at most 256 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<RecordLabel> labels;
    std::string why;
    EXPECT_FALSE(parseRecordLabels(c.text, &labels, &why));
    EXPECT_EQ(why, c.why);
  }
}

}  // namespace
