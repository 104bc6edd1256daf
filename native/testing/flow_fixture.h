// The fixture of the app flow tests: install places, the system temporary
// folder, home and data folders of the test's own, the PowerShell and
// msiexec stand-ins, the loopback test server as the account server and its
// GitHub proxy, a recording event sink and a recording opener.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "handle/app_handle.h"
#include "json/args.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/value.h"
#include "model/app_entry.h"
#include "model/installed.h"
#include "model/progress.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "store/installed.h"
#include "testing/folder.h"
#include "testing/standins.h"
#include "testing/test_server_client.h"
#include "testing/zip_builder.h"

namespace kelvra::testing {

namespace fs = std::filesystem;

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    auto progress = json::from_text<model::ProgressPayload>(payload);
    std::lock_guard lock(mutex_);
    if (event != model::k_progress_event || !progress) {
      ++malformed_;
      return;
    }
    events_.push_back(std::move(*progress));
    if (on_event_) on_event_(events_.back());
  }
  std::vector<model::ProgressPayload> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int malformed() const {
    std::lock_guard lock(mutex_);
    return malformed_;
  }
  // Called for each event as it arrives, on the sender's thread.
  void on_event(std::function<void(const model::ProgressPayload&)> callback) {
    std::lock_guard lock(mutex_);
    on_event_ = std::move(callback);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<model::ProgressPayload> events_;
  int malformed_ = 0;
  std::function<void(const model::ProgressPayload&)> on_event_;
};

struct OpenerCall {
  std::string kind;  // "open" or "reveal"
  std::string target;
  friend bool operator==(const OpenerCall&, const OpenerCall&) = default;
};

// The records a flow test builds its apps and install records from; a test
// takes them all with `using namespace testing::records;`.
namespace records {

inline model::MapRule rule(std::string from, std::string to,
                           std::optional<std::string> subdir = std::nullopt) {
  return model::MapRule{std::move(from), std::move(to), std::move(subdir)};
}

inline model::Component files_component(std::string id, std::string label, std::string pattern,
                                        std::vector<model::MapRule> map) {
  model::Component component;
  component.id = std::move(id);
  component.label = std::move(label);
  component.type = "files";
  component.assets = {{"windows", std::move(pattern)}};
  component.map = std::move(map);
  return component;
}

inline model::Component installer_component(std::string id, std::string label, std::string pattern,
                                            std::vector<std::string> launch = {}) {
  model::Component component;
  component.id = std::move(id);
  component.label = std::move(label);
  component.type = "installer";
  component.assets = {{"windows", std::move(pattern)}};
  if (!launch.empty()) component.launch = {{"windows", std::move(launch)}};
  return component;
}

inline model::AppEntry app_entry(std::string id, std::string name,
                                 std::vector<model::Component> components,
                                 std::optional<std::string> repo = std::nullopt) {
  model::AppEntry entry;
  entry.id = std::move(id);
  entry.name = std::move(name);
  entry.stage = "color";
  entry.kind = "installable";
  entry.repo = repo ? std::move(repo) : "studio/" + entry.id;
  entry.components = std::move(components);
  return entry;
}

inline model::InstalledComponent recorded(std::vector<std::string> files,
                                          std::optional<std::string> app_path = std::nullopt) {
  model::InstalledComponent component;
  component.files = std::move(files);
  component.app_path = std::move(app_path);
  return component;
}

inline model::InstalledApp recorded_app(std::string version) {
  model::InstalledApp app;
  app.version = std::move(version);
  return app;
}

}  // namespace records
using namespace records;

// A flow's text answer, or its error's text after "error: ".
inline std::string text_of(const Result<std::string>& answer) {
  if (!answer) return "error: " + error_to_string(answer.error());
  return *answer;
}

class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env_.unset(name);
    }
    testing::use_place_folders(env_, tmp_.path());
    testing::use_standins(env_, tmp_ / "elevation.log", testing::Elevation::in_place);
    fs::create_directories(temp());
    testing::use_temp_folder(env_, temp());
    env_.set("HOME", platform::path_text(tmp_ / "home"));
    env_.unset("XDG_DOWNLOAD_DIR");
    env_.set("KELVRA_TEST_REGISTRY", platform::path_text(tmp_ / "registry.json"));

    fs::create_directories(scenario());
    auto started = kelvra::testing::TestServer::start(scenario());
    ASSERT_TRUE(started) << error_to_string(started.error());
    server_.emplace(std::move(*started));

    sink_ = std::make_shared<RecordingSink>();
    app_.events = sink_;
    app_.data_dir_override = data();
    testing::write_file(
        data() / "settings.json",
        fmt::format(R"({{"catalogUrl": null, "accountUrl": "{}"}})", server_->base_url()));

    platform::set_opener_recorder([this](std::string_view kind, std::string_view target) {
      std::lock_guard lock(opener_mutex_);
      opened_.push_back(OpenerCall{std::string(kind), std::string(target)});
    });
  }

  void TearDown() override { platform::set_opener_recorder({}); }

  fs::path temp() const { return tmp_ / "temp"; }
  fs::path scenario() const { return tmp_ / "scenario"; }
  fs::path data() const { return tmp_ / "data"; }
  // The places' folders, joined as the launcher joins them.
  fs::path fuses() const {
    return tmp_ / "AppData" / "Blackmagic Design/DaVinci Resolve/Support/Fusion" / "Fuses";
  }
  fs::path macros() const {
    return tmp_ / "AppData" / "Blackmagic Design/DaVinci Resolve/Support/Fusion" / "Macros";
  }
  fs::path program_files() const { return tmp_ / "Program Files"; }

  // A real archive of the folder `staging`.
  fs::path zip_of(const fs::path& staging, const fs::path& archive) {
    fs::create_directories(archive.parent_path());
    std::error_code ignored;
    fs::remove(archive, ignored);
    auto zipped = testing::zip_folder(staging, archive);
    EXPECT_TRUE(zipped) << error_to_string(zipped.error());
    return archive;
  }

  // Where the server reads an asset's bytes.
  fs::path asset_path(std::string_view repo, std::string_view tag, std::string_view name) const {
    return scenario() / "repos" / platform::path_from_text(repo) / "assets" /
           platform::path_from_text(tag) / platform::path_from_text(name);
  }

  // A release archive of `files` (relative path to content) as asset `name`.
  void publish_zip(std::string_view repo, std::string_view tag, std::string_view name,
                   const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path staging =
        tmp_ / "staging" / platform::path_from_text(fmt::format("{}-{}-{}", repo, tag, name));
    fs::remove_all(staging);
    fs::create_directories(staging);
    for (const auto& [path, content] : files)
      testing::write_file(staging / platform::path_from_text(path), content);
    zip_of(staging, asset_path(repo, tag, name));
  }

  // Publishes a release (newest first) whose assets have these names.
  void publish_release(std::string_view repo, std::string_view tag,
                       const std::vector<std::string>& assets, std::string_view extra = "") {
    std::string list;
    for (const std::string& name : assets) {
      list += fmt::format("{}{{\"name\": \"{}\"}}", list.empty() ? "" : ", ", name);
    }
    auto put = server_->put_release(
        repo, fmt::format(R"({{"tag_name": "{}"{}, "assets": [{}]}})", tag, extra, list));
    ASSERT_TRUE(put) << error_to_string(put.error());
  }

  template <class T>
  static T run(runtime::Task<T> task) {
    return runtime::block_on(std::move(task));
  }

  model::Installed stored() const { return store::load_installed(app_); }

  // The work folders in the temporary folder: ".tmp" and six letters or digits
  // (on Windows eight).
  std::vector<std::string> work_folders() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(temp(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::string name = platform::path_text(it->path().filename());
      if (name.starts_with(".tmp")) names.push_back(name);
    }
    return names;
  }

  std::vector<OpenerCall> opened() {
    std::lock_guard lock(opener_mutex_);
    return opened_;
  }

  testing::TempFolder tmp_;
  testing::ScopedEnv env_;
  std::optional<kelvra::testing::TestServer> server_;
  std::shared_ptr<RecordingSink> sink_;
  AppHandle app_;

 private:
  std::mutex opener_mutex_;
  std::vector<OpenerCall> opened_;
};

}  // namespace kelvra::testing
