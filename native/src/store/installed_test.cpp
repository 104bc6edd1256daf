#include "store/installed.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/folder.h"

namespace kelvra::store {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::write_file;

TEST(InstalledFile, MissingOrInvalidReadsAsNoApps) {
  const std::string cases[] = {
      R"({"apps":{"a":{"components":{}}}})",  // no version
      R"({"apps":{"a":{"version":"1","installedAt":-5}}})",
      R"({"apps":{"a":{"version":"1","installedAt":2.5}}})",
      "\xEF\xBB\xBF{\"apps\":{}}",
      R"({"apps":{}}})",
  };
  for (const std::string& text : cases) {
    TempFolder folder;
    write_file(folder.path() / "installed.json", text);
    EXPECT_TRUE(load_installed(AppHandle{nullptr, folder.path()}).apps.empty()) << text;
  }
  TempFolder folder;
  EXPECT_TRUE(load_installed(AppHandle{nullptr, folder.path()}).apps.empty());
}

TEST(InstalledFile, SaveAndLoad) {
  TempFolder folder;
  const AppHandle app{nullptr, folder.path()};
  ASSERT_TRUE(save_installed(app, {}));
  EXPECT_EQ(read_file(folder.path() / "installed.json"), "{\n  \"apps\": {}\n}");

  write_file(folder.path() / "installed.json",
             R"({"apps":{"a":{"version":"1","components":{"c":{}}}}})");
  model::Installed installed = load_installed(app);
  ASSERT_EQ(installed.apps.count("a"), 1u);
  EXPECT_EQ(installed.apps.at("a").installed_at, std::nullopt);
  ASSERT_TRUE(save_installed(app, installed));
  EXPECT_EQ(read_file(folder.path() / "installed.json"),
            "{\n  \"apps\": {\n    \"a\": {\n      \"version\": \"1\",\n      \"components\": {\n"
            "        \"c\": {\n          \"files\": [],\n          \"appPath\": null\n        }\n"
            "      },\n      \"installedAt\": null\n    }\n  }\n}");
}

TEST(InstalledFile, ConcurrentUpdatesKeepEveryRecord) {
  TempFolder folder;
  const AppHandle app{nullptr, folder.path()};
  write_file(folder.path() / "installed.json", R"({"apps":{"kept":{"version":"0"}}})");
  constexpr int k_threads = 4;
  constexpr int k_apps = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < k_apps; ++i) {
        const std::string id = "app-" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(update_installed(app, [&](model::Installed& installed) {
          model::insert_installed_app(installed, id, model::InstalledApp{"1", {}, 7});
        }));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const model::Installed installed = load_installed(app);
  EXPECT_EQ(installed.apps.size(), 1u + k_threads * k_apps);
  EXPECT_EQ(installed.apps.count("kept"), 1u);
  EXPECT_EQ(installed.apps.count("app-3-9"), 1u);
}

TEST(InstalledFile, AFileThatDoesNotReadIsKeptBeforeTheNextRecordReplacesIt) {
  TempFolder folder;
  const AppHandle app{nullptr, folder.path()};
  const std::string broken = R"({"apps":{"grade":{"version":"1.0.0","installedAt":1700000000},)"
                             R"("edit":{"version":"2.0.0","installedAt":-5}}})";
  write_file(folder.path() / "installed.json", broken);
  EXPECT_TRUE(load_installed(app).apps.empty());
  ASSERT_TRUE(update_installed(app, [](model::Installed& installed) {
    EXPECT_TRUE(installed.apps.empty());
    model::insert_installed_app(installed, "fuse", model::InstalledApp{"3", {}, 9});
  }));
  EXPECT_EQ(read_file(folder.path() / "installed.json"),
            "{\n  \"apps\": {\n    \"fuse\": {\n      \"version\": \"3\",\n      "
            "\"components\": {},\n      \"installedAt\": 9\n    }\n  }\n}");
  EXPECT_EQ(read_file(folder.path() / "installed.json.unreadable"), broken);

  // The next unreadable file takes the copy's place; a whole save keeps one too.
  write_file(folder.path() / "installed.json", "{");
  ASSERT_TRUE(save_installed(app, {}));
  EXPECT_EQ(read_file(folder.path() / "installed.json.unreadable"), "{");
  ASSERT_TRUE(save_installed(app, {}));
  EXPECT_EQ(read_file(folder.path() / "installed.json.unreadable"), "{");
}

TEST(InstalledFile, SkippedKeysNeedOnlyBeWellFormed) {
  TempFolder folder;
  write_file(folder.path() / "installed.json",
             R"({"apps":{"a":{"version":"1","note":1e400,"by":"\ud800"}},"v":[1e999]})");
  const model::Installed installed = load_installed(AppHandle{nullptr, folder.path()});
  ASSERT_EQ(installed.apps.count("a"), 1u);
  EXPECT_EQ(installed.apps.at("a").version, "1");
}

}  // namespace
}  // namespace kelvra::store
