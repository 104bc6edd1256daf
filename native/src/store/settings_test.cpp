#include "store/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "testing/folder.h"

namespace kelvra::store {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::write_file;
namespace fs = std::filesystem;

TEST(Settings, StoredFilesThatDoNotReadGiveEmptySettings) {
  const std::string cases[] = {
      "\xEF\xBB\xBF{\"catalogUrl\":\"c\"}",       // byte-order mark
      "{\"catalogUrl\":\"\xff\"}",                // not UTF-8
      "{\"catalogUrl\":\"c\"} x",                 // trailing text
      "{\"catalogUrl\":\"c\",\"accountUrl\":5}",  // a bad value loses the good one
      "{\"catalogUrl\":\"c\",\"catalogUrl\":\"d\"}",
      "",
      "[]",
  };
  for (const std::string& text : cases) {
    TempFolder folder;
    write_file(folder.path() / "settings.json", text);
    EXPECT_EQ(load_settings(AppHandle{nullptr, folder.path()}), model::Settings{}) << text;
    EXPECT_EQ(read_file(folder.path() / "settings.json"), text);
  }
  TempFolder folder;
  fs::create_directory(folder.path() / "settings.json");
  EXPECT_EQ(load_settings(AppHandle{nullptr, folder.path()}), model::Settings{});
}

TEST(Settings, RemovedFolderIsCreatedAgain) {
  TempFolder folder;
  const AppHandle app{nullptr, folder.path() / "data"};
  ASSERT_TRUE(save_settings_file(app, {"c", "a"}));
  fs::remove_all(folder.path() / "data");
  EXPECT_EQ(load_settings(app), model::Settings{});
  EXPECT_TRUE(fs::is_directory(folder.path() / "data"));
}

TEST(Settings, SaveWritesExactlyTheGivenSettings) {
  TempFolder folder;
  const AppHandle app{nullptr, folder.path()};
  write_file(folder.path() / "settings.json",
             "\r\n {\"accountUrl\": \"https://acct.test\", \"other\": [1, {}]}\t");
  EXPECT_EQ(load_settings(app), (model::Settings{std::nullopt, "https://acct.test"}));

  ASSERT_TRUE(save_settings_file(app, {"   ", std::nullopt}));
  EXPECT_EQ(read_file(folder.path() / "settings.json"), "{\n  \"catalogUrl\": \"   \"\n}");
  EXPECT_EQ(load_settings(app), (model::Settings{"   ", std::nullopt}));

  ASSERT_TRUE(save_settings_file(app, {}));
  EXPECT_EQ(read_file(folder.path() / "settings.json"), "{\n  \"catalogUrl\": null\n}");

  ASSERT_TRUE(save_settings_file(app, {"https://c.test/catalog.json", "https://a.test"}));
  EXPECT_EQ(read_file(folder.path() / "settings.json"),
            "{\n  \"catalogUrl\": \"https://c.test/catalog.json\",\n  \"accountUrl\": "
            "\"https://a.test\"\n}");
  EXPECT_FALSE(fs::exists(folder.path() / "settings.tmp"));
}

TEST(Settings, SkippedKeysNeedOnlyBeWellFormed) {
  const std::string cases[] = {
      R"({"accountUrl":"http://acct.test","note":1e400})",
      R"({"note":"\ud800","accountUrl":"http://acct.test"})",
      R"({"accountUrl":"http://acct.test","note":{"\udfff":[-1e99999999999,"\u0000"]}})",
  };
  for (const std::string& text : cases) {
    TempFolder folder;
    write_file(folder.path() / "settings.json", text);
    EXPECT_EQ(load_settings(AppHandle{nullptr, folder.path()}),
              (model::Settings{std::nullopt, "http://acct.test"}))
        << text;
  }
}

TEST(Settings, AFileThatDoesNotReadIsKeptBeforeASave) {
  TempFolder folder;
  const AppHandle app{nullptr, folder.path()};
  const std::string typed = "{\"catalogUrl\": \"https://c.test\", \"accountUrl\": 5}";
  write_file(folder.path() / "settings.json", typed);
  ASSERT_TRUE(save_settings_file(app, {"https://new.test", std::nullopt}));
  EXPECT_EQ(read_file(folder.path() / "settings.json"),
            "{\n  \"catalogUrl\": \"https://new.test\"\n}");
  EXPECT_EQ(read_file(folder.path() / "settings.json.unreadable"), typed);
  // A save over settings that read keeps nothing more.
  ASSERT_TRUE(save_settings_file(app, {}));
  EXPECT_EQ(read_file(folder.path() / "settings.json.unreadable"), typed);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    names.push_back(platform::path_text(entry.path().filename()));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"settings.json", "settings.json.unreadable"}));
}

}  // namespace
}  // namespace kelvra::store
