// The POSIX data protection's own forms: AES-256-GCM under a key file of the
// user's alone, made once, whole and only to protect; the contract that every
// system keeps is in ../protect_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "testing/folder.h"

namespace kelvra::platform {
namespace {

// Points $XDG_DATA_HOME at a fresh folder for the test's key.
class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.path();
    env_.set("XDG_DATA_HOME", platform::path_text(dir_));
  }
  fs::path key_path() const { return dir_ / "com.kelvra.launcher" / "key"; }
  std::string key_bytes() const {
    std::ifstream in(key_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempFolder folder_;
  testing::ScopedEnv env_;
  fs::path dir_;
};

TEST_F(ProtectTest, KeyIsMadeOncePrivateAndWhole) {
  ASSERT_TRUE(protect_for_user("first"));
  struct stat info {};
  ASSERT_EQ(::stat(key_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string key = key_bytes();
  EXPECT_EQ(key.size(), 32u);
  ASSERT_TRUE(protect_for_user("second"));
  EXPECT_EQ(key_bytes(), key);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(key_path().parent_path())) {
    names.push_back(platform::path_text(entry.path().filename()));
  }
  EXPECT_EQ(names, std::vector<std::string>{"key"}) << "no temporary key file is left";
}

TEST_F(ProtectTest, CallersRacingForTheFirstKeyAgreeOnOne) {
  // With no key file, and with one that does not read and must be replaced.
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged key" : "no key");
    if (damaged) {
      fs::create_directories(key_path().parent_path());
      std::ofstream(key_path(), std::ios::binary | std::ios::trunc) << "cut";
    }
    constexpr int k_threads = 16;
    std::vector<Result<std::string>> sealed(k_threads, fail("not run"));
    std::vector<std::thread> threads;
    for (int i = 0; i < k_threads; ++i) {
      threads.emplace_back(
          [&sealed, i] { sealed[i] = protect_for_user("token-" + std::to_string(i)); });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < k_threads; ++i) {
      ASSERT_TRUE(sealed[i]) << error_to_string(sealed[i].error());
      EXPECT_EQ(unprotect_for_user(*sealed[i]), Result<std::string>("token-" + std::to_string(i)));
    }
  }
}

TEST_F(ProtectTest, TextNotSealedUnderThisKeyIsRefused) {
  auto sealed = protect_for_user("gho_secret");
  ASSERT_TRUE(sealed);
  std::string tampered = *sealed;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';

  const std::string not_base64 = "gho_plainTokenStoredByHand";
  const std::string too_short = "AAAA";
  for (const std::string& text : {not_base64, too_short}) {
    auto opened = unprotect_for_user(text);
    ASSERT_FALSE(opened) << text;
    EXPECT_EQ(error_to_string(opened.error()), "The protected data is not in the expected form");
  }
  auto opened = unprotect_for_user(tampered);
  ASSERT_FALSE(opened);
  EXPECT_EQ(error_to_string(opened.error()),
            "The protected data was not protected for this user or has been changed");

  // Another user's key (here: a key made anew) cannot open it either.
  fs::remove(key_path());
  ASSERT_TRUE(protect_for_user("new key"));
  EXPECT_FALSE(unprotect_for_user(*sealed));
}

TEST_F(ProtectTest, KeyIsMadeOnlyToProtectAndADamagedOneIsReplaced) {
  // Unprotecting without a key makes none: nothing can have been sealed.
  auto opened = unprotect_for_user(std::string(40, 'A'));
  ASSERT_FALSE(opened);
  EXPECT_EQ(error_to_string(opened.error()),
            "There is no protection key, so nothing was protected");
  EXPECT_FALSE(fs::exists(key_path()));

  // A key file that does not read cannot open anything, and gives way to a
  // new key as soon as a secret is protected.
  for (const std::string& damaged : {std::string("short"), std::string(33, 'k'), std::string()}) {
    SCOPED_TRACE(damaged.size());
    fs::create_directories(key_path().parent_path());
    std::ofstream(key_path(), std::ios::binary | std::ios::trunc) << damaged;
    auto refused = unprotect_for_user(std::string(40, 'A'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_to_string(refused.error()),
              "The protection key " + platform::path_text(key_path()) + " is damaged");
    EXPECT_EQ(key_bytes(), damaged);

    auto sealed = protect_for_user("x");
    ASSERT_TRUE(sealed) << error_to_string(sealed.error());
    EXPECT_EQ(key_bytes().size(), 32u);
    struct stat info {};
    ASSERT_EQ(::stat(key_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(unprotect_for_user(*sealed), Result<std::string>("x"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(key_path().parent_path())) {
      names.push_back(platform::path_text(entry.path().filename()));
    }
    EXPECT_EQ(names, std::vector<std::string>{"key"}) << "no temporary key file is left";
  }
}

}  // namespace
}  // namespace kelvra::platform
