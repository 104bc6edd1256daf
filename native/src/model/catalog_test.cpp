#include "model/catalog.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvra::model {
namespace {

TEST(Catalog, OnlySchemaReadsWithDefaultsAndWritesAllFiveKeys) {
  auto catalog = parse_catalog(" \n{\"schema\": 1, \"publicPacks\": [{\"x\": 1}]}\r\n\t ");
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_EQ(*catalog, (Catalog{1, {}, {}, {}, {}}));
  EXPECT_EQ(
      catalog_to_compact(*catalog),
      R"({"schema":1,"suite":{"name":null,"publisher":null},"stages":[],"includes":[],"apps":[]})");
  EXPECT_EQ(catalog_to_pretty(*catalog),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"suite\": {\n"
            "    \"name\": null,\n"
            "    \"publisher\": null\n"
            "  },\n"
            "  \"stages\": [],\n"
            "  \"includes\": [],\n"
            "  \"apps\": []\n"
            "}");
}

TEST(Catalog, DocumentFaults) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `schema` at line 1 column 2"},
      {R"({"Schema":1})", "missing field `schema` at line 1 column 12"},
      {"null", "invalid type: null, expected struct Catalog at line 1 column 4"},
      {R"({"schema":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {R"({"schema":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {R"({"schema":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 13"},
      {R"({"schema":1e0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 13"},
      {R"({"schema":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 13"},
      {R"({"schema":1,"schema":1})", "duplicate field `schema` at line 1 column 20"},
      {R"({"schema":1,"suite":null})",
       "invalid type: null, expected struct SuiteInfo at line 1 column 24"},
      {R"({"schema":1,"suite":{"name":"a","name":"b"}})",
       "duplicate field `name` at line 1 column 38"},
      {R"({"schema":1,"stages":[{}]})", "missing field `id` at line 1 column 24"},
      {R"({"schema":1,"stages":[{"label":"L"}]})", "missing field `id` at line 1 column 35"},
      {R"({"schema":1,"stages":[{"id":"x"}]})", "missing field `label` at line 1 column 32"},
      {R"({"schema":1,"stages":["x"]})",
       "invalid type: string \"x\", expected struct Stage at line 1 column 25"},
      {R"({"schema":1,"stages":null})",
       "invalid type: null, expected a sequence at line 1 column 25"},
      {R"({"schema":1,"includes":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 25"},
      {R"({"schema":1,"apps":[{"name":"n","stage":"s","kind":"k"}]})",
       "missing field `id` at line 1 column 55"},
      {R"({"schema":1} {)", "trailing characters at line 1 column 14"},
      {"{\"schema\":1}\n\nx", "trailing characters at line 3 column 1"},
  };
  for (const Case& c : cases) {
    auto catalog = parse_catalog(c.text);
    ASSERT_FALSE(catalog) << c.text;
    EXPECT_EQ(error_to_string(catalog.error()), c.error) << c.text;
  }
}

TEST(Catalog, RecordsAreKeptAsTheyStand) {
  auto catalog = parse_catalog(R"({"schema":4294967295,"suite":{"name":null},"stages":[)"
                               R"({"id":"x","label":"X","more":1},{"id":"x","label":""}],)"
                               R"("includes":[],"apps":[{"id":"a","name":"A","stage":"nowhere",)"
                               R"("kind":"web"}]})");
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_EQ(catalog->schema, 4294967295u);
  EXPECT_EQ(catalog->suite, SuiteInfo{});
  EXPECT_EQ(catalog->stages, (std::vector<Stage>{{"x", "X"}, {"x", ""}}));
  ASSERT_EQ(catalog->apps.size(), 1u);
  EXPECT_EQ(catalog->apps[0].stage, "nowhere");
  auto again = parse_catalog(catalog_to_pretty(*catalog));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *catalog);
}

}  // namespace
}  // namespace kelvra::model
