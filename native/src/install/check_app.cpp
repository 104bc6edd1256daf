#include "install/check_app.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/text.h"
#include "config/app_config.h"
#include "install/flow.h"
#include "install/places.h"
#include "install/powershell.h"
#include "install/templates.h"
#include "model/installed.h"
#include "net/github.h"
#include "net/http.h"
#include "net/releases.h"
#include "net/version.h"
#include "platform/platform.h"
#include "store/installed.h"
#include "store/settings.h"

namespace kelvra::install {

namespace {

namespace fs = std::filesystem;

// A folder (links followed) that lists at least one name not beginning with
// "."; entries that cannot be read are passed over.
bool holds_visible_entry(const fs::path& folder) {
  if (!platform::is_folder(folder)) return false;
  auto entries = platform::list_folder(folder);
  if (!entries) return false;
  return std::any_of(entries->begin(), entries->end(), [](const platform::FolderEntry& entry) {
    return !platform::path_text(entry.path).starts_with('.');
  });
}

// The one folder a "files" component maps into a sub-folder of a place,
// when it has exactly one rule with a `subdir`; found when that folder holds
// something of its own.
bool files_component_found(const model::Component& component) {
  const model::MapRule* only = nullptr;
  for (const model::MapRule& rule : component.map) {
    if (!rule.subdir) continue;
    if (only != nullptr) return false;
    only = &rule;
  }
  if (only == nullptr) return false;
  for (const fs::path& folder : resolve_destination(only->to + "/" + *only->subdir)) {
    if (holds_visible_entry(folder)) return true;
  }
  return false;
}

// Detection for an app without a record: the version it is installed in,
// or none when it is not found.
std::optional<std::string> detect_installed_version(const model::AppEntry& entry) {
  // 1. A program an installer component put in place.
  for (const model::Component& component : entry.components) {
    if (component.type == "installer" && find_launch_path(component)) return k_unknown_version;
  }
  // 2. The folder of a "files" component, for an app that says nothing itself.
  if (!entry.detect) {
    for (const model::Component& component : entry.components) {
      if (component.type == "files" && files_component_found(component)) {
        return detect_version_by_name(entry).value_or(k_unknown_version);
      }
    }
  } else {
    // 3. The app's own detection paths; the first that exists decides.
    for (const std::string& path : entry.detect->paths) {
      for (const fs::path& resolved : resolve_destination(path)) {
        if (platform::exists(resolved)) {
          return detect_version_by_name(entry).value_or(k_unknown_version);
        }
      }
    }
  }
  // 4. The uninstall registry.
  return detect_version_by_name(entry);
}

}  // namespace

std::string registry_query_script(std::string_view name) {
  // The name and the trailing wildcard make one literal: '{name}*'. Windows
  // PowerShell 5.1 writes to a pipe in the console's code page unless told
  // otherwise; the answer is read as UTF-8.
  return "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; "
         "$k='HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*',"
         "'HKLM:\\Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*',"
         "'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*'; "
         "(Get-ItemProperty $k -ErrorAction SilentlyContinue | Where-Object { $_.DisplayName "
         "-like " +
         ps_quote(std::string(name) + "*") + " } | Select-Object -First 1).DisplayVersion";
}

std::optional<std::string> detect_version_by_name(const model::AppEntry& entry) {
  if (!entry.detect || !entry.detect->windows_name) return std::nullopt;
  auto ran = run_powershell(registry_query_script(*entry.detect->windows_name));
  if (!ran) return std::nullopt;
  std::string version(trim_white_space(lossy_utf8(ran->out)));
  if (version.empty()) return std::nullopt;
  return version;
}

runtime::Task<Result<AppStatus>> check_app(AppHandle app, model::AppEntry entry) {
  // 1. Whether it is meant for this computer: an app that names no platform is.
  AppStatus status;
  status.available =
      entry.platforms.empty() || std::find(entry.platforms.begin(), entry.platforms.end(),
                                           config::k_platform_key) != entry.platforms.end();

  // 2. Missing host applications, for every app.
  std::size_t position = 0;
  while (auto missing = next_missing_requirement(entry.requires_, position)) {
    status.requires_missing.push_back(std::move(*missing));
  }

  // 3. A link, or an app not released yet, has nothing to find.
  if (entry.kind == "web" || entry.status == "development") {
    co_return status;
  }

  // 4. The launcher's record, else detection, and for a release lookup the
  // settings and the account's token. All of it blocks (stored files, the
  // registry's query), so it runs on the blocking pool, as one job: the page
  // checks every app at once, and the workers stay free for the other
  // commands.
  const bool looks_up_release = status.available && entry.repo;
  struct Found {
    AppStatus status;
    std::optional<std::string> token;
  };
  auto look_up = [app, entry, looks_up_release] {
    Found found;
    const auto installed = store::load_installed_shared(app);
    if (auto record = installed->apps.find(entry.id); record != installed->apps.end()) {
      found.status.installed = true;
      found.status.managed = true;
      found.status.installed_version = record->second.version;
    } else if (auto version = detect_installed_version(entry)) {
      found.status.installed = true;
      found.status.installed_version = std::move(version);
    }
    if (looks_up_release) {
      found.token = net::prepare_github_access(app, store::load_settings(app));
    }
    return found;
  };
  auto found = co_await runtime::blocking(std::move(look_up));
  if (!found) co_return fail(found.error());
  status.installed = found->status.installed;
  status.managed = found->status.managed;
  status.installed_version = std::move(found->status.installed_version);

  // 5. The release, for an app meant for this computer.
  if (looks_up_release) {
    auto client = net::http_client();
    if (!client) co_return fail(client.error());
    const std::optional<std::string>& token = found->token;
    auto release = co_await net::fetch_release(*client, entry, *entry.repo, token);
    if (!release) {
      status.error = error_to_string(release.error());
      co_return status;
    }
    for (const model::Component& component : entry.components) {
      const std::string* pattern = net::asset_pattern_for(component, config::k_platform_key);
      if (pattern == nullptr) continue;
      auto asset = net::find_asset(release->release.assets, *pattern);
      if (!asset) co_return fail(asset.error());
      if (*asset == nullptr) status.missing_assets.push_back(component.label);
    }
    if (status.installed_version && *status.installed_version != k_unknown_version) {
      status.update_available = net::version_is_newer(release->version, *status.installed_version);
    }
    status.latest_version = std::move(release->version);
    status.release_notes = std::move(release->release.body);
    status.published_at = std::move(release->release.published_at);
  }

  co_return status;
}

}  // namespace kelvra::install
