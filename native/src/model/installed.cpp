#include "model/installed.h"

#include <utility>

namespace kelvra::model {

namespace {

template <class T>
std::optional<T> insert_replacing(json::Map<T>& map, std::string_view key, T value) {
  auto it = map.find(key);
  if (it == map.end()) {
    map.emplace(std::string(key), std::move(value));
    return std::nullopt;
  }
  return std::exchange(it->second, std::move(value));
}

}  // namespace

std::optional<InstalledApp> insert_installed_app(Installed& installed, std::string_view app_id,
                                                 InstalledApp app) {
  return insert_replacing(installed.apps, app_id, std::move(app));
}

std::optional<InstalledComponent> insert_installed_component(InstalledApp& app,
                                                             std::string_view component_id,
                                                             InstalledComponent component) {
  return insert_replacing(app.components, component_id, std::move(component));
}

}  // namespace kelvra::model
