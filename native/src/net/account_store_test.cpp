#include "net/account_store.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <regex>

#include "platform/platform.h"
#include "store/stored_file.h"
#include "testing/loopback.h"

namespace kelvra::net {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::write_file;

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

  TempFolder folder_;
  // The protection key goes to the test's folder, not the user's.
  testing::ScopedEnv data_home_{"XDG_DATA_HOME", platform::path_text(folder_.path() / "local")};
  AppHandle app_;
};

TEST_F(AccountStoreTest, SavedAccountComesBackWithTheTokenProtectedInTheFile) {
  const Account account{.token = "tok-ana", .email = "ana@studio.test"};
  ASSERT_TRUE(save_account(app_, account));
  const std::string text = read_file(account_path());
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
  EXPECT_EQ(read_file(account_path()), "{\n  \"token\": null,\n  \"email\": null\n}");
  EXPECT_EQ(load_account(app_), Account{});
}

#ifndef _WIN32
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 07777;
  return info.st_mode & 07777;
}

// The file holds the e-mail address in clear: no one but the user may read
// it, not even for a moment through the temporary file.
#endif
TEST_F(AccountStoreTest, AccountFileIsTheUsersAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no permission bits; the user's profile keeps them apart";
#else
  const mode_t saved_mask = ::umask(022);
  const auto temporary = folder_.path() / "data" / "account.tmp";
  std::filesystem::create_directories(account_path().parent_path());
  struct Case {
    const char* what;
    std::optional<mode_t> old_account;    // an account.json of this mode first
    std::optional<mode_t> old_temporary;  // an account.tmp of this mode first
    Account account;
  };
  const Case cases[] = {
      {"first save", std::nullopt, std::nullopt, {.token = "tok", .email = "ana@studio.test"}},
      {"over a file readable by all", 0644, std::nullopt, {.email = "ana@studio.test"}},
      {"through a temporary file left readable by all", std::nullopt, 0666, {.token = "t"}},
      {"cleared", 0600, 0644, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(account_path());
    std::filesystem::remove(temporary);
    if (c.old_account) {
      write_file(account_path(), "{}");
      ::chmod(account_path().c_str(), *c.old_account);
    }
    if (c.old_temporary) {
      write_file(temporary, "left over");
      ::chmod(temporary.c_str(), *c.old_temporary);
    }
    ASSERT_TRUE(save_account(app_, c.account));
    EXPECT_EQ(mode_of(account_path()), 0600u);
    EXPECT_EQ(load_account(app_), c.account);
  }
  ::umask(saved_mask);
  // The other stored files keep the usual mode.
  ASSERT_TRUE(store::write_stored_file(app_, "settings.json", "{}"));
  EXPECT_EQ(mode_of(folder_.path() / "data" / "settings.json"), 0644u);
#endif
}

TEST_F(AccountStoreTest, KeyFileIsMadeOnlyToStoreATokenAndNeverBlocksOne) {
#ifdef _WIN32
  GTEST_SKIP() << "the key file is the POSIX protection's own; Windows protects the token "
                  "with the user's data protection, which has no file";
#endif
  const auto key = folder_.path() / "local" / "com.kelvra.launcher" / "key";
  std::filesystem::create_directories(account_path().parent_path());

  // Reading an account, signed in or not, makes no key.
  write_file(account_path(),
             R"({"token": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "email": null})");
  EXPECT_EQ(load_account(app_), Account{.token = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"});
  ASSERT_TRUE(save_account(app_, Account{.email = "ana@studio.test"}));
  EXPECT_FALSE(std::filesystem::exists(key));

  // A key file that does not read: the stored text is the token, and the
  // next sign-in stores its token under a new key.
  ASSERT_TRUE(save_account(app_, Account{.token = "tok-old"}));
  const std::string sealed_old = read_file(account_path());
  write_file(key, "damaged");
  auto stored_text = json::from_text<Account>(sealed_old);
  ASSERT_TRUE(stored_text);
  EXPECT_EQ(load_account(app_).token, stored_text->token);

  ASSERT_TRUE(save_account(app_, Account{.token = "tok-new", .email = "ana@studio.test"}));
  EXPECT_EQ(read_file(key).size(), 32u);
  EXPECT_EQ(load_account(app_), (Account{.token = "tok-new", .email = "ana@studio.test"}));
}

}  // namespace
}  // namespace kelvra::net
