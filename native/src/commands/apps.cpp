#include "commands/apps.h"

#include <filesystem>
#include <utility>

#include "install/check_app.h"
#include "install/download_installers.h"
#include "install/install_app.h"
#include "install/uninstall_app.h"
#include "json/record.h"
#include "model/app_entry.h"
#include "platform/platform.h"

namespace kelvra::commands {

runtime::Task<Result<json::Value>> install_app(AppHandle app, json::CallArgs args) {
  auto entry = model::parse_app_entry("install_app", args);
  if (!entry) co_return fail(entry.error());
  auto version = co_await install::install_app(std::move(app), std::move(*entry));
  if (!version) co_return fail(version.error());
  co_return json::Value(std::move(*version));
}

runtime::Task<Result<json::Value>> check_app(AppHandle app, json::CallArgs args) {
  auto entry = model::parse_app_entry("check_app", args);
  if (!entry) co_return fail(entry.error());
  auto status = co_await install::check_app(std::move(app), std::move(*entry));
  if (!status) co_return fail(status.error());
  co_return json::to_value(*status);
}

runtime::Task<Result<json::Value>> uninstall_app(AppHandle app, json::CallArgs args) {
  auto entry = model::parse_app_entry("uninstall_app", args);
  if (!entry) co_return fail(entry.error());
  auto message = co_await install::uninstall_app(std::move(app), std::move(*entry));
  if (!message) co_return fail(message.error());
  co_return json::Value(std::move(*message));
}

runtime::Task<Result<json::Value>> download_installers(AppHandle app, json::CallArgs args) {
  auto entry = model::parse_app_entry("download_installers", args);
  if (!entry) co_return fail(entry.error());
  auto saved = co_await install::download_installers(std::move(app), std::move(*entry));
  if (!saved) co_return fail(saved.error());
  json::Array paths;
  for (const std::filesystem::path& file : *saved) paths.emplace_back(platform::path_text(file));
  co_return json::Value(std::move(paths));
}

}  // namespace kelvra::commands
