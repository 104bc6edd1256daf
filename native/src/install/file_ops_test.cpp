#include "install/file_ops.h"

#include <gtest/gtest.h>

#include "install/powershell.h"
#include "platform/platform.h"
#include "testing/folder.h"
#include "testing/standins.h"

namespace kelvra::install {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::write_file;

TEST(InstallScriptText, WritesOneLinePerCommandInListOrder) {
  TempFolder tmp;
  write_file(tmp / "src/file.txt", "x");
  fs::create_directories(tmp / "src/Reverb.vst3/Contents");
  fs::create_directory_symlink(tmp / "src/Reverb.vst3", tmp / "src/linked");
  const std::string t = platform::path_text(tmp.path());

  const std::string script = install_script_text({
      FileOp::copy(tmp / "src/file.txt", tmp / "dst/a/file.txt"),
      FileOp::remove(tmp / "dst/Reverb.vst3"),
      FileOp::copy(tmp / "src/Reverb.vst3", tmp / "dst/Reverb.vst3"),
      FileOp::copy(tmp / "src/linked", tmp / "dst/it's \xE2\x80\x9Bhere"),
      FileOp::copy("file.txt", "copy.txt"),  // no parent folder: no New-Item line
  });
  EXPECT_EQ(script,
            "$ErrorActionPreference = 'Stop'\r\n"
            "New-Item -ItemType Directory -Force -Path '" +
                t +
                "/dst/a' | Out-Null\r\n"
                "Copy-Item -LiteralPath '" +
                t + "/src/file.txt' -Destination '" + t +
                "/dst/a/file.txt' -Force\r\n"
                "if (Test-Path -LiteralPath '" +
                t + "/dst/Reverb.vst3') { Remove-Item -LiteralPath '" + t +
                "/dst/Reverb.vst3' -Recurse -Force }\r\n"
                "New-Item -ItemType Directory -Force -Path '" +
                t +
                "/dst' | Out-Null\r\n"
                "Copy-Item -LiteralPath '" +
                t + "/src/Reverb.vst3' -Destination '" + t +
                "/dst/Reverb.vst3' -Force -Recurse\r\n"
                "New-Item -ItemType Directory -Force -Path '" +
                t +
                "/dst' | Out-Null\r\n"
                "Copy-Item -LiteralPath '" +
                t + "/src/linked' -Destination '" + t +
                "/dst/it''s \xE2\x80\x9B\xE2\x80\x9Bhere' -Force -Recurse\r\n"
                "Copy-Item -LiteralPath 'file.txt' -Destination 'copy.txt' -Force\r\n");
  EXPECT_EQ(install_script_text({}), "$ErrorActionPreference = 'Stop'\r\n");
}

TEST(InstallScriptText, StepsThatKnowTheirPlaceAreCheckedForLinksFirst) {
  const std::string script = install_script_text({
      FileOp::remove("/P/VST3/Kit/Reverb.vst3", "/P/VST3"),
      FileOp::copy("/src/Reverb.dll", "/P/VST3/Kit/Reverb.vst3/Reverb.dll", "/P/VST3"),
      FileOp::remove("/elsewhere/old.txt"),
  });
  EXPECT_EQ(script,
            "$ErrorActionPreference = 'Stop'\r\n"
            "function Assert-NoLink([string]$Place, [string]$Path) { $p = $Path; while "
            "($p.Length -gt $Place.Length) { if ((Test-Path -LiteralPath $p) -and ((Get-Item "
            "-LiteralPath $p -Force).Attributes -band [IO.FileAttributes]::ReparsePoint)) { throw "
            "\"Refusing to write through the link $p\" }; $p = [IO.Path]::GetDirectoryName($p) "
            "}; if ((Test-Path -LiteralPath $Path -PathType Container) -and (Get-ChildItem "
            "-LiteralPath $Path -Recurse -Force -Attributes ReparsePoint | Select-Object -First "
            "1)) { throw \"Refusing to write through a link inside $Path\" } }\r\n"
            "Assert-NoLink -Place '/P/VST3' -Path '/P/VST3/Kit/Reverb.vst3'\r\n"
            "if (Test-Path -LiteralPath '/P/VST3/Kit/Reverb.vst3') { Remove-Item -LiteralPath "
            "'/P/VST3/Kit/Reverb.vst3' -Recurse -Force }\r\n"
            "Assert-NoLink -Place '/P/VST3' -Path '/P/VST3/Kit/Reverb.vst3/Reverb.dll'\r\n"
            "New-Item -ItemType Directory -Force -Path '/P/VST3/Kit/Reverb.vst3' | Out-Null\r\n"
            "Copy-Item -LiteralPath '/src/Reverb.dll' -Destination "
            "'/P/VST3/Kit/Reverb.vst3/Reverb.dll' -Force\r\n"
            "if (Test-Path -LiteralPath '/elsewhere/old.txt') { Remove-Item -LiteralPath "
            "'/elsewhere/old.txt' -Recurse -Force }\r\n");
}

class ApplyFileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_standins(env_, log_, testing::Elevation::in_place);
    fs::create_directories(script_temp_);
    env_.set("TMPDIR", platform::path_text(script_temp_));
  }

  // The script's temporary folder is gone again once the call returns.
  void expect_no_script_left() {
    EXPECT_TRUE(fs::is_empty(script_temp_)) << fs::directory_iterator(script_temp_)->path();
  }

  TempFolder tmp_;
  ScopedEnv env_;
  fs::path log_ = tmp_ / "elevation.log";
  fs::path script_temp_ = tmp_ / "temp";
};

TEST_F(ApplyFileOpsTest, StepsTheUserMayDoNeverPrompt) {
  write_file(tmp_ / "src/a.txt", "new a");
  write_file(tmp_ / "src/pack/one.txt", "one");
  write_file(tmp_ / "src/pack/deep/two.txt", "two");
  fs::create_directories(tmp_ / "src/pack/empty");
  write_file(tmp_ / "outside/target.txt", "through a link");
  fs::create_symlink(tmp_ / "outside/target.txt", tmp_ / "src/pack/link.txt");
  write_file(tmp_ / "dst/a.txt", "old a");
  write_file(tmp_ / "dst/pack/kept.txt", "kept");
  write_file(tmp_ / "dst/pack/one.txt", "old one");
  write_file(tmp_ / "dst/old/file.txt", "old");
  write_file(tmp_ / "dst/stale.txt", "stale");
  fs::create_directories(tmp_ / "keep/inside");
  write_file(tmp_ / "keep/inside/file.txt", "not ours");
  fs::create_directory_symlink(tmp_ / "keep", tmp_ / "dst/linked");

  auto applied = apply_file_ops({
      FileOp::copy(tmp_ / "src/a.txt", tmp_ / "dst/a.txt"),
      FileOp::copy(tmp_ / "src/a.txt", tmp_ / "dst/new/deeper/a.txt"),
      FileOp::copy(tmp_ / "src/pack", tmp_ / "dst/pack"),
      FileOp::remove(tmp_ / "dst/old"),
      FileOp::remove(tmp_ / "dst/stale.txt"),
      FileOp::remove(tmp_ / "dst/never-there"),
      FileOp::remove(tmp_ / "dst/linked"),
  });
  ASSERT_TRUE(applied) << error_to_string(applied.error());

  EXPECT_EQ(read_file(tmp_ / "dst/a.txt"), "new a");
  EXPECT_EQ(read_file(tmp_ / "dst/new/deeper/a.txt"), "new a");
  EXPECT_EQ(read_file(tmp_ / "dst/pack/one.txt"), "one");    // replaced
  EXPECT_EQ(read_file(tmp_ / "dst/pack/kept.txt"), "kept");  // merged, not replaced
  EXPECT_EQ(read_file(tmp_ / "dst/pack/deep/two.txt"), "two");
  EXPECT_TRUE(fs::is_directory(tmp_ / "dst/pack/empty"));
  EXPECT_FALSE(fs::is_symlink(tmp_ / "dst/pack/link.txt"));
  EXPECT_EQ(read_file(tmp_ / "dst/pack/link.txt"), "through a link");
  EXPECT_FALSE(fs::exists(tmp_ / "dst/old"));
  EXPECT_FALSE(fs::exists(tmp_ / "dst/stale.txt"));
  // A linked folder goes as the link; what it points at stays.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_ / "dst/linked")));
  EXPECT_EQ(read_file(tmp_ / "keep/inside/file.txt"), "not ours");

  EXPECT_FALSE(fs::exists(log_));  // no prompt at all
  expect_no_script_left();
  EXPECT_TRUE(apply_file_ops({}));
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(ApplyFileOpsTest, AFailedStepGoesToOneScriptThatRunsAfterTheRest) {
  write_file(tmp_ / "src/a.txt", "a");
  write_file(tmp_ / "blocker", "a file where a folder should be");
  // Both fail as the user; the script fails as well, at the first of them, so
  // the second never runs; the step in between succeeded as the user.
  auto applied = apply_file_ops({
      FileOp::copy(tmp_ / "src/a.txt", tmp_ / "blocker/a.txt"),
      FileOp::copy(tmp_ / "src/a.txt", tmp_ / "dst/a.txt"),
      FileOp::copy(tmp_ / "src/missing.txt", tmp_ / "dst/missing.txt"),
  });
  ASSERT_FALSE(applied);
  EXPECT_EQ(error_to_string(applied.error()), "Admin install step failed (exit code 1)");
  EXPECT_EQ(read_file(tmp_ / "dst/a.txt"), "a");
  EXPECT_EQ(testing::read_lines(log_).size(), 1u);
  expect_no_script_left();
}

TEST_F(ApplyFileOpsTest, ADeclinedPromptFailsAndDoesNoQueuedStep) {
  write_file(tmp_ / "blocker", "x");
  env_.set("KELVRA_TEST_DECLINE_ELEVATION", "1");
  auto applied = apply_file_ops({FileOp::copy(tmp_ / "blocker", tmp_ / "blocker/x")});
  ASSERT_FALSE(applied);
  EXPECT_EQ(error_to_string(applied.error()),
            "Install cancelled — the Windows permission prompt was declined");
  const std::vector<std::string> lines = testing::read_lines(log_);
  ASSERT_EQ(lines.size(), 1u);
  // The script runs in a hidden PowerShell of its own, from its own folder.
  const std::string head =
      "$p = Start-Process -FilePath '" +
      platform::path_text(*platform::system_program(k_system_powershell)) +
      "' -ArgumentList '-NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -File \"" +
      platform::path_text(script_temp_) + "/kelvra-elevate-";
  const std::string tail = "/ostrel-install.ps1\"' -Verb RunAs -Wait -PassThru; exit $p.ExitCode";
  EXPECT_EQ(lines[0].substr(0, head.size()), head);
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
  expect_no_script_left();
}

}  // namespace
}  // namespace kelvra::install
