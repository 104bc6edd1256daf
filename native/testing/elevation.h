// The permission harness: runs install steps as an unprivileged user against
// folders that only root may write, so that elevation is driven by real
// permission failures.
//
// The tests run as root. The harness makes a test folder that the
// unprivileged user (nobody) may enter, hands that user folders of its own,
// keeps "protected" folders owned by root, and allows the user, through a
// sudoers drop-in for this process, to run exactly the PowerShell stand-in as
// root: the stand-in's answer to an accepted permission prompt. The helper
// program install_test_apply then runs as that user (setpriv).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace kelvra::testing {

namespace fs = std::filesystem;

class ElevationHarness {
 public:
  // Why the harness cannot run here, or none when it can.
  [[nodiscard]] static std::optional<std::string> unavailable();

  ElevationHarness();
  ElevationHarness(const ElevationHarness&) = delete;
  ElevationHarness& operator=(const ElevationHarness&) = delete;
  ~ElevationHarness();

  [[nodiscard]] const fs::path& root() const { return root_; }
  // A folder (created when missing) that the unprivileged user owns.
  [[nodiscard]] fs::path user_dir(const std::string& name) const;
  // A folder (created when missing) that only root may write.
  [[nodiscard]] fs::path protected_dir(const std::string& name) const;
  // The file the stand-in logs each permission prompt to.
  [[nodiscard]] fs::path prompt_log() const { return root_ / "user" / "prompts.log"; }
  [[nodiscard]] std::size_t prompts() const;
  // The temporary folder of the user's runs; the script folders go there.
  [[nodiscard]] fs::path user_temp() const { return root_ / "user" / "temp"; }

  // Runs install_test_apply as the unprivileged user with `args` and, besides
  // the stand-ins' own variables, the extra environment given.
  [[nodiscard]] platform::ProcessOutput run_as_user(
      const std::vector<std::string>& args,
      const std::map<std::string, std::string>& extra_env = {}) const;

  [[nodiscard]] uid_t user_uid() const { return uid_; }

 private:
  fs::path root_;
  fs::path sudoers_;
  uid_t uid_;
  gid_t gid_;
};

}  // namespace kelvra::testing
