#include "json/args.h"

#include <gtest/gtest.h>

#include "json/reader.h"

namespace kelvra::json {
namespace {

struct Entry {
  std::string id;
  std::optional<std::string> note;
};

constexpr auto describe(Tag<Entry>) {
  return record<Entry>("Entry", required("id", &Entry::id), defaulted("note", &Entry::note));
}

CallArgs args_of(std::string_view text) { return CallArgs(*parse(text)); }

TEST(Args, RequiredArgumentFaults) {
  struct Case {
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {"{}",
       "invalid args `entry` for command `install_app`: command install_app missing required "
       "key entry"},
      {"[]",
       "invalid args `entry` for command `install_app`: command install_app missing required "
       "key entry"},
      {R"({"entry":null})",
       "invalid args `entry` for command `install_app`: invalid type: null, expected struct Entry"},
      {R"({"entry":{"note":1}})",
       "invalid args `entry` for command `install_app`: invalid type: integer `1`, expected a "
       "string"},
      {R"({"entry":{}})", "invalid args `entry` for command `install_app`: missing field `id`"},
  };
  for (const Case& c : cases) {
    auto entry = read_arg<Entry>("install_app", args_of(c.args), "entry");
    ASSERT_FALSE(entry) << c.args;
    EXPECT_EQ(error_to_string(entry.error()), c.error) << c.args;
  }
  auto bytes = read_arg<std::string>("open_url", CallArgs::bytes_payload(), "url");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(error_to_string(bytes.error()),
            "invalid args `url` for command `open_url`: command open_url expected a value for key "
            "url but the IPC call used a bytes payload");
}

TEST(Args, ValuesAndOptionalArguments) {
  auto entry = read_arg<Entry>("check_app", args_of(R"({"x":1,"entry":{"id":"a"}})"), "entry");
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->id, "a");

  EXPECT_EQ(read_optional_arg<std::string>("open_account_page", args_of("{}"), "page").value(),
            std::nullopt);
  EXPECT_EQ(read_optional_arg<std::string>("open_account_page", args_of(R"({"page":null})"), "page")
                .value(),
            std::nullopt);
  EXPECT_EQ(
      read_optional_arg<std::string>("open_account_page", args_of(R"({"page":"admin"})"), "page")
          .value(),
      "admin");
  auto number =
      read_optional_arg<std::string>("open_account_page", args_of(R"({"page":3})"), "page");
  ASSERT_FALSE(number);
  EXPECT_EQ(error_to_string(number.error()),
            "invalid args `page` for command `open_account_page`: invalid type: integer `3`, "
            "expected a string");
  auto bytes = read_optional_arg<std::string>("request_access", CallArgs::bytes_payload(), "note");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(error_to_string(bytes.error()),
            "invalid args `note` for command `request_access`: command request_access expected a "
            "value for key note but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace kelvra::json
