// The application's fixed description: its identity and its one window.
#pragma once

#include <cstdint>
#include <string_view>

#include "shell/assets.h"

namespace kelvra::shell {

inline constexpr std::string_view k_product_name = "Kelvra";
inline constexpr std::string_view k_version = "0.17.0";
inline constexpr std::string_view k_identifier = "com.kelvra.launcher";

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

enum class Automation {
  off,
  on,  // a WebDriver session may drive the window
};

struct AppConfig {
  WindowConfig window;
  AssetTable assets;
  // PNG images; the window takes every one it can read as its icon.
  AssetTable icons;
  Automation automation = Automation::off;
};

}  // namespace kelvra::shell
