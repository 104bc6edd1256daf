// What only POSIX processes do, through shell scripts: the execute bit, an
// empty input, signals, and programs the kernel cannot run.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "testing/folder.h"

namespace kelvra::platform {
namespace {

TEST(ProcessorCount, CountsOnlyTheProcessorsThisProcessMayUse) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(processor_count(), static_cast<unsigned>(CPU_COUNT(&allowed)));

  // Pinned to one processor, as taskset or a cpuset would, it counts one.
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned pinned = processor_count();
  ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(pinned, 1u);
}

class PosixProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.path();
    env_.set("PATH", platform::env("PATH").value_or(""));
  }

  fs::path write_script(const std::string& name, const std::string& body, fs::perms perms) {
    fs::path path = dir_ / platform::path_from_text(name);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, perms);
    return path;
  }

  testing::TempFolder folder_;
  testing::ScopedEnv env_;
  fs::path dir_;
};

constexpr fs::perms k_executable = fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec;
constexpr fs::perms k_plain =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

TEST_F(PosixProcessTest, FindProgramSkipsFilesThatCannotRun) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  write_script("a/tool.exe", "exit 0", k_plain);  // first on the path, but not executable
  fs::rename(write_script("tool.exe", "exit 0", k_executable), dir_ / "b" / "tool.exe");
  env_.set("PATH", platform::path_text(dir_ / "a") + ":" + platform::path_text(dir_ / "b"));

  auto found = find_program("tool.exe");
  ASSERT_TRUE(found) << error_to_string(found.error());
  EXPECT_EQ(*found, dir_ / "b" / "tool.exe");
  EXPECT_FALSE(find_program(platform::path_text(dir_ / "a" / "tool.exe")));
}

TEST_F(PosixProcessTest, RunCapturedGivesTheProgramAnEmptyInput) {
  fs::path script = write_script("ask", "read line && echo got-input; echo done", k_executable);
  auto run = run_captured(script, {});
  ASSERT_TRUE(run) << error_to_string(run.error());
  EXPECT_EQ(run->out, "done\n");
}

TEST_F(PosixProcessTest, RunCapturedReportsASignalAsTheShellDoes) {
  fs::path script = write_script("crash", "kill -9 $$", k_executable);
  auto run = run_captured(script, {});
  ASSERT_TRUE(run) << error_to_string(run.error());
  EXPECT_EQ(run->exit_code, 128 + 9);
}

TEST_F(PosixProcessTest, SpawnDetachedMarksADownloadedProgramExecutable) {
  const fs::path marker = dir_ / "ran";
  // A download arrives without the execute bit.
  fs::path setup = write_script("setup.exe", "printf '%s' \"$1\" > \"$2\"", k_plain);
  auto started = spawn_detached(setup, {"hello", platform::path_text(marker)});
  ASSERT_TRUE(started) << error_to_string(started.error());
  EXPECT_EQ(fs::status(setup).permissions() & fs::perms::all, k_executable);

  std::optional<std::string> text;
  for (int i = 0; i < 1000 && text != "hello"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = testing::read_file_if_any(marker);
  }
  EXPECT_EQ(text, "hello");
}

TEST_F(PosixProcessTest, SpawnDetachedReportsAProgramTheKernelCannotRun) {
  // A file that is no program at all fails at the exec, in the grandchild.
  fs::path junk = dir_ / "junk.exe";
  std::ofstream(junk) << "\x7f"
                      << "ELF garbage";
  auto bad = spawn_detached(junk, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(error_to_string(bad.error()), "Exec format error (os error 8)");
}

}  // namespace
}  // namespace kelvra::platform
