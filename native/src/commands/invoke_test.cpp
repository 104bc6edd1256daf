// kelvra-invoke, run as a program: the real dispatcher, runtime and data
// folder of the profile that HOME and the XDG variables choose.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "testing/command_test.h"

namespace kelvra::commands {
namespace {

namespace fs = std::filesystem;

using kelvra::testing::write_file;
using testing::CommandTest;
using testing::read_file;
using testing::write_file;

class InvokeTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // kelvra-invoke finds its data in the roaming folder.
    KELVRA_NEEDS_MOVABLE_KNOWN_FOLDERS();
    fs::create_directories(root() / "tmp");
    testing::use_temp_folder(env_, root() / "tmp");
  }

  // The profile's data folder: the roaming folder (XDG_CONFIG_HOME) and the
  // application's identifier.
  fs::path profile_data() const { return places() / "roaming" / "com.kelvra.launcher"; }

  platform::ProcessOutput invoke(const std::vector<std::string>& args) {
    auto ran = platform::run_captured(kelvra::testing::bin_path("kelvra-invoke"), args);
    EXPECT_TRUE(ran) << error_to_string(ran.error());
    return ran ? *ran : platform::ProcessOutput{-1, "", ""};
  }
};

TEST_F(InvokeTest, AnswersOnStandardOutputWithTheExitStatus) {
  write_file(profile_data() / "settings.json", R"({"catalogUrl": "https://c.test/cat.json"})");
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const std::string context =
      R"({"platform":"windows","version":"0.17.0","settings":{"catalogUrl":"https://c.test/cat.json"},)"
      R"("defaultCatalogUrl":"https://raw.githubusercontent.com/Kelvra/kelvra/main/catalog/catalog.json"})"
      "\n";
  const std::vector<Row> rows = {
      {{"get_context"}, 0, context, ""},
      {{"get_context", R"({"extra": true})"}, 0, context, ""},
      {{"open_url", R"({"url":"https://studio.test/device?code=KLV-1"})"},
       0,
       "null\n",
       "open: https://studio.test/device?code=KLV-1\n"},
      {{"open_url", R"({"url":"file:///bin/sh"})"},
       1,
       "\"file:///bin/sh\" isn't a web address, so Kelvra won't open it\n",
       ""},
      {{"open_url"},
       1,
       "invalid args `url` for command `open_url`: command open_url missing required key url\n",
       ""},
      {{"Get_context"}, 1, "Command Get_context not found\n", ""},
      {{"save_settings", R"({"settings":{"catalogUrl":null}})"}, 0, "null\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(row.args, " ")));
    const platform::ProcessOutput output = invoke(row.args);
    EXPECT_EQ(output.exit_code, row.code);
    EXPECT_EQ(output.out, row.out);
    EXPECT_EQ(output.err, row.err);
  }
  // The profile's own files were read and written.
  EXPECT_EQ(read_file(profile_data() / "settings.json"), "{\n  \"catalogUrl\": null\n}");
}

TEST_F(InvokeTest, AFaultOfUseIsStatusTwoWithoutAnAnswer) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"get_context", "{not json"},
        std::vector<std::string>{"get_context", "{}", "extra"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const platform::ProcessOutput output = invoke(args);
    EXPECT_EQ(output.exit_code, 2);
    EXPECT_EQ(output.out, "");
    EXPECT_NE(output.err, "");
  }
}

TEST_F(InvokeTest, ShowsRevealsAndTaskAnswers) {
  write_file(places() / "Program Files/X/X.exe", "x");
  const std::string entry =
      R"({"id":"x","name":"X","stage":"s","kind":"installable","components":[{"id":"a",)"
      R"("label":"A","type":"installer","assets":{},"launch":{"windows":["%ProgramFiles%/X/X.exe"]}}]})";
  const std::string program = platform::path_text(places() / "Program Files/X/X.exe");
  const platform::ProcessOutput shown = invoke(
      {"open_place", "{\"entry\":" + entry + ",\"path\":" + json::write_compact(program) + "}"});
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_EQ(shown.out, "null\n");
  EXPECT_EQ(shown.err, "reveal: " + program + "\n");

  // A task command: account_status with nothing stored needs no server.
  const platform::ProcessOutput status = invoke({"account_status"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out, "{\"signedIn\":false}\n");
}

TEST_F(InvokeTest, TheSelfUpdateEndsItWithStatusZeroAfterStartingTheSetupProgram) {
  write_file(scenario() / "repos/Kelvra/kelvra/releases.json",
             R"([{"tag_name":"v0.18.0","assets":[{"name":"Kelvra-setup.exe"}]}])");
  const std::string script = "#!/bin/sh\necho ran > \"$KELVRA_TEST_SETUP_MARKER\"\n";
  write_file(scenario() / "repos/Kelvra/kelvra/assets/v0.18.0/Kelvra-setup.exe", script);
  start_server();
  write_file(profile_data() / "settings.json",
             fmt::format(R"({{"accountUrl": "{}"}})", server().base_url()));
  env_.set("KELVRA_TEST_SETUP_MARKER", platform::path_text(root() / "ran"));

  const platform::ProcessOutput output = invoke({"install_suite_update"});
  EXPECT_EQ(output.exit_code, 0);
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, fmt::format(R"({{"appId":"launcher","phase":"download","label":"Kelvra",)"
                                    R"("received":{},"total":{}}})"
                                    "\n",
                                    script.size(), script.size()));
  EXPECT_EQ(testing::wait_for_line(root() / "ran"), "ran");
}

}  // namespace
}  // namespace kelvra::commands
