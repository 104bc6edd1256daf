#include "net/version.h"

#include <algorithm>

#include "base/text.h"

namespace kelvra::net {
namespace {

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<std::uint64_t> read_number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated identifiers; none when one is empty or has another
// character, or (pre-release) is numeric with a leading zero.
enum class LeadingZeros { refused, allowed };
std::optional<std::vector<std::string>> read_identifiers(std::string_view text,
                                                         LeadingZeros zeros) {
  std::vector<std::string> out;
  for (std::string_view part : split(text, '.')) {
    if (!is_identifier(part)) return std::nullopt;
    if (zeros == LeadingZeros::refused && is_digits(part) && part.size() > 1 && part[0] == '0') {
      return std::nullopt;
    }
    out.emplace_back(part);
  }
  return out;
}

int sign(int v) { return (v > 0) - (v < 0); }

// Two numeric texts by value, whatever their length; equal values rank by
// the number of leading zeros (more ranks higher).
int compare_numeric(std::string_view a, std::string_view b) {
  std::string_view va = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  std::string_view vb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  if (va.size() != vb.size()) return va.size() < vb.size() ? -1 : 1;
  if (int c = va.compare(vb); c != 0) return sign(c);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const bool na = is_digits(a[i]);
    const bool nb = is_digits(b[i]);
    int c = 0;
    if (na && nb) {
      c = compare_numeric(a[i], b[i]);
    } else if (na != nb) {
      c = na ? -1 : 1;
    } else {
      c = sign(a[i].compare(b[i]));
    }
    if (c != 0) return c;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

}  // namespace

std::string strip_v_prefix(std::string_view text) {
  text = trim_white_space(text);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  return std::string(text);
}

std::string normalize_version(std::string_view text) {
  const std::string stripped = strip_v_prefix(text);
  const std::string_view all = stripped;
  const std::size_t cut = std::min(all.find('-'), all.find('+'));
  const std::string_view core = all.substr(0, cut);
  const std::string_view tail =
      cut == std::string_view::npos ? std::string_view() : all.substr(cut);
  std::string out(core);
  for (std::size_t parts = split(core, '.').size(); parts < 3; ++parts) out += ".0";
  out += tail;
  return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = read_identifiers(text.substr(plus + 1), LeadingZeros::allowed);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = read_identifiers(text.substr(dash + 1), LeadingZeros::refused);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::vector<std::string_view> numbers = split(text, '.');
  if (numbers.size() != 3) return std::nullopt;
  auto major = read_number(numbers[0]);
  auto minor = read_number(numbers[1]);
  auto patch = read_number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A release ranks above its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Build metadata decides too, so a rebuild published as 1.0.0+2 counts
  // as an update of 1.0.0+1.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_identifiers(a.build, b.build);
}

bool version_is_newer(std::string_view candidate, std::string_view current) {
  const std::string a = normalize_version(candidate);
  const std::string b = normalize_version(current);
  auto va = parse_semver(a);
  auto vb = parse_semver(b);
  if (va && vb) return compare_semver(*va, *vb) > 0;
  return a != b;
}

}  // namespace kelvra::net
