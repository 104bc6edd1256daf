#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "json/reader.h"
#include "json/writer.h"
#include "platform/platform.h"
#include "scenario_json.h"

namespace kelvra::test_server {
namespace {

namespace fs = std::filesystem;

// The file read as JSON of the given type; none when the file is missing.
Result<std::optional<json::Value>> read_json(const fs::path& path, json::Type type,
                                             std::string_view what) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::optional<json::Value>();
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("{}: cannot be read", platform::path_text(path)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto value = json::parse(text);
  if (!value) return fail(make_error(platform::path_text(path), value.error()));
  if (value->type() != type)
    return fail(fmt::format("{}: expected {}", platform::path_text(path), what));
  return std::optional<json::Value>(std::move(*value));
}

}  // namespace

void obj_erase(json::Value& object, std::string_view key) {
  auto* o = object.if_object();
  if (o == nullptr || !o->contains(key)) return;
  json::Object kept;
  for (const auto& [k, v] : *o) {
    if (k != key) kept.append(k, v);
  }
  *o = std::move(kept);
}

Result<ScenarioData> load_scenario(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    return fail(fmt::format("{}: no such scenario folder", platform::path_text(root)));
  }
  ScenarioData data;
  data.settings = obj({});

  auto settings = read_json(root / "server.json", json::Type::object, "an object");
  if (!settings) return tl::unexpected(settings.error());
  if (*settings) data.settings = std::move(**settings);

  auto users = read_json(root / "users.json", json::Type::array, "an array of users");
  if (!users) return tl::unexpected(users.error());
  if (*users) {
    for (const auto& user : arr_items(**users)) {
      if (!user.is_object()) {
        return fail(fmt::format("{}: every user must be an object",
                                platform::path_text(root / "users.json")));
      }
      data.users.push_back(user);
    }
  }

  // repos/OWNER/REPO/releases.json
  const fs::path repos = root / "repos";
  if (fs::is_directory(repos, ec)) {
    for (const auto& owner : fs::directory_iterator(repos)) {
      if (!owner.is_directory()) continue;
      for (const auto& repo : fs::directory_iterator(owner.path())) {
        if (!repo.is_directory()) continue;
        std::string name = platform::path_text(owner.path().filename()) + "/" +
                           platform::path_text(repo.path().filename());
        auto list =
            read_json(repo.path() / "releases.json", json::Type::array, "an array of releases");
        if (!list) return tl::unexpected(list.error());
        // A repository folder without releases.json still exists on GitHub:
        // its list is empty and it has no latest release.
        auto& releases = data.releases[name];
        if (!*list) continue;
        for (const auto& release : arr_items(**list)) {
          if (!release.is_object() || !str_member(release, "tag_name")) {
            return fail(fmt::format("{}: every release must be an object with a tag_name",
                                    platform::path_text(repo.path() / "releases.json")));
          }
          releases.push_back(release);
        }
      }
    }
  }
  return data;
}

}  // namespace kelvra::test_server
