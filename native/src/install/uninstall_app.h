// Removing an app the launcher installed: exactly the paths recorded for it,
// then its record. An app the launcher did not install is left alone. A
// program that an installer put in place is not touched; the user finishes
// removing it in the system's settings for apps, which open afterwards.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "handle/app_handle.h"
#include "model/app_entry.h"
#include "model/installed.h"
#include "runtime/runtime.h"

namespace kelvra::install {

// What remove_installed_files answers for each component with a program.
inline constexpr char k_windows_installer_marker[] = "windows-installer";

// The system's settings page for installed apps.
inline constexpr char k_apps_settings_address[] = "ms-settings:appsfeatures";

// Removes the app and answers a message for the user: "{name} removed", or,
// when a removed component had a program of its own, the pointer to the
// system's settings for apps.
[[nodiscard]] runtime::Task<Result<std::string>> uninstall_app(AppHandle app,
                                                               model::AppEntry entry);

// Removes every recorded file of the app in one go (one permission prompt at
// most) and answers one marker per component that has an appPath. Blocks.
[[nodiscard]] Result<std::vector<std::string>> remove_installed_files(
    const model::InstalledApp& record);

// Opens the system's settings page for installed apps.
[[nodiscard]] Result<void> open_apps_settings(const AppHandle& app);

}  // namespace kelvra::install
