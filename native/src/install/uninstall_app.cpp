#include "install/uninstall_app.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "install/file_ops.h"
#include "install/places.h"
#include "model/app_entry.h"
#include "platform/platform.h"
#include "store/installed.h"

namespace kelvra::install {

namespace {

// The first recorded path that no install could have written, if any.
const std::string* foreign_path(const model::InstalledApp& record) {
  const RecordedPathRule rule = RecordedPathRule::now();
  for (const auto& [id, component] : record.components) {
    for (const std::string& file : component.files) {
      if (!rule.could_have_installed(file)) return &file;
    }
  }
  return nullptr;
}

// The recorded files removed, unless the record names a path that no install
// could have written: then nothing at all is removed.
Result<std::vector<std::string>> remove_recorded(const model::InstalledApp& record,
                                                 const std::string& app_name) {
  if (const std::string* foreign = foreign_path(record)) {
    return fail(fmt::format(
        "installed.json lists {} for {}, which Kelvra did not install there, so nothing was "
        "removed",
        *foreign, app_name));
  }
  return remove_installed_files(record);
}

}  // namespace

Result<void> open_apps_settings(const AppHandle&) {
  return platform::open_with_default(k_apps_settings_address);
}

Result<std::vector<std::string>> remove_installed_files(const model::InstalledApp& record) {
  // 1. Every recorded path; a program is only marked.
  const RecordedPathRule rule = RecordedPathRule::now();
  std::vector<FileOp> steps;
  std::vector<std::string> markers;
  for (const auto& [id, component] : record.components) {
    for (const std::string& file : component.files) {
      steps.push_back(
          FileOp::remove(platform::path_from_text(file), rule.place_folder_holding(file)));
    }
    if (component.app_path) markers.emplace_back(k_windows_installer_marker);
  }
  // 2. Removed together, with one permission prompt at most.
  if (auto removed = apply_file_ops(std::move(steps)); !removed) return fail(removed.error());
  return markers;
}

runtime::Task<Result<std::string>> uninstall_app(AppHandle app, model::AppEntry entry) {
  // 1. Only what the launcher recorded is its to remove. installed.json is
  // read, and later written, on the blocking pool, like every stored file.
  auto read_installed = [&app] { return store::load_installed(app); };
  auto installed = co_await runtime::blocking(std::move(read_installed));
  if (!installed) co_return fail(installed.error());
  auto record = installed->apps.find(entry.id);
  if (record == installed->apps.end()) {
    co_return fail(fmt::format(
        "{} was installed outside Kelvra, so it doesn't know which files are its. Click "
        "Reinstall to let Kelvra take it over, or use the app's own uninstaller.",
        entry.name));
  }

  // 2. The files first, and only when every one is a path an install writes;
  // on failure the record stays for another try.
  auto step = [copy = record->second, name = entry.name] { return remove_recorded(copy, name); };
  auto markers = co_await runtime::blocking(std::move(step));
  if (!markers) co_return fail(markers.error());
  if (!*markers) co_return fail(markers->error());

  // 3. Then the record, dropped in place so that records other commands
  // stored meanwhile stay.
  auto save = [&app, &entry] {
    return store::update_installed(
        app, [&](model::Installed& current) { current.apps.erase(entry.id); });
  };
  auto saved = co_await runtime::blocking(std::move(save));
  if (!saved) co_return fail(saved.error());
  if (!*saved) co_return fail(saved->error());

  // 4. An installer app is finished in Windows Settings, which opens for it;
  // the opener starts a program, so it runs on the blocking pool.
  const std::vector<std::string>& found = **markers;
  if (std::find(found.begin(), found.end(), k_windows_installer_marker) != found.end()) {
    auto open_settings = [&app] { return open_apps_settings(app); };
    (void)co_await runtime::blocking(std::move(open_settings));
    co_return std::string(
        "Plug-in files removed. Finish removing the app in Windows Settings \u203a Apps.");
  }
  co_return fmt::format("{} removed", entry.name);
}

}  // namespace kelvra::install
