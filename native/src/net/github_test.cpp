/*
 * Checks how the GitHub API base is set, read and applied to addresses, which origins may carry
 * the token, and how headers, transport errors and proxy error bodies come out. The base is
 * process-wide and outlives a single test, so the first test depends on running before the others,
 * and the fixture tests call prepare before they look at it. The error body test fetches its
 * answers from a loopback HTTP server, and the last test runs reader threads against a writer.
 */
#include "net/github.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "net/account_store.h"
#include "platform/platform.h"
#include "testing/loopback.h"

namespace kelvra::net {
namespace {

using testing::run;
using testing::TempFolder;
using testing::write_file;

const std::string k_public(k_public_github_api);

// Must run before anything in this binary sets the base.
TEST(GithubBeforePrepare, AddressesStayAsTheyAreAndNoProxyIsUsed) {
  // The base is still empty here, so api_base falls back to the public address and api_url
  // replaces the prefix with itself.
  EXPECT_EQ(api_base(), k_public);
  EXPECT_FALSE(uses_proxy());
  EXPECT_EQ(api_url(k_public + "/repos/studio/grade/releases/latest"),
            k_public + "/repos/studio/grade/releases/latest");
}

// Gives a test its own data folder and a prepare shortcut that varies just the account address.
// Account files stay apart between tests, but the base does not: it keeps the value of the last
// prepare.
class GithubTest : public ::testing::Test {
 protected:
  void SetUp() override { app_.data_dir_override = folder_.path() / "data"; }
  std::optional<std::string> prepare(std::optional<std::string> account_url) {
    return prepare_github_access(
        app_, model::Settings{.catalog_url = std::nullopt, .account_url = std::move(account_url)});
  }

  // Must stay declared before data_home_, whose initializer reads this folder's path; members are
  // built in declaration order.
  TempFolder folder_;
  // The protection key goes to the test's folder, not the user's.
  testing::ScopedEnv data_home_{"XDG_DATA_HOME", platform::path_text(folder_.path() / "local")};
  AppHandle app_;
};

TEST_F(GithubTest, PublicAddressesMoveOntoTheProxyBase) {
  EXPECT_EQ(prepare("https://accounts.studio.test/"), std::nullopt);
  const std::string base = "https://accounts.studio.test/gh";
  EXPECT_EQ(api_base(), base);
  EXPECT_TRUE(uses_proxy());
  struct Case {
    std::string address;
    std::string requested;
  };
  const Case cases[] = {
      {k_public, base},
      {k_public + "/repos/studio/grade/releases?per_page=100",
       base + "/repos/studio/grade/releases?per_page=100"},
      {"https://API.github.com/repos/x", "https://API.github.com/repos/x"},
      {"http://api.github.com/repos/x", "http://api.github.com/repos/x"},
      {"https://example.test/catalog.json", "https://example.test/catalog.json"},
      {"https://api.github.co", "https://api.github.co"},
  };
  for (const Case& c : cases) EXPECT_EQ(api_url(c.address), c.requested) << c.address;
}

TEST_F(GithubTest, PrepareSetsTheBaseAndGivesOnlyANonEmptyToken) {
  struct Case {
    std::optional<Account> stored;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {Account{}, std::nullopt},
      {Account{.token = "", .email = "ana@studio.test"}, std::nullopt},
      {Account{.token = "tok-ana"}, "tok-ana"},
      {Account{.token = "tok-ana", .email = "ana@studio.test"}, "tok-ana"},
  };
  int round = 0;
  for (const Case& c : cases) {
    // Clears what the round before saved. When there is no file, as in the first round, remove
    // just returns false.
    std::filesystem::remove(folder_.path() / "data" / "account.json");
    if (c.stored) {
      ASSERT_TRUE(save_account(app_, *c.stored));
    }
    const std::string server = "https://accounts" + std::to_string(++round) + ".test";
    EXPECT_EQ(prepare(server), c.token) << round;
    EXPECT_EQ(api_base(), server + "/gh") << "the base is set whether or not anyone is signed in";
  }
  // A blank setting falls back to the built-in server.
  EXPECT_EQ(prepare("  "), "tok-ana");
  // The token above comes from the account saved in the loop's last round, which is still on disk.
  EXPECT_EQ(api_base(), std::string(k_builtin_account_server) + "/gh");
}

TEST_F(GithubTest, TokenGoesOnlyToTheOriginOfTheBase) {
  (void)prepare("http://127.0.0.1:8123");
  struct Case {
    std::string address;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8123/gh/repos/studio/grade/releases/assets/7", true},
      {"http://127.0.0.1:8123/api/me", true},
      {"http://localhost:8123/gh/repos/x", false},
      {"https://127.0.0.1:8123/gh/repos/x", false},
      {"http://127.0.0.1:8124/gh/repos/x", false},
      {"https://objects.githubusercontent.test/x.zip", false},
      {"not an address", false},
  };
  for (const Case& c : cases) EXPECT_EQ(on_account_server(c.address), c.allowed) << c.address;

  (void)prepare("https://Accounts.Studio.test");
  // Matches because origin_of lowercases the host and fills in 443 for the base, which names no
  // port.
  EXPECT_TRUE(on_account_server("https://accounts.studio.test:443/gh/x"));
}

TEST(GithubRequests, HeadersAndReachErrors) {
  auto request = bearer(with_accept(Request::get("https://x.test/"), "application/vnd.github+json"),
                        "tok-ana");
  EXPECT_EQ(request.headers(), (std::vector<Header>{{"Accept", "application/vnd.github+json"},
                                                    {"Authorization", "Bearer tok-ana"}}));
  // Setting Accept again must replace the first value, not add a second header, so the count below
  // stays at two. The lookup by "accept" also shows that header names ignore case.
  request = with_accept(std::move(request), "application/octet-stream");
  EXPECT_EQ(request.header("accept"), "application/octet-stream");
  EXPECT_EQ(request.headers().size(), 2u);

  const Error transport = make_error("error sending request for url (https://x.test/)",
                                     make_error("Couldn't connect to server"));
  // The chain prints from the outermost message inwards, joined by ": ", so the new message comes
  // first and the transport's own cause last.
  EXPECT_EQ(error_to_string(reach_error(transport, "Couldn't reach GitHub")),
            "Couldn't reach GitHub: error sending request for url (https://x.test/): "
            "Couldn't connect to server");
}

TEST(GithubProxyErrorText, OnlyAStringUnderErrorCounts) {
  testing::clear_proxy_env();
  testing::HttpServer server;
  struct Case {
    std::string body;
    std::optional<std::string> text;
  };
  // The empty string in the second case is a real text and differs from no text. The last two
  // bodies are not JSON, so parsing fails before "error" is looked up.
  const Case cases[] = {
      {R"({"error": "Upstream is down"})", "Upstream is down"},
      {R"({"error": ""})", ""},
      {R"({"error": 5})", std::nullopt},
      {R"({"error": null})", std::nullopt},
      {R"({"error": {"message": "x"}})", std::nullopt},
      {R"({"message": "x"})", std::nullopt},
      {R"(["error"])", std::nullopt},
      {"<html><body>Bad gateway</body></html>", std::nullopt},
      {"", std::nullopt},
  };
  // The number in the path picks the body, so /case/3 serves {"error": null}. The status is 502
  // throughout, so send has to hand back a response for a failed status rather than an error.
  server.on_get(R"(/case/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = 502;
    res.set_content(cases[std::stoi(req.matches[1])].body, "application/json");
  });
  server.start();
  auto client = http_client();
  ASSERT_TRUE(client);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The outer Result carries a failed send, while the inner optional says whether the body held
    // a text; a broken connection thus can't pass for a missing text.
    auto text = run([&]() -> runtime::Task<Result<std::optional<std::string>>> {
      auto response = co_await client->send(Request::get(server.url("/case/" + std::to_string(i))));
      if (!response) co_return fail(response.error());
      co_return co_await proxy_error_text(std::move(*response));
    });
    ASSERT_TRUE(text) << error_to_string(text.error());
    EXPECT_EQ(*text, cases[i].text) << cases[i].body;
  }
}

// Readers never see a half-written base while writers replace it.
TEST_F(GithubTest, ConcurrentReadersSeeWholeBases) {
  // The two addresses differ in length as well as letters, so a mix of old and new text would
  // equal neither.
  const std::string a = "https://a.test", b = "https://bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.test";
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  (void)prepare(a);
  // The readers start after the prepare above; otherwise they could read a base left by an earlier
  // test and count it as torn.
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const std::string base = api_base();
        if (base != a + "/gh" && base != b + "/gh") torn.fetch_add(1);
      }
    });
  }
  // Even rounds write b and odd ones a. The base starts at a, so each call changes it.
  for (int i = 0; i < 2000; ++i) (void)prepare(i % 2 ? a : b);
  // Must come before the joins, as the readers loop until they see it.
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace kelvra::net
