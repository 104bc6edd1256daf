// Version texts of release tags and installed apps: the common shape they
// are brought to, and the rule that decides whether one is newer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::net {

// The text trimmed of Unicode white space at both ends, then without every
// leading "v" and "V": "vV3" gives "3", "v 1.0" gives " 1.0".
[[nodiscard]] std::string strip_v_prefix(std::string_view text);

// strip_v_prefix, then the core before the first "-" or "+" padded with
// ".0" parts up to three parts; the tail is kept as it is. "1" gives
// "1.0.0", "1-rc+exp" gives "1.0.0-rc+exp", "1.2.3.4" stays, "" gives ".0.0".
[[nodiscard]] std::string normalize_version(std::string_view text);

// A semantic version in the strict SemVer 2.0.0 text form.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers
};

// None when the text is not exactly MAJOR.MINOR.PATCH[-PRE][+BUILD].
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);

// <0, 0 or >0. SemVer precedence, and then build metadata also decides:
// numeric identifiers by value (more leading zeros rank higher when equal),
// numeric below alphanumeric, alphanumeric by bytes, a longer list higher,
// no build metadata below any.
[[nodiscard]] int compare_semver(const SemVer& a, const SemVer& b);

// Whether `candidate` counts as newer than `current`: by compare_semver when
// both normalise to semantic versions, else whenever the normalised texts
// differ at all.
[[nodiscard]] bool version_is_newer(std::string_view candidate, std::string_view current);

}  // namespace kelvra::net
