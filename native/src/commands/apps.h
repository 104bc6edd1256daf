// The commands of one app: install, status check, uninstall and saving its
// installers. Each reads the app's `entry` as the page sent it, runs the
// flow of install/ and answers its result as the page reads it.
#pragma once

#include "base/error.h"
#include "handle/app_handle.h"
#include "json/args.h"
#include "json/value.h"
#include "runtime/runtime.h"

namespace kelvra::commands {

// `entry` (AppEntry). Answers the installed version (text).
[[nodiscard]] runtime::Task<Result<json::Value>> install_app(AppHandle app, json::CallArgs args);

// `entry` (AppEntry). Answers the AppStatus. Fails for an unreadable `entry`
// and where the check itself fails.
[[nodiscard]] runtime::Task<Result<json::Value>> check_app(AppHandle app, json::CallArgs args);

// `entry` (AppEntry). Answers the message for the user (text).
[[nodiscard]] runtime::Task<Result<json::Value>> uninstall_app(AppHandle app, json::CallArgs args);

// `entry` (AppEntry). Answers the saved files' full paths, in component order.
[[nodiscard]] runtime::Task<Result<json::Value>> download_installers(AppHandle app,
                                                                     json::CallArgs args);

}  // namespace kelvra::commands
