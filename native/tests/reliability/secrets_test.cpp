// The account token goes to the account server and nowhere else: not to
// another host (catalog includes, redirects, asset addresses), not into an
// error text, and into no file but account.json, and there only protected.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/args.h"
#include "json/writer.h"
#include "model/release.h"
#include "model/settings.h"
#include "net/account.h"
#include "net/account_store.h"
#include "net/catalog.h"
#include "net/download.h"
#include "net/github.h"
#include "net/http.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "store/settings.h"
#include "testing/loopback.h"
#include "testing/test_server_client.h"
#include "tests/reliability/reliability_support.h"

namespace kelvra::reliability {
namespace {

using kelvra::testing::TestServer;

const std::string k_token = "tok-reliability-5ecret-91";

class TokenStaysHome : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::clear_proxy_env();
    const fs::path scenario = scenario_folder_.path();
    auto put = [&](std::string_view relative, std::string_view text) {
      fs::create_directories((scenario / platform::path_from_text(relative)).parent_path());
      write_file(scenario / platform::path_from_text(relative), text);
    };
    put("users.json", fmt::format(R"([{{"token": "{}", "email": "ana@studio.test",
                                        "apps": ["grade"]}}])",
                                  k_token));
    put("repos/studio/grade/releases.json",
        R"([{"tag_name": "v1.0.0", "assets": [{"name": "grade.zip", "redirect": true},
                                              {"name": "notes.txt"}]}])");
    put("repos/studio/grade/assets/v1.0.0/grade.zip", "zip bytes");
    put("repos/studio/grade/assets/v1.0.0/notes.txt", "notes");
    put("files/catalog.json",
        R"({"schema": 1, "includes": ["{{other_base}}/files/more.json"], "apps": []})");
    put("files/more.json", R"({"schema": 1, "apps": []})");
    put("files/lut.cube", "LUT");

    auto started = TestServer::start(scenario);
    ASSERT_TRUE(started) << error_to_string(started.error());
    server_.emplace(std::move(*started));

    settings_.account_url = server_->base_url();
    settings_.catalog_url = server_->url("/files/catalog.json");
    ASSERT_TRUE(store::save_settings_file(app_, settings_));
    ASSERT_TRUE(
        net::save_account(app_, net::Account{.token = k_token, .email = "ana@studio.test"}));
  }

  Result<fs::path> download(std::string name, std::string browser_url, std::string api_url,
                            std::optional<std::string> token) {
    auto client = net::http_client();
    if (!client) return fail(client.error());
    model::Asset asset;
    asset.name = std::move(name);
    asset.browser_download_url = std::move(browser_url);
    asset.url = std::move(api_url);
    return runtime::block_on(net::download_asset(app_, *client, std::move(asset), std::move(token),
                                                 downloads(), "grade", "Grade"));
  }

  fs::path downloads() const { return home_.path() / "downloads"; }
  std::string account_host() const {
    return server_->base_url().substr(std::string("http://").size());
  }

  TempFolder scenario_folder_;  // holds the token in users.json: kept out of the search
  TempFolder home_;
  ScopedEnv key_home_{"XDG_DATA_HOME", platform::path_text(home_.path() / "xdg")};
  AppHandle app_ = app_for(home_.path() / "data");
  model::Settings settings_;
  std::optional<TestServer> server_;
};

TEST_F(TokenStaysHome, OnlyTheAccountServerSeesTheToken) {
  // The catalog with an include on another host.
  auto catalog = runtime::block_on(net::load_catalog(app_));
  ASSERT_TRUE(catalog) << error_to_string(catalog.error());
  EXPECT_EQ(catalog->source, "remote") << catalog->warning.value_or("");

  const auto token = net::prepare_github_access(app_, settings_);
  ASSERT_EQ(token, k_token);
  const std::string api = server_->url("/gh/repos/studio/grade/releases/assets/");
  struct Case {
    const char* what;
    std::string browser_url;
    std::string api_url;
  };
  const Case cases[] = {
      // The API address answers with a redirect to the other host name.
      {"API address redirected to storage", server_->other_host_url("/x"), api + "1000"},
      // GitHub's own API address is sent to the proxy on the account server.
      {"public API address", server_->other_host_url("/x"),
       std::string(net::k_public_github_api) + "/repos/studio/grade/releases/assets/1001"},
      // An asset address on another host goes there unchanged and bare.
      {"asset on another host", server_->other_host_url("/files/lut.cube"),
       server_->other_host_url("/files/lut.cube")},
      // A redirect from the account server to another host.
      {"account server redirecting away", server_->other_host_url("/x"),
       server_->url("/redirect?to={{other_base}}/files/lut.cube")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto written = download("file.bin", c.browser_url, c.api_url, token);
    EXPECT_TRUE(written) << error_to_string(written.error());
  }
  auto status = runtime::block_on(net::account_status(app_));
  ASSERT_TRUE(status) << error_to_string(status.error());
  EXPECT_EQ(status->find("signedIn")->if_bool(), true) << json::write_compact(*status);

  auto log = server_->requests();
  ASSERT_TRUE(log) << error_to_string(log.error());
  int elsewhere = 0;
  int carried = 0;
  for (const auto& request : *log) {
    const std::string host = request.header("host").value_or("");
    std::string seen = request.target + "\n" + request.body;
    for (const auto& [name, value] : request.headers) seen += "\n" + name + ": " + value;
    if (host == account_host()) {
      if (request.header("authorization") == "Bearer " + k_token) ++carried;
      continue;
    }
    ++elsewhere;
    EXPECT_EQ(seen.find(k_token), std::string::npos)
        << request.method << " " << host << request.target << " carried the token";
    EXPECT_FALSE(request.header("authorization")) << host << request.target;
  }
  // Without requests on both sides the checks above would prove nothing.
  EXPECT_GE(elsewhere, 4) << "too few requests reached the other host";
  EXPECT_GE(carried, 3) << "too few requests carried the token to the account server";

  EXPECT_EQ(files_holding(home_.path(), k_token), std::vector<std::string>{})
      << "the token stands in clear in a file";
  EXPECT_TRUE(fs::exists(home_.path() / "data/account.json"));
}

TEST_F(TokenStaysHome, ErrorTextsNeverHoldTheToken) {
  const auto token = net::prepare_github_access(app_, settings_);
  ASSERT_EQ(token, k_token);
  std::vector<std::string> texts;

  // The server refuses, echoing what it was sent.
  ASSERT_TRUE(server_->set_fault(
      {.path = "/gh/*", .status = 403, .body = R"({"message":"Bad credentials"})"}));
  auto refused =
      download("grade.zip", "", server_->url("/gh/repos/studio/grade/releases/assets/1000"), token);
  ASSERT_FALSE(refused);
  texts.push_back(error_to_string(refused.error()));

  // A token that cannot stand in a header is refused before sending.
  auto broken = runtime::block_on(
      net::account_request(settings_, "GET", "/api/me", std::nullopt, k_token + "\r\nX-Also: 1"));
  ASSERT_FALSE(broken);
  texts.push_back(error_to_string(broken.error()));

  // The server is gone.
  server_->stop();
  auto gone =
      download("grade.zip", "", server_->url("/gh/repos/studio/grade/releases/assets/1000"), token);
  ASSERT_FALSE(gone);
  texts.push_back(error_to_string(gone.error()));
  auto offline = runtime::block_on(net::account_status(app_));
  ASSERT_TRUE(offline) << error_to_string(offline.error());
  texts.push_back(json::write_compact(*offline));

  for (const std::string& text : texts) {
    EXPECT_EQ(text.find(k_token), std::string::npos) << text;
    EXPECT_FALSE(text.empty());
  }
}

}  // namespace
}  // namespace kelvra::reliability
