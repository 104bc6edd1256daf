/*
 * Checks the two JSON writers against exact text, then reads their output back with the parser.
 * One sample value feeds the layout tests and the read-back test, so a change to it must be
 * matched in both expected strings. The last test covers the two text forms of floating point
 * numbers.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/float_text.h"
#include "json/reader.h"

namespace kelvra::json {
namespace {

// Covers empty and nested containers, characters that need escaping next to ones that do not, and
// both ends of the integer ranges: UINT64_MAX is held as unsigned, INT64_MIN as signed.
Value sample() {
  return Object{
      {"name", "K\xc3\xa9lvra \"q\" \\ /"},
      {"empty_list", Array{}},
      {"empty_map", Object{}},
      {"list", Array{1, -2, 2.5, true, nullptr, Array{Object{{"x", "y"}}}}},
      {"nested", Object{{"a", Object{{"b", Array{"c"}}}}}},
      {"big", UINT64_MAX},
      {"low", INT64_MIN},
  };
}

TEST(Write, PrettyUsesTwoSpacesAndNoFinalLineBreak) {
  const std::string expected =
      "{\n"
      "  \"name\": \"K\xc3\xa9lvra \\\"q\\\" \\\\ /\",\n"
      "  \"empty_list\": [],\n"
      "  \"empty_map\": {},\n"
      "  \"list\": [\n"
      "    1,\n"
      "    -2,\n"
      "    2.5,\n"
      "    true,\n"
      "    null,\n"
      "    [\n"
      "      {\n"
      "        \"x\": \"y\"\n"
      "      }\n"
      "    ]\n"
      "  ],\n"
      "  \"nested\": {\n"
      "    \"a\": {\n"
      "      \"b\": [\n"
      "        \"c\"\n"
      "      ]\n"
      "    }\n"
      "  },\n"
      "  \"big\": 18446744073709551615,\n"
      "  \"low\": -9223372036854775808\n"
      "}";
  EXPECT_EQ(write_pretty(sample()), expected);
}

TEST(Write, CompactHasNoWhiteSpace) {
  EXPECT_EQ(write_compact(sample()),
            "{\"name\":\"K\xc3\xa9lvra \\\"q\\\" \\\\ /\",\"empty_list\":[],\"empty_map\":{},"
            "\"list\":[1,-2,2.5,true,null,[{\"x\":\"y\"}]],\"nested\":{\"a\":{\"b\":[\"c\"]}},"
            "\"big\":18446744073709551615,\"low\":-9223372036854775808}");
  EXPECT_EQ(write_compact(Value()), "null");
  EXPECT_EQ(write_pretty(Value("x")), "\"x\"");
}

TEST(Write, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  // The explicit length of 16 keeps the final NUL byte, where a plain C string would end. The
  // bytes e2 80 a8 are U+2028, which must pass through unescaped, as must 0x7f.
  const std::string text("\"\\/\b\f\n\r\t\x01\x1f\x7f \xe2\x80\xa8\0", 16);
  EXPECT_EQ(write_compact(Value(text)),
            "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xe2\x80\xa8\\u0000\"");
}

TEST(Write, BothFormsReadBackToTheSameValue) {
  for (const std::string& text : {write_pretty(sample()), write_compact(sample())}) {
    auto value = parse(text);
    // Stops before the dereference below when parsing failed.
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(*value, sample());
  }
}

struct FloatCase {
  double value;
  std::string json;
  std::string display;
};

TEST(Write, FloatingPointForms) {
  // The forms part at the extremes: 1e15 is plain in both, but 1e16 takes an exponent in JSON and
  // is spelled out for display. At the small end 0.00001 is still plain in JSON, while 1e-6 is
  // not.
  const FloatCase cases[] = {
      {1.0, "1.0", "1.0"},
      {-0.0, "-0.0", "-0.0"},
      {0.0, "0.0", "0.0"},
      {20.0, "20.0", "20.0"},
      {0.1, "0.1", "0.1"},
      {2.5, "2.5", "2.5"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e16", "10000000000000000.0"},
      {1.8446744073709552e19, "1.8446744073709552e19", "18446744073709552000.0"},
      {0.00001, "0.00001", "0.00001"},
      {1e-6, "1e-6", "0.000001"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {123.456, "123.456", "123.456"},
  };
  for (const FloatCase& c : cases) {
    EXPECT_EQ(float_json_text(c.value), c.json) << c.json;
    EXPECT_EQ(float_display_text(c.value), c.display) << c.json;
  }
  EXPECT_EQ(float_display_text(1e300), "1" + std::string(300, '0') + ".0");
  // JSON has no infinity, so the writer puts null and the number does not survive a round trip.
  EXPECT_EQ(write_compact(Value(std::numeric_limits<double>::infinity())), "null");
}

}  // namespace
}  // namespace kelvra::json
