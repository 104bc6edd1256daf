#include "commands/apps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/command_test.h"

namespace kelvra::commands {
namespace {

using AppCommandsTest = testing::CommandTest;

// Each command of one app reads its `entry` by the shell's rules before its
// flow starts: the answer is the argument error, word for word.
TEST_F(AppCommandsTest, AnUnreadableEntryIsAnsweredWithTheArgumentError) {
  struct Row {
    std::string name;
    std::string args;
    std::string error;
  };
  std::vector<Row> rows;
  for (const std::string name :
       {"check_app", "install_app", "uninstall_app", "download_installers"}) {
    rows.push_back({name, "{}",
                    fmt::format("invalid args `entry` for command `{0}`: command {0} missing "
                                "required key entry",
                                name)});
    rows.push_back(
        {name, R"({"entry":{"id":"a"}})",
         fmt::format("invalid args `entry` for command `{}`: missing field `name`", name)});
    rows.push_back({name, R"({"entry":5})",
                    fmt::format("invalid args `entry` for command `{}`: invalid type: integer "
                                "`5`, expected struct AppEntry",
                                name)});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " " + row.args);
    const testing::Outcome outcome = call(row.name, row.args);
    EXPECT_EQ(outcome.error(), row.error);
  }
  EXPECT_EQ(read_data("installed.json"), "");
}

}  // namespace
}  // namespace kelvra::commands
