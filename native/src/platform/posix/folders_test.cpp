// The POSIX known folders: the XDG base folders and Downloads under $HOME;
// the environment's contract is in ../folders_test.cpp.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "testing/folder.h"

namespace kelvra::platform {
namespace {

using testing::ScopedEnv;

class FoldersTest : public ::testing::Test {
 protected:
  testing::TempFolder folder_;
  fs::path home_ = folder_.path();
};

TEST_F(FoldersTest, XdgFoldersFallBackUnderHomeUnlessAbsolute) {
  ScopedEnv home("HOME", platform::path_text(home_));
  struct Case {
    std::optional<std::string> value;
    fs::path config;
    fs::path data;
  };
  const Case cases[] = {
      {std::nullopt, home_ / ".config", home_ / ".local/share"},
      {"", home_ / ".config", home_ / ".local/share"},
      {"relative/dir", home_ / ".config", home_ / ".local/share"},
      {"/srv/xdg", "/srv/xdg", "/srv/xdg"},
  };
  for (const Case& c : cases) {
    ScopedEnv config("XDG_CONFIG_HOME", c.value);
    ScopedEnv data("XDG_DATA_HOME", c.value);
    EXPECT_EQ(roaming_app_data_dir().value(), c.config) << c.value.value_or("unset");
    EXPECT_EQ(local_data_dir().value(), c.data) << c.value.value_or("unset");
  }
  EXPECT_EQ(profile_dir().value(), home_);
}

TEST_F(FoldersTest, NoHomeIsAnError) {
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(profile_dir().error().message, "Couldn't find your home folder");
  EXPECT_EQ(roaming_app_data_dir().error().message, "Couldn't find your home folder");
  EXPECT_FALSE(downloads_dir());
}

TEST_F(FoldersTest, DownloadsFromUserDirsElseUnderHome) {
  ScopedEnv home("HOME", platform::path_text(home_));
  ScopedEnv config("XDG_CONFIG_HOME", platform::path_text(home_ / "cfg"));
  ScopedEnv download("XDG_DOWNLOAD_DIR", std::nullopt);
  EXPECT_EQ(downloads_dir().value(), home_ / "Downloads");
  fs::create_directories(home_ / "cfg");
  struct Case {
    std::string line;
    fs::path expected;
  };
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Fetched Files\"", home_ / "Fetched Files"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", home_},
      {"XDG_DOWNLOAD_DIR=\"/data/dl\"", "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"relative\"", home_ / "Downloads"},
      {"# XDG_DOWNLOAD_DIR=\"/commented\"", home_ / "Downloads"},
  };
  for (const Case& c : cases) {
    std::ofstream(home_ / "cfg" / "user-dirs.dirs")
        << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n\n"
        << c.line << "\n";
    EXPECT_EQ(downloads_dir().value(), c.expected) << c.line;
  }
}

TEST(FoldersDefaultsTest, KnownFolderVariablesStandForThisSystemsFolders) {
  EXPECT_EQ(default_for_env("ProgramFiles"), fs::path("/opt"));
  EXPECT_EQ(default_for_env("PROGRAMDATA"), fs::path("/var/lib"));
  EXPECT_EQ(default_for_env("programfiles"), fs::path());
}

}  // namespace
}  // namespace kelvra::platform
