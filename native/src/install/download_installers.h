// Saving an app's release files for this computer to the user's Downloads
// folder instead of installing them: Downloads › Kelvra › the app's name.
// The first saved file is shown selected in the file manager.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "handle/app_handle.h"
#include "model/app_entry.h"
#include "runtime/runtime.h"

namespace kelvra::install {

// Saves the app's files and answers their full paths, in component order.
[[nodiscard]] runtime::Task<Result<std::vector<std::filesystem::path>>> download_installers(
    AppHandle app, model::AppEntry entry);

// The release file pattern a component saves: its `download` entry for this
// computer (else "any"), or else its install pattern. Points into the
// component; none when it has neither.
[[nodiscard]] const std::string* download_pattern_for(const model::Component& component);

// The app's name as one folder name, mended by the launcher's name rule
// (mend_windows_name): every character no file name may hold (a path
// separator, a drive colon, the other characters Windows refuses in names,
// control and bidirectional control characters) becomes "_", and a name of
// only dots and spaces (".", "..", or empty) becomes underscores, so the
// folder always lies directly inside the product's folder. A trailing dot or
// space becomes "_", and a name that Windows keeps for a device (CON, PRN,
// AUX, NUL, CONIN$, CONOUT$, COM1 to COM9, LPT1 to LPT9, COM and LPT with a
// superscript 1 to 3, in any case, with any extension) gets "_" after its
// base name: "CON" gives "CON_", "nul.txt" gives "nul_.txt".
[[nodiscard]] std::string safe_folder_name(std::string_view name);

// The user's Downloads folder, else the profile folder's "Downloads".
[[nodiscard]] Result<std::filesystem::path> downloads_folder();

}  // namespace kelvra::install
