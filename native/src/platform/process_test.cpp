// The processes' contract, the same on every system: programs found on the
// search path, captured runs and detached starts, through the test kit's
// child program. What only one system does is tested in its own folder.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "testing/folder.h"

namespace kelvra::platform {
namespace {

using testing::system_error_text;

const std::string k_child = testing::program_file_name("platform_test_child");

fs::path child_program() { return testing::bin_dir() / path_from_text(k_child); }

// The text of a program that is not there, on either system.
std::string not_found_text() {
  return system_error_text("No such file or directory (os error 2)", 2);
}

TEST(ProcessTest, EveryArgumentArrivesExactlyAsGiven) {
  // Spaces, quotes and backslashes by the rules of Windows' command line;
  // what a shell would expand (variables, wildcards) goes through untouched.
  const std::vector<std::string> args = {
      "plain",
      "",
      "two words",
      "quote\"inside",
      "thr'ee",
      "trailing\\",
      "back\\\\\"end",
      "tab\there",
      "\\\\server\\share\\",
      "a\\b c\\",
      "caf\xC3\xA9",
      "-Command",
      "& { exit 3 }",
      "$HOME %PATH%",
      "*",
  };
  auto ran = run_captured(child_program(), args);
  ASSERT_TRUE(ran) << error_to_string(ran.error());
  std::string expected;
  for (const std::string& arg : args) expected += "[" + arg + "]";
  EXPECT_EQ(ran->out, expected);
  EXPECT_EQ(ran->err, "to stderr");
  EXPECT_EQ(ran->exit_code, 0);
}

TEST(ProcessTest, ExitCodesArriveAsTheSystemKeepsThem) {
  for (const unsigned code : {0u, 1u, 42u, 1602u, 3010u, 0xC0000005u}) {
    auto ran = run_captured(child_program(), {"--exit=" + std::to_string(code)});
    ASSERT_TRUE(ran) << error_to_string(ran.error());
    // Windows hands the parent all 32 bits of the code, POSIX its low eight.
    const unsigned kept = testing::on_windows() ? code : code & 0xFFu;
    EXPECT_EQ(ran->exit_code, static_cast<int>(kept)) << code;
    EXPECT_EQ(ran->out, "leaving");
  }
}

TEST(ProcessTest, BothOutputsAreReadTogether) {
  // Far more than a pipe holds, written to both outputs in turn: a runner
  // that reads one pipe to its end before the other would hang here.
  auto ran = run_captured(child_program(), {"--flood=1048576"});
  ASSERT_TRUE(ran) << error_to_string(ran.error());
  EXPECT_EQ(ran->exit_code, 0);
  EXPECT_EQ(ran->out, std::string(1048576, 'x'));
  EXPECT_EQ(ran->err, ran->out);
}

TEST(ProcessTest, AProgramThatIsNotThereFailsWithTheSystemText) {
  const testing::TempFolder folder;
  auto ran = run_captured(folder / path_from_text(testing::program_file_name("missing")), {});
  ASSERT_FALSE(ran);
  EXPECT_EQ(error_to_string(ran.error()), not_found_text());
}

TEST(ProcessTest, ProgramsAreFoundOnTheSearchPathOrByTheirPath) {
  const fs::path folder = child_program().parent_path();
  const testing::TempFolder empty;
  const std::string separator = testing::on_windows() ? ";" : ":";
  testing::ScopedEnv path("PATH", path_text(empty.path()) + separator + path_text(folder));

  auto found = find_program(k_child);
  ASSERT_TRUE(found) << error_to_string(found.error());
  EXPECT_EQ(*found, child_program());
  auto by_path = find_program(path_text(child_program()));
  ASSERT_TRUE(by_path) << error_to_string(by_path.error());
  EXPECT_EQ(*by_path, child_program());

  for (const std::string& name : {testing::program_file_name("no-such-program"),
                                  path_text(empty / path_from_text(k_child))}) {
    auto missing = find_program(name);
    ASSERT_FALSE(missing) << name;
    EXPECT_EQ(error_to_string(missing.error()), not_found_text()) << name;
  }
}

TEST(ProcessTest, ADetachedProgramRunsOnItsOwnAndIsNotWaitedFor) {
  const testing::TempFolder folder;
  const fs::path go = folder / "go";
  const fs::path mark = folder / path_from_text("caf\xC3\xA9 mark.txt");
  // The program waits for the test's go-ahead, so spawn_detached can only
  // return here if it does not wait for the program.
  auto started = spawn_detached(child_program(),
                                {"--wait-for=" + path_text(go), "--touch=" + path_text(mark)});
  ASSERT_TRUE(started) << error_to_string(started.error());
  EXPECT_FALSE(fs::exists(mark));

  testing::write_file(go, "");
  // "started" is written at once after the file appears; a test machine
  // may still take seconds to schedule the program.
  std::optional<std::string> text;
  for (int i = 0; i < 1000 && text != "started"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = testing::read_file_if_any(mark);
  }
  EXPECT_EQ(text, "started");

  auto missing = spawn_detached(folder / path_from_text(testing::program_file_name("missing")), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_to_string(missing.error()), not_found_text());
}

}  // namespace
}  // namespace kelvra::platform
