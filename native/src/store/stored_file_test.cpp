#include "store/stored_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "store/test_folder.h"

namespace kelvra::store {
namespace {

using testing::file_text;
using testing::TestFolder;
using testing::write_file;

TEST(AppDataDir, RoamingFolderJoinedWithTheIdentifierIsCreated) {
  TestFolder folder;
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string saved_value = saved ? saved : "";
  ::setenv("XDG_CONFIG_HOME", (folder.path() / "a" / "b").c_str(), 1);
  auto dir = app_data_dir(AppHandle{});
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved_value.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(*dir, folder.path() / "a" / "b" / "com.kelvra.launcher");
  EXPECT_TRUE(fs::is_directory(*dir));
}

TEST(AppDataDir, CreationFailureIsTheSystemError) {
  TestFolder folder;
  write_file(folder.path() / "file", "x");
  auto dir = app_data_dir(AppHandle{nullptr, folder.path() / "file" / "data"});
  ASSERT_FALSE(dir);
  EXPECT_EQ(error_to_string(dir.error()), "Not a directory (os error 20)");
}

TEST(ReadTextFile, FailuresAreSystemErrorsOrTheUtf8Error) {
  TestFolder folder;
  write_file(folder.path() / "good", "{\"a\": \"\xc3\xa9\"}");
  write_file(folder.path() / "bad", "{\"a\": \"\xc3\"}");
  EXPECT_EQ(read_text_file(folder.path() / "good").value(), "{\"a\": \"\xc3\xa9\"}");
  EXPECT_EQ(error_to_string(read_text_file(folder.path() / "bad").error()),
            "stream did not contain valid UTF-8");
  EXPECT_EQ(error_to_string(read_text_file(folder.path() / "missing").error()),
            "No such file or directory (os error 2)");
  EXPECT_EQ(error_to_string(read_text_file(folder.path()).error()), "Is a directory (os error 21)");
}

TEST(WriteStoredFile, GoesThroughTheTemporaryFileAndLeavesOnlyTheTarget) {
  TestFolder folder;
  const AppHandle app{nullptr, folder.path() / "data"};
  ASSERT_TRUE(write_stored_file(app, "catalog-cache.json", "{\n  \"a\": 1\n}"));
  EXPECT_EQ(file_text(folder.path() / "data" / "catalog-cache.json"), "{\n  \"a\": 1\n}");
  // A temporary file left by an earlier failure is reused and moved away.
  write_file(folder.path() / "data" / "catalog-cache.tmp", "left over");
  ASSERT_TRUE(write_stored_file(app, "catalog-cache.json", "{}"));
  EXPECT_EQ(read_stored_file(app, "catalog-cache.json").value(), "{}");
  EXPECT_FALSE(fs::exists(folder.path() / "data" / "catalog-cache.tmp"));
}

TEST(WriteStoredFile, AFailedWriteKeepsThePreviousContents) {
  TestFolder folder;
  const AppHandle app{nullptr, folder.path()};
  ASSERT_TRUE(write_stored_file(app, "account.json", "old"));
  fs::create_directory(folder.path() / "account.tmp");
  auto result = write_stored_file(app, "account.json", "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(error_to_string(result.error()), "Is a directory (os error 21)");
  EXPECT_EQ(file_text(folder.path() / "account.json"), "old");
}

TEST(WriteStoredFile, ConcurrentWritersNeverCollideOnTheTemporaryFile) {
  TestFolder folder;
  const AppHandle app{nullptr, folder.path()};
  constexpr int k_threads = 6;
  constexpr int k_writes = 30;
  std::vector<std::thread> threads;
  std::vector<int> failures(k_threads, 0);
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&, t] {
      const std::string text(4096 * (t + 1), static_cast<char>('a' + t));
      for (int i = 0; i < k_writes; ++i) {
        if (!write_stored_file(app, "installed.json", text)) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < k_threads; ++t) EXPECT_EQ(failures[t], 0) << t;
  const std::string last = file_text(folder.path() / "installed.json");
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last, std::string(last.size(), last.front()));
  EXPECT_EQ(last.size(), 4096u * static_cast<unsigned>(last.front() - 'a' + 1));
}

TEST(UpdateStoredFile, ChangesApplyOneAfterAnother) {
  TestFolder folder;
  const AppHandle app{nullptr, folder.path()};
  constexpr int k_threads = 4;
  constexpr int k_updates = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < k_updates; ++i) {
        auto ok = update_stored_file(app, "count.json", [](std::optional<std::string> current) {
          const int value = current ? std::stoi(*current) : 0;
          return Result<std::string>(std::to_string(value + 1));
        });
        EXPECT_TRUE(ok);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(file_text(folder.path() / "count.json"), std::to_string(k_threads * k_updates));

  auto refused = update_stored_file(app, "count.json", [](std::optional<std::string>) {
    return Result<std::string>(fail("no change"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no change");
  EXPECT_EQ(file_text(folder.path() / "count.json"), "100");
}

}  // namespace
}  // namespace kelvra::store
