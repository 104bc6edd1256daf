#include "shell/run.h"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "shell/config.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/z85.h"

namespace kelvra::shell {

void setup_app(GtkShell& shell) {
  (void)shell.app_data_dir();
  if (GtkWindow* window = shell.window("main"); window != nullptr && shell.web_view() != nullptr) {
    gtk_window_set_title(window, std::string(k_product_name).c_str());
  }
}

int run(int argc, char** argv, const HandlerFactory& make_handler) {
  AppConfig config;
  config.assets = embedded_assets();
  config.icons = window_icons();
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") config.automation = Automation::on;
  }

  auto key = make_bridge_key();
  if (!key) return start_failure(key.error());
  if (!gtk_init_check(&argc, &argv)) return start_failure(make_error("cannot open the display"));

  auto shell = GtkShell::create(std::move(config), std::move(*key));
  if (!shell) return start_failure(shell.error());
  (*shell)->set_handler(make_handler ? make_handler(**shell) : CommandHandler());
  (*shell)->set_setup_hook(&setup_app);
  const int code = (*shell)->run();
  // Tasks may still hold the shell when the loop ends, and the process ends
  // right after: the window is left to go with it.
  new std::shared_ptr<GtkShell>(std::move(*shell));
  return code;
}

}  // namespace kelvra::shell
