#include "net/packs.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "base/text.h"
#include "net/releases.h"

namespace kelvra::net {

namespace {

Result<std::unique_ptr<re2::RE2>> compile_pack_pattern() {
  auto pattern = std::make_unique<re2::RE2>(k_pack_tag_pattern, re2::RE2::Quiet);
  if (!pattern->ok()) return fail(pattern->error());
  return pattern;
}

std::optional<PackTag> match_with(const re2::RE2& pattern, std::string_view tag) {
  PackTag found;
  if (!re2::RE2::FullMatch(tag, pattern, &found.type, &found.slug)) return std::nullopt;
  return found;
}

// The Fusion folders of a template pack, in the order they are copied.
constexpr std::pair<std::string_view, std::string_view> k_fusion_folders[] = {
    {"Templates", "resolve_templates"},   {"Titles", "resolve_titles"},
    {"Effects", "resolve_effects"},       {"Transitions", "resolve_transitions"},
    {"Generators", "resolve_generators"}, {"Macros", "resolve_macros"},
};

}  // namespace

Result<std::optional<PackTag>> match_pack_tag(std::string_view tag) {
  auto pattern = compile_pack_pattern();
  if (!pattern) return fail(pattern.error());
  return match_with(**pattern, tag);
}

std::string pack_name(const std::optional<std::string>& title, std::string_view slug) {
  if (title && !is_blank(*title)) return *title;
  return std::string(slug);
}

std::string pack_tagline(const std::optional<std::string>& body) {
  if (!body) return {};
  std::string_view rest = *body;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // A CR right before the LF is part of the line break.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (is_blank(line)) continue;
    const std::size_t start = line.find_first_not_of("# ");
    return start == std::string_view::npos ? std::string() : std::string(line.substr(start));
  }
  return {};
}

model::MapRule pack_map_rule(std::string from, std::string to, std::optional<std::string> subdir) {
  return model::MapRule{.from = std::move(from), .to = std::move(to), .subdir = std::move(subdir)};
}

model::AppEntry pack_entry(const PackTag& tag, const model::Release& release) {
  const bool lut = tag.type == "lut";
  const std::string name = pack_name(release.name, tag.slug);

  model::Component component;
  component.id = "pack";
  component.label = lut ? "LUTs" : "Fusion Tools";
  component.type = "files";
  component.assets.emplace("any", R"((?i)\.zip$)");
  if (lut) {
    component.map.push_back(pack_map_rule("LUT", "resolve_lut", fmt::format("Kelvra/{}", name)));
  } else {
    for (const auto& [from, to] : k_fusion_folders) {
      component.map.push_back(pack_map_rule(std::string(from), std::string(to), name));
    }
  }

  model::AppEntry entry;
  entry.id = fmt::format("pack-{}-{}", tag.type, tag.slug);
  entry.name = name;
  entry.stage = lut ? "luts" : "fusion";
  entry.tagline = pack_tagline(release.body);
  entry.accent = lut ? "#C9A227" : "#9B6BF2";
  entry.kind = "installable";
  entry.repo = std::string(k_pack_repo);
  entry.requires_ = {"DaVinci Resolve"};
  entry.components.push_back(std::move(component));
  entry.tag_prefix = fmt::format("{}-{}-v", tag.type, tag.slug);
  return entry;
}

namespace {

std::vector<model::AppEntry> packs_matching(const re2::RE2& pattern,
                                            const std::vector<model::Release>& releases) {
  std::set<std::string, std::less<>> seen;
  std::vector<model::AppEntry> packs;
  for (const model::Release& release : releases) {
    auto tag = match_with(pattern, release.tag_name);
    if (!tag) continue;
    if (!seen.insert(fmt::format("{}-{}", tag->type, tag->slug)).second) continue;
    packs.push_back(pack_entry(*tag, release));
  }

  // By code point of the lower-cased names, which is the byte order of UTF-8.
  std::vector<std::pair<std::string, model::AppEntry>> keyed;
  keyed.reserve(packs.size());
  for (model::AppEntry& pack : packs) {
    std::string key = to_lower(pack.name);
    keyed.emplace_back(std::move(key), std::move(pack));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  packs.clear();
  for (auto& [key, pack] : keyed) packs.push_back(std::move(pack));
  return packs;
}

}  // namespace

Result<std::vector<model::AppEntry>> packs_from_releases(
    const std::vector<model::Release>& releases) {
  auto pattern = compile_pack_pattern();
  if (!pattern) return fail(pattern.error());
  return packs_matching(**pattern, releases);
}

runtime::Task<Result<std::vector<model::AppEntry>>> discover_packs(
    HttpClient client, std::optional<std::string> token) {
  // 1. The tag pattern.
  auto pattern = compile_pack_pattern();
  if (!pattern) co_return fail(pattern.error());

  // 2. The launcher's releases; their failure is discovery's.
  auto releases = co_await list_releases(std::move(client), std::string(k_pack_repo), token);
  if (!releases) co_return fail(releases.error());

  // 3. One pack per tag family, sorted.
  co_return packs_matching(**pattern, *releases);
}

}  // namespace kelvra::net
