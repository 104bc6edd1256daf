#include "commands/account.h"

#include <optional>
#include <string>
#include <utility>

#include "net/account.h"

namespace kelvra::commands {

namespace {

json::Value optional_text(std::optional<std::string> text) {
  if (!text) return nullptr;
  return std::move(*text);
}

}  // namespace

runtime::Task<Result<json::Value>> sign_in_start(AppHandle app, json::CallArgs) {
  auto pending = co_await net::sign_in_start(std::move(app));
  if (!pending) co_return fail(pending.error());
  json::Object answer;
  answer.append("userCode", std::move(pending->user_code));
  answer.append("deviceCode", std::move(pending->device_code));
  answer.append("verifyUrl", std::move(pending->verify_url));
  answer.append("interval", pending->interval);
  co_return json::Value(std::move(answer));
}

runtime::Task<Result<json::Value>> sign_in_poll(AppHandle app, json::CallArgs args) {
  auto device_code = json::read_arg<std::string>("sign_in_poll", args, "deviceCode");
  if (!device_code) co_return fail(device_code.error());
  auto poll = co_await net::sign_in_poll(std::move(app), std::move(*device_code));
  if (!poll) co_return fail(poll.error());
  json::Object answer;
  if (poll->confirmed) answer.append("email", optional_text(std::move(poll->email)));
  answer.append("status", std::move(poll->status));
  co_return json::Value(std::move(answer));
}

runtime::Task<Result<json::Value>> account_status(AppHandle app, json::CallArgs) {
  return net::account_status(std::move(app));
}

runtime::Task<Result<json::Value>> request_access(AppHandle app, json::CallArgs args) {
  auto app_id = json::read_arg<std::string>("request_access", args, "appId");
  if (!app_id) co_return fail(app_id.error());
  auto note = json::read_optional_arg<std::string>("request_access", args, "note");
  if (!note) co_return fail(note.error());
  auto status = co_await net::request_access(std::move(app), std::move(*app_id), std::move(*note));
  if (!status) co_return fail(status.error());
  co_return json::Value(std::move(*status));
}

runtime::Task<Result<json::Value>> sign_out(AppHandle app, json::CallArgs) {
  auto signed_out = co_await net::sign_out(std::move(app));
  if (!signed_out) co_return fail(signed_out.error());
  co_return json::Value(nullptr);
}

}  // namespace kelvra::commands
