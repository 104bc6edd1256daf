// What a shell is started with: the application configuration of
// config/app_config.h with the page files and the window's icons.
#pragma once

#include "config/app_config.h"
#include "shell/assets.h"

namespace kelvra::shell {

using config::k_identifier;
using config::k_product_name;
using config::k_version;
using config::Rgba;
using config::WindowConfig;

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
