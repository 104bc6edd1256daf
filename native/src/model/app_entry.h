// The catalog's description of one app: AppEntry with its components,
// folder-mapping rules and detection rule.
//
// Each record's description below is its one definition for the catalog
// text reader, the `entry` argument reader and both writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/args.h"
#include "json/reader.h"
#include "json/record.h"

namespace kelvra::model {

// Platform key to value ("windows", "mac", "any", ...). Every key is kept;
// a key given twice keeps the later value.
template <class T>
using PlatformMap = json::Map<T>;

struct MapRule {
  std::string from;
  std::string to;
  std::optional<std::string> subdir;
  friend bool operator==(const MapRule&, const MapRule&) = default;
};

constexpr auto describe(json::Tag<MapRule>) {
  using namespace json;
  return record<MapRule>("MapRule", required("from", &MapRule::from), required("to", &MapRule::to),
                         defaulted("subdir", &MapRule::subdir));
}

struct Component {
  std::string id;
  std::string label;
  std::string type;  // "files" or "installer"; other words are kept as read
  PlatformMap<std::string> assets;
  std::optional<std::string> app_name;
  PlatformMap<std::string> silent_args;
  PlatformMap<std::vector<std::string>> launch;
  std::vector<MapRule> map;
  PlatformMap<std::string> download;
  friend bool operator==(const Component&, const Component&) = default;
};

constexpr auto describe(json::Tag<Component>) {
  using namespace json;
  return record<Component>(
      "Component", required("id", &Component::id), required("label", &Component::label),
      required("type", &Component::type), required("assets", &Component::assets),
      defaulted("appName", &Component::app_name), defaulted("silentArgs", &Component::silent_args),
      defaulted("launch", &Component::launch), defaulted("map", &Component::map),
      defaulted("download", &Component::download));
}

struct Detect {
  std::vector<std::string> paths;
  std::optional<std::string> mac_pkg_id;
  std::optional<std::string> windows_name;
  friend bool operator==(const Detect&, const Detect&) = default;
};

constexpr auto describe(json::Tag<Detect>) {
  using namespace json;
  return record<Detect>("Detect", defaulted("paths", &Detect::paths),
                        defaulted("macPkgId", &Detect::mac_pkg_id),
                        defaulted("windowsName", &Detect::windows_name));
}

struct AppEntry {
  std::string id;
  std::string name;
  std::string author;
  std::string stage;
  std::optional<std::string> status;
  std::optional<std::string> note;
  std::string tagline;
  std::optional<std::string> accent;
  std::vector<std::string> platforms;  // empty: every platform
  std::string kind;                    // "web" is a link; anything else installable
  std::optional<std::string> url;
  std::optional<std::string> repo;
  std::vector<std::string> requires_;
  std::vector<Component> components;
  std::optional<std::string> tag_prefix;
  std::optional<std::int32_t> order;
  std::optional<Detect> detect;
  friend bool operator==(const AppEntry&, const AppEntry&) = default;
};

constexpr auto describe(json::Tag<AppEntry>) {
  using namespace json;
  return record<AppEntry>(
      "AppEntry", required("id", &AppEntry::id), required("name", &AppEntry::name),
      defaulted("author", &AppEntry::author), required("stage", &AppEntry::stage),
      defaulted("status", &AppEntry::status), defaulted("note", &AppEntry::note),
      defaulted("tagline", &AppEntry::tagline), defaulted("accent", &AppEntry::accent),
      defaulted("platforms", &AppEntry::platforms), required("kind", &AppEntry::kind),
      defaulted("url", &AppEntry::url), defaulted("repo", &AppEntry::repo),
      defaulted("requires", &AppEntry::requires_), defaulted("components", &AppEntry::components),
      defaulted("tagPrefix", &AppEntry::tag_prefix), defaulted("order", &AppEntry::order),
      defaulted("detect", &AppEntry::detect));
}

// One entry at the reader's cursor (catalog text); failures carry the position.
[[nodiscard]] Result<AppEntry> read_app_entry(json::TextReader& reader);
// The array of entries at the reader's cursor; the first bad entry fails it.
[[nodiscard]] Result<std::vector<AppEntry>> read_app_entries(json::TextReader& reader);

// The `entry` argument of a command, or the command's argument error
// ("invalid args `entry` for command `{command}`: {reason}").
[[nodiscard]] Result<AppEntry> parse_app_entry(std::string_view command,
                                               const json::CallArgs& args);

}  // namespace kelvra::model
