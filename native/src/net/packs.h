// LUT and template packs, published as releases of the launcher's own
// repository and shown as apps of their own.
//
// A pack is a tag family "{type}-{slug}-v{major}.{minor}.{patch}" with type
// "lut" or "fusion". The first listed release of each family describes the
// pack: its title names it, the first line of its notes is its tagline, and
// its ZIP archive is unpacked into DaVinci Resolve's LUT folder or its Fusion
// template folders.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/app_entry.h"
#include "model/release.h"
#include "net/http.h"
#include "runtime/runtime.h"

namespace kelvra::net {

// The repository whose releases carry the packs (and the launcher itself).
inline constexpr std::string_view k_pack_repo = "Kelvra/kelvra";

// Matched against a whole tag. \p{Nd}: any decimal digit, not only ASCII ones.
inline constexpr std::string_view k_pack_tag_pattern =
    R"(^(lut|fusion)-([a-z0-9-]+?)-v(\p{Nd}+\.\p{Nd}+\.\p{Nd}+)$)";

struct PackTag {
  std::string type;  // "lut" or "fusion"
  std::string slug;
  friend bool operator==(const PackTag&, const PackTag&) = default;
};

// The pack a tag names, or none when the tag is no pack tag.
[[nodiscard]] Result<std::optional<PackTag>> match_pack_tag(std::string_view tag);

// The release's title when it holds anything but white space, else the slug.
[[nodiscard]] std::string pack_name(const std::optional<std::string>& title, std::string_view slug);

// The first line of the notes that holds anything but white space, without
// the "#" and spaces it begins with; empty when there is none.
[[nodiscard]] std::string pack_tagline(const std::optional<std::string>& body);

// A folder-mapping rule built from its three values.
[[nodiscard]] model::MapRule pack_map_rule(std::string from, std::string to,
                                           std::optional<std::string> subdir);

// The app entry of a pack, described by `release`.
[[nodiscard]] model::AppEntry pack_entry(const PackTag& tag, const model::Release& release);

// The packs among `releases`, one per tag family (the first listed release
// wins), sorted stably by their lower-cased names.
[[nodiscard]] Result<std::vector<model::AppEntry>> packs_from_releases(
    const std::vector<model::Release>& releases);

// Lists the releases of the launcher's repository and gives its packs.
[[nodiscard]] runtime::Task<Result<std::vector<model::AppEntry>>> discover_packs(
    HttpClient client, std::optional<std::string> token);

}  // namespace kelvra::net
