// The account commands: the page's arguments read, the account's steps run
// (net/account.h) and their results answered as the page reads them.
#pragma once

#include "base/error.h"
#include "handle/app_handle.h"
#include "json/args.h"
#include "json/value.h"
#include "runtime/runtime.h"

namespace kelvra::commands {

// No arguments. Answers {userCode, deviceCode, verifyUrl, interval}.
[[nodiscard]] runtime::Task<Result<json::Value>> sign_in_start(AppHandle app, json::CallArgs args);

// `deviceCode` (text). Answers {email, status: "ok"} once confirmed, after
// storing the account; otherwise {status} as the server gave it.
[[nodiscard]] runtime::Task<Result<json::Value>> sign_in_poll(AppHandle app, json::CallArgs args);

// No arguments. Never fails: {signedIn: false} with no account stored, the
// offline form {email, error, offline: true, signedIn: true} when the server
// cannot answer, otherwise the server's answer unchanged.
[[nodiscard]] runtime::Task<Result<json::Value>> account_status(AppHandle app, json::CallArgs args);

// `appId` (text) and `note` (text, null or absent). Answers the request's
// status text from the server, "pending" when it gives none.
[[nodiscard]] runtime::Task<Result<json::Value>> request_access(AppHandle app, json::CallArgs args);

// No arguments. Tells the server (outcome ignored) and clears the stored
// account. Answers null.
[[nodiscard]] runtime::Task<Result<json::Value>> sign_out(AppHandle app, json::CallArgs args);

}  // namespace kelvra::commands
