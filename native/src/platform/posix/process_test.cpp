// The POSIX processes: programs found on PATH, captured runs and detached
// starts, through shell scripts.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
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

class ProcessTest : public ::testing::Test {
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

TEST_F(ProcessTest, FindProgramSearchesEachFolderAndSkipsFilesThatCannotRun) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  write_script("a/tool.exe", "exit 0", k_plain);  // first on the path, but not executable
  fs::rename(write_script("tool.exe", "exit 0", k_executable), dir_ / "b" / "tool.exe");
  env_.set("PATH", platform::path_text(dir_ / "a") + ":" + platform::path_text(dir_ / "b"));

  auto found = find_program("tool.exe");
  ASSERT_TRUE(found) << error_to_string(found.error());
  EXPECT_EQ(*found, dir_ / "b" / "tool.exe");

  auto missing = find_program("absent.exe");
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_to_string(missing.error()), "No such file or directory (os error 2)");

  auto by_path = find_program(platform::path_text(dir_ / "b" / "tool.exe"));
  ASSERT_TRUE(by_path);
  EXPECT_EQ(*by_path, dir_ / "b" / "tool.exe");
  EXPECT_FALSE(find_program(platform::path_text(dir_ / "a" / "tool.exe")));
}

TEST_F(ProcessTest, RunCapturedKeepsBothOutputsApartAndReportsTheExitCode) {
  fs::path script = write_script(
      "talk", "printf 'out:%s|' \"$@\"; printf 'err' >&2; read line && echo got-input; exit 42",
      k_executable);
  auto run = run_captured(script, {"one two", "", "thr'ee"});
  ASSERT_TRUE(run) << error_to_string(run.error());
  EXPECT_EQ(run->exit_code, 42);
  EXPECT_EQ(run->out, "out:one two|out:|out:thr'ee|");  // stdin gave nothing to read
  EXPECT_EQ(run->err, "err");
}

TEST_F(ProcessTest, RunCapturedDrainsLargeOutputsOnBothPipes) {
  // Far more than a pipe holds, written to both outputs in turn: a runner that
  // reads one pipe to its end before the other would hang here.
  fs::path script =
      write_script("flood",
                   "i=0; while [ $i -lt 2000 ]; do "
                   "printf '%0512d\\n' $i; printf '%0512d\\n' $i >&2; i=$((i+1)); done",
                   k_executable);
  auto run = run_captured(script, {});
  ASSERT_TRUE(run) << error_to_string(run.error());
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out.size(), 2000u * 513u);
  EXPECT_EQ(run->err, run->out);
}

TEST_F(ProcessTest, RunCapturedFailsWithTheSystemTextWhenTheProgramCannotStart) {
  auto run = run_captured(dir_ / "missing", {});
  ASSERT_FALSE(run);
  EXPECT_EQ(error_to_string(run.error()), "No such file or directory (os error 2)");
}

TEST_F(ProcessTest, RunCapturedReportsASignalAsTheShellDoes) {
  fs::path script = write_script("crash", "kill -9 $$", k_executable);
  auto run = run_captured(script, {});
  ASSERT_TRUE(run) << error_to_string(run.error());
  EXPECT_EQ(run->exit_code, 128 + 9);
}

TEST_F(ProcessTest, SpawnDetachedMarksADownloadedProgramExecutableAndDoesNotWait) {
  const fs::path marker = dir_ / "ran";
  const fs::path release = dir_ / "release";
  // The program waits until the test lets it finish, so spawn_detached can only
  // return here if it does not wait for the program.
  fs::path setup = write_script(
      "setup.exe", "while [ ! -e \"$2\" ]; do sleep 0.05; done; printf '%s' \"$1\" > \"$3\"",
      k_plain);
  auto started =
      spawn_detached(setup, {"hello", platform::path_text(release), platform::path_text(marker)});
  ASSERT_TRUE(started) << error_to_string(started.error());
  EXPECT_EQ(fs::status(setup).permissions() & fs::perms::all, k_executable);
  EXPECT_FALSE(fs::exists(marker));

  std::ofstream(release).put('x');
  for (int i = 0; i < 400 && !fs::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(fs::exists(marker));
  std::string text;
  for (int i = 0; i < 400 && text != "hello"; ++i) {
    std::ifstream in(marker);
    text.assign(std::istreambuf_iterator<char>(in), {});
    if (text != "hello") std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(text, "hello");
}

TEST_F(ProcessTest, SpawnDetachedReportsAProgramThatCannotStart) {
  auto missing = spawn_detached(dir_ / "missing.exe", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_to_string(missing.error()), "No such file or directory (os error 2)");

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
