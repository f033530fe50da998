// The reader of the run record's own lines: a line is taken whole as one
// JSON object, or refused; the values come back as they were written.
#include "report/record_reader.h"

#include <gtest/gtest.h>

#include "report/json_line.h"

namespace {

TEST(RecordReader, TakesWhatTheRecordWritesAndRefusesTheRest) {
  const struct {
    const char* line;
    bool taken;
  } cases[] = {
      {R"({"event":"step","acked_blocks":12,"ok":true,"none":null,"list":[1,"a",{"x":[]}]})", true},
      {R"(  { "a" : -9223372036854775808 , "b" : 1.5e3 }  )", true},
      {R"({"t":"\u00e9\ud83d\ude00\n\"\\\/"})", true},
      {"{}", true},
      // A line cut by a full disk or a size limit.
      {R"({"event":"progress","done":132)", false},
      {R"({"event":"progre)", false},
      {"", false},
      // Not one object, or more after it.
      {"[1]", false},
      {R"({"a":1} {"b":2})", false},
      {R"({"a":1},)", false},
      // Not JSON as RFC 8259 has it.
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":+1})", false},
      {R"({"a":.5})", false},
      {R"({"a":1e})", false},
      {R"({"a":tru})", false},
      {R"({"a":'x'})", false},
      {R"({a:1})", false},
      {R"({"a":1,})", false},
      {R"({"a":[1,]})", false},
      {R"({"a" 1})", false},
      {"{\"a\":\"tab\there\"}", false},
      {R"({"a":"\x"})", false},
      {R"({"a":"\u12g4"})", false},
      // Surrogates that do not pair, bytes that are not UTF-8, a key twice.
      {R"({"a":"\ud83d"})", false},
      {R"({"a":"\ude00"})", false},
      {"{\"a\":\"\xff\"}", false},
      {"{\"a\":\"\xc0\xaf\"}", false},
      {R"({"a":1,"a":2})", false},
      // Nested deeper than any line of the record.
      {R"({"a":[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RecordValue value;
    value.text = "kept";
    std::string why;
    EXPECT_EQ(readRecordLine(c.line, &value, &why), c.taken) << why;
    if (!c.taken) {
      EXPECT_FALSE(why.empty());
      EXPECT_EQ(value.text, "kept") << "a refused line changed the value";
    }
  }
}

TEST(RecordReader, ValuesComeBackAsTheWriterWroteThem) {
  JsonLine line;
  line.text("name", "writing DataFlash (b\xc3\xa4\x64 \"x\".bin at 0x400)")
      .number("acked_blocks", 457)
      .number("result", -31988)
      .number("big", INT64_MAX)
      .boolean("verify", true)
      .null("first_failed_step")
      .texts("port_claim", {"/dev/pts/3@1.5", "tcp:127.0.0.1:2000"});
  RecordValue value;
  std::string why;
  ASSERT_TRUE(readRecordLine(line.object(), &value, &why)) << why;
  ASSERT_NE(value.textAt("name"), nullptr);
  EXPECT_EQ(*value.textAt("name"), "writing DataFlash (b\xc3\xa4\x64 \"x\".bin at 0x400)");
  int64_t number = 0;
  EXPECT_TRUE(value.integerAt("acked_blocks", &number));
  EXPECT_EQ(number, 457);
  EXPECT_TRUE(value.integerAt("result", &number));
  EXPECT_EQ(number, -31988);
  EXPECT_TRUE(value.integerAt("big", &number));
  EXPECT_EQ(number, INT64_MAX);
  EXPECT_EQ(value.find("verify")->type, RecordValue::Type::kBoolean);
  EXPECT_TRUE(value.find("verify")->boolean);
  EXPECT_EQ(value.find("first_failed_step")->type, RecordValue::Type::kNull);
  EXPECT_EQ(value.textAt("first_failed_step"), nullptr);
  const RecordValue* claim = value.find("port_claim");
  ASSERT_NE(claim, nullptr);
  ASSERT_EQ(claim->items.size(), 2u);
  EXPECT_EQ(claim->items[1].text, "tcp:127.0.0.1:2000");
  EXPECT_EQ(value.find("missing"), nullptr);
}

// Numbers that are no int64_t are kept as numbers no field takes: a count
// read from them would be a guess.
TEST(RecordReader, OnlyWholeNumbersInRangeAreIntegers) {
  const struct {
    const char* number;
    bool integer;
    int64_t value;
  } cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"184467440737095516160", false, 0},
      {"12.0", false, 0},
      {"12e0", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    RecordValue value;
    std::string why;
    ASSERT_TRUE(readRecordLine(std::string("{\"n\":") + c.number + "}", &value, &why)) << why;
    int64_t got = 0;
    EXPECT_EQ(value.integerAt("n", &got), c.integer);
    if (c.integer) {
      EXPECT_EQ(got, c.value);
    }
  }
}

}  // namespace
