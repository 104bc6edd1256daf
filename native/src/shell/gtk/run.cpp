#include "shell/run.h"

#include "shell/gtk/gtk_shell.h"

namespace kelvra::shell {

void setup_app(GtkShell& shell) {
  (void)shell.app_data_dir();
  if (GtkWindow* window = shell.window("main"); window != nullptr && shell.web_view() != nullptr) {
    gtk_window_set_title(window, std::string(k_product_name).c_str());
  }
}

int run_window(int argc, char** argv, AppConfig config, std::string key,
               const HandlerFactory& make_handler) {
  if (!gtk_init_check(&argc, &argv)) return start_failure(make_error("cannot open the display"));

  auto shell = GtkShell::create(std::move(config), std::move(key));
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
