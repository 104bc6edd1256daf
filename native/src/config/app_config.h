// The application's fixed description: its identity, its one window and what
// the page may call of the shell's own facilities. The shells build their
// window from it, the commands and the network layer read the version, the
// product name, the platform key and the user agent from here, and the
// Windows resource script and the build's project version take the identity
// from config/identity.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/identity.h"

namespace kelvra::config {

inline constexpr std::string_view k_product_name = KELVRA_PRODUCT_NAME;
inline constexpr std::string_view k_version = KELVRA_VERSION;
inline constexpr std::string_view k_identifier = KELVRA_IDENTIFIER;
inline constexpr std::string_view k_publisher = KELVRA_PUBLISHER;
// What HTTP requests name as their client: "Kelvra/0.17.0".
inline constexpr std::string_view k_user_agent = KELVRA_PRODUCT_NAME "/" KELVRA_VERSION;
// The platform key of this build in the catalog's per-platform maps; "any"
// is the fallback key of asset patterns.
inline constexpr std::string_view k_platform_key = "windows";

namespace detail {
// The version text as "a.b.c.d" from the resource's four numbers, compared
// with KELVRA_VERSION and a ".0" at its end.
constexpr bool version_text_matches(std::string_view text, std::array<unsigned, 4> numbers) {
  std::array<char, 48> expected{};
  std::size_t length = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) expected[length++] = '.';
    char digits[12]{};
    std::size_t count = 0;
    unsigned n = numbers[i];
    do {
      digits[count++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    while (count > 0) expected[length++] = digits[--count];
  }
  const std::string_view built(expected.data(), length);
  return built.size() == text.size() + 2 && built.starts_with(text) && built.ends_with(".0");
}
}  // namespace detail
static_assert(detail::version_text_matches(k_version, {KELVRA_VERSION_NUMBERS}),
              "KELVRA_VERSION and KELVRA_VERSION_NUMBERS name different versions");

struct Rgba {
  std::uint8_t red, green, blue, alpha;
};

struct WindowConfig {
  std::string_view label = "main";
  std::string_view page = "index.html";
  std::string_view title = k_product_name;
  int width = 1180;
  int height = 800;
  int min_width = 880;
  int min_height = 600;
  // The colour wherever the page has not painted, before its first paint too.
  Rgba background{0x0E, 0x0F, 0x11, 0xFF};
};

// The one grant: the window "main", local content only, may use the shell's
// default facilities, and the opener may open only these kinds of address.
inline constexpr std::string_view k_granted_window = "main";
inline constexpr std::array<std::string_view, 4> k_opener_scope = {"mailto:", "tel:", "http://",
                                                                   "https://"};

}  // namespace kelvra::config
