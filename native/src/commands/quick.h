// The quick commands: the small local work the page asks for, run to the end
// on the main thread inside the call. None of them reaches the network.
//
// Each takes the shell (the opener), the call's application handle and its
// arguments, and gives the answer or the error whose text the page shows.
// `find_places` and `open_place` live in commands/app_places.h.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "handle/app_handle.h"
#include "json/args.h"
#include "json/value.h"
#include "shell/shell.h"

namespace kelvra::commands {

inline constexpr std::string_view k_no_web_address = "No address set for this app";

// No arguments. Answers {platform, version, settings, defaultCatalogUrl}.
[[nodiscard]] Result<json::Value> get_context(shell::Shell& shell, const AppHandle& app,
                                              const json::CallArgs& args);

// `settings`. Replaces settings.json with exactly these settings; null.
[[nodiscard]] Result<json::Value> save_settings(shell::Shell& shell, const AppHandle& app,
                                                const json::CallArgs& args);

// `page` (optional text). Opens the account server's "/admin" page for
// "admin", its "/" page otherwise; null.
[[nodiscard]] Result<json::Value> open_account_page(shell::Shell& shell, const AppHandle& app,
                                                    const json::CallArgs& args);

// `url`. Opens a web address in the browser; null.
[[nodiscard]] Result<json::Value> open_url(shell::Shell& shell, const AppHandle& app,
                                           const json::CallArgs& args);

// `entry`. Opens a web app's address, else the app's recorded program, its
// first existing launch path, or DaVinci Resolve for an app that needs it;
// null.
[[nodiscard]] Result<json::Value> open_app(shell::Shell& shell, const AppHandle& app,
                                           const json::CallArgs& args);

// Addresses that reach the launcher from outside (a catalog's web app, a
// server's answer) are opened only when they are http or https addresses, so
// none can make the launcher open a file or start a program. Others fail with
// "\"{address}\" isn't a web address, so Kelvra won't open it".
[[nodiscard]] Result<void> open_web_address(shell::Shell& shell, std::string_view address);

}  // namespace kelvra::commands
