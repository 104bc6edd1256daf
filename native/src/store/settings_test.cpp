#include "store/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "testing/folder.h"

namespace kelvra::store {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::write_file;
namespace fs = std::filesystem;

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

}  // namespace
}  // namespace kelvra::store
