#include "commands/suite_update.h"

#include <filesystem>
#include <vector>

#include "commands/quick.h"
#include "config/app_config.h"
#include "net/download.h"
#include "net/github.h"
#include "net/releases.h"
#include "net/version.h"
#include "platform/platform.h"
#include "store/settings.h"

namespace kelvra::commands {

namespace {

namespace fs = std::filesystem;

// A fresh folder in the system temporary folder that nobody removes: the
// setup program runs from it after the launcher has ended.
Result<fs::path> make_kept_folder() { return platform::make_temp_folder("kelvra-update-"); }

}  // namespace

bool is_launcher_tag(std::string_view tag) {
  return tag.size() >= 2 && tag[0] == 'v' && tag[1] >= '0' && tag[1] <= '9';
}

model::Component launcher_component() {
  model::Component component;
  component.id = "launcher";
  component.label = std::string(config::k_product_name);
  component.type = "installer";
  component.assets.emplace(std::string(config::k_platform_key), std::string(k_setup_pattern));
  return component;
}

runtime::Task<Result<model::Release>> fetch_launcher_release(net::HttpClient client,
                                                             std::optional<std::string> token) {
  // 1. The repository's releases, drafts left out.
  auto releases = co_await net::list_releases(std::move(client), std::string(k_launcher_repo),
                                              std::move(token));
  if (!releases) co_return fail(releases.error());
  // 2. The first listed launcher release; the packs share the repository.
  for (model::Release& release : *releases) {
    if (is_launcher_tag(release.tag_name)) co_return std::move(release);
  }
  co_return fail(std::string(k_no_launcher_release));
}

runtime::Task<Result<json::Value>> check_suite_update(AppHandle app, json::CallArgs) {
  // 1. Settings, client, the GitHub proxy and the token; the stored files
  // are read on the blocking pool.
  auto read_settings = [&app] { return store::load_settings(app); };
  auto settings = co_await runtime::blocking(std::move(read_settings));
  if (!settings) co_return fail(settings.error());
  auto client = net::http_client();
  if (!client) co_return fail(client.error());
  auto read_token = [&app, &settings] { return net::prepare_github_access(app, *settings); };
  auto access = co_await runtime::blocking(std::move(read_token));
  if (!access) co_return fail(access.error());
  std::optional<std::string> token = std::move(*access);

  // 2. The launcher release.
  auto fetching = fetch_launcher_release(std::move(*client), std::move(token));
  auto release = co_await std::move(fetching);
  if (!release) co_return fail(release.error());

  // 3. Only a release newer than this launcher, compared by its tag as it stands, is offered.
  if (!net::version_is_newer(release->tag_name, config::k_version)) co_return json::Value();
  json::Object update;
  update.append("version", net::strip_v_prefix(release->tag_name));
  update.append("notes", release->body ? json::Value(*release->body) : json::Value());
  co_return json::Value(std::move(update));
}

runtime::Task<Result<json::Value>> install_suite_update(std::shared_ptr<shell::Shell> shell,
                                                        AppHandle app, json::CallArgs) {
  // 1. Settings, the GitHub proxy and the token, then the client; stored
  // files, read on the blocking pool.
  auto access = co_await net::read_github_access(app);
  if (!access) co_return fail(access.error());
  std::optional<std::string> token = std::move(*access);
  auto client = net::http_client();
  if (!client) co_return fail(client.error());

  // 2. The launcher release, whatever its version.
  auto fetching = fetch_launcher_release(*client, token);
  auto release = co_await std::move(fetching);
  if (!release) co_return fail(release.error());

  // 3. Its setup program.
  const model::Component launcher = launcher_component();
  const std::string* pattern = net::asset_pattern_for(launcher, config::k_platform_key);
  if (pattern == nullptr) co_return fail(std::string(k_no_setup_file));
  auto setup = net::find_asset(release->assets, *pattern);
  if (!setup) co_return fail(setup.error());
  if (*setup == nullptr) co_return fail(std::string(k_no_setup_file));

  // 4. A folder that outlives the launcher, made on the blocking pool.
  auto make_folder = [] { return make_kept_folder(); };
  auto made = co_await runtime::blocking(std::move(make_folder));
  if (!made) co_return fail(made.error());
  auto& folder = *made;
  if (!folder) co_return fail(folder.error());

  // 5. The download, checked against the release's digest when it gives one.
  auto download =
      net::download_asset(app, std::move(*client), **setup, std::move(token), std::move(*folder),
                          std::string(k_launcher_app_id), launcher.label);
  auto downloaded = co_await std::move(download);
  if (!downloaded) co_return fail(downloaded.error());

  // 6. Started as the user, not waited for; starting it still blocks, so
  // it is done on the blocking pool.
  auto start = [&downloaded] { return platform::spawn_detached(*downloaded, {}); };
  auto launched = co_await runtime::blocking(std::move(start));
  if (!launched) co_return fail(launched.error());
  if (!*launched) co_return fail(launched->error());

  // 7. The setup program goes on alone.
  shell->exit(0);
  co_return json::Value();
}

}  // namespace kelvra::commands
