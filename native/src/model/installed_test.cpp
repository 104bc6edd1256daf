#include "model/installed.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvra::model {
namespace {

TEST(Installed, ReadsDefaultsAndLaterRepeatedIdsWin) {
  auto installed = json::from_text<Installed>(
      R"({"apps":{"a":{"version":"1"},"b":{"version":"2","components":{"c":{}},"installedAt":null},)"
      R"("a":{"version":"3","installedAt":18446744073709551615,"components":{"x":{"files":["/f"],"appPath":"/p"}}}}})");
  ASSERT_TRUE(installed) << installed.error().message;
  ASSERT_EQ(installed->apps.size(), 2u);
  const InstalledApp& a = installed->apps.at("a");
  EXPECT_EQ(a.version, "3");
  EXPECT_EQ(a.installed_at, UINT64_MAX);
  EXPECT_EQ(a.components.at("x"), (InstalledComponent{{"/f"}, "/p"}));
  const InstalledApp& b = installed->apps.at("b");
  EXPECT_EQ(b.installed_at, std::nullopt);
  EXPECT_EQ(b.components.at("c"), InstalledComponent{});
  auto again = json::from_text<Installed>(json::to_pretty(*installed));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *installed);
}

TEST(Installed, WrittenForm) {
  EXPECT_EQ(json::to_pretty(Installed{}), "{\n  \"apps\": {}\n}");
  Installed installed;
  InstalledApp app{"1.2.0", {}, 1700000000};
  insert_installed_component(app, "plugin", InstalledComponent{{"/a", "/b"}, std::nullopt});
  insert_installed_app(installed, "grade", app);
  EXPECT_EQ(json::to_pretty(installed),
            "{\n"
            "  \"apps\": {\n"
            "    \"grade\": {\n"
            "      \"version\": \"1.2.0\",\n"
            "      \"components\": {\n"
            "        \"plugin\": {\n"
            "          \"files\": [\n"
            "            \"/a\",\n"
            "            \"/b\"\n"
            "          ],\n"
            "          \"appPath\": null\n"
            "        }\n"
            "      },\n"
            "      \"installedAt\": 1700000000\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(Installed, FaultsFailTheWholeRecord) {
  const std::string cases[] = {
      R"({"apps":{"a":{}}})",
      R"({"apps":{"a":{"version":"1","installedAt":-1}}})",
      R"({"apps":{"a":{"version":"1","installedAt":1.0}}})",
      R"({"apps":{"a":{"version":"1","installedAt":1e3}}})",
      R"({"apps":{"a":{"version":"1","version":"1"}}})",
      R"({"apps":{"a":{"version":"1","components":{"c":{"files":"/f"}}}}})",
      R"({"apps":null})",
  };
  for (const std::string& text : cases) EXPECT_FALSE(json::from_text<Installed>(text)) << text;
}

TEST(Installed, InsertReturnsTheReplacedRecord) {
  Installed installed;
  EXPECT_EQ(insert_installed_app(installed, "a", InstalledApp{"1", {}, 1}), std::nullopt);
  auto previous = insert_installed_app(installed, "a", InstalledApp{"2", {}, 2});
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->version, "1");
  ASSERT_EQ(installed.apps.size(), 1u);
  EXPECT_EQ(installed.apps.at("a").version, "2");

  InstalledApp app;
  EXPECT_EQ(insert_installed_component(app, "c", InstalledComponent{{"/x"}, std::nullopt}),
            std::nullopt);
  EXPECT_EQ(insert_installed_component(app, "c", InstalledComponent{}),
            (InstalledComponent{{"/x"}, std::nullopt}));
  EXPECT_EQ(app.components.size(), 1u);
}

}  // namespace
}  // namespace kelvra::model
