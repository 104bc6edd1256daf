#include "install/download_installers.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/text.h"
#include "config/app_config.h"
#include "install/install_app.h"
#include "net/download.h"
#include "net/github.h"
#include "net/http.h"
#include "net/releases.h"
#include "platform/platform.h"
#include "store/settings.h"

namespace kelvra::install {

namespace {

namespace fs = std::filesystem;

}  // namespace

const std::string* download_pattern_for(const model::Component& component) {
  for (std::string_view key : {config::k_platform_key, std::string_view("any")}) {
    if (auto found = component.download.find(std::string(key)); found != component.download.end()) {
      return &found->second;
    }
  }
  return net::asset_pattern_for(component, config::k_platform_key);
}

std::string safe_folder_name(std::string_view name) {
  std::string safe;
  bool only_dots_and_spaces = true;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    const bool refused =
        byte < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
    safe += refused ? '_' : c;
    if (c != '.' && c != ' ') only_dots_and_spaces = false;
  }
  // Windows drops trailing dots and spaces, so such a name would be the
  // product folder itself, or its parent, and another name would lose its
  // last character.
  if (only_dots_and_spaces) return std::string(std::max<std::size_t>(safe.size(), 1), '_');
  if (safe.back() == '.' || safe.back() == ' ') safe.back() = '_';
  // A device name opens the device, whatever extension follows it.
  const std::size_t base_end = std::min(safe.find('.'), safe.size());
  if (is_windows_device_name(safe)) {
    safe.insert(base_end, 1, '_');
  }
  return safe;
}

Result<fs::path> downloads_folder() {
  if (auto downloads = platform::downloads_dir()) return *downloads;
  if (auto profile = platform::profile_dir()) return *profile / "Downloads";
  return fail("Couldn't find your Downloads folder");
}

runtime::Task<Result<std::vector<fs::path>>> download_installers(AppHandle app,
                                                                 model::AppEntry entry) {
  // 1. Settings and GitHub access.
  const model::Settings settings = store::load_settings(app);
  std::optional<std::string> token = net::prepare_github_access(app, settings);

  // 2. Download source; the files are saved whatever platforms the app names.
  if (!entry.repo) co_return fail("This app has no download source set");

  // 3. HTTP client and release.
  auto client = net::http_client();
  if (!client) co_return fail(client.error());
  auto found = co_await net::fetch_release(*client, entry, *entry.repo, token);
  if (!found) co_return fail(found.error());

  // 4. Downloads › Kelvra › the app; the first download creates it.
  auto downloads = downloads_folder();
  if (!downloads) co_return fail(downloads.error());
  const fs::path target = *downloads / platform::path_from_text(config::k_product_name) /
                          platform::path_from_text(safe_folder_name(entry.name));

  // 5. Each component's file, one after another.
  std::vector<fs::path> saved;
  for (const model::Component& component : entry.components) {
    const std::string* pattern = download_pattern_for(component);
    if (pattern == nullptr) continue;
    auto asset = net::find_asset(found->release.assets, *pattern);
    if (!asset) co_return fail(asset.error());
    if (*asset == nullptr) continue;
    auto file = co_await net::download_asset(app, *client, **asset, token, target, entry.id,
                                             component.label);
    if (!file) co_return fail(file.error());
    saved.push_back(std::move(*file));
  }

  // 6. Done, unless the release held no file for this computer.
  emit_phase(app, entry.id, "done", "");
  if (saved.empty()) co_return fail("This release has no files for this computer");

  // 7. The first file shown in the file manager; every path goes back.
  (void)platform::reveal_in_file_manager(saved.front());
  co_return saved;
}

}  // namespace kelvra::install
