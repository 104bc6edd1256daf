/*
 * Pins down how described records are read from text, read from parsed values and written back,
 * including the exact fault texts and columns. The local record types cover required, defaulted,
 * left-out and tolerant fields, and their descriptions select the generic record codec. Fault
 * tables pair an input with the full expected message, so a change in wording, in the order of
 * checks or in where the reader stops shows up here. The write tests then feed the written text
 * through both readers and expect the same record back.
 */
#include "json/record.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvra::json {
namespace {

struct Part {
  std::string id;
  std::optional<std::string> label;
  friend bool operator==(const Part&, const Part&) = default;
};

// Argument-dependent lookup finds this through Tag<Part>, so it has to sit in Part's namespace and
// be declared before the first use of Codec<Part>. Without it Part would not satisfy Described and
// would have no codec.
constexpr auto describe(Tag<Part>) {
  return record<Part>("Part", required("id", &Part::id), defaulted("label", &Part::label));
}

struct Sample {
  std::string id;
  std::string author;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::optional<std::int32_t> order;
  std::uint64_t size = 0;
  std::optional<Part> part;
  Map<Part> parts;
  std::optional<std::string> extra;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// The order of the fields fixes both the order of the written keys and which missing key is named
// first: for {} both id and size are missing, and id is reported. The tags and parts members may
// be missing but are not optional, so an explicit null for them is a type fault.
constexpr auto describe(Tag<Sample>) {
  return record<Sample>("Sample", required("id", &Sample::id), defaulted("author", &Sample::author),
                        defaulted("note", &Sample::note), defaulted("tags", &Sample::tags),
                        defaulted("order", &Sample::order), required("size", &Sample::size),
                        defaulted("part", &Sample::part), defaulted("parts", &Sample::parts),
                        left_out_when_absent("extra", &Sample::extra));
}

struct RecordFault {
  std::string text;
  std::string error;
};

// The column tells how much was consumed. In {"id":5,"size":1} the 5 is read before it is refused,
// giving its own column 7, whereas in {"id":{"x":1}} the inner brace at column 7 is only peeked
// at, giving column 6. A duplicate is raised right after the second key, at its closing quote,
// before its value is read. Missing fields are looked for only once the object's members are done,
// so {"size":-1} reports the range fault and not the missing id.
TEST(RecordFromText, FaultsAreReportedWhereTheReaderStopped) {
  const RecordFault cases[] = {
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"size":1})", "missing field `id` at line 1 column 10"},
      {R"({"id":"a"  }  )", "missing field `size` at line 1 column 12"},
      {R"({"id":"a","id":"b","size":1})", "duplicate field `id` at line 1 column 14"},
      {R"({"note":null,"note":"x","id":"a","size":1})",
       "duplicate field `note` at line 1 column 19"},
      {R"({"id":null,"size":1})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":5,"size":1})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":true})", "invalid type: boolean `true`, expected a string at line 1 column 10"},
      {R"({"id":{"x":1}})", "invalid type: map, expected a string at line 1 column 6"},
      {R"({"id":"a","size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
      {R"({"id":"a","size":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 20"},
      {R"({"id":"a","size":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 20"},
      {R"({"id":"a","size":1,"order":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 37"},
      {R"({"id":"a","size":1,"order":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 38"},
      {R"({"id":"a","size":1,"order":-0})",
       "invalid type: floating point `-0.0`, expected i32 at line 1 column 29"},
      {R"({"id":"a","size":1,"order":2e1})",
       "invalid type: floating point `20.0`, expected i32 at line 1 column 30"},
      {R"({"id":"a","size":1,"order":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected i32 at line 1 column 47"},
      {R"({"id":"a","size":1,"tags":"x"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 29"},
      {R"({"id":"a","size":1,"tags":null})",
       "invalid type: null, expected a sequence at line 1 column 30"},
      {R"({"id":"a","size":1,"tags":["x",1]})",
       "invalid type: integer `1`, expected a string at line 1 column 32"},
      {R"({"id":"a","size":1,"part":"x"})",
       "invalid type: string \"x\", expected struct Part at line 1 column 29"},
      {R"({"id":"a","size":1,"part":{}})", "missing field `id` at line 1 column 28"},
      {R"({"id":"a","size":1,"parts":[]})",
       "invalid type: sequence, expected a map at line 1 column 27"},
      {R"({"id":"a","size":1} x)", "trailing characters at line 1 column 21"},
      {R"({"id":"a","size":1,"zzz":[})", "expected value at line 1 column 27"},
      {R"({"id":5,"zzz":[})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {"[]", "invalid type: sequence, expected struct Sample at line 1 column 0"},
      {" \"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 4"},
      // A found string is quoted with what does not print escaped.
      {R"({"id":"a","size":"\u00a0\u0301\ufeff\t"})",
       "invalid type: string \"\\u{a0}\\u{301}\\u{feff}\\t\", expected u64 at line 1 column 39"},
      // A skipped value is checked by the grammar, at the reader's positions.
      {R"({"id":"a","size":1,"zzz":"\uzzzz"})", "invalid escape at line 1 column 29"},
      {R"({"id":"a","size":1,"zzz":1.})", "invalid number at line 1 column 28"},
      {R"({"id":"a","size":1,"zzz":-)", "invalid number at line 1 column 26"},
      {"{\"id\":\"a\",\"zzz\":\"\x1f\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
      {"{\n  \"id\": \"a\",\n  \"size\": 1,\n  \"order\": 1.5\n}",
       "invalid type: floating point `1.5`, expected i32 at line 4 column 14"},
  };
  // The assertion comes first because error() is read next and needs a failed result. The input is
  // printed with each check, since the rows share one loop.
  for (const RecordFault& c : cases) {
    auto value = from_text<Sample>(c.text);
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(error_to_string(value.error()), c.error) << c.text;
  }
}

// Repeats are treated by kind: zzz matches no field, so its second appearance is simply skipped,
// while a repeated map key replaces the earlier element. A repeated known key would be a fault
// instead.
TEST(RecordFromText, DefaultsUnknownKeysAndNull) {
  auto value = from_text<Sample>(
      R"({"zzz":{"deep":[1,2,{"x":null}]},"zzz":3,"size":18446744073709551615,"id":"",)"
      R"("note":null,"order":-2147483648,"part":null,"extra":null,)"
      R"("parts":{"p":{"id":"x"},"q":{"id":"z","label":"L"},"p":{"id":"y"}}})");
  ASSERT_TRUE(value) << value.error().message;
  // Members not set below must keep their defaults: author and tags have no key in the text, and
  // note, part and extra are given as null.
  Sample expected;
  // Both numbers sit on the edge of their type, 18446744073709551615 for u64 and -2147483648 for
  // i32, so a range check that is off by one would refuse them.
  expected.size = UINT64_MAX;
  expected.order = INT32_MIN;
  // The key p occurs twice in the text, first with id x and then with id y; insert_or_assign
  // leaves y.
  expected.parts = {{"p", Part{"y", std::nullopt}}, {"q", Part{"z", "L"}}};
  EXPECT_EQ(*value, expected);
}

// Skipping checks the grammar but does not convert, so a number too large for a double or half of
// a surrogate pair passes under an unknown key and fails under a known one.
TEST(RecordFromText, SkippedValuesNeedOnlyBeWellFormed) {
  // Numbers beyond a double and lone surrogates are well-formed JSON.
  for (const std::string skipped :
       {R"(1e400)", R"(-1e99999999999)", R"("\ud800")", R"(["\udfff", {"\ud800": 1e400}])"}) {
    // The size key follows the skipped value on purpose: it reads as 2 only if the skip ended
    // exactly at the value's last character.
    auto value = from_text<Sample>(R"({"id":"a","zzz":)" + skipped + R"(,"size":2})");
    ASSERT_TRUE(value) << skipped << ": " << value.error().message;
    EXPECT_EQ(value->id, "a");
    EXPECT_EQ(value->size, 2u);
  }
  // A member's own value is read in full.
  auto read = from_text<Sample>(R"({"id":"\ud800","size":1})");
  ASSERT_FALSE(read);
  // Column 14 is the closing quote, which stands where the second half of the surrogate pair would
  // have to begin.
  EXPECT_EQ(read.error().message, "unexpected end of hex escape at line 1 column 14");
}

struct Tolerant {
  std::optional<std::string> text;
  std::uint32_t count = 0;
  friend bool operator==(const Tolerant&, const Tolerant&) = default;
};

// Only text is tolerant. The count field keeps the ordinary rules, so the tests can show that
// tolerance for one key does not spread to its neighbours.
constexpr auto describe(Tag<Tolerant>) {
  return record<Tolerant>("Tolerant", text_when_given("text", &Tolerant::text),
                          defaulted("count", &Tolerant::count));
}

// The text reader tries the string on a copy of itself and adopts the copy only if decoding
// succeeds; otherwise the member is reset and the original reader skips the value from its start.
// In the last row "a" is taken first, then the repeated key with null resets it, and "c" is also
// refused because the key has been seen, so the result is absent.
TEST(RecordFromText, ATextTakenWhenGivenReadsAsAbsentOtherwise) {
  struct Case {
    std::string text;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {R"({"text":"sha256:ab","count":1})", "sha256:ab"},
      {R"({"text":null,"count":1})", std::nullopt},
      {R"({"text":5,"count":1})", std::nullopt},
      {R"({"text":1e400,"count":1})", std::nullopt},
      {R"({"text":[1,{"a":"b"}],"count":1})", std::nullopt},
      {R"({"text":{"sha256":"ab"},"count":1})", std::nullopt},
      {R"({"text":true,"count":1})", std::nullopt},
      {R"({"text":"\ud800","count":1})", std::nullopt},
      {R"({"text":"a","text":"b","count":1})", std::nullopt},
      {R"({"text":"a","count":1,"text":null,"text":"c"})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto value = from_text<Tolerant>(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error().message;
    // Comparing the whole record also checks that count is still read as 1 after, or in between,
    // the values stepped over.
    EXPECT_EQ(*value, (Tolerant{c.value, 1})) << c.text;
    // An argument object (already parsed) follows the same rule.
    auto parsed = parse(c.text);
    if (!parsed) continue;  // 1e400 and "\ud800" do not parse as values
    // Sorting the members folds a repeated key into its later value, so the value reader counts
    // the key in the original object. Without that count, the row with "a" and then "b" would
    // yield "b" here and absent from text.
    auto from_parsed = from_value<Tolerant>(*parsed);
    ASSERT_TRUE(from_parsed) << c.text;
    EXPECT_EQ(*from_parsed, (Tolerant{c.value, 1})) << c.text;
  }
  // Still well-formed JSON, and the other keys keep their rules.
  const RecordFault faults[] = {
      {R"({"text":[1,]})", "expected value at line 1 column 12"},
      {R"({"text":"\q"})", "invalid escape at line 1 column 11"},
      {R"({"text":"a","count":1,"count":2})", "duplicate field `count` at line 1 column 29"},
  };
  // For "\q" the attempt on the copy fails and the original reader then skips the same string,
  // which is where the reported fault at column 11 comes from.
  for (const RecordFault& c : faults) {
    auto value = from_text<Tolerant>(c.text);
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(error_to_string(value.error()), c.error) << c.text;
  }
}

// Members are visited by key, and missing fields are checked after them, at each level. For
// {"label":3} inside part, the wrong type of label is therefore reported before the missing id.
// The value 4294967296 is a whole number that fits 64 bits but exceeds the i32 maximum of
// 2147483647, so it is an invalid value and not an invalid type.
TEST(RecordFromValue, KeysAreTakenInAscendingOrderWithoutPosition) {
  const RecordFault cases[] = {
      // In text "size" comes first; the value reader meets "id" first.
      {R"({"size":-1,"id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"size":1})", "missing field `id`"},
      {R"({"id":"a","size":1,"part":{"label":3}})", "invalid type: integer `3`, expected a string"},
      {R"({"id":"a","size":1,"part":{}})", "missing field `id`"},
      {R"({"id":"a","size":1,"order":-0})", "invalid type: floating point `-0.0`, expected i32"},
      {R"({"id":"a","size":1,"order":4294967296})",
       "invalid value: integer `4294967296`, expected i32"},
      {"null", "invalid type: null, expected struct Sample"},
      {"[1]", "invalid type: sequence, expected struct Sample"},
  };
  for (const RecordFault& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    auto value = from_value<Sample>(*parsed);
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(error_to_string(value.error()), c.error) << c.text;
  }
  // The argument object holds a key once: the later of two wins, no fault.
  auto twice = from_value<Sample>(*parse(R"({"id":"a","id":"b","size":1})"));
  ASSERT_TRUE(twice) << twice.error().message;
  EXPECT_EQ(twice->id, "b");
}

// Gives each member a value other than its default, so that one lost on the way out or back breaks
// the comparison. The quotes in id need escaping, author holds the two UTF-8 bytes of é, and the
// part in parts has no label, so a nested null is written too.
Sample full_sample() {
  Sample s;
  s.id = "id \"1\"";
  s.author = "\xc3\xa9";
  s.note = "n";
  s.tags = {"a", "b"};
  s.order = -7;
  // The shift needs the 64-bit literal; the result, 1099511627776, does not fit 32 bits.
  s.size = 1ull << 40;
  s.part = Part{"p", "label"};
  s.parts = {{"x", Part{"y", std::nullopt}}};
  s.extra = "e";
  return s;
}

// The extra key is the exception: an absent extra leaves no trace in the first text, while note,
// order and part appear as null. Required keys are written even when they hold only default
// values, which is why Sample{} can be read back.
TEST(RecordWrite, EveryKeyInKeyOrderWithNullForAbsent) {
  EXPECT_EQ(to_compact(Sample{}),
            R"({"id":"","author":"","note":null,"tags":[],"order":null,"size":0,)"
            R"("part":null,"parts":{}})");
  EXPECT_EQ(to_compact(full_sample()),
            R"({"id":"id \"1\"","author":"é","note":"n","tags":["a","b"],"order":-7,)"
            R"("size":1099511627776,"part":{"id":"p","label":"label"},)"
            R"("parts":{"x":{"id":"y","label":null}},"extra":"e"})");
}

// An absent optional comes back as none whether it was written as null or left out, so plain
// equality holds for the empty sample as well as the full one.
TEST(RecordWrite, BothFormsReadBackWithBothReaders) {
  for (const Sample& sample : {Sample{}, full_sample()}) {
    for (const std::string& text : {to_compact(sample), to_pretty(sample)}) {
      auto from_text_result = from_text<Sample>(text);
      ASSERT_TRUE(from_text_result) << from_text_result.error().message;
      EXPECT_EQ(*from_text_result, sample);
      auto from_value_result = from_value<Sample>(*parse(text));
      ASSERT_TRUE(from_value_result) << from_value_result.error().message;
      EXPECT_EQ(*from_value_result, sample);
    }
  }
}

// A fault inside an element carries its position in the whole text: column 25 is the closing brace
// of the second record, where the missing id is noticed. The last input stops at column 0 because
// its opening brace is only peeked at.
TEST(RecordFromText, ListsOfRecords) {
  auto list = from_text<std::vector<Part>>(R"([{"id":"a"},{"id":"b","label":"c"}])");
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(*list, (std::vector<Part>{{"a", std::nullopt}, {"b", "c"}}));
  auto bad = from_text<std::vector<Part>>(R"([{"id":"a"},{"label":"c"}])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "missing field `id` at line 1 column 25");
  auto not_list = from_text<std::vector<Part>>(R"({"id":"a"})");
  ASSERT_FALSE(not_list);
  EXPECT_EQ(not_list.error().message, "invalid type: map, expected a sequence at line 1 column 0");
}

}  // namespace
}  // namespace kelvra::json
