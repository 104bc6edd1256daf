#include "commands/catalog.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/command_test.h"

namespace kelvra::commands {
namespace {

using testing::CommandTest;

class LoadCatalogTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    testing::write_file(scenario() / "repos/Kelvra/kelvra/releases.json", "[]");
    testing::write_file(scenario() / "files/catalog.json", R"({
      "schema": 1,
      "suite": {"name": "Studio"},
      "stages": [{"id": "color", "label": "Color"}],
      "apps": [{"id": "grade-kit", "name": "Grade Kit", "stage": "color", "kind": "web",
                "url": "https://grade.example.test/", "extra": true}]
    })");
    start_server();
    write_data("settings.json",
               fmt::format(R"({{"catalogUrl": "{}", "accountUrl": "{}"}})",
                           server().url("/files/catalog.json"), server().base_url()));
  }
};

constexpr std::string_view k_catalog =
    R"({"schema":1,"suite":{"name":"Studio","publisher":null},)"
    R"("stages":[{"id":"color","label":"Color"}],"includes":[],)"
    R"("apps":[{"id":"grade-kit","name":"Grade Kit","author":"","stage":"color","status":null,)"
    R"("note":null,"tagline":"","accent":null,"platforms":[],"kind":"web",)"
    R"("url":"https://grade.example.test/","repo":null,"requires":[],"components":[],)"
    R"("tagPrefix":null,"order":null,"detect":null}]})";

TEST_F(LoadCatalogTest, TheAnswerIsTheCatalogItsSourceAndTheWarningInThatOrder) {
  EXPECT_EQ(call("load_catalog").value(),
            fmt::format(R"({{"catalog":{},"source":"remote","warning":null}})", k_catalog));

  // The address now fails: the saved copy is answered with the reason.
  ASSERT_TRUE(server().set_fault({.path = "/files/catalog.json", .status = 503}));
  EXPECT_EQ(call("load_catalog").value(),
            fmt::format(R"({{"catalog":{},"source":"cache","warning":"Couldn't refresh the app )"
                        R"(list (GitHub returned an error (503)). Showing the last saved list."}})",
                        k_catalog));
}

}  // namespace
}  // namespace kelvra::commands
