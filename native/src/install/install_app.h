// Installing one app: its release's file for each component, put into place
// by the component installer, then the app's record in installed.json.
//
// Input: the app's whole entry. Output: the installed version text. Effects, in order: "progress"
// events (download, install, done), files in the install places, the stale files of the previous
// install gone, the new record stored. Each download lands in a work folder of this command that
// goes with everything in it when the command ends, whatever the outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "handle/app_handle.h"
#include "install/flow.h"
#include "model/app_entry.h"
#include "model/installed.h"
#include "runtime/runtime.h"

namespace kelvra::install {

namespace fs = std::filesystem;

// Installs the app and answers the installed version.
[[nodiscard]] runtime::Task<Result<std::string>> install_app(AppHandle app, model::AppEntry entry);

// Removes every path of `previous` that is not, does not hold and does not lie
// inside a file or an appPath of `current`, and that an install could have
// written (RecordedPathRule); a previous appPath is never removed. Success
// when there is nothing to remove. Blocks (it may ask for administrator
// rights).
[[nodiscard]] Result<void> remove_stale_files(const model::InstalledApp& previous,
                                              const model::InstalledApp& current,
                                              PathCase path_case = k_platform_path_case);

}  // namespace kelvra::install
