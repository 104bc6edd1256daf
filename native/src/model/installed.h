// The install record: every app the launcher installed and the files each
// of its components wrote (installed.json).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace kelvra::model {

struct InstalledComponent {
  std::vector<std::string> files;       // absolute paths, in the order written
  std::optional<std::string> app_path;  // set for installer components
  friend bool operator==(const InstalledComponent&, const InstalledComponent&) = default;
};

constexpr auto describe(json::Tag<InstalledComponent>) {
  using namespace json;
  return record<InstalledComponent>("InstalledComponent",
                                    defaulted("files", &InstalledComponent::files),
                                    defaulted("appPath", &InstalledComponent::app_path));
}

struct InstalledApp {
  std::string version;
  json::Map<InstalledComponent> components;
  std::optional<std::uint64_t> installed_at;  // whole seconds since 1970
  friend bool operator==(const InstalledApp&, const InstalledApp&) = default;
};

constexpr auto describe(json::Tag<InstalledApp>) {
  using namespace json;
  return record<InstalledApp>("InstalledApp", required("version", &InstalledApp::version),
                              defaulted("components", &InstalledApp::components),
                              defaulted("installedAt", &InstalledApp::installed_at));
}

struct Installed {
  json::Map<InstalledApp> apps;
  friend bool operator==(const Installed&, const Installed&) = default;
};

constexpr auto describe(json::Tag<Installed>) {
  using namespace json;
  return record<Installed>("Installed", defaulted("apps", &Installed::apps));
}

// Stores the record under the id and gives back the one it replaced.
std::optional<InstalledApp> insert_installed_app(Installed& installed, std::string_view app_id,
                                                 InstalledApp app);
std::optional<InstalledComponent> insert_installed_component(InstalledApp& app,
                                                             std::string_view component_id,
                                                             InstalledComponent component);

}  // namespace kelvra::model
