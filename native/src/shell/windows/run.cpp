// The program's start on Windows, as far as this build carries it.
//
// The window is a WebView2 web view, and the WebView2 SDK (its headers and
// loader) is not part of this build; the start goes up to building the
// application and then ends with the start-up failure, naming the missing
// web view. A WebView2 shell replaces this file and nothing else.
#include "shell/run.h"

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "shell/config.h"
#include "shell/z85.h"

namespace kelvra::shell {

int run(int argc, char** argv, const HandlerFactory& make_handler) {
  (void)make_handler;
  AppConfig config;
  config.assets = embedded_assets();
  config.icons = window_icons();
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") config.automation = Automation::on;
  }
  auto key = make_bridge_key();
  if (!key) return start_failure(key.error());
  return start_failure(make_error("the WebView2 web view is not part of this build"));
}

}  // namespace kelvra::shell
