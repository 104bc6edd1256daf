// The status of one app as its card shows it: meant for this computer or
// not, installed (by the launcher or found by detection) and in which
// version, its latest release and whether that is an update, the components
// without a file for this computer, and the host applications it lacks.
//
// Detection never fails and never writes: a path that cannot be read counts
// as absent, a registry query that cannot run or prints nothing as no answer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "handle/app_handle.h"
#include "json/record.h"
#include "model/app_entry.h"
#include "runtime/runtime.h"

namespace kelvra::install {

// The version of an app installed by other means that shows none.
inline constexpr char k_unknown_version[] = "unknown";

struct AppStatus {
  bool available = false;
  bool installed = false;
  std::optional<std::string> installed_version;
  bool managed = false;
  std::optional<std::string> latest_version;
  std::optional<std::string> release_notes;
  std::optional<std::string> published_at;
  bool update_available = false;
  std::vector<std::string> missing_assets;
  std::vector<std::string> requires_missing;
  std::optional<std::string> error;
  friend bool operator==(const AppStatus&, const AppStatus&) = default;
};

constexpr auto describe(json::Tag<AppStatus>) {
  using namespace json;
  return record<AppStatus>("AppStatus", required("available", &AppStatus::available),
                           required("installed", &AppStatus::installed),
                           required("installedVersion", &AppStatus::installed_version),
                           required("managed", &AppStatus::managed),
                           required("latestVersion", &AppStatus::latest_version),
                           required("releaseNotes", &AppStatus::release_notes),
                           required("publishedAt", &AppStatus::published_at),
                           required("updateAvailable", &AppStatus::update_available),
                           required("missingAssets", &AppStatus::missing_assets),
                           required("requiresMissing", &AppStatus::requires_missing),
                           required("error", &AppStatus::error));
}

// The app's status. Fails only for an HTTP client that cannot be built and
// an asset pattern that does not compile; a failed release lookup fills
// `error`.
[[nodiscard]] runtime::Task<Result<AppStatus>> check_app(AppHandle app, model::AppEntry entry);

// The uninstall registry's query for display names beginning with `name`:
// it prints the DisplayVersion of the first matching entry of the
// machine-wide key, its 32-bit view and the per-user key, in that order.
// Wildcards in the name stay wildcards.
[[nodiscard]] std::string registry_query_script(std::string_view name);

// The registry's version for the entry's `detect.windowsName`; none without
// one (PowerShell is not started then), when PowerShell cannot run or when it
// prints only white space.
[[nodiscard]] std::optional<std::string> detect_version_by_name(const model::AppEntry& entry);

}  // namespace kelvra::install
