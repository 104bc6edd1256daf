#include "commands/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/command_test.h"

namespace kelvra::commands {
namespace {

namespace fs = std::filesystem;

using testing::CommandTest;

enum class RunsAs { quick, task };

class DispatchTest : public CommandTest {
 protected:
  // An account server and a catalog address where nothing answers, so every
  // command fails or falls back at once, without the network.
  void use_unreachable_servers() {
    start_server();
    const std::string base = server().base_url();
    server().stop();
    write_data("settings.json", fmt::format(R"({{"catalogUrl": "{}/catalog.json",
                                               "accountUrl": "{}"}})",
                                            base, base));
    base_ = base;
  }

  std::string base_;
};

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                     command, command, key);
}

TEST_F(DispatchTest, EveryNameOfTheTableRunsItsOwnBodyOnItsOwnThread) {
  use_unreachable_servers();
  struct Row {
    std::string name;
    RunsAs runs_as;
    bool ok;
    std::string answer_start;  // the answer (JSON or error text) begins with this
  };
  const std::vector<Row> rows = {
      {"load_catalog", RunsAs::task, true, R"({"catalog":{"schema":)"},
      {"check_app", RunsAs::task, false, missing_key("check_app", "entry")},
      {"install_app", RunsAs::task, false, missing_key("install_app", "entry")},
      {"download_installers", RunsAs::task, false, missing_key("download_installers", "entry")},
      {"uninstall_app", RunsAs::task, false, missing_key("uninstall_app", "entry")},
      {"check_suite_update", RunsAs::task, false, "Couldn't reach Kelvra: "},
      {"install_suite_update", RunsAs::task, false, "Couldn't reach Kelvra: "},
      {"request_access", RunsAs::task, false, missing_key("request_access", "appId")},
      {"sign_in_start", RunsAs::task, false, "Couldn't reach the Kelvra account server"},
      {"sign_in_poll", RunsAs::task, false, missing_key("sign_in_poll", "deviceCode")},
      {"account_status", RunsAs::task, true, R"({"signedIn":false})"},
      {"sign_out", RunsAs::task, true, "null"},
      {"get_context", RunsAs::quick, true, R"({"platform":"windows","version":"0.17.0",)"},
      {"open_app", RunsAs::quick, false, missing_key("open_app", "entry")},
      {"find_places", RunsAs::quick, false, missing_key("find_places", "entry")},
      {"open_place", RunsAs::quick, false, missing_key("open_place", "entry")},
      {"save_settings", RunsAs::quick, false, missing_key("save_settings", "settings")},
      {"open_account_page", RunsAs::quick, true, "null"},
      {"open_url", RunsAs::quick, false, missing_key("open_url", "url")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const testing::Outcome outcome = call(row.name);
    EXPECT_EQ(outcome.ok(), row.ok) << (outcome.ok() ? outcome.value() : outcome.error());
    const std::string text = outcome.ok() ? outcome.value() : outcome.error();
    EXPECT_EQ(text.substr(0, row.answer_start.size()), row.answer_start) << text;
    if (row.runs_as == RunsAs::quick) {
      EXPECT_TRUE(outcome.answered_at_once);
      EXPECT_FALSE(outcome.answered_on_worker);
    } else {
      EXPECT_TRUE(outcome.answered_on_worker);
    }
  }
  // The one quick command above that opens something did so once.
  EXPECT_EQ(shell_->opened(), std::vector<std::string>{"open: " + base_ + "/"});
}

TEST_F(DispatchTest, NamesMatchExactlyOrAreLeftToTheShell) {
  for (const std::string name : {"Get_context", "GET_CONTEXT", "get_context ", " get_context",
                                 "get-context", "", "load_catalogs", "open"}) {
    SCOPED_TRACE(name);
    const testing::Outcome outcome = call(name);
    EXPECT_EQ(outcome.error(), fmt::format("Command {} not found", name));
    EXPECT_TRUE(outcome.answered_at_once);
  }
  EXPECT_TRUE(shell_->opened().empty());
}

TEST_F(DispatchTest, ArgumentsAreReadByTheShellsRulesInTableOrder) {
  const std::string entry = R"({"id":"a","name":"A","stage":"s","kind":"installable"})";
  struct Row {
    std::string name;
    std::optional<std::string> args;  // none: a bytes payload
    std::string answer;               // JSON, or "error: " and the text (Outcome::value)
  };
  const std::vector<Row> rows = {
      {"open_url", std::nullopt,
       "error: invalid args `url` for command `open_url`: command open_url expected a value for "
       "key url but the IPC call used a bytes payload"},
      {"open_url", R"({"url":5})",
       "error: invalid args `url` for command `open_url`: invalid type: integer `5`, expected a "
       "string"},
      {"open_account_page", R"({"page":5})",
       "error: invalid args `page` for command `open_account_page`: invalid type: integer `5`, "
       "expected a string"},
      {"save_settings", R"({"settings":{"catalogUrl":5}})",
       "error: invalid args `settings` for command `save_settings`: invalid type: integer `5`, "
       "expected a string"},
      {"save_settings", R"({"settings":"x"})",
       "error: invalid args `settings` for command `save_settings`: invalid type: string \"x\", "
       "expected struct Settings"},
      {"open_place", R"({"entry":{"id":"a"},"path":5})",
       "error: invalid args `entry` for command `open_place`: missing field `name`"},
      {"open_place", "{\"entry\":" + entry + ",\"path\":5}",
       "error: invalid args `path` for command `open_place`: invalid type: integer `5`, expected "
       "a string"},
      {"open_place", "{\"entry\":" + entry + "}", "error: " + missing_key("open_place", "path")},
      // A command without arguments takes any, a bytes payload too.
      {"find_places", "{\"entry\":" + entry + ",\"unknown\":[1,2]}", "[]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " " + row.args.value_or("(bytes)"));
    const testing::Outcome outcome =
        row.args ? call(row.name, *row.args) : call(row.name, std::nullopt);
    EXPECT_EQ(outcome.value(), row.answer);
  }
  EXPECT_TRUE(shell_->opened().empty());
  EXPECT_EQ(read_data("settings.json"), "");
}

TEST_F(DispatchTest, ExtraKeysAndBytesLeaveACommandWithoutArgumentsAsItWas) {
  const std::string plain = call("get_context").value();
  EXPECT_EQ(call("get_context", R"({"settings":5,"platform":"mac"})").value(), plain);
  EXPECT_EQ(call("get_context", std::nullopt).value(), plain);
}

TEST_F(DispatchTest, TaskCommandsRunTogetherAndEachIsAnsweredWithItsOwnResult) {
  // The server holds each release list until eight are being answered at
  // once: only tasks that the dispatcher let go of get there together.
  kelvra::testing::write_file(scenario() / "repos/Kelvra/kelvra/releases.json",
                              R"([{"tag_name": "v9.0.0", "body": "Nine", "assets": []}])");
  start_server();
  constexpr int k_calls = 8;
  ASSERT_TRUE(server().set_fault(
      {.path = "/gh/repos/Kelvra/kelvra/releases", .times = k_calls, .gather = k_calls}));

  std::vector<std::thread> callers;
  std::vector<testing::Outcome> outcomes(k_calls);
  for (int i = 0; i < k_calls; ++i) {
    callers.emplace_back([&, i] { outcomes[i] = call("check_suite_update"); });
  }
  for (std::thread& caller : callers) caller.join();
  for (const testing::Outcome& outcome : outcomes) {
    EXPECT_EQ(outcome.value(), R"({"version":"9.0.0","notes":"Nine"})");
  }
  auto stats = server().control("/stats");
  ASSERT_TRUE(stats) << error_to_string(stats.error());
  EXPECT_NE(stats->find(fmt::format("\"in_flight_peak\":{}", k_calls)), std::string::npos)
      << *stats;
}

}  // namespace
}  // namespace kelvra::commands
