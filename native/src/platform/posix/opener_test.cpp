// The POSIX opener: xdg-open and the file manager's D-Bus call, through
// stand-ins on PATH; the recorder's contract is in ../opener_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "testing/folder.h"

namespace kelvra::platform {
namespace {

// Puts stand-in xdg-open and gdbus programs first on PATH; each writes its
// arguments, one per line, to a file named after it, and adds them as one
// line to a log of all its runs.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.path();
    fs::create_directories(dir_ / "bin");
    env_.set("PATH", platform::path_text(dir_ / "bin") + ":/usr/bin:/bin");
    set_opener_recorder({});
  }
  void TearDown() override { set_opener_recorder({}); }

  void stand_in(const std::string& name, int exit_code) {
    const fs::path out = dir_ / platform::path_from_text(name + ".args");
    const fs::path script = dir_ / "bin" / platform::path_from_text(name);
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << platform::path_text(out)
                          << ".runs'\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                          << platform::path_text(out) << ".part' && mv '"
                          << platform::path_text(out) << ".part' '" << platform::path_text(out)
                          << "'\nexit " << exit_code << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  // The arguments a stand-in was started with, waiting for a detached one.
  std::optional<std::vector<std::string>> args_of(const std::string& name) {
    const fs::path out = dir_ / platform::path_from_text(name + ".args");
    for (int i = 0; i < 1000 && !fs::exists(out); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(out);
    if (!in) return std::nullopt;
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

  // Runs the calls, then waits until every program they started has ended:
  // each inherits the write end of a pipe, which reads its end once the last
  // of them is gone. Only then is a run log whole.
  void await_started_programs(const std::function<void()>& calls) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    calls();
    ::close(ends[1]);
    char byte = 0;
    while (::read(ends[0], &byte, 1) > 0) {
    }
    ::close(ends[0]);
  }

  // The arguments of each run of a stand-in, one line per run.
  std::vector<std::string> runs_of(const std::string& name) {
    std::ifstream in(dir_ / platform::path_from_text(name + ".args.runs"));
    std::vector<std::string> runs;
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
  }

  testing::TempFolder folder_;
  testing::ScopedEnv env_;
  fs::path dir_;
};

TEST_F(OpenerTest, RecorderTakesTheCallsInsteadOfTheSystem) {
  stand_in("xdg-open", 0);
  std::vector<std::string> calls;
  await_started_programs([&] {
    set_opener_recorder([&](std::string_view kind, std::string_view target) {
      calls.push_back(std::string(kind) + " " + std::string(target));
    });
    ASSERT_TRUE(open_with_default("https://accounts.example.test/admin"));
    ASSERT_TRUE(reveal_in_file_manager("/opt/Kelvra/app.exe"));
    // The real opener once more, as the mark that the system's runs are in.
    set_opener_recorder({});
    ASSERT_TRUE(open_with_default("marker"));
  });
  EXPECT_EQ(calls, (std::vector<std::string>{"open https://accounts.example.test/admin",
                                             "reveal /opt/Kelvra/app.exe"}));
  EXPECT_EQ(runs_of("xdg-open"), std::vector<std::string>{"marker"});
}

TEST_F(OpenerTest, OpenHandsTheTargetOverAsOneArgumentWithoutAShell) {
  stand_in("xdg-open", 0);
  const std::string target =
      "https://example.test/a b;$(touch " + platform::path_text(dir_ / "pwned") + ")";
  ASSERT_TRUE(open_with_default(target));
  EXPECT_EQ(args_of("xdg-open"), std::vector<std::string>{target});
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(OpenerTest, RevealAsksTheFileManagerToSelectTheItem) {
  stand_in("gdbus", 0);
  stand_in("xdg-open", 0);
  const fs::path item = dir_ / "my app's file.txt";
  await_started_programs([&] {
    ASSERT_TRUE(reveal_in_file_manager(item));
    // The opener once more, as the mark that the reveal's runs are in.
    ASSERT_TRUE(open_with_default("marker"));
  });
  auto args = args_of("gdbus");
  ASSERT_TRUE(args);
  const std::string uri = "file://" + platform::path_text(dir_) + "/my%20app%27s%20file.txt";
  EXPECT_EQ(*args,
            (std::vector<std::string>{
                "call", "--session", "--timeout", "5", "--dest", "org.freedesktop.FileManager1",
                "--object-path", "/org/freedesktop/FileManager1", "--method",
                "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", ""}));
  EXPECT_EQ(runs_of("xdg-open"), std::vector<std::string>{"marker"});
}

TEST_F(OpenerTest, RevealOpensTheFolderWhenNoFileManagerAnswers) {
  stand_in("gdbus", 1);
  stand_in("xdg-open", 0);
  ASSERT_TRUE(reveal_in_file_manager(dir_ / "sub" / "plugin.ofx"));
  EXPECT_EQ(args_of("xdg-open"), std::vector<std::string>{platform::path_text(dir_ / "sub")});
}

TEST_F(OpenerTest, MissingOpenerIsAnErrorNamingTheTarget) {
  env_.set("PATH", platform::path_text(dir_ / "bin"));
  auto opened = open_with_default("https://example.test/");
  ASSERT_FALSE(opened);
  EXPECT_EQ(error_to_string(opened.error()).rfind("Couldn't open https://example.test/: ", 0), 0u)
      << error_to_string(opened.error());
}

}  // namespace
}  // namespace kelvra::platform
