#include "shell/run.h"

#include "shell/windows/webview_shell.h"

namespace kelvra::shell {

int run_window(int, char**, AppConfig config, std::string key, const HandlerFactory& make_handler) {
  auto shell = WebViewShell::create(std::move(config), std::move(key));
  if (!shell) return start_failure(shell.error());
  (*shell)->set_handler(make_handler ? make_handler(**shell) : CommandHandler());
  (*shell)->set_setup_hook(&setup_app);
  const int code = (*shell)->run();
  // Tasks may still hold the shell when the loop ends, and the process ends
  // right after: the window is left to go with it.
  new std::shared_ptr<WebViewShell>(std::move(*shell));
  return code;
}

}  // namespace kelvra::shell
