// Elevation driven by real permission failures: the steps run as an
// unprivileged user against folders only root may write (see
// testing/elevation.h).
#include "install/testing/elevation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "install/testing/env.h"

namespace kelvra::install {
namespace {

namespace fs = std::filesystem;
using testing::ElevationHarness;
using testing::read_file;
using testing::write_file;

uid_t owner_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

class ElevationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ElevationHarness::unavailable()) GTEST_SKIP() << "Skipped: " << *why;
    harness_ = std::make_unique<ElevationHarness>();
    src_ = harness_->user_dir("src");
    mine_ = harness_->user_dir("mine");
    locked_ = harness_->protected_dir("Common Files/VST3");
    write_file(src_ / "a.txt", "a");
    write_file(src_ / "b.txt", "b");
    write_file(src_ / "Reverb.vst3/Contents/x64/Reverb.dll", "new build");
    write_file(locked_ / "Reverb.vst3/Contents/old.dll", "old build");
    for (const auto& entry : fs::recursive_directory_iterator(src_)) {
      ASSERT_EQ(::chown(entry.path().c_str(), harness_->user_uid(), static_cast<gid_t>(-1)), 0);
    }
  }

  void TearDown() override {
    // Every run leaves its temporary script folder behind it removed.
    if (harness_) {
      EXPECT_TRUE(fs::is_empty(harness_->user_temp()));
    }
  }

  std::unique_ptr<ElevationHarness> harness_;
  fs::path src_;
  fs::path mine_;
  fs::path locked_;
};

TEST_F(ElevationTest, StepsTheUserMayWriteNeverPrompt) {
  auto run =
      harness_->run_as_user({"copy", (src_ / "a.txt").string(), (mine_ / "sub/a.txt").string(),
                             "remove", (mine_ / "gone").string()});
  EXPECT_EQ(run.out, "ok") << run.err;
  EXPECT_EQ(harness_->prompts(), 0u);
  EXPECT_EQ(owner_of(mine_ / "sub/a.txt"), harness_->user_uid());
}

TEST_F(ElevationTest, OnlyTheProtectedStepsGoToOneElevatedScript) {
  auto run = harness_->run_as_user({
      "copy",
      (src_ / "a.txt").string(),
      (mine_ / "a.txt").string(),
      "remove",
      (locked_ / "Reverb.vst3").string(),
      "copy",
      (src_ / "Reverb.vst3").string(),
      (locked_ / "Reverb.vst3").string(),
      "copy",
      (src_ / "b.txt").string(),
      (locked_ / "Presets/b.txt").string(),
  });
  ASSERT_EQ(run.out, "ok") << run.err;
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(harness_->prompts(), 1u);

  EXPECT_EQ(owner_of(mine_ / "a.txt"), harness_->user_uid());
  // The old bundle was removed before the new one was copied whole.
  EXPECT_FALSE(fs::exists(locked_ / "Reverb.vst3/Contents/old.dll"));
  EXPECT_EQ(read_file(locked_ / "Reverb.vst3/Contents/x64/Reverb.dll"), "new build");
  EXPECT_EQ(owner_of(locked_ / "Reverb.vst3/Contents/x64/Reverb.dll"), 0u);
  EXPECT_EQ(read_file(locked_ / "Presets/b.txt"), "b");
  EXPECT_EQ(owner_of(locked_ / "Presets/b.txt"), 0u);
}

TEST_F(ElevationTest, ADeclinedPromptLeavesTheQueuedStepsUndone) {
  auto run = harness_->run_as_user({"copy", (src_ / "b.txt").string(), (locked_ / "b.txt").string(),
                                    "remove", (locked_ / "Reverb.vst3").string(), "copy",
                                    (src_ / "a.txt").string(), (mine_ / "a.txt").string()},
                                   {{"KELVRA_TEST_DECLINE_ELEVATION", "1"}});
  EXPECT_EQ(run.out, "Install cancelled — the Windows permission prompt was declined") << run.err;
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(harness_->prompts(), 1u);
  EXPECT_FALSE(fs::exists(locked_ / "b.txt"));
  EXPECT_EQ(read_file(locked_ / "Reverb.vst3/Contents/old.dll"), "old build");
  EXPECT_EQ(read_file(mine_ / "a.txt"), "a");  // the user's own step is done
}

TEST_F(ElevationTest, AScriptThatFailsStopsAtItsFailingCommand) {
  auto run = harness_->run_as_user({
      "copy",
      (src_ / "a.txt").string(),
      (locked_ / "a.txt").string(),
      "copy",
      (src_ / "missing.txt").string(),
      (locked_ / "missing.txt").string(),
      "copy",
      (src_ / "b.txt").string(),
      (locked_ / "b.txt").string(),
  });
  EXPECT_EQ(run.out, "Admin install step failed (exit code 1)") << run.err;
  EXPECT_EQ(harness_->prompts(), 1u);
  EXPECT_EQ(read_file(locked_ / "a.txt"), "a");  // done before the failure
  EXPECT_FALSE(fs::exists(locked_ / "b.txt"));
}

TEST_F(ElevationTest, ACopyTheScriptLeftUndoneIsReported) {
  const fs::path undone = locked_ / "b.txt";
  auto run = harness_->run_as_user({"copy", (src_ / "a.txt").string(), (locked_ / "a.txt").string(),
                                    "copy", (src_ / "b.txt").string(), undone.string()},
                                   {{"KELVRA_TEST_SKIP_COPY", undone.string()}});
  EXPECT_EQ(run.out, "Couldn't write " + undone.string()) << run.err;
  EXPECT_EQ(harness_->prompts(), 1u);
  EXPECT_EQ(read_file(locked_ / "a.txt"), "a");
}

TEST_F(ElevationTest, AScriptFolderThatCannotBeMadeFailsWithoutAPrompt) {
  auto run =
      harness_->run_as_user({"copy", (src_ / "a.txt").string(), (locked_ / "a.txt").string()},
                            {{"TMPDIR", locked_.string()}});
  EXPECT_EQ(run.out, "Permission denied (os error 13)") << run.err;
  EXPECT_EQ(harness_->prompts(), 0u);
  EXPECT_FALSE(fs::exists(locked_ / "a.txt"));
}

}  // namespace
}  // namespace kelvra::install
