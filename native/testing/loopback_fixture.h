// The fixture of the catalog, pack and account tests: a scenario folder and
// an application data folder of the test's own, and the loopback test
// server started from that scenario.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "handle/app_handle.h"
#include "json/value.h"
#include "json/writer.h"
#include "model/app_entry.h"
#include "net/account_store.h"
#include "net/github.h"
#include "net/http.h"
#include "net/packs.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "testing/loopback.h"
#include "testing/test_server_client.h"

namespace kelvra::testing {

namespace fs = std::filesystem;

// The one user of the scenario.
inline const std::string k_token = "tok-ana";
inline const std::string k_email = "ana@studio.test";

// The ids of a list of stages or apps, in order.
template <class T>
std::vector<std::string> ids(const std::vector<T>& items) {
  std::vector<std::string> out;
  for (const T& item : items) out.push_back(item.id);
  return out;
}

class QuietSink : public EventSink {
 public:
  void emit(std::string_view, std::string_view) override {}
};

class Fixture : public ::testing::Test {
 public:
  static void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 protected:
  void SetUp() override {
    testing::clear_proxy_env();
    root_ = folder_.path();
    fs::create_directories(root_ / "scenario");
    fs::create_directories(root_ / "data");
    app_.events = std::make_shared<QuietSink>();
    app_.data_dir_override = root_ / "data";
    write_scenario("users.json", R"([{"token": "tok-ana", "email": "ana@studio.test",
                                      "apps": ["grade-kit"], "requests": {}}])");
  }

  void TearDown() override {
    platform::set_opener_recorder({});
    server_.reset();
  }

  void write_scenario(std::string_view relative, std::string_view text) {
    write_file(root_ / "scenario" / platform::path_from_text(relative), text);
  }
  fs::path data_dir() const { return root_ / "data"; }
  void write_data(std::string_view name, std::string_view text) {
    write_file(data_dir() / platform::path_from_text(name), text);
  }
  std::optional<std::string> read_data(std::string_view name) const {
    return read_file(data_dir() / platform::path_from_text(name));
  }

  void start_server() {
    auto started = kelvra::testing::TestServer::start(root_ / "scenario");
    ASSERT_TRUE(started) << error_to_string(started.error());
    server_.emplace(std::move(*started));
  }
  kelvra::testing::TestServer& server() { return *server_; }
  void stop_server() { server_->stop(); }

  // settings.json with these two values (each left out when none).
  void write_settings(std::optional<std::string> catalog_url,
                      std::optional<std::string> account_url) {
    json::Object settings;
    if (catalog_url) settings.append("catalogUrl", std::move(*catalog_url));
    if (account_url) settings.append("accountUrl", std::move(*account_url));
    write_data("settings.json", json::write_pretty(json::Value(std::move(settings))));
  }

  void sign_in(std::optional<std::string> email = k_email, std::string token = k_token) {
    ASSERT_TRUE(net::save_account(
        app_, net::Account{.token = std::move(token), .email = std::move(email)}));
  }

  // Points the account server (and so the GitHub proxy) at the test server,
  // signs in when asked and prepares GitHub access as a command would.
  std::optional<std::string> prepare(bool signed_in,
                                     std::optional<std::string> catalog_url = std::nullopt) {
    write_settings(std::move(catalog_url), server_->base_url());
    if (signed_in) sign_in();
    model::Settings settings;
    settings.account_url = server_->base_url();
    return net::prepare_github_access(app_, settings);
  }

  template <class T>
  static T run(runtime::Task<T> task) {
    return runtime::block_on(std::move(task));
  }

  Result<std::vector<model::AppEntry>> run_packs(std::optional<std::string> token) {
    auto client = net::http_client();
    if (!client) return fail(client.error());
    return run(net::discover_packs(*client, std::move(token)));
  }

  // The logged requests whose path begins with `prefix`.
  std::vector<kelvra::testing::LoggedRequest> logged(std::string_view prefix = "/") {
    auto log = server_->requests_under(prefix);
    EXPECT_TRUE(log) << error_to_string(log.error());
    return log ? *log : std::vector<kelvra::testing::LoggedRequest>{};
  }

  AppHandle app_;

 private:
  testing::TempFolder folder_;
  fs::path root_;
  std::optional<kelvra::testing::TestServer> server_;
};

}  // namespace kelvra::testing
