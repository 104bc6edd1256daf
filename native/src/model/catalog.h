// The catalog document: suite header, stages, included documents and apps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/app_entry.h"

namespace kelvra::model {

struct SuiteInfo {
  std::optional<std::string> name;
  std::optional<std::string> publisher;
  friend bool operator==(const SuiteInfo&, const SuiteInfo&) = default;
};

constexpr auto describe(json::Tag<SuiteInfo>) {
  using namespace json;
  return record<SuiteInfo>("SuiteInfo", defaulted("name", &SuiteInfo::name),
                           defaulted("publisher", &SuiteInfo::publisher));
}

struct Stage {
  std::string id;
  std::string label;
  friend bool operator==(const Stage&, const Stage&) = default;
};

constexpr auto describe(json::Tag<Stage>) {
  using namespace json;
  return record<Stage>("Stage", required("id", &Stage::id), required("label", &Stage::label));
}

struct Catalog {
  std::uint32_t schema = 0;
  SuiteInfo suite;
  std::vector<Stage> stages;
  std::vector<std::string> includes;
  std::vector<AppEntry> apps;
  friend bool operator==(const Catalog&, const Catalog&) = default;
};

constexpr auto describe(json::Tag<Catalog>) {
  using namespace json;
  return record<Catalog>("Catalog", required("schema", &Catalog::schema),
                         defaulted("suite", &Catalog::suite), defaulted("stages", &Catalog::stages),
                         defaulted("includes", &Catalog::includes),
                         defaulted("apps", &Catalog::apps));
}

// One whole catalog document; failures carry the position.
[[nodiscard]] Result<Catalog> parse_catalog(std::string_view text);

// The two written forms: compact (command answers) and pretty (cache file).
[[nodiscard]] std::string catalog_to_compact(const Catalog& catalog);
[[nodiscard]] std::string catalog_to_pretty(const Catalog& catalog);

}  // namespace kelvra::model
