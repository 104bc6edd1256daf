#include "commands/account.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

#include "json/reader.h"
#include "json/writer.h"
#include "net/account.h"
#include "net/account_store.h"
#include "testing/loopback_fixture.h"

namespace kelvra::commands {
namespace {

using net::Account;
using net::account_request;
using net::load_account;

constexpr std::string_view k_cleared_account = "{\n  \"token\": null,\n  \"email\": null\n}";

// What the commands handed to the system opener.
class OpenerLog {
 public:
  OpenerLog() {
    platform::set_opener_recorder([this](std::string_view kind, std::string_view target) {
      std::lock_guard lock(mutex_);
      opened_.push_back(fmt::format("{} {}", kind, target));
    });
  }
  ~OpenerLog() { platform::set_opener_recorder({}); }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

class AccountTest : public testing::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    start_server();
    write_settings(std::nullopt, server().base_url());
  }

  model::Settings settings() {
    model::Settings settings;
    settings.account_url = server().base_url() + "/";
    return settings;
  }

  Result<json::Value> request(std::string method, std::string path, std::optional<json::Value> body,
                              std::optional<std::string> token) {
    return run(account_request(settings(), std::move(method), std::move(path), std::move(body),
                               std::move(token)));
  }

  // A command's answer as compact JSON, or its error text after "error: ".
  using Command = runtime::Task<Result<json::Value>> (*)(AppHandle, json::CallArgs);
  std::string call(Command command, json::Object args = {}) {
    auto answer = run(command(app_, json::CallArgs(json::Value(std::move(args)))));
    if (!answer) return "error: " + error_to_string(answer.error());
    return json::write_compact(*answer);
  }

  void answer_with(std::string path, int status, std::string body,
                   std::string content_type = "application/json") {
    ASSERT_TRUE(server().set_fault({.path = std::move(path),
                                    .status = status,
                                    .body = std::move(body),
                                    .content_type = std::move(content_type)}));
  }
};

// ---- account_request -----------------------------------------------------------------

TEST_F(AccountTest, RequestAnswersTheValueOrTheServerMessage) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string expected;  // compact value, or "error: " and the text
  };
  const Case cases[] = {
      {200, "", "application/json", "null"},
      {200, "<html><body>Hello</body></html>", "text/html", "null"},
      {299, R"({"ok": [1, 2]})", "application/json", R"({"ok":[1,2]})"},
      {403, R"({"error":"This device is blocked"})", "application/json",
       "error: This device is blocked"},
      {400, R"({"error":""})", "application/json", "error: "},
      {500, R"({"error":5})", "application/json", "error: The account server had a problem"},
      {500, "Internal Server Error", "text/plain", "error: The account server had a problem"},
      {500, "null", "application/json", "error: The account server had a problem"},
      {300, R"({"ok":true})", "application/json", "error: The account server had a problem"},
      // A redirect without a target is not followed and is no success.
      {302, "", "text/plain", "error: The account server had a problem"},
  };
  for (const Case& c : cases) {
    answer_with("/api/me", c.status, c.body, c.content_type);
    auto value = request("GET", "/api/me", std::nullopt, std::nullopt);
    const std::string got =
        value ? json::write_compact(*value) : "error: " + error_to_string(value.error());
    EXPECT_EQ(got, c.expected) << c.status << " " << c.body;
  }
}

// An answer past 32 MiB cannot be read, which the account requests take as
// no JSON at all: null on success, the general text on failure.
TEST_F(AccountTest, AnAnswerOver32MiBReadsAsNoJson) {
  constexpr std::uint64_t k_limit = std::uint64_t{32} << 20;
  struct Case {
    int status;
    std::uint64_t size;
    std::string expected;
  };
  const Case cases[] = {
      {200, k_limit, R"({"signedIn":true})"},
      {200, k_limit + 1, "null"},
      {403, k_limit, "error: This device is blocked"},
      {403, k_limit + 1, "error: The account server had a problem"},
  };
  for (const Case& c : cases) {
    const std::string body =
        c.status == 200 ? R"({"signedIn":true})" : R"({"error":"This device is blocked"})";
    ASSERT_TRUE(server().set_fault(
        {.path = "/api/me", .status = c.status, .body = body, .pad_to = c.size}));
    auto value = request("GET", "/api/me", std::nullopt, std::nullopt);
    const std::string got =
        value ? json::write_compact(*value) : "error: " + error_to_string(value.error());
    EXPECT_EQ(got, c.expected) << c.status << " " << c.size;
  }
}

TEST_F(AccountTest, RequestSendsMethodBodyAndTokenAsAsked) {
  ASSERT_TRUE(
      request("POST", "/api/device/start", json::Value(json::Object{{"label", "x"}}), "tok-1"));
  // Only "POST" in capitals is a POST; a GET carries no body and no type.
  (void)request("post", "/api/me", json::Value(json::Object{{"label", "x"}}), std::nullopt);

  auto log = logged();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/api/device/start");
  EXPECT_EQ(log[0].body, R"({"label":"x"})");
  EXPECT_EQ(log[0].header("content-type"), "application/json");
  EXPECT_EQ(log[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(log[0].header("user-agent"), "Kelvra/0.17.0");
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].path, "/api/me");
  EXPECT_EQ(log[1].body, "");
  EXPECT_EQ(log[1].header("content-type"), std::nullopt);
  EXPECT_EQ(log[1].header("authorization"), std::nullopt);
}

TEST_F(AccountTest, AnUnreachableServerIsSaidSoWithTheClientError) {
  stop_server();
  auto value = request("GET", "/api/me", std::nullopt, testing::k_token);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message, "Couldn't reach the Kelvra account server");
  ASSERT_FALSE(value.error().causes.empty());
  const std::string text = error_to_string(value.error());
  EXPECT_TRUE(text.starts_with("Couldn't reach the Kelvra account server: ")) << text;
  EXPECT_EQ(text.find(testing::k_token), std::string::npos) << text;
}

TEST_F(AccountTest, ATokenThatCannotBeSentNeverShowsInTheError) {
  const std::string token = "secret-\r\nX-Injected: yes";
  auto value = request("GET", "/api/me", std::nullopt, token);
  ASSERT_FALSE(value);
  const std::string text = error_to_string(value.error());
  EXPECT_TRUE(text.starts_with("Couldn't reach the Kelvra account server")) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_TRUE(logged().empty());
}

// ---- sign_in_start -------------------------------------------------------------------

TEST_F(AccountTest, StartAsksForACodeAndOpensTheConfirmationPage) {
  sign_in();
  const auto account_before = read_data("account.json");
  OpenerLog opener;

  const std::string verify = server().url("/device?code=KLV-0001");
  EXPECT_EQ(call(sign_in_start), fmt::format(R"({{"userCode":"KLV-0001","deviceCode":"dev-0001",)"
                                             R"("verifyUrl":"{}","interval":1}})",
                                             verify));
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"open " + verify});

  auto log = logged();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/api/device/start");
  EXPECT_EQ(log[0].body, R"({"label":"Kelvra on Windows"})");
  // Signed in or not, no token goes with it, and the account stays.
  EXPECT_EQ(log[0].header("authorization"), std::nullopt);
  EXPECT_EQ(read_data("account.json"), account_before);
}

TEST_F(AccountTest, StartTakesOnlyAWholeIntervalFromZeroUp) {
  OpenerLog opener;  // the confirmation page goes to the log, not the user's browser
  struct Case {
    std::string interval;  // JSON text, or empty for no key
    std::string expected;
  };
  const Case cases[] = {
      {"", "3"},
      {"0", "0"},
      {"7", "7"},
      {"-5", "3"},
      {"2.5", "3"},
      {"5.0", "3"},
      {"5e0", "3"},
      {"\"5\"", "3"},
      {"null", "3"},
      {"-0", "3"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "3"},
  };
  for (const Case& c : cases) {
    const std::string interval = c.interval.empty() ? "" : ",\"interval\":" + c.interval;
    answer_with(
        "/api/device/start", 200,
        R"({"user_code":"U","device_code":"D","verify_url":"https://a.test/v")" + interval + "}");
    EXPECT_EQ(call(sign_in_start), R"({"userCode":"U","deviceCode":"D",)"
                                   R"("verifyUrl":"https://a.test/v","interval":)" +
                                       c.expected + "}")
        << c.interval;
  }
}

TEST_F(AccountTest, StartOpensOnlyWebAddresses) {
  struct Case {
    std::string body;
    std::string verify_url;
    bool opened;
  };
  const Case cases[] = {
      {"not json at all", "", false},
      {R"({"verify_url": 5})", "", false},
      {R"({"verify_url": "HTTPS://Accounts.Example/device"})", "HTTPS://Accounts.Example/device",
       true},
      {R"({"verify_url": "file:///etc/passwd"})", "file:///etc/passwd", false},
      {R"({"verify_url": "/usr/bin/xcalc"})", "/usr/bin/xcalc", false},
      {R"js({"verify_url": "javascript:alert(1)"})js", "javascript:alert(1)", false},
      {R"({"verify_url": "httpx://a.test"})", "httpx://a.test", false},
  };
  for (const Case& c : cases) {
    OpenerLog opener;
    answer_with("/api/device/start", 200, c.body);
    EXPECT_EQ(call(sign_in_start),
              fmt::format(R"({{"userCode":"","deviceCode":"","verifyUrl":{},"interval":3}})",
                          json::write_compact(json::Value(c.verify_url))))
        << c.body;
    EXPECT_EQ(opener.opened(), c.opened ? std::vector<std::string>{"open " + c.verify_url}
                                        : std::vector<std::string>{})
        << c.body;
  }
}

TEST_F(AccountTest, StartFailsWithTheServerMessage) {
  answer_with("/api/device/start", 503, R"({"error":"Sign-in is paused for maintenance"})");
  EXPECT_EQ(call(sign_in_start), "error: Sign-in is paused for maintenance");
}

// ---- sign_in_poll --------------------------------------------------------------------

TEST_F(AccountTest, PollStoresTheAccountOnceConfirmed) {
  OpenerLog opener;  // the confirmation page goes to the log, not the user's browser
  ASSERT_EQ(call(sign_in_start).find("error"), std::string::npos);
  json::Object args{{"deviceCode", "dev-0001"}};
  EXPECT_EQ(call(sign_in_poll, args), R"({"status":"pending"})");
  EXPECT_EQ(read_data("account.json"), std::nullopt);

  auto confirmed = server().confirm_device("new@studio.test");
  ASSERT_TRUE(confirmed) << error_to_string(confirmed.error());
  EXPECT_EQ(call(sign_in_poll, args), R"({"email":"new@studio.test","status":"ok"})");
  const Account account = load_account(app_);
  EXPECT_EQ(account.token, confirmed->token);
  EXPECT_EQ(account.email, "new@studio.test");
  // The token is not stored as it came.
  EXPECT_EQ(read_data("account.json")->find(confirmed->token), std::string::npos);

  auto log = logged("/api/device/poll");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].body, R"({"device_code":"dev-0001"})");
  EXPECT_EQ(log[1].header("authorization"), std::nullopt);
}

TEST_F(AccountTest, PollAnswersWhatTheServerSaid) {
  struct Case {
    std::string body;
    std::string expected;
    std::optional<Account> stored;  // none: account.json stays as it was
  };
  const Case cases[] = {
      {R"({"status":"OK","token":"t9"})", R"({"status":"OK"})", std::nullopt},
      {R"({"status":"pending"})", R"({"status":"pending"})", std::nullopt},
      {R"({"status":"expired"})", R"({"status":"expired"})", std::nullopt},
      {R"({})", R"({"status":"pending"})", std::nullopt},
      {"<html>busy</html>", R"({"status":"pending"})", std::nullopt},
      {R"(["ok"])", R"({"status":"pending"})", std::nullopt},
      {R"({"status":null})", R"({"status":null})", std::nullopt},
      {R"({"status":7})", R"({"status":7})", std::nullopt},
      {R"({"status":{"state":"ok"}})", R"({"status":{"state":"ok"}})", std::nullopt},
      {R"({"status":"ok","token":"t2","email":"b@studio.test"})",
       R"({"email":"b@studio.test","status":"ok"})", Account{"t2", "b@studio.test"}},
      {R"({"status":"ok","token":"t3"})", R"({"email":null,"status":"ok"})",
       Account{"t3", std::nullopt}},
      // Without a token the stored account reads as signed out.
      {R"({"status":"ok","email":"c@studio.test"})", R"({"email":"c@studio.test","status":"ok"})",
       Account{std::nullopt, "c@studio.test"}},
      {R"({"status":"ok","token":5,"email":true})", R"({"email":null,"status":"ok"})", Account{}},
  };
  for (const Case& c : cases) {
    sign_in();
    const auto before = read_data("account.json");
    answer_with("/api/device/poll", 200, c.body);
    EXPECT_EQ(call(sign_in_poll, {{"deviceCode", "dev-0001"}}), c.expected) << c.body;
    if (c.stored) {
      const Account account = load_account(app_);
      EXPECT_EQ(account.token, c.stored->token) << c.body;
      EXPECT_EQ(account.email, c.stored->email) << c.body;
    } else {
      EXPECT_EQ(read_data("account.json"), before) << c.body;
    }
  }
}

TEST_F(AccountTest, PollFailures) {
  EXPECT_EQ(call(sign_in_poll),
            "error: invalid args `deviceCode` for command `sign_in_poll`: command sign_in_poll "
            "missing required key deviceCode");
  EXPECT_EQ(call(sign_in_poll, {{"deviceCode", 5}}),
            "error: invalid args `deviceCode` for command `sign_in_poll`: invalid type: integer "
            "`5`, expected a string");
  EXPECT_TRUE(logged().empty());

  EXPECT_EQ(call(sign_in_poll, {{"deviceCode", "nobody"}}), "error: Unknown device code");

  // A confirmed code whose account cannot be stored ends with the store's error.
  std::filesystem::create_directories(data_dir() / "account.json" / "keep");
  answer_with("/api/device/poll", 200, R"({"status":"ok","token":"t4"})");
  const std::string failed = call(sign_in_poll, {{"deviceCode", "dev-0001"}});
  EXPECT_TRUE(failed.starts_with("error: ")) << failed;
  EXPECT_EQ(failed.find("t4"), std::string::npos) << failed;
}

// ---- account_status ------------------------------------------------------------------

TEST_F(AccountTest, StatusWithoutAnAccountAsksNobody) {
  EXPECT_EQ(call(account_status), R"({"signedIn":false})");
  write_data("account.json", R"({"token": null, "email": "a@studio.test"})");
  EXPECT_EQ(call(account_status), R"({"signedIn":false})");
  EXPECT_TRUE(logged().empty());
}

TEST_F(AccountTest, StatusPassesTheServerAnswerOn) {
  sign_in();
  const json::Value answer = parsed(call(account_status));
  EXPECT_EQ(answer.find("signedIn")->if_bool(), true);
  EXPECT_EQ(*answer.find("apps"), json::Value(json::Array{"grade-kit"}));
  auto log = logged("/api/me");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].header("authorization"), "Bearer " + testing::k_token);

  // Non-JSON reads as null and clears nothing; only an explicit false clears.
  const auto stored = read_data("account.json");
  for (const std::string body : {"<html></html>", R"({"signedIn":"no"})", R"({"admin":true})"}) {
    answer_with("/api/me", 200, body, "text/html");
    EXPECT_EQ(call(account_status), json::write_compact(json::parse(body).value_or(nullptr)));
    EXPECT_EQ(read_data("account.json"), stored) << body;
  }
}

TEST_F(AccountTest, StatusSignedOutByTheServerClearsTheAccount) {
  sign_in();
  answer_with("/api/me", 200, R"({"signedIn":false,"reason":"revoked"})");
  EXPECT_EQ(call(account_status), R"({"signedIn":false,"reason":"revoked"})");
  EXPECT_EQ(read_data("account.json"), k_cleared_account);
}

TEST_F(AccountTest, StatusIsOfflineWhenTheServerCannotAnswer) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {401, R"({"error":"Session expired"})", "Session expired"},
      {500, "<html>down</html>", "The account server had a problem"},
      {302, "", "The account server had a problem"},
  };
  sign_in();
  const auto stored = read_data("account.json");
  for (const Case& c : cases) {
    answer_with("/api/me", c.status, c.body);
    EXPECT_EQ(call(account_status),
              fmt::format(R"({{"email":"{}","error":"{}","offline":true,"signedIn":true}})",
                          testing::k_email, c.error));
    EXPECT_EQ(read_data("account.json"), stored);
  }

  // Unreachable, and no e-mail address stored.
  sign_in(std::nullopt);
  const auto without_email = read_data("account.json");
  stop_server();
  const json::Value offline = parsed(call(account_status));
  ASSERT_TRUE(offline.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : *offline.if_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "error", "offline", "signedIn"}));
  EXPECT_TRUE(offline.find("email")->is_null());
  const std::string error = *offline.find("error")->if_string();
  EXPECT_TRUE(error.starts_with("Couldn't reach the Kelvra account server: ")) << error;
  EXPECT_EQ(error.find(testing::k_token), std::string::npos);
  EXPECT_EQ(read_data("account.json"), without_email);
}

// ---- request_access ------------------------------------------------------------------

TEST_F(AccountTest, RequestAccessSendsTheAppAndNote) {
  sign_in();
  EXPECT_EQ(call(request_access, {{"appId", "grade-kit"}}), R"("pending")");
  EXPECT_EQ(call(request_access, {{"appId", "conform"}, {"note", nullptr}}), R"("pending")");
  EXPECT_EQ(call(request_access, {{"appId", "room-tone"}, {"note", "For the mix stage"}}),
            R"("pending")");

  auto log = logged("/api/requests");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].body, R"({"app_id":"grade-kit","note":""})");
  EXPECT_EQ(log[1].body, R"({"app_id":"conform","note":""})");
  EXPECT_EQ(log[2].body, R"({"app_id":"room-tone","note":"For the mix stage"})");
  EXPECT_EQ(log[2].header("authorization"), "Bearer " + testing::k_token);
}

TEST_F(AccountTest, RequestAccessAnswersTheStatusText) {
  sign_in();
  struct Case {
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"status":"granted"})", R"("granted")"},
      {R"({"status":3})", R"("pending")"},
      {R"({})", R"("pending")"},
      {R"("granted")", R"("pending")"},
      {"", R"("pending")"},
  };
  for (const Case& c : cases) {
    answer_with("/api/requests", 200, c.body);
    EXPECT_EQ(call(request_access, {{"appId", "grade-kit"}}), c.expected) << c.body;
  }
  answer_with("/api/requests", 409, R"({"error":"You asked for this app already"})");
  EXPECT_EQ(call(request_access, {{"appId", "grade-kit"}}),
            "error: You asked for this app already");
}

TEST_F(AccountTest, RequestAccessRefusals) {
  EXPECT_EQ(call(request_access, {{"appId", "grade-kit"}}), "error: Sign in first");
  EXPECT_TRUE(logged().empty());
  sign_in();
  EXPECT_EQ(call(request_access, {{"note", "x"}}),
            "error: invalid args `appId` for command `request_access`: command request_access "
            "missing required key appId");
  EXPECT_EQ(call(request_access, {{"appId", "a"}, {"note", 5}}),
            "error: invalid args `note` for command `request_access`: invalid type: integer "
            "`5`, expected a string");
  EXPECT_TRUE(logged().empty());
}

// ---- sign_out ------------------------------------------------------------------------

TEST_F(AccountTest, SignOutTellsTheServerAndClearsTheAccount) {
  sign_in();
  EXPECT_EQ(call(sign_out), "null");
  EXPECT_EQ(read_data("account.json"), k_cleared_account);
  auto log = logged();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/api/signout");
  EXPECT_EQ(log[0].body, "{}");
  EXPECT_EQ(log[0].header("authorization"), "Bearer " + testing::k_token);
}

TEST_F(AccountTest, SignOutWhileSignedOutOrOfflineStillClears) {
  EXPECT_EQ(call(sign_out), "null");
  EXPECT_EQ(read_data("account.json"), k_cleared_account);
  EXPECT_TRUE(logged().empty());

  sign_in();
  answer_with("/api/signout", 500, R"({"error":"Try later"})");
  EXPECT_EQ(call(sign_out), "null");
  EXPECT_EQ(read_data("account.json"), k_cleared_account);

  sign_in();
  stop_server();
  EXPECT_EQ(call(sign_out), "null");
  EXPECT_EQ(read_data("account.json"), k_cleared_account);
}

TEST_F(AccountTest, SignOutFailsWhenTheAccountCannotBeCleared) {
  std::filesystem::create_directories(data_dir() / "account.json" / "keep");
  const std::string answer = call(sign_out);
  EXPECT_TRUE(answer.starts_with("error: ")) << answer;
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "account.json"));
}

}  // namespace
}  // namespace kelvra::commands
