#include "json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kelvra::json {
namespace {

struct Fault {
  std::string text;
  std::string error;
};

TEST(Parse, MalformedTextFailsWithThePositionWhereTheReaderStopped) {
  const Fault cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"truE", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"+1", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {R"("a\x")", "invalid escape at line 1 column 4"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      // A bad escape stops just past the first byte that is not a hex digit.
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {R"("\uzzzz")", "invalid escape at line 1 column 4"},
      {R"({"schema":1,"includes":["\uzzzz"]})", "invalid escape at line 1 column 28"},
      // An exponent past the 32-bit range stops at the digit that goes past.
      {"1e21474836480", "number out of range at line 1 column 12"},
      {"[0.5e+99999999999999]", "number out of range at line 1 column 16"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\x80\"", "invalid unicode code point at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[\n  1,\n  x\n]", "expected value at line 3 column 3"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const Fault& c : cases) {
    auto value = parse(c.text);
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(error_to_string(value.error()), c.error) << c.text;
  }
}

TEST(Parse, NestingBelowTheLimitIsRead) {
  const std::string text = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(text)) << parse(text).error().message;
}

struct NumberCase {
  std::string text;
  Number::Kind kind;
  double value;
};

TEST(Parse, NumbersAreClassifiedAsWholeOrFloatingPoint) {
  using K = Number::Kind;
  const NumberCase cases[] = {
      {"0", K::unsigned_integer, 0},
      {"18446744073709551615", K::unsigned_integer, 18446744073709551615.0},
      {"-1", K::signed_integer, -1},
      {"-9223372036854775808", K::signed_integer, -9223372036854775808.0},
      {"-0", K::floating, -0.0},
      {"18446744073709551616", K::floating, 18446744073709551616.0},
      {"-9223372036854775809", K::floating, -9223372036854775809.0},
      {"1.0", K::floating, 1.0},
      {"2e1", K::floating, 20.0},
      {"2E+1", K::floating, 20.0},
      {"25e-1", K::floating, 2.5},
      {"1e-400", K::floating, 0.0},
      {"0e99999999999", K::floating, 0.0},
      {"0.000e+99999999999", K::floating, 0.0},
      {"5e-99999999999", K::floating, 0.0},
      {"-5e-99999999999", K::floating, -0.0},
      {"0.1", K::floating, 0.1},
  };
  for (const NumberCase& c : cases) {
    auto value = parse(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error().message;
    const Number* number = value->if_number();
    ASSERT_NE(number, nullptr) << c.text;
    EXPECT_EQ(number->kind(), c.kind) << c.text;
    EXPECT_EQ(number->as_double(), c.value) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551615")->if_number()->as_u64(), UINT64_MAX);
  EXPECT_EQ(parse("-9223372036854775808")->if_number()->as_i64(), INT64_MIN);
  EXPECT_TRUE(std::signbit(parse("-0")->if_number()->as_double()));
}

TEST(Parse, StringsDecodeEveryEscape) {
  auto value = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00 \u0000z")");
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(*value->if_string(), std::string("a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80 \0z", 18));
}

TEST(Parse, ObjectsKeepDocumentOrderAndRepeatedKeys) {
  auto value = parse(R"( {"b": 1, "a": [true, false, null], "b": {"c": "d"}} )");
  ASSERT_TRUE(value) << value.error().message;
  const Object& object = *value->if_object();
  ASSERT_EQ(object.size(), 3u);
  EXPECT_EQ(object.members()[0].first, "b");
  EXPECT_EQ(object.members()[1].first, "a");
  EXPECT_EQ(object.members()[2].first, "b");
  EXPECT_EQ(*object.find("b"), Value(Object{{"c", "d"}}));
  EXPECT_EQ(*object.find("a"), Value(Array{true, false, nullptr}));
  EXPECT_EQ(object.find("z"), nullptr);

  const Value map = sorted(*value);
  ASSERT_EQ(map.if_object()->size(), 2u);
  EXPECT_EQ(map.if_object()->members()[0].first, "a");
  EXPECT_EQ(*map.find("b"), Value(Object{{"c", "d"}}));
}

TEST(Parse, SkippingAValueChecksItIsWellFormed) {
  const Fault cases[] = {
      {R"([1, {"a": [2, 3e5, "x"]}, []])", ""},
      // Well-formed, whatever the values would stand for.
      {"1e400", ""},
      {"-1e99999999999999999999", ""},
      {R"({"note": 1e400})", ""},
      {R"(["\ud800", "\udc00x", "\uDBFF\u0041"])", ""},
      {R"({"\ud800": 1, "a": "\u00e9\/\b\f\n\r\t\"\\"})", ""},
      {R"({"a": [1,]})", "expected value at line 1 column 10"},
      {R"({"a": 1,})", "key must be a string at line 1 column 9"},
      {R"([1, [)", "EOF while parsing a list at line 1 column 5"},
      {R"({"a": {)", "EOF while parsing an object at line 1 column 7"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"([1 2])", "expected `,` or `]` at line 1 column 4"},
      {R"({"a": "\q"})", "invalid escape at line 1 column 9"},
      {R"({"a": "\uzzzz"})", "invalid escape at line 1 column 10"},
      {R"({"a": "\u12"})", "invalid escape at line 1 column 12"},
      {R"(["ok", "\u00")", "EOF while parsing a string at line 1 column 13"},
      {R"({"a": "abc)", "EOF while parsing a string at line 1 column 10"},
      {"{\"a\": \"x\ty\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"{\"a\x01\": 1}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {R"([tru])", "expected ident at line 1 column 5"},
      // Numbers by their syntax, with the reader's positions; one cut off
      // at the end is an invalid number.
      {"-", "invalid number at line 1 column 1"},
      {"[-", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 2"},
      {"1e", "invalid number at line 1 column 2"},
      {"1E-", "invalid number at line 1 column 3"},
      {"[-a]", "invalid number at line 1 column 3"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1.e5]", "invalid number at line 1 column 4"},
      {"[1ex]", "invalid number at line 1 column 4"},
  };
  for (const Fault& c : cases) {
    TextReader reader(c.text);
    auto skipped = reader.skip_value();
    if (c.error.empty()) {
      EXPECT_TRUE(skipped) << c.text << ": " << skipped.error().message;
      EXPECT_TRUE(reader.finish()) << c.text;
    } else {
      ASSERT_FALSE(skipped) << c.text;
      EXPECT_EQ(skipped.error().message, c.error) << c.text;
    }
  }
  // Skipping needs no stack per level.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  TextReader reader(deep);
  EXPECT_TRUE(reader.skip_value());
}

}  // namespace
}  // namespace kelvra::json
