#include "net/account_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "net/test_support.h"
#include "store/test_folder.h"

namespace kelvra::net {
namespace {

using store::testing::file_text;
using store::testing::TestFolder;
using store::testing::write_file;

TEST(AccountBase, SettingTrimmedElseBuiltInWithoutTrailingSlashes) {
  struct Case {
    std::optional<std::string> setting;
    std::string base;
  };
  const std::string builtin(k_builtin_account_server);
  const Case cases[] = {
      {"  https://accounts.studio.test//  ", "https://accounts.studio.test"},
      {"\xC2\xA0https://accounts.studio.test\xE3\x80\x80", "https://accounts.studio.test"},
      {"https://studio.test/kelvra/", "https://studio.test/kelvra"},
      {"", builtin},
      {" \t\n ", builtin},
      {std::nullopt, builtin},
      {"///", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(account_base(model::Settings{.catalog_url = std::nullopt, .account_url = c.setting}),
              c.base)
        << c.setting.value_or("<none>");
  }
  EXPECT_FALSE(builtin.ends_with('/'));
  EXPECT_TRUE(builtin.starts_with("https://"));
}

class AccountStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { app_.data_dir_override = folder_.path() / "data"; }
  std::filesystem::path account_path() const { return folder_.path() / "data" / "account.json"; }

  TestFolder folder_;
  // The protection key goes to the test's folder, not the user's.
  testing_support::ScopedEnv data_home_{"XDG_DATA_HOME", (folder_.path() / "local").string()};
  AppHandle app_;
};

TEST_F(AccountStoreTest, FilesThatAreNotAnAccountReadAsNobodySignedIn) {
  struct Case {
    std::optional<std::string> file;  // none: no file at all
    Account account;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"null", {}},
      {"{}", {}},
      {R"({"token": 5, "email": "ana@studio.test"})", {}},
      {R"({"token": "a", "token": "b"})", {}},
      {R"({"token": "a"} x)", {}},
      {"[]", {}},
      {"{\n  \"token\": null,\n  \"email\": null\n}", {}},
      {R"({"email": "ana@studio.test", "theme": [1, {}]})", {.email = "ana@studio.test"}},
      {" {\"token\": \"gho_typed_by_hand\"}\n", {.token = "gho_typed_by_hand"}},
      {R"({"token": "", "email": null})", {.token = ""}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(account_path());
    std::filesystem::create_directories(account_path().parent_path());
    if (c.file) write_file(account_path(), *c.file);
    EXPECT_EQ(load_account(app_), c.account) << c.file.value_or("<no file>");
  }
}

TEST_F(AccountStoreTest, SavedAccountComesBackWithTheTokenProtectedInTheFile) {
  const Account account{.token = "tok-ana", .email = "ana@studio.test"};
  ASSERT_TRUE(save_account(app_, account));
  const std::string text = file_text(account_path());
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      text, match,
      std::regex(
          "\\{\n  \"token\": \"([A-Za-z0-9+/=]+)\",\n  \"email\": \"ana@studio.test\"\n\\}")))
      << text;
  EXPECT_EQ(text.find("tok-ana"), std::string::npos);
  EXPECT_EQ(load_account(app_), account);

  const Account no_email{.token = "tok-2"};
  ASSERT_TRUE(save_account(app_, no_email));
  EXPECT_EQ(load_account(app_), no_email);
}

TEST_F(AccountStoreTest, ClearingWritesTheFourLineFileAndKeepsIt) {
  ASSERT_TRUE(save_account(app_, Account{.token = "tok", .email = "a@b.test"}));
  ASSERT_TRUE(save_account(app_, Account{}));
  EXPECT_EQ(file_text(account_path()), "{\n  \"token\": null,\n  \"email\": null\n}");
  EXPECT_EQ(load_account(app_), Account{});
}

TEST_F(AccountStoreTest, FailedSaveLeavesThePreviousFile) {
  ASSERT_TRUE(save_account(app_, Account{.token = "tok", .email = "a@b.test"}));
  const std::string before = file_text(account_path());

  // The protection key is damaged: nothing is written.
  const auto key = folder_.path() / "local" / "com.kelvra.launcher" / "key";
  write_file(key, "damaged");
  auto saved = save_account(app_, Account{.token = "other"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(error_to_string(saved.error()), "The protection key " + key.string() + " is damaged");
  EXPECT_EQ(file_text(account_path()), before);

  // The data folder cannot be made: the folder's error.
  write_file(folder_.path() / "plain-file", "x");
  AppHandle blocked;
  blocked.data_dir_override = folder_.path() / "plain-file" / "data";
  EXPECT_FALSE(save_account(blocked, Account{}));
  EXPECT_EQ(load_account(blocked), Account{});
}

}  // namespace
}  // namespace kelvra::net
