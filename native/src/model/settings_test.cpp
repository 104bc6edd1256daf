#include "model/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"

namespace kelvra::model {
namespace {

Result<Settings> parse_settings_args(std::string_view text) {
  return parse_settings(json::CallArgs(json::parse(text).value()));
}

TEST(Settings, WrittenFormLeavesOutOnlyAnUnsetAccountUrl) {
  EXPECT_EQ(json::to_compact(Settings{}), R"({"catalogUrl":null})");
  EXPECT_EQ(json::to_compact(Settings{std::nullopt, "https://a.test"}),
            R"({"catalogUrl":null,"accountUrl":"https://a.test"})");
  EXPECT_EQ(json::to_pretty(Settings{"  ", std::nullopt}), "{\n  \"catalogUrl\": \"  \"\n}");
}

TEST(Settings, ArgumentReading) {
  EXPECT_EQ(parse_settings_args(R"({"settings":{}})").value(), Settings{});
  EXPECT_EQ(
      parse_settings_args(R"({"settings":{"catalogUrl":" ","x":[1],"accountUrl":null}})").value(),
      (Settings{" ", std::nullopt}));
  struct Case {
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {"{}",
       "invalid args `settings` for command `save_settings`: command save_settings missing "
       "required key settings"},
      {R"({"settings":null})",
       "invalid args `settings` for command `save_settings`: invalid type: null, expected struct "
       "Settings"},
      {R"({"settings":"x"})",
       "invalid args `settings` for command `save_settings`: invalid type: string \"x\", expected "
       "struct Settings"},
      {R"({"settings":{"catalogUrl":3}})",
       "invalid args `settings` for command `save_settings`: invalid type: integer `3`, expected a "
       "string"},
  };
  for (const Case& c : cases) {
    auto settings = parse_settings_args(c.args);
    ASSERT_FALSE(settings) << c.args;
    EXPECT_EQ(error_to_string(settings.error()), c.error) << c.args;
  }
}

TEST(Settings, TextReading) {
  EXPECT_EQ(
      json::from_text<Settings>(R"({"accountUrl":"a","extra":{"k":1},"catalogUrl":"c"})").value(),
      (Settings{"c", "a"}));
  EXPECT_FALSE(json::from_text<Settings>(R"({"catalogUrl":"c","accountUrl":5})"));
  auto twice = json::from_text<Settings>(R"({"catalogUrl":"c","catalogUrl":"d"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `catalogUrl` at line 1 column 30");
}

}  // namespace
}  // namespace kelvra::model
