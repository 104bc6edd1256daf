// The test server as its users see it: real HTTP on loopback, started as a
// child process through the helper every other test uses.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "testing/folder.h"
#include "testing/test_server_client.h"

namespace kelvra::testing {
namespace {

namespace fs = std::filesystem;

// Scenario data shared by the tests, written to a new temporary folder and served by a new server
// for each fixture test, so faults, logs, sign-outs and published releases never carry over. The
// order matters: the prerelease comes first and the draft last, so only v2.0.0 can be the latest
// release. The tests expect asset ids counted from 1000 in listing order, giving 1000 for
// grade-windows.zip and 1001 for grade-mac.zip. Adding an asset before these shifts the ids
// written into the tests.
constexpr std::string_view k_releases = R"([
  {"tag_name": "v2.1.0-rc.1", "prerelease": true, "assets": []},
  {"tag_name": "v2.0.0", "name": "Grade 2", "body": "Faster scopes.",
   "assets": [{"name": "grade-windows.zip"}, {"name": "grade-mac.zip", "redirect": true}]},
  {"tag_name": "v1.0.0", "draft": true, "assets": []}
])";

// The one account. Its token is sent as the bearer header, and its apps and admin values reappear
// word for word in the expected /api/me body.
constexpr std::string_view k_users = R"([
  {"email": "ana@studio.test", "token": "tok-ana", "apps": ["grade"], "admin": true}
])";

// GoogleTest builds a new fixture for each test, so each one gets its own folder, server process
// and port, and may change server state without undoing it.
class TestServerTest : public ::testing::Test {
 protected:
  // The scenario is written in full before the server starts, because the server loads the folder
  // at startup. A failed ASSERT here keeps the test body from running, so the tests can
  // dereference server_ and client_ without checking them.
  void SetUp() override {
    const fs::path root = dir_.path();
    write_file(root / "repos/studio/grade/releases.json", k_releases);
    write_file(root / "repos/studio/grade/assets/v2.0.0/grade-windows.zip", "PK-windows-bytes");
    write_file(root / "repos/studio/grade/assets/v2.0.0/grade-mac.zip", "PK-mac");
    // The folder under contents is the branch name: main here is what ?ref=main selects. The
    // placeholder inside the file is left for the server to fill in, since the port is not known
    // yet.
    write_file(root / "repos/studio/suite/contents/main/catalog/catalog.json",
               R"({"includes": ["{{other_base}}/files/more.json"]})");
    write_file(root / "files/more.json", R"({"from": "{{base}}"})");
    write_file(root / "users.json", k_users);
    auto started = TestServer::start(root);
    ASSERT_TRUE(started) << error_to_string(started.error());
    server_.emplace(std::move(*started));
    // The client can only be made now, as the port is known once the server has started.
    client_.emplace("127.0.0.1", server_->port());
  }

  // Uses EXPECT because ASSERT needs a function returning void. Text that does not parse marks the
  // test failed and gives back a default Value.
  json::Value parse(const std::string& text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::Value();
  }

  // Members are destroyed in reverse order: the client first, then the server, and the folder
  // last, so the scenario outlives the server object that was started on it.
  TempFolder dir_;
  std::optional<TestServer> server_;
  std::optional<httplib::Client> client_;
};

TEST_F(TestServerTest, ReleaseListFillsInAssetAddressesAndSizes) {
  auto res = client_->Get("/gh/repos/studio/grade/releases?per_page=100");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  json::Value list = parse(res->body);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.if_array()->size(), 3u);
  // Index 1 is v2.0.0, the second release in the list and the only one with assets.
  const json::Value& asset = *list.if_array()->at(1).find("assets")->if_array()->begin();
  EXPECT_EQ(*asset.find("name")->if_string(), "grade-windows.zip");
  EXPECT_EQ(*asset.find("url")->if_string(),
            server_->url("/gh/repos/studio/grade/releases/assets/1000"));
  EXPECT_EQ(*asset.find("browser_download_url")->if_string(),
            server_->url("/download/studio/grade/v2.0.0/grade-windows.zip"));
  // The scenario states no size, so this has to come from the file on disk: "PK-windows-bytes" is
  // 16 bytes.
  EXPECT_EQ(asset.find("size")->if_number()->as_u64(), 16u);
  // The scenario's own keys are not GitHub's.
  EXPECT_EQ(list.if_array()->at(1).find("assets")->if_array()->at(1).find("redirect"), nullptr);
}

// Taking the first entry would give v2.1.0-rc.1, so the expected v2.0.0 shows that the prerelease
// flag is honoured.
TEST_F(TestServerTest, LatestSkipsDraftsAndPrereleasesAndUnknownRepoIs404) {
  auto res = client_->Get("/gh/repos/studio/grade/releases/latest");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(*parse(res->body).find("tag_name")->if_string(), "v2.0.0");

  auto missing = client_->Get("/gh/repos/studio/nothing/releases?per_page=100");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(*parse(missing->body).find("message")->if_string(), "Not Found");
}

// One asset address has two answers, chosen by the Accept header: the file's bytes for
// octet-stream, the JSON description otherwise.
TEST_F(TestServerTest, AssetAnswersBytesOnlyForOctetStream) {
  auto bytes = client_->Get("/gh/repos/studio/grade/releases/assets/1000",
                            {{"Accept", "application/octet-stream"}});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->status, 200);
  EXPECT_EQ(bytes->body, "PK-windows-bytes");

  auto meta = client_->Get("/gh/repos/studio/grade/releases/assets/1000",
                           {{"Accept", "application/vnd.github+json"}});
  ASSERT_TRUE(meta);
  EXPECT_EQ(*parse(meta->body).find("name")->if_string(), "grade-windows.zip");

  // A redirecting asset sends the client to the other host name.
  auto moved = client_->Get("/gh/repos/studio/grade/releases/assets/1001",
                            {{"Accept", "application/octet-stream"}});
  ASSERT_TRUE(moved);
  // httplib's client does not follow redirects unless told to, which is why the 302 itself can be
  // checked.
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->get_header_value("Location"),
            server_->other_host_url("/download/studio/grade/v2.0.0/grade-mac.zip"));
  auto followed = client_->Get("/download/studio/grade/v2.0.0/grade-mac.zip");
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->body, "PK-mac");
}

TEST_F(TestServerTest, ContentsRawOrBase64AndBasePlaceholders) {
  auto raw = client_->Get("/gh/repos/studio/suite/contents/catalog/catalog.json?ref=main",
                          {{"Accept", "application/vnd.github.raw+json"}});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 200);
  // The whole body is compared, so it also shows that nothing but the placeholder changed.
  EXPECT_EQ(raw->body,
            R"({"includes": [")" + server_->other_host_url("/files/more.json") + R"("]})");

  auto wrapped = client_->Get("/gh/repos/studio/suite/contents/catalog/catalog.json?ref=main",
                              {{"Accept", "application/vnd.github+json"}});
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*parse(wrapped->body).find("encoding")->if_string(), "base64");

  // The scenario has no contents/dev folder. A 404 here shows that ref is really used and does not
  // fall back to main.
  auto other_branch = client_->Get("/gh/repos/studio/suite/contents/catalog/catalog.json?ref=dev",
                                   {{"Accept", "application/vnd.github.raw+json"}});
  ASSERT_TRUE(other_branch);
  EXPECT_EQ(other_branch->status, 404);

  auto file = client_->Get("/files/more.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, R"({"from": ")" + server_->base_url() + R"("})");

  // users.json does exist, one level above the files folder, so the route must not climb out of
  // its own folder to find it.
  auto escape = client_->Get("/files/../users.json");
  ASSERT_TRUE(escape);
  EXPECT_EQ(escape->status, 404);
}

TEST_F(TestServerTest, LogRecordsRequestsButNotControl) {
  // These two assertions only require that an answer arrived; its status does not matter to the
  // log.
  ASSERT_TRUE(client_->Get("/gh/repos/studio/grade/releases?per_page=100",
                           {{"Authorization", "Bearer tok-ana"}, {"User-Agent", "Kelvra/0.17.0"}}));
  ASSERT_TRUE(client_->Post("/api/requests", {{"Authorization", "Bearer tok-ana"}},
                            R"({"app_id":"grade","note":""})", "application/json"));
  auto log = server_->requests();
  ASSERT_TRUE(log) << error_to_string(log.error());
  // Exactly two entries: the helper's own control calls must not be counted.
  ASSERT_EQ(log->size(), 2u);
  const LoggedRequest& first = log->at(0);
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.path, "/gh/repos/studio/grade/releases");
  EXPECT_EQ(first.query, "per_page=100");
  EXPECT_EQ(first.header("Authorization"), "Bearer tok-ana");
  // The header was sent as User-Agent and is looked up in lower case, so the lookup has to ignore
  // case.
  EXPECT_EQ(first.header("user-agent"), "Kelvra/0.17.0");
  EXPECT_EQ(log->at(1).body, R"({"app_id":"grade","note":""})");
  EXPECT_EQ(log->at(1).header("content-type"), "application/json");

  ASSERT_TRUE(server_->reset_log());
  // Still empty although the log was read and reset just before, as those calls go unrecorded too.
  auto empty = server_->requests();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(TestServerTest, FaultsReplaceCutOrUnframeTheAnswer) {
  const std::string asset = "/gh/repos/studio/grade/releases/assets/1000";
  const httplib::Headers octet = {{"Accept", "application/octet-stream"}};

  // The trailing * matches any path below the prefix, so this also covers the asset address.
  ASSERT_TRUE(server_->set_fault(
      {.path = "/gh/repos/studio/*", .status = 500, .body = R"({"error":"Upstream down"})"}));
  auto replaced = client_->Get(asset, octet);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->status, 500);
  EXPECT_EQ(replaced->body, R"({"error":"Upstream down"})");

  // The wildcard fault is still set, yet the real bytes are expected, so this later fault for the
  // exact path has to win over it.
  ASSERT_TRUE(server_->set_fault({.path = asset, .no_length = true}));
  auto chunked = client_->Get(asset, octet);
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "PK-windows-bytes");
  EXPECT_FALSE(chunked->has_header("Content-Length"));
  EXPECT_EQ(chunked->get_header_value("Transfer-Encoding"), "chunked");

  ASSERT_TRUE(server_->clear_faults());
  // Five of the 16 bytes are sent, "PK-wi", and then the answer stops.
  ASSERT_TRUE(server_->set_fault({.path = asset, .cut_after = 5}));
  // The stated length is the full one; httplib's client reports the short
  // body as a failed read.
  auto cut = client_->Get(asset, octet);
  EXPECT_FALSE(cut);

  // The cut fault for this same path was not cleared. The full body expected on the second call
  // means the new fault takes its place, and that once its single use is spent neither applies.
  ASSERT_TRUE(server_->set_fault({.path = asset, .status = 503, .times = 1}));
  auto once = client_->Get(asset, octet);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->status, 503);
  auto after = client_->Get(asset, octet);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, "PK-windows-bytes");
}

TEST_F(TestServerTest, StatedLengthShorterThanTheBody) {
  const std::string asset = "/gh/repos/studio/grade/releases/assets/1000";
  // The server states 4 while the body has 16 bytes, so the client stops after "PK-w".
  ASSERT_TRUE(server_->set_fault({.path = asset, .content_length = 4}));
  auto res = client_->Get(asset, {{"Accept", "application/octet-stream"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Length"), "4");
  EXPECT_EQ(res->body, "PK-w");  // a client reads what was stated, no more
}

// Follows one device code through its states: pending until confirmed, ok once with the token,
// then expired. The steps depend on each other and cannot be reordered.
TEST_F(TestServerTest, DeviceFlowToSignedInAndOut) {
  auto start =
      client_->Post("/api/device/start", R"({"label":"Kelvra on Windows"})", "application/json");
  ASSERT_TRUE(start);
  json::Value started = parse(start->body);
  std::string device = *started.find("device_code")->if_string();
  EXPECT_EQ(*started.find("verify_url")->if_string(),
            server_->url("/device?code=" + *started.find("user_code")->if_string()));

  std::string poll_body = R"({"device_code":")" + device + R"("})";
  auto pending = client_->Post("/api/device/poll", poll_body, "application/json");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->body, R"({"status":"pending"})");

  // Stands in for the user approving in a browser. Only the email is passed, and the returned
  // label shows that it reached the device started above.
  auto confirmed = server_->confirm_device("ana@studio.test");
  ASSERT_TRUE(confirmed) << error_to_string(confirmed.error());
  EXPECT_EQ(confirmed->label, "Kelvra on Windows");
  EXPECT_EQ(confirmed->token, "tok-ana");

  auto ok = client_->Post("/api/device/poll", poll_body, "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, R"({"status":"ok","token":"tok-ana","email":"ana@studio.test"})");
  // The token is handed out once; a second poll with the same code finds it used up.
  auto again = client_->Post("/api/device/poll", poll_body, "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, R"({"status":"expired"})");

  auto me = client_->Get("/api/me", {{"Authorization", "Bearer tok-ana"}});
  ASSERT_TRUE(me);
  // Compared as text, so key order counts as well as the values.
  EXPECT_EQ(me->body, R"({"signedIn":true,"email":"ana@studio.test","admin":true,"all":false,)"
                      R"("apps":["grade"],"requests":{}})");

  ASSERT_TRUE(client_->Post("/api/signout", {{"Authorization", "Bearer tok-ana"}}, "{}",
                            "application/json"));
  // A token that was signed out gets a signedIn false body, unlike a request with no token, which
  // gets a 401 error.
  auto gone = client_->Get("/api/me", {{"Authorization", "Bearer tok-ana"}});
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->body, R"({"signedIn":false})");
  auto anonymous = client_->Get("/api/me");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(anonymous->body, R"({"error":"Sign in first"})");

  // Reset brings the user's token back.
  ASSERT_TRUE(server_->reset());
  auto back = client_->Get("/api/me", {{"Authorization", "Bearer tok-ana"}});
  ASSERT_TRUE(back);
  EXPECT_EQ(*parse(back->body).find("signedIn")->if_bool(), true);
}

// The account has only grade, so asking for conform leaves a pending entry that /api/me must then
// list.
TEST_F(TestServerTest, AccessRequestsShowInTheAccount) {
  auto asked =
      client_->Post("/api/requests", {{"Authorization", "Bearer tok-ana"}},
                    R"({"app_id":"conform","note":"for the trailer"})", "application/json");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->body, R"({"status":"pending"})");
  auto me = client_->Get("/api/me", {{"Authorization", "Bearer tok-ana"}});
  ASSERT_TRUE(me);
  EXPECT_EQ(json::write_compact(*parse(me->body).find("requests")), R"({"conform":"pending"})");

  // A token that belongs to no user is turned away with 401.
  auto stranger = client_->Post("/api/requests", {{"Authorization", "Bearer nobody"}},
                                R"({"app_id":"conform","note":""})", "application/json");
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 401);
}

TEST_F(TestServerTest, PublishedReleaseComesFirstAndReplacesByTag) {
  ASSERT_TRUE(server_->put_release(
      "studio/grade", R"({"tag_name":"v3.0.0","assets":[{"name":"grade-windows.zip"}]})"));
  auto latest = client_->Get("/gh/repos/studio/grade/releases/latest");
  ASSERT_TRUE(latest);
  json::Value release = parse(latest->body);
  EXPECT_EQ(*release.find("tag_name")->if_string(), "v3.0.0");
  // A new asset gets an id of its own and its address on this server.
  EXPECT_EQ(*release.find("assets")->if_array()->at(0).find("url")->if_string(),
            server_->url("/gh/repos/studio/grade/releases/assets/1002"));

  // Same tag, now a draft: the list grows from 3 to 4 and not to 5, and the latest release falls
  // back to v2.0.0.
  ASSERT_TRUE(server_->put_release("studio/grade", R"({"tag_name":"v3.0.0","draft":true})"));
  auto list = client_->Get("/gh/repos/studio/grade/releases");
  ASSERT_TRUE(list);
  EXPECT_EQ(parse(list->body).if_array()->size(), 4u);
  auto after = client_->Get("/gh/repos/studio/grade/releases/latest");
  ASSERT_TRUE(after);
  EXPECT_EQ(*parse(after->body).find("tag_name")->if_string(), "v2.0.0");
}

TEST_F(TestServerTest, Holds256RequestsAtOnce) {
  constexpr int k_requests = 256;
  // Holds matching requests until 256 have arrived, so the test can only pass if the server
  // handles that many side by side.
  ASSERT_TRUE(server_->set_fault({.path = "/gh/*", .gather = k_requests}));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < k_requests; ++i) {
    threads.emplace_back([&] {
      // Each thread needs its own client, because one httplib client sends its requests one after
      // another.
      httplib::Client client("127.0.0.1", server_->port());
      client.set_read_timeout(60);  // the first ones wait for the last to arrive
      auto res = client.Get("/gh/repos/studio/grade/releases/latest");
      // Threads only count successes; the check is made on the main thread after all have been
      // joined.
      if (res && res->status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), k_requests);
  auto stats = server_->control("/stats");
  ASSERT_TRUE(stats);
  // Each request was held until all of them were inside the server at once.
  EXPECT_EQ(parse(*stats).find("in_flight_peak")->if_number()->as_u64(), k_requests);
}

// A test of several rounds reads each round's own peak.
TEST_F(TestServerTest, StatsResetStartsThePeakAgain) {
  constexpr int k_requests = 4;
  ASSERT_TRUE(server_->set_fault({.path = "/gh/*", .gather = k_requests}));
  std::vector<std::thread> threads;
  for (int i = 0; i < k_requests; ++i) {
    threads.emplace_back([&] {
      httplib::Client client("127.0.0.1", server_->port());
      client.set_read_timeout(60);
      (void)client.Get("/gh/repos/studio/grade/releases/latest");
    });
  }
  for (auto& t : threads) t.join();
  // Returns 0 when the call fails, with EXPECT marking the failure, since a lambda that returns a
  // value cannot use ASSERT.
  auto peak = [&] {
    auto stats = server_->control("/stats");
    EXPECT_TRUE(stats);
    return stats ? parse(*stats).find("in_flight_peak")->if_number()->as_u64() : 0;
  };
  EXPECT_EQ(peak(), k_requests);

  ASSERT_TRUE(server_->control("/stats/reset", "{}"));
  // Zero also shows that the control calls themselves do not count as requests in flight.
  EXPECT_EQ(peak(), 0u);
  // The gather fault has not been cleared, yet this lone request is expected to be answered
  // without three others joining it.
  ASSERT_TRUE(client_->Get("/gh/repos/studio/grade/releases/latest"));
  EXPECT_EQ(peak(), 1u);
}

// A plain TEST, because the fixture would start a server on a good scenario first.
TEST(TestServerStart, ScenarioThatDoesNotReadFailsToStart) {
  TempFolder dir;
  // JSON cut off in the middle, so loading the users fails.
  write_file(dir.path() / "users.json", "[{");
  auto server = TestServer::start(dir.path());
  ASSERT_FALSE(server);
  // The helper waits for the child's first line of output, so a server that exits while loading is
  // reported as having ended before it.
  EXPECT_NE(error_to_string(server.error()).find("ended before its first line"), std::string::npos)
      << error_to_string(server.error());
}

}  // namespace
}  // namespace kelvra::testing
