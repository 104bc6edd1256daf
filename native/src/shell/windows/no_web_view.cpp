// The Windows start in a build made without the WebView2 SDK (a machine with
// no NuGet client): it goes up to the window and ends with the start-up
// failure that names the missing web view.
#include "shell/run.h"

namespace kelvra::shell {

int run_window(int, char**, AppConfig, std::string, const HandlerFactory&) {
  return start_failure(make_error("the WebView2 web view is not part of this build"));
}

}  // namespace kelvra::shell
