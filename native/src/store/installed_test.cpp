#include "store/installed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/folder.h"

namespace kelvra::store {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::write_file;
namespace fs = std::filesystem;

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

TEST(InstalledFile, AnUpdateOverAFileThatDoesNotReadStartsEmptyAndKeepsIt) {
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
}

TEST(InstalledFile, OnePastTheBoundCountsAsDamagedAndIsKept) {
  // Records that read, padded with spaces to one byte past 32 MiB.
  constexpr std::size_t k_bound = std::size_t{32} << 20;
  TempFolder folder;
  const AppHandle app{nullptr, folder.path()};
  std::string text = R"({"apps":{"grade":{"version":"1.0.0","components":{}}}})";
  text.resize(k_bound, ' ');
  write_file(folder.path() / "installed.json", text);
  EXPECT_EQ(load_installed(app).apps.count("grade"), 1u);
  text += ' ';
  write_file(folder.path() / "installed.json", text);
  EXPECT_TRUE(load_installed(app).apps.empty());
  ASSERT_TRUE(update_installed(app, [](model::Installed& installed) {
    EXPECT_TRUE(installed.apps.empty());
    model::insert_installed_app(installed, "fuse", model::InstalledApp{"3", {}, 9});
  }));
  EXPECT_EQ(load_installed(app).apps.count("fuse"), 1u);
  EXPECT_EQ(read_file(folder.path() / "installed.json.unreadable"), text);
}

// installed.json as a test writes it: a record of `apps` apps of the
// version, and a modification time `age` before now.
void write_installed(const fs::path& file, int apps, const std::string& version,
                     std::chrono::seconds age) {
  std::string text = R"({"apps":{)";
  for (int i = 0; i < apps; ++i) {
    if (i) text += ',';
    text += "\"app-" + std::to_string(i) + R"(":{"version":")" + version + "\"}";
  }
  write_file(file, text + "}}");
  fs::last_write_time(file, fs::file_time_type::clock::now() - age);
}

TEST(InstalledFile, ReadOnceWhileTheFileStaysTheSameAndAgainWhenItChanges) {
  TempFolder folder;
  const AppHandle app{nullptr, folder.path()};
  const fs::path file = folder.path() / "installed.json";
  const auto old = std::chrono::hours(1);
  write_installed(file, 3, "1.0", old);
  auto first = load_installed_shared(app);
  ASSERT_EQ(first->apps.size(), 3u);
  EXPECT_EQ(load_installed_shared(app).get(), first.get()) << "parsed again though unchanged";

  struct Change {
    const char* what;
    int apps;
    const char* version;
    std::chrono::seconds age;
  };
  // Each row changes the file as the one before left it.
  const Change changes[] = {
      {"more apps", 4, "1.0", old},
      {"same size, another time", 4, "2.0", old - std::chrono::seconds(10)},
      {"emptied", 0, "2.0", old},
      {"back, a moment ago", 2, "3.0", std::chrono::seconds(0)},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    write_installed(file, change.apps, change.version, change.age);
    auto now = load_installed_shared(app);
    ASSERT_EQ(now->apps.size(), static_cast<std::size_t>(change.apps));
    if (change.apps) {
      EXPECT_EQ(now->apps.at("app-0").version, change.version);
    }
  }
}

// A coarse file system clock can give a rewrite within the same step the
// same time, and a record of the same size has the same stamp: a file that
// changed that recently is read again each time until its time lies behind.
TEST(InstalledFile, AFileThatJustChangedIsNotTakenFromItsStamp) {
  TempFolder folder;
  const AppHandle app{nullptr, folder.path()};
  const fs::path file = folder.path() / "installed.json";
  write_installed(file, 2, "1.0", std::chrono::seconds(0));
  const auto stamp = fs::last_write_time(file);
  ASSERT_EQ(load_installed_shared(app)->apps.at("app-1").version, "1.0");
  write_installed(file, 2, "2.0", std::chrono::seconds(0));
  fs::last_write_time(file, stamp);
  EXPECT_EQ(load_installed_shared(app)->apps.at("app-1").version, "2.0");
}

// While the file is that young every check reads it again, but the page
// checks every app at once: a text that reads the same is not parsed again.
TEST(InstalledFile, AFileThatJustChangedIsParsedAgainOnlyWhenItsTextDiffers) {
  TempFolder folder;
  const AppHandle app{nullptr, folder.path()};
  const fs::path file = folder.path() / "installed.json";
  write_installed(file, 2, "1.0", std::chrono::seconds(0));
  auto first = load_installed_shared(app);
  ASSERT_EQ(first->apps.at("app-1").version, "1.0");
  EXPECT_EQ(load_installed_shared(app).get(), first.get()) << "the same text parsed again";
  write_installed(file, 2, "1.0", std::chrono::seconds(0));
  EXPECT_EQ(load_installed_shared(app).get(), first.get()) << "the same text parsed again";
  write_installed(file, 2, "2.0", std::chrono::seconds(0));
  auto changed = load_installed_shared(app);
  EXPECT_NE(changed.get(), first.get());
  EXPECT_EQ(changed->apps.at("app-1").version, "2.0");
}

TEST(InstalledFile, TheLaunchersOwnWritesAreSeenAtOnce) {
  TempFolder folder;
  const AppHandle app{nullptr, folder.path()};
  write_installed(folder.path() / "installed.json", 1, "1.0", std::chrono::hours(1));
  ASSERT_EQ(load_installed_shared(app)->apps.size(), 1u);
  ASSERT_TRUE(update_installed(app, [](model::Installed& installed) {
    model::insert_installed_app(installed, "new", model::InstalledApp{"5", {}, 1});
  }));
  EXPECT_EQ(load_installed_shared(app)->apps.count("new"), 1u);
  ASSERT_TRUE(save_installed(app, {}));
  EXPECT_TRUE(load_installed(app).apps.empty());
  // Another folder is another record.
  TempFolder other;
  write_installed(other.path() / "installed.json", 2, "1.0", std::chrono::hours(1));
  EXPECT_EQ(load_installed_shared(AppHandle{nullptr, other.path()})->apps.size(), 2u);
  EXPECT_TRUE(load_installed_shared(app)->apps.empty());
}

}  // namespace
}  // namespace kelvra::store
