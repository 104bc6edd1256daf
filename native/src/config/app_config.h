// The application's fixed description: its identity, its one window and what
// the page may call of the shell's own facilities. The shells build their
// window from it, the commands read the version and the product name, and the
// Windows resource script takes the identity from config/identity.h.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "config/identity.h"

namespace kelvra::config {

inline constexpr std::string_view k_product_name = KELVRA_PRODUCT_NAME;
inline constexpr std::string_view k_version = KELVRA_VERSION;
inline constexpr std::string_view k_identifier = KELVRA_IDENTIFIER;
inline constexpr std::string_view k_publisher = KELVRA_PUBLISHER;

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
