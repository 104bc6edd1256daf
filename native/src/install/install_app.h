// Installing one app: its release's file for each component, put into place
// by the component installer, then the app's record in installed.json.
//
// Inputs: the `entry` argument (the whole AppEntry). Output: the installed
// version text. Effects, in order: "progress" events (download, install, done),
// files in the install places, the stale files of the previous install gone,
// the new record stored. Each download lands in a work folder of this command
// that goes with everything in it when the command ends, whatever the outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "install/places.h"
#include "json/args.h"
#include "json/value.h"
#include "model/installed.h"
#include "runtime/runtime.h"
#include "store/app_handle.h"

namespace kelvra::install {

namespace fs = std::filesystem;

// The platform key of this build; "any" is the fallback key of asset patterns.
inline constexpr std::string_view k_platform_key = "windows";

// Command body: `entry` (AppEntry). Answers the installed version (text).
[[nodiscard]] runtime::Task<Result<json::Value>> install_app(AppHandle app, json::CallArgs args);

// Sends one "progress" event for the app with `received` and `total` 0; a lost
// event is ignored.
void emit_phase(const AppHandle& app, std::string_view app_id, std::string_view phase,
                std::string_view label);

// Whole seconds since 1970-01-01 UTC; 0 for a clock set before that.
[[nodiscard]] std::uint64_t unix_now_secs();

// Removes every path of `previous` that is not, does not hold and does not lie
// inside a file or an appPath of `current`, and that an install could have
// written (RecordedPathRule); a previous appPath is never removed. Success
// when there is nothing to remove. Blocks (it may ask for administrator
// rights).
[[nodiscard]] Result<void> remove_stale_files(const model::InstalledApp& previous,
                                              const model::InstalledApp& current,
                                              PathCase path_case = k_platform_path_case);

// A fresh work folder in the system temporary folder, named ".tmp" and six
// random letters or digits, and removed with everything in it when the
// object goes.
class WorkFolder {
 public:
  [[nodiscard]] static Result<WorkFolder> create();
  WorkFolder(WorkFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  WorkFolder& operator=(WorkFolder&&) = delete;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder() { remove(); }

  [[nodiscard]] const fs::path& path() const { return path_; }
  // Removes the folder now; a failure is ignored.
  void remove();

 private:
  explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

}  // namespace kelvra::install
